// Owners for libcurl's URL API (curl_url_*): CurlURL owns a parsed URL, and
// urlPart copies one of its parts out, releasing libcurl's copy. Shared by
// the URL redaction (redact_url.h), the redirect policy and the HTTP client,
// which must read a URL as libcurl itself does. Whoever includes this links
// libcurl.
//
// Thread safety: as std::unique_ptr; urlPart only reads `u`.
#ifndef TOKENKEEPER_HTTP_CURL_URL_H_
#define TOKENKEEPER_HTTP_CURL_URL_H_

#include <curl/curl.h>

#include <optional>
#include <string>

#include "common/unique_handle.h"

namespace tokenkeeper {

using CurlURL = UniqueHandle<CURLU, curl_url_cleanup>;

// The part `part` of `u` as curl_url_get gives it with `flags`, or nullopt
// when the URL has no such part.
inline std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  UniqueHandle<char, curl_free> owned(raw);
  return std::string(raw);
}

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_HTTP_CURL_URL_H_
