// Test support: a local stand-in for the identity provider's token endpoint
// (tools/standin_idp.py) and what it needs: RSA test keys, a test CA with
// server certificates, and an nginx front that speaks HTTP/2 over TLS.
//
// StandIn and NginxH2 start a child process in the constructor, wait
// (bounded) until it serves, and stop it by its PID in the destructor. Both
// throw std::runtime_error when the child cannot be started. Everything
// listens on loopback only, on a free port.
//
// Thread safety: TestKeys::first/Second and TestCA::Get are safe to call
// from any thread (made once per process). A StandIn or NginxH2 object is
// owned by one thread.
#ifndef TOKENKEEPER_TESTS_SUPPORT_STANDIN_H_
#define TOKENKEEPER_TESTS_SUPPORT_STANDIN_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace tokenkeeper::testing {

// An RSA key pair made with the openssl command: key.pem (PKCS#8),
// key-pkcs1.pem (the same key, PKCS#1) and pub.pem in a private directory.
class TestKeys {
 public:
  TestKeys();  // makes a fresh pair (about a second of work)
  TestKeys(const TestKeys&) = delete;
  TestKeys& operator=(const TestKeys&) = delete;

  // Two distinct pairs, each made once per process.
  static const TestKeys& first();
  static const TestKeys& second();

  const std::string& keyPath() const { return keyPath_; }
  const std::string& pkcs1Path() const { return pkcs1Path_; }
  const std::string& pubPath() const { return pubPath_; }
  std::string privatePEM() const { return readFileOrEmpty(keyPath_); }

 private:
  TempDir dir_;
  std::string keyPath_, pkcs1Path_, pubPath_;
};

// The provider's JSON key file holding the PEM key `pem`, with its "type",
// "keyId", "key", "expirationDate" and "userId" members as the provider
// hands it out.
std::string providerKeyFile(const std::string& pem, const std::string& keyID,
                            const std::string& userID = "machine-user");

// A test CA and server certificates made by tools/make_test_ca.sh, once per
// process. "server" is valid for localhost, idp.test, 127.0.0.1 and ::1;
// "wrong" only for wrong.test.
class TestCA {
 public:
  static const TestCA& get();

  std::string caPath() const { return dir_.join("ca.pem"); }
  std::string certPath(const std::string& name = "server") const {
    return dir_.join(name + ".pem");
  }
  std::string keyPath(const std::string& name = "server") const { return dir_.join(name + ".key"); }
  const std::string& dir() const { return dir_.path(); }

 private:
  TestCA();
  TempDir dir_;
};

// Returns a TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

struct StandInOptions {
  bool tls = false;                // serve HTTPS with TestCA's certificate below
  std::string tlsCert = "server";  // "server" or "wrong"
  std::string bind = "127.0.0.1";  // or "::1"
  std::string expiresIn = "3600";  // an integer, "missing" or "null"
  std::string script;              // JSON array of actions, one per request
  std::string defaultAction;       // JSON object for every later request
  bool proxy = false;              // also answer absolute-form (proxied) requests
  bool tunnel = false;  // with proxy: end CONNECT tunnels with TestCA's "server" certificate
  std::string issuer = "https://issuer.test";  // expected "aud"
  std::string userID = "machine-user";         // expected "iss" and "sub"
  std::string publicKeyPath;                   // empty: TestKeys::first().pubPath()
  // The user's keys by id ("kid", public key path): when any, the
  // assertion's kid must name one, whose key checks the signature.
  std::vector<std::pair<std::string, std::string>> keys;
  int maxSeconds = 0;  // the tool stops itself after this long; 0: its default
  // Seconds before the TLS handshake begins: of each connection (with tls),
  // of each CONNECT tunnel (with tunnel). Past maxSeconds: never.
  double handshakeDelay = 0;
  double tunnelHandshakeDelay = 0;
};

// One request as the stand-in logged it.
struct StandInRequest {
  int n = 0;  // 1, 2, ... in arrival order
  std::string method;
  std::string path;      // origin form, with the query ("host:port" for CONNECT)
  std::string target;    // the request target as sent (absolute form when proxied)
  bool proxied = false;  // came through the proxy: absolute form, CONNECT or in a tunnel
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string body;
  bool verified = false;             // the form and assertion passed every check
  std::string why;                   // why not, when !verified
  std::optional<std::string> token;  // the access token issued, if any
  int connection = 0;                // equal for requests on one connection
  int clientPort = 0;
  double mono = 0;  // CLOCK_MONOTONIC seconds at arrival (steady_clock)
  double wall = 0;  // seconds since the epoch at arrival

  // The value of the first header of that name (any case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

class StandIn {
 public:
  explicit StandIn(StandInOptions options = {});
  ~StandIn();  // SIGTERM, then SIGKILL after 5 s
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/oauth/v2/token"; https and [::1] as configured.
  std::string url(const std::string& path = "/oauth/v2/token") const;
  const StandInOptions& options() const { return options_; }

  // Everything logged so far.
  std::vector<StandInRequest> requests() const;
  // Waits (bounded) until at least `count` requests have been logged.
  bool waitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The tool's standard error, for failure messages.
  std::string stderrText() const { return readFileOrEmpty(dir_.join("stderr")); }

 private:
  StandInOptions options_;
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// nginx in front of an HTTP upstream on 127.0.0.1: TLS with TestCA's server
// certificate, HTTP/2 offered by ALPN, everything passed on to the upstream.
class NginxH2 {
 public:
  explicit NginxH2(int upstreamPort);
  ~NginxH2();  // SIGTERM, then SIGKILL after 5 s
  NginxH2(const NginxH2&) = delete;
  NginxH2& operator=(const NginxH2&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT/oauth/v2/token"
  std::string url(const std::string& path = "/oauth/v2/token") const;
  // nginx's access log: one line per request, with its protocol
  // ("POST /oauth/v2/token HTTP/2.0").
  std::string accessLog() const { return readFileOrEmpty(dir_.join("access.log")); }

 private:
  bool start(int upstreamPort);
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace tokenkeeper::testing

#endif  // TOKENKEEPER_TESTS_SUPPORT_STANDIN_H_
