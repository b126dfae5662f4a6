// End-to-end: the token request against endpoints that misbehave or sit in
// unusual places, through the real binary: a TLS handshake that never ends,
// a header past the client's limit, redirects between http and https, and
// the system's trust store as minimal images lay it out.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/service.h"
#include "support/silent_listener.h"

namespace tokenkeeper::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

std::string fatal(const std::string& reason) { return "cannot mint a token: " + reason; }

StandInOptions scripted(const nlohmann::json& actions, bool tls = false) {
  StandInOptions o;
  o.script = actions.dump();
  o.tls = tls;
  return o;
}

// Runs one cycle that is expected to fail; returns its only log line.
std::string failingCycle(Service& s, std::chrono::milliseconds timeout = seconds(20)) {
  ProcessResult r = s.runToExit(timeout);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  std::vector<std::string> lines = withoutDates(r.err);
  EXPECT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(s.token(), "");
  return lines.empty() ? "" : lines.back();
}

TEST(HTTPHardeningTest, TLSHandshakeThatNeverEndsFailsAfterItsBound) {
  SilentListener silent;  // connects, then never answers the ClientHello
  StandIn idp;
  Service s(idp);
  s.env["TOKEN_URL"] = silent.url();
  s.env["SSL_CERT_FILE"] = TestCA::get().caPath();
  auto start = Clock::now();
  std::string line = failingCycle(s, seconds(40));
  auto took = Clock::now() - start;
  EXPECT_EQ(line,
            fatal("token request failed: Post \"" + silent.url() + "\": TLS handshake timeout"));
  // The handshake bound is 10 s; the connect bound, which fired before, 30 s.
  EXPECT_GE(took, seconds(8));
  EXPECT_LT(took, seconds(25));
}

TEST(HTTPHardeningTest, HeaderPastTheLimitIsNamed) {
  StandIn idp(scripted(nlohmann::json::array(
      {{{"status", 200}, {"headers", {{"X-Padding", std::string(300000, 'a')}}}}})));
  Service s(idp);
  EXPECT_EQ(failingCycle(s),
            fatal("token request failed: Post \"" + idp.url() + "\": response header too long"));
}

TEST(HTTPHardeningTest, FoldedFirstHeaderLineIsAMalformedHeader) {
  // A continuation line with no header before it to continue (the keys sort
  // the folded line before Content-Type, which it replaces).
  StandIn idp(scripted(nlohmann::json::array(
      {{{"status", 200},
        {"headers", {{" X-Folded", "continued"}, {"Content-Type", "application/json"}}}}})));
  Service s(idp);
  EXPECT_EQ(failingCycle(s),
            fatal("token request failed: Post \"" + idp.url() + "\": malformed response header"));
}

// A setting that libcurl refuses ends the cycle before anything is sent:
// the exchange never goes on with libcurl's weaker default (every protocol,
// no bound, the proxy of libcurl's own choosing...).
// Only gzip is asked for, and only gzip and identity are taken, on both
// builds alike: another coding fails the transfer before its body is read,
// whether this libcurl could decode it or not. The coding's name is shown
// cut to 64 bytes, bytes outside printable ASCII as \xHH.
TEST(HTTPHardeningTest, ContentCodingsOtherThanGzipFailTheTransfer) {
  const std::string token = R"({"access_token":"t"})";
  struct Case {
    std::string coding;
    bool gzip;
    std::string shown;
  } cases[] = {
      {"br", false, "br"},
      {"zstd", false, "zstd"},
      {"BR", false, "BR"},
      {"br0tli", false, "br0tli"},
      {"gzip, br", true, "br"},
      {"identity,zstd", false, "zstd"},
      {"br\u00e9", false, "br\\xe9"},
      {std::string(70, 'c'), false, std::string(64, 'c') + "... (6 more bytes)"},
  };
  for (const Case& c : cases) {
    StandIn idp(scripted(nlohmann::json::array({{{"status", 200},
                                                 {"body", token},
                                                 {"gzip", c.gzip},
                                                 {"headers", {{"Content-Encoding", c.coding}}}}})));
    Service s(idp);
    EXPECT_EQ(failingCycle(s), fatal("token request failed: Post \"" + idp.url() +
                                     "\": unsupported content encoding " + c.shown))
        << c.coding;
  }
  // A redirect's too, although its body is never used: one libcurl would
  // decode it and another cut it short, losing the Location with it.
  StandIn idp(scripted(nlohmann::json::array({{{"status", 302},
                                               {"location", "/oauth/v2/token"},
                                               {"body", "moved"},
                                               {"headers", {{"Content-Encoding", "br"}}}},
                                              {{"status", 200}, {"body", token}}})));
  Service s(idp);
  EXPECT_EQ(failingCycle(s), fatal("token request failed: Post \"" + idp.url() +
                                   "\": unsupported content encoding br"));
}

// gzip and identity in any case, alone or in a list.
TEST(HTTPHardeningTest, GzipAndIdentityAreTaken) {
  const std::string token = R"({"access_token":"t","expires_in":3600})";
  struct Case {
    nlohmann::json script;
  } cases[] = {
      {{{{"status", 200},
         {"body", token},
         {"gzip", true},
         {"headers", {{"Content-Encoding", "GZip"}}}}}},
      {{{{"status", 200}, {"body", token}, {"headers", {{"Content-Encoding", "identity"}}}}}},
      {{{{"status", 200},
         {"body", token},
         {"gzip", true},
         {"headers", {{"Content-Encoding", "identity, gzip"}}}}}},
  };
  for (const Case& c : cases) {
    StandIn idp(scripted(c.script));
    Service s(idp);
    ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
    s.stop();
    EXPECT_EQ(s.lines().at(0), "token written to " + s.outPath() + ", next mint in 48m0s")
        << c.script.dump();
    EXPECT_EQ(s.token(), "t") << c.script.dump();
  }
}

TEST(HTTPHardeningTest, RefusedLibcurlSettingEndsTheCycle) {
  const std::string unknown = "An unknown option was passed in to libcurl";
  struct Case {
    std::string refuse;  // an option's number, or "init"
    std::string reason;
  } cases[] = {
      {"init", "cannot make a libcurl handle"},
      {std::to_string(CURLOPT_PROTOCOLS_STR), "cannot set CURLOPT_PROTOCOLS_STR: " + unknown},
      {std::to_string(CURLOPT_REDIR_PROTOCOLS_STR),
       "cannot set CURLOPT_REDIR_PROTOCOLS_STR: " + unknown},
      {std::to_string(CURLOPT_FOLLOWLOCATION), "cannot set CURLOPT_FOLLOWLOCATION: " + unknown},
      {std::to_string(CURLOPT_CONNECTTIMEOUT_MS),
       "cannot set CURLOPT_CONNECTTIMEOUT_MS: " + unknown},
      {std::to_string(CURLOPT_SSL_VERIFYPEER), "cannot set CURLOPT_SSL_VERIFYPEER: " + unknown},
      {std::to_string(CURLOPT_SSL_VERIFYHOST), "cannot set CURLOPT_SSL_VERIFYHOST: " + unknown},
      {std::to_string(CURLOPT_CAINFO), "cannot set CURLOPT_CAINFO: " + unknown},
      {std::to_string(CURLOPT_NOPROXY), "cannot set CURLOPT_NOPROXY: " + unknown},
      {std::to_string(CURLOPT_XFERINFOFUNCTION), "cannot set CURLOPT_XFERINFOFUNCTION: " + unknown},
      {std::to_string(CURLOPT_URL), "cannot set CURLOPT_URL: " + unknown},
      {std::to_string(CURLOPT_PROXY), "cannot set CURLOPT_PROXY: " + unknown},
  };
  StandIn idp;
  for (const Case& c : cases) {
    Service s(idp);
    const std::string mark = s.dir().join("preloaded");
    s.env["LD_PRELOAD"] = TOKENKEEPER_REFUSING_CURL;
    s.env["TOKENKEEPER_REFUSE_CURLOPT"] = c.refuse;
    s.env["TOKENKEEPER_REFUSE_CURLOPT_MARK"] = mark;
    // The sanitizers' runtime otherwise insists on coming first.
    s.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    ProcessResult r = s.runToExit(seconds(10));
    if (access(mark.c_str(), F_OK) != 0) {
      GTEST_SKIP() << "the binary under test has libcurl linked in (the lean build): a "
                      "preloaded library cannot reach it";
    }
    EXPECT_EQ(r.exitStatus, 1) << c.refuse << ": " << r.err;
    EXPECT_EQ(withoutDates(r.err), std::vector<std::string>{fatal("token request failed: Post \"" +
                                                                  idp.url() + "\": " + c.reason)})
        << c.refuse;
  }
  EXPECT_TRUE(idp.requests().empty()) << "nothing may be sent";
}

TEST(HTTPHardeningTest, RedirectFromHTTPSToHTTPIsRefused) {
  StandIn plain;
  std::string upper = plain.url();
  upper.replace(0, 4, "HTTP");
  struct Case {
    int status;
    std::string location;
  } cases[] = {{307, plain.url()}, {308, upper}, {302, plain.url()}};
  for (const Case& c : cases) {
    StandIn idp(
        scripted(nlohmann::json::array({{{"status", c.status}, {"location", c.location}}}), true));
    Service s(idp);
    EXPECT_EQ(failingCycle(s), fatal("token request failed: Post \"" + plain.url() +
                                     "\": redirect from https to http refused"))
        << c.location;
    EXPECT_EQ(idp.requests().size(), 1u);
  }
  EXPECT_TRUE(plain.requests().empty()) << "nothing may go out in clear text";
}

TEST(HTTPHardeningTest, FormIsPostedAgainOnlyToItsOwnHost) {
  // "localhost" is another host name than the request's 127.0.0.1.
  StandIn other;
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/x";
  for (int status : {307, 308}) {
    StandIn idp(scripted(nlohmann::json::array({{{"status", status}, {"location", elsewhere}}})));
    Service s(idp);
    EXPECT_EQ(failingCycle(s), fatal("token request failed: Post \"" + elsewhere +
                                     "\": redirect to another host refused"))
        << status;
  }
  EXPECT_TRUE(other.requests().empty()) << "the assertion must not reach another host";
  {
    // The same host on another port is the same host: the form goes there.
    StandIn idp(scripted(nlohmann::json::array(
        {{{"status", 307},
          {"location", "http://127.0.0.1:" + std::to_string(other.port()) + "/oauth/v2/token"}}})));
    Service s(idp);
    ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
    s.stop();
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_TRUE(other.requests()[0].verified) << other.requests()[0].why;
    EXPECT_EQ(s.token(), *other.requests()[0].token);
  }
  {
    // A 303 elsewhere carries no form and is followed.
    StandIn idp(scripted(nlohmann::json::array({{{"status", 303}, {"location", elsewhere}}})));
    Service s(idp);
    EXPECT_EQ(s.runToExit().exitStatus, 1);
    ASSERT_EQ(other.requests().size(), 2u);
    EXPECT_EQ(other.requests()[1].method, "GET");
    EXPECT_EQ(other.requests()[1].body, "");
  }
}

TEST(HTTPHardeningTest, RedirectFromHTTPToHTTPSIsFollowed) {
  StandInOptions o;
  o.tls = true;
  StandIn secure(o);
  StandIn idp(scripted(nlohmann::json::array({{{"status", 308}, {"location", secure.url()}}})));
  Service s(idp);
  s.env["SSL_CERT_FILE"] = TestCA::get().caPath();
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  s.stop();
  EXPECT_EQ(s.lines().front(), "token written to " + s.outPath() + ", next mint in 48m0s");
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_TRUE(secure.requests()[0].verified) << secure.requests()[0].why;
  EXPECT_EQ(s.token(), *secure.requests()[0].token);
}

// Runs the service with a descriptor limit raised from 3 up to `most`
// until its one line is `want`. Which descriptor a step gets depends on
// what the process holds open by then, so no single limit hits it for
// sure. A libcurl text about a certificate file is the misleading report
// these tests guard against.
void raiseDescriptorLimitUntil(Service& s, int most, const std::string& want) {
  bool seen = false;
  std::string all;
  for (int limit = 3; limit <= most && !seen; ++limit) {
    ProcessOptions options;
    options.env = s.env;
    options.cwd = s.dir().path();
    ProcessResult r = runProcess(
        {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), tokenkeeperPath()}, options);
    if (r.exitStatus == 127) continue;  // too few even for loading the libraries
    std::vector<std::string> lines = withoutDates(r.err);
    ASSERT_EQ(lines.size(), 1u) << limit << ": " << r.err;
    EXPECT_EQ(r.exitStatus, 1) << limit;
    EXPECT_EQ(lines[0].find("error setting certificate"), std::string::npos) << lines[0];
    seen = lines[0] == want;
    all += std::to_string(limit) + ": " + lines[0] + "\n";
  }
  EXPECT_TRUE(seen) << all;
}

TEST(HTTPHardeningTest, DescriptorLimitIsReportedAsTheLocalCause) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime needs free descriptors of its own (it probes
  // memory through a pipe) and reports false errors without them.
  GTEST_SKIP() << "not under the sanitizers; HTTPClientTest covers this in process";
#endif
  // Which descriptor the socket gets depends on what the process holds
  // open by then, so the limit is raised step by step until the socket is
  // the first thing refused. The port is closed: every run ends at once.
  StandIn idp;
  Service s(idp);
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/t";
  s.env["TOKEN_URL"] = url;
  const std::string want = fatal("token request failed: Post \"" + url +
                                 "\": cannot create a socket: too many open files");
  raiseDescriptorLimitUntil(s, 16, want);
}

// A host without IPv6, the endpoint down: localhost's IPv6 address gets no
// socket, its IPv4 one refuses the connection. The line is the refused
// connection, which is what the operator must mend, and not the socket that
// IPv6 could not give.
TEST(HTTPHardeningTest, WithoutIPv6AnEndpointDownIsAFailureToConnect) {
  if (binaryRunsUnderEmulation()) {
    GTEST_SKIP() << "under qemu: the preloaded library is built for this machine, and the "
                    "emulated binary's loader cannot load it";
  }
  StandIn idp;
  Service s(idp);
  const std::string port = std::to_string(freePort());
  const std::string url = "http://localhost:" + port + "/t";
  // In OUT's directory, the only one the confined process may write.
  const std::string mark = s.dir().join("ipv6-refused");
  s.env["TOKEN_URL"] = url;
  s.env["LD_PRELOAD"] = TOKENKEEPER_REFUSING_IPV6;
  s.env["TOKENKEEPER_REFUSE_IPV6_MARK"] = mark;
  s.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  std::string line = failingCycle(s);
  EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "no IPv6 socket was asked for: " << line;
  const std::string head = fatal("token request failed: Post \"" + url +
                                 "\": Failed to connect to localhost port " + port + " after ");
  const std::string tail = " ms: Couldn't connect to server";
  EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
}

TEST(HTTPHardeningTest, DescriptorLimitDuringTLSSetUpIsNamed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "not under the sanitizers: their runtime needs free descriptors of its own";
#endif
  // As above, the limit is raised step by step; somewhere the socket is made
  // and the trust store is the first thing refused. Every run ends at once:
  // the endpoint refuses whatever comes.
  StandInOptions o;
  o.tls = true;
  o.defaultAction = R"({"status": 400, "body": "no"})";
  StandIn idp(o);
  Service s(idp);
  const std::string want = fatal("token request failed: Post \"" + idp.url() +
                                 "\": cannot load the trust store: too many open files");
  raiseDescriptorLimitUntil(s, 24, want);
}

// Whether this process may make a mount namespace of its own.
bool canUnshareMounts() {
  if (geteuid() != 0) return false;
  ProcessResult r = runProcess({"/usr/bin/unshare", "--mount", "/bin/true"}, {});
  return r.exitStatus == 0;
}

TEST(HTTPHardeningTest, SystemTrustStoreAsBundleOrHashedDirectory) {
  if (!canUnshareMounts()) GTEST_SKIP() << "needs root and unshare --mount";
  const std::string ca = readFileOrEmpty(TestCA::get().caPath());
  ProcessResult hash = runProcess(
      {"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", TestCA::get().caPath()}, {});
  ASSERT_EQ(hash.exitStatus, 0);
  const std::string hashLink = hash.out.substr(0, hash.out.find('\n')) + ".0";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::string link;                                        // a hash link to test-ca.pem
  } cases[] = {
      // As distroless and other minimal images ship it: one bundle, no hash links.
      {"bundle without hash links", {{"ca-certificates.crt", ca}}, ""},
      {"hashed directory without a bundle", {{"test-ca.pem", ca}}, hashLink},
  };
  for (const Case& c : cases) {
    TempDir certs;
    for (const auto& [name, content] : c.files) writeFileOrDie(certs.join(name), content);
    if (!c.link.empty()) {
      ASSERT_EQ(symlink("test-ca.pem", certs.join(c.link).c_str()), 0);
    }
    // A token that lasts 1 s, then a refusal that ends the process.
    StandInOptions o = scripted(
        nlohmann::json::array({{{"expires_in", 1}}, {{"status", 400}, {"body", "enough"}}}), true);
    StandIn idp(o);
    Service s(idp);
    s.env.erase("SSL_CERT_FILE");
    ASSERT_EQ(s.env.count("SSL_CERT_DIR"), 0u);
    // The bind mount exists only in the new namespace, for the service alone.
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount --bind \"$1\" /etc/ssl/certs && exec \"$2\"",
                                     "sh",
                                     certs.path(),
                                     tokenkeeperPath()};
    ProcessOptions options;
    options.env = s.env;
    options.cwd = s.dir().path();
    ProcessResult r = runProcess(argv, options);
    std::vector<std::string> lines = withoutDates(r.err);
    ASSERT_EQ(lines.size(), 2u) << c.name << "\n" << r.err;
    EXPECT_EQ(lines[0].rfind("token written to " + s.outPath() + ", next mint in ", 0), 0u)
        << c.name;
    EXPECT_EQ(lines[1], fatal("token endpoint returned 400: enough")) << c.name;
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(s.token(), *got[0].token) << c.name;
  }
}

}  // namespace
}  // namespace tokenkeeper::testing
