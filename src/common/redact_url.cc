#include "common/redact_url.h"

namespace tokenkeeper {

std::string redactURL(std::string_view url) {
  // Only "scheme://authority" carries user information; the authority ends at
  // the first "/", "?" or "#", and the user information at its last "@".
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out.append("xxxxx");
  out.append(url.substr(start + at));
  return out;
}

}  // namespace tokenkeeper
