// HTTPClient posts the token request over libcurl and returns the final
// answer's status and the first bytes of its body. One client serves the
// whole process so that idle connections are reused between mint cycles;
// closeIdleConnections() lets them go before a pause that outlasts
// kIdleConnectionTimeout, after which libcurl would not reuse them.
//
// Content codings: only gzip is asked for (Accept-Encoding), and an answer
// whose Content-Encoding names any coding but gzip or identity (in any
// case, alone or in a list) fails as `unsupported content encoding NAME`
// once its head is in, before its body is read, whichever codings this
// libcurl could decode; redirects included.
//
// It follows redirects itself, one request at a time, because the form
// carries a credential and each hop must be judged before it is made: which
// answers are followed, with which method and body, at most ten requests in
// a row, never from https to http and never a 307 or 308 to another host
// (http/redirect_policy.h); each hop's URL must be http or https, and each
// hop gets the proxy that the environment names for its own host
// (http/proxy.h). libcurl's own following would keep the proxy chosen for
// the first URL and cannot refuse a hop on these grounds. libcurl
// still builds each absolute Location (CURLINFO_REDIRECT_URL), which keeps
// the user information of the URL for a relative Location and drops it for
// another host.
//
// Bounds: connecting 30 s; the TLS handshake 10 s from the moment the TCP
// connection (or a proxy's tunnel) is up; the final answer's head 60 s after
// the first request is sent, however many redirects follow; each body 60 s
// after its head. A failure before the final head is an error; a failure
// while the body is read is not: the answer keeps the bytes received and
// says why it stopped.
//
// Trust store: SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's
// (http/trust_store.h), chosen once when the client is made; an https
// proxy is verified against it too.
//
// Every libcurl setting is checked, when the client is made and at each
// request: when libcurl refuses one (or cannot make a handle), every
// exchange fails with that reason before anything is sent, rather than go
// on with libcurl's weaker default.
//
// Thread safety: none. The process has one thread of control, and a client
// must not be used by two threads at once.
#ifndef TOKENKEEPER_HTTP_HTTP_CLIENT_H_
#define TOKENKEEPER_HTTP_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/outside_text.h"
#include "http/proxy.h"

namespace tokenkeeper {

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
inline constexpr std::chrono::seconds kResponseHeadTimeout{60};
inline constexpr std::chrono::seconds kResponseBodyTimeout{60};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kIdleConnectionTimeout{90};
// Idle connections kept for later requests: the token endpoint's, and those
// of the hosts and proxies of a redirect chain (up to ten). libcurl's default
// of five could close the endpoint's behind a long chain.
inline constexpr long kMaxIdleConnections = 100;

struct HTTPClientOptions {
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds tlsHandshakeTimeout = kTLSHandshakeTimeout;
  std::chrono::milliseconds headTimeout = kResponseHeadTimeout;
  std::chrono::milliseconds bodyTimeout = kResponseBodyTimeout;
  ProxyEnvironment proxies;
  // When either is set, the two together replace the system's trust store.
  std::string caFile;
  std::string caDir;

  // The defaults, with proxies from the environment and SSL_CERT_FILE and
  // SSL_CERT_DIR replacing the trust store when set.
  static HTTPClientOptions fromEnvironment();
};

// The final answer: its status and at most `maxBody` bytes of its decoded
// body. The body is owned by the answer and released with it.
struct HTTPAnswer {
  long status = 0;
  std::string body;
  // The body went on past `maxBody` bytes; the rest was not read.
  bool pastLimit = false;
  // Why the transfer failed after the head (a reset, the body's time limit,
  // a bad coding or chunk), passwords hidden but not yet shown through the
  // gate for outside text; empty when the body came whole.
  std::string cutShort;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Posts `form` as application/x-www-form-urlencoded to `url`, following
  // redirects. An error when no final answer could be had; its text reads
  // like `Post "URL": reason`, the URL and the reason shown through the gate
  // for outside text (http/redact_url.h): any password in URLs and each
  // of `secrets` shown as xxxxx.
  Result<HTTPAnswer> postForm(const std::string& url, const std::string& form, size_t maxBody,
                              SecretTexts secrets = {});

  // Closes every idle connection. libcurl has no call that closes an easy
  // handle's cached connections alone, so the handle is cleaned up and
  // made and set up anew: a later exchange connects afresh (and fails with
  // the reason, should that set-up fail).
  void closeIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client of the process, made on first use with fromEnvironment().
HTTPClient& processHTTPClient();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_HTTP_HTTP_CLIENT_H_
