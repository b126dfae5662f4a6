// Proxy choice for the token request. The service decides itself which proxy,
// if any, serves a URL, from HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy
// and NO_PROXY/no_proxy (the upper-case name wins when both are set), and
// hands the answer to libcurl explicitly: libcurl's own reading of these
// variables follows other rules. localhost and loopback addresses are always
// reached directly.
//
// Thread safety: ProxyEnvironment is immutable after construction.
#ifndef TOKENKEEPER_HTTP_PROXY_H_
#define TOKENKEEPER_HTTP_PROXY_H_

#include <string>
#include <string_view>

namespace tokenkeeper {

struct ProxyEnvironment {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  // Reads the variables once; the client keeps the result for its life.
  static ProxyEnvironment fromEnvironment();
};

// The proxy URL for a request to `host` (as in a URL, IPv6 in brackets or
// not) and `port` with `scheme` ("http" or "https"), or empty for a direct
// connection. A proxy given without a scheme is taken as http://.
std::string proxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     int port);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_HTTP_PROXY_H_
