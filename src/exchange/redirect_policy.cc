#include "exchange/redirect_policy.h"

#include <curl/curl.h>

#include <string>
#include <utility>

#include "common/unique_handle.h"

namespace tokenkeeper {
namespace {

using UrlHandle = UniqueHandle<CURLU, curl_url_cleanup>;
using CurlString = UniqueHandle<char, curl_free>;

bool isFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool repeatsTheRequest(long status) { return status == 307 || status == 308; }

// The URL's scheme in lower case, or empty when it does not parse.
std::string schemeOf(std::string_view url) {
  UrlHandle parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return "";
  CurlString owned(raw);
  return raw;
}

RedirectStep refuse(std::string_view location, std::string reason) {
  RedirectStep step;
  step.kind = RedirectStep::Kind::kRefuse;
  step.refusedURL = location;
  step.reason = std::move(reason);
  return step;
}

}  // namespace

RedirectStep decideRedirect(const RedirectRequest& answered, long status,
                            std::string_view location) {
  if (!isFollowed(status) || location.empty()) return RedirectStep{};
  if (answered.number >= kMaxRequestsInARow) {
    return refuse(location, "stopped after " + std::to_string(kMaxRequestsInARow) + " redirects");
  }
  // The form carries a credential: it never leaves TLS for clear text.
  if (schemeOf(answered.url) == "https" && schemeOf(location) == "http") {
    return refuse(location, "redirect from https to http refused");
  }
  RedirectStep step;
  step.kind = RedirectStep::Kind::kFollow;
  step.next.url = location;
  // 301, 302 and 303 turn a POST into a GET without a body; 307 and 308
  // repeat the request as it was.
  step.next.carriesForm = answered.carriesForm && repeatsTheRequest(status);
  step.next.number = answered.number + 1;
  return step;
}

}  // namespace tokenkeeper
