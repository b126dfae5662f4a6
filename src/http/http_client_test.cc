// The HTTP client in process, with bounds shorter than the service's own:
// when the TLS handshake bound starts (directly, through an http and an
// https proxy), when the head bound starts and that it spans redirects, and
// the reason given when no socket can be made; the idle connection, kept
// between exchanges until it is closed; and the headers of a long form.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/silent_listener.h"
#include "support/standin.h"

namespace tokenkeeper {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::SilentListener;
using testing::StandIn;
using testing::StandInOptions;

// A forward proxy for one client: it answers a CONNECT after `delay` and
// then stays silent inside the tunnel, like a server that never answers the
// TLS handshake.
class SilentTunnelProxy {
 public:
  explicit SilentTunnelProxy(milliseconds delay) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &size)) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, delay] { serve(delay); });
  }
  ~SilentTunnelProxy() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  SilentTunnelProxy(const SilentTunnelProxy&) = delete;
  SilentTunnelProxy& operator=(const SilentTunnelProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits up to 50 ms for `fd` to be readable; false once stopped.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve(milliseconds delay) {
    if (!readable(listen_)) return;
    int conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && readable(conn)) {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    for (auto until = Clock::now() + delay; !stop_ && Clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(conn, established.data(), established.size(), MSG_NOSIGNAL);
    while (!stop_) std::this_thread::sleep_for(milliseconds(20));
    close(conn);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HTTPClientTest, IdleConnectionServesTheNextExchangeUntilClosed) {
  for (bool tls : {false, true}) {
    StandInOptions o;
    o.tls = tls;
    StandIn idp(o);
    HTTPClientOptions options;
    options.caFile = testing::TestCA::get().caPath();
    HTTPClient client(options);
    for (int i = 0; i < 3; ++i) {
      // Closed after the second exchange: the third connects afresh, with
      // every setting of the first (its trust store among them).
      if (i == 2) client.closeIdleConnections();
      Result<HTTPAnswer> got = client.postForm(idp.url(), "grant_type=x", 4096);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value().status, 400);
    }
    std::vector<testing::StandInRequest> requests = idp.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[0].connection) << tls;
    EXPECT_NE(requests[2].connection, requests[1].connection) << tls;
  }
}

TEST(HTTPClientTest, TLSHandshakeBoundRunsFromTheConnectedTransport) {
  const milliseconds bound(1000);
  SilentListener direct;
  const milliseconds tunnelDelay(1500);
  SilentTunnelProxy proxy(tunnelDelay);
  // An https proxy that says yes at once and whose tunnel then never
  // begins its handshake: the wait inside the tunnel is what the bound
  // measures, and the proxy's answer is named as for an http proxy.
  StandInOptions tlsProxyOptions;
  tlsProxyOptions.tls = true;
  tlsProxyOptions.proxy = true;
  tlsProxyOptions.tunnel = true;
  tlsProxyOptions.tunnelHandshakeDelay = 3600;
  StandIn tlsProxy(tlsProxyOptions);
  struct Case {
    std::string name, url, proxy;
    milliseconds notBefore;  // the bound starts only once the transport is up
    std::string reason;
  } cases[] = {
      {"direct", direct.url(), "", bound, "TLS handshake timeout"},
      // The proxy's yes to the tunnel is where to look.
      {"through a proxy tunnel", "https://idp.test/oauth/v2/token", proxy.url(),
       tunnelDelay + bound,
       "TLS handshake timeout in the proxy's tunnel, after the proxy answered CONNECT with 200"},
      {"through an https proxy's tunnel", "https://idp.test/oauth/v2/token", tlsProxy.url(""),
       bound,
       "TLS handshake timeout in the proxy's tunnel, after the proxy answered CONNECT with 200"},
  };
  for (const Case& c : cases) {
    HTTPClientOptions options;
    options.tlsHandshakeTimeout = bound;
    options.proxies.httpsProxy = c.proxy;
    options.caFile = testing::TestCA::get().caPath();
    HTTPClient client(options);
    auto start = Clock::now();
    Result<HTTPAnswer> r = client.postForm(c.url, "a=b", 4096);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), "Post \"" + c.url + "\": " + c.reason) << c.name;
    EXPECT_GE(took, c.notBefore) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name << ": the connect bound is 30 s";
  }
}

// The head bound runs from the moment the request is sent: a server slow
// to finish the TLS handshake (within its own bound), then quick to
// answer, is in time.
TEST(HTTPClientTest, HeadBoundRunsFromTheRequestNotFromTheConnection) {
  StandInOptions o;
  o.tls = true;
  o.handshakeDelay = 2;
  StandIn idp(o);
  HTTPClientOptions options;
  options.caFile = testing::TestCA::get().caPath();
  options.headTimeout = milliseconds(1500);
  HTTPClient client(options);
  Result<HTTPAnswer> r = client.postForm(idp.url(), "a=b", 4096);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().status, 400);
}

TEST(HTTPClientTest, HeadBoundCoversEveryRedirectOfTheExchange) {
  // Each answer comes after 1 s, within the bound of 1.5 s; the second
  // comes 2 s after the first request was sent, past it.
  nlohmann::json hops = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) {
    hops.push_back({{"status", 307}, {"location", "/again"}, {"delay_head", 1}});
  }
  StandInOptions o;
  o.script = hops.dump();
  StandIn idp(o);
  HTTPClientOptions options;
  options.headTimeout = milliseconds(1500);
  HTTPClient client(options);
  Result<HTTPAnswer> r = client.postForm(idp.url(), "a=b", 4096);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Post \"" + idp.url("/again") + "\": timeout awaiting response headers");
  EXPECT_EQ(idp.requests().size(), 2u);

  // The next exchange has a bound of its own: it too gets to its second hop.
  Result<HTTPAnswer> again = client.postForm(idp.url(), "a=b", 4096);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "Post \"" + idp.url("/again") + "\": timeout awaiting response headers");
  EXPECT_EQ(idp.requests().size(), 4u);
}

TEST(HTTPClientTest, BodyBoundRunsFromTheEndOfTheHead) {
  // The head comes 1 s after the request; the bound on the body is 1.5 s.
  struct Case {
    std::string name;
    double bodyDelay;  // seconds after the head
    std::string wantBody;
  } cases[] = {
      // 2 s after the request, 1 s after the head: in time.
      {"within the bound from the head", 1, "the body"},
      // 3.5 s after the head: cut off, and the head's bytes are all there is.
      {"past the bound from the head", 3.5, ""},
  };
  for (const Case& c : cases) {
    StandInOptions o;
    o.script = nlohmann::json::array({{{"status", 400},
                                       {"body", "the body"},
                                       {"delay_head", 1},
                                       {"delay_body", c.bodyDelay}}})
                   .dump();
    StandIn idp(o);
    HTTPClientOptions options;
    options.bodyTimeout = milliseconds(1500);
    HTTPClient client(options);
    auto start = Clock::now();
    Result<HTTPAnswer> r = client.postForm(idp.url(), "a=b", 4096);
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.value().status, 400) << c.name;
    EXPECT_EQ(r.value().body, c.wantBody) << c.name;
    if (c.wantBody.empty()) {
      // The bound runs out 2.5 s after the request, not 1.5 s.
      EXPECT_GE(took, milliseconds(2400)) << c.name;
    }
  }
}

// A form past libcurl's threshold for "Expect: 100-continue" (1 MiB in
// 7.88, 1 KiB in older ones) goes without it, whole: some servers answer
// such a request with 417.
TEST(HTTPClientTest, LongFormGoesWithoutExpect) {
  StandIn idp;
  HTTPClient client{HTTPClientOptions()};
  const std::string form = "scope=" + std::string(size_t{2} << 20, 'a');
  Result<HTTPAnswer> r = client.postForm(idp.url(), form, 4096);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().status, 400);
  std::vector<testing::StandInRequest> got = idp.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].header("Expect").has_value()) << *got[0].header("Expect");
  EXPECT_EQ(got[0].body.size(), form.size());
}

// Takes every free descriptor under a lowered limit; gives them back and
// restores the limit on destruction.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() {
    for (auto it = fds_.rbegin(); it != fds_.rend(); ++it) close(*it);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST(HTTPClientTest, NoFreeDescriptorForTheSocketSaysSo) {
  StandIn idp;
  struct Case {
    std::string name;
    bool warm;  // has served a request before, so libcurl's own descriptors exist
  } cases[] = {{"first request", false}, {"later request", true}};
  for (const Case& c : cases) {
    HTTPClient client{HTTPClientOptions()};
    if (c.warm) {
      ASSERT_TRUE(client.postForm(idp.url(), "a=b", 4096).ok()) << c.name;
    }
    // Another port, so that no idle connection can serve it.
    std::string url = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/t";
    std::optional<Result<HTTPAnswer>> r;
    {
      NoFreeDescriptors full;
      r = client.postForm(url, "a=b", 4096);
    }
    ASSERT_FALSE(r->ok()) << c.name;
    EXPECT_EQ(r->error().text(),
              "Post \"" + url + "\": cannot create a socket: too many open files")
        << c.name;
  }
}

}  // namespace
}  // namespace tokenkeeper
