#include "http/redirect_policy.h"

#include <curl/curl.h>

#include <string>
#include <utility>

#include "common/ascii.h"
#include "http/curl_url.h"

namespace tokenkeeper {
namespace {

bool isFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool repeatsTheRequest(long status) { return status == 307 || status == 308; }

// One part of the URL in lower case (libcurl gives the scheme so already),
// or empty when the URL does not parse.
std::string partOf(std::string_view url, CURLUPart part) {
  CurlURL parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  return ascii::lower(urlPart(parsed.get(), part).value_or(""));
}

std::string schemeOf(std::string_view url) { return partOf(url, CURLUPART_SCHEME); }

// Whether `location` names another host than `url`; the port does not
// count. False when either does not parse: the client refuses those itself.
bool otherHost(std::string_view url, std::string_view location) {
  std::string from = partOf(url, CURLUPART_HOST);
  std::string to = partOf(location, CURLUPART_HOST);
  return !from.empty() && !to.empty() && from != to;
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
  // A repeated POST would hand the signed assertion, which stays valid for
  // minutes, to whoever the Location names.
  if (answered.carriesForm && repeatsTheRequest(status) && otherHost(answered.url, location)) {
    return refuse(location, "redirect to another host refused");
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
