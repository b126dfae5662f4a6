// Redirect policy of the token request: given the request just answered and
// the answer's status and Location, says whether that answer is final, which
// request follows it, or why the exchange stops. A pure function: it sends
// nothing and keeps no state; the HTTP client performs each request and asks
// it what to do next.
//
// The Location it is given is already absolute: the client takes libcurl's
// resolution of the header against the request's URL (CURLINFO_REDIRECT_URL),
// which keeps the URL's user information for a relative Location only, so
// that no credential goes to another host. Empty when the answer has no
// Location, or an empty one. Schemes are read with libcurl's URL parser, as
// the client reads them.
//
// Thread safety: safe to call from any thread.
#ifndef TOKENKEEPER_HTTP_REDIRECT_POLICY_H_
#define TOKENKEEPER_HTTP_REDIRECT_POLICY_H_

#include <string>
#include <string_view>

namespace tokenkeeper {

// The most requests one exchange makes in a row, the first included.
inline constexpr int kMaxRequestsInARow = 10;

// One request of an exchange.
struct RedirectRequest {
  std::string url;
  bool carriesForm = true;  // a POST of the form; else a GET without a body
  int number = 1;           // 1 for the exchange's first request
};

struct RedirectStep {
  enum class Kind {
    kFinal,   // the answer is the exchange's final one
    kFollow,  // make `next`
    kRefuse,  // the exchange fails: `reason`, about `refusedURL`
  };
  Kind kind = Kind::kFinal;
  RedirectRequest next;
  std::string refusedURL;  // the Location not followed
  std::string reason;      // "stopped after 10 redirects", ...
};

// 301, 302 and 303 are followed by a GET without a body, 307 and 308 by the
// request as it was; every other status, and a redirect without Location, is
// final. The answer to the last request allowed in a row is refused when it
// is again a followed redirect, and so is a redirect from https to http and
// a 307 or 308 that would post the form to another host (host names compared
// without regard to case; another port on the same host is the same host).
RedirectStep decideRedirect(const RedirectRequest& answered, long status,
                            std::string_view location);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_HTTP_REDIRECT_POLICY_H_
