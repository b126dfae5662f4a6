#include "common/system_error_text.h"

#include <cstring>

#include "common/ascii.h"

namespace tokenkeeper {

std::string systemErrorText(int errnum) {
  // strerrordesc_np, unlike strerror, ignores the locale, so messages read
  // the same whatever LANG says.
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  // "No such file or directory" -> "no such ..."; an acronym such as "RPC"
  // keeps its capitals.
  if (!text.empty() && ascii::isUpper(text[0]) && !(text.size() > 1 && ascii::isUpper(text[1]))) {
    text[0] = ascii::toLower(text[0]);
  }
  return text;
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  return Error::fromErrno(errnum, "%s %s: %s", {op, path, systemErrorText(errnum)});
}

Error systemError(std::string_view op, int errnum) {
  return Error::fromErrno(errnum, "%s: %s", {op, systemErrorText(errnum)});
}

}  // namespace tokenkeeper
