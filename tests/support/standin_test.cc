// Pins down the stand-in token endpoint and its fixtures with curl, so that
// the exchange tests can trust what it answers and logs.
#include "support/standin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tokenkeeper::testing {
namespace {

constexpr char kGrant[] = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer";

std::string sign(const TestKeys& keys, const std::string& issuer, const std::string& userID,
                 const std::string& keyID = "") {
  ProcessOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  ProcessResult r =
      runProcess({"/usr/bin/python3", sourceDir() + "/tools/sign_assertion.py", "--key",
                  keys.keyPath(), "--issuer", issuer, "--user-id", userID, "--key-id", keyID},
                 o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string validForm(const StandIn& idp) {
  return "assertion=" + sign(TestKeys::first(), idp.options().issuer, idp.options().userID) +
         "&grant_type=" + kGrant + "&scope=openid";
}

struct CurlResult {
  int exitStatus = -1;
  std::string out;  // with the head when asked for by -i
  std::string err;
};

// Posts `form` with curl; `extra` goes before the URLs.
CurlResult curl(const std::vector<std::string>& extra, const std::string& form,
                const std::vector<std::string>& urls) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!form.empty()) argv.insert(argv.end(), {"--data-raw", form});
  argv.insert(argv.end(), urls.begin(), urls.end());
  ProcessOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  ProcessResult r = runProcess(argv, o);
  return {r.exitStatus, r.out, r.err};
}

TEST(StandInTest, ValidAssertionGetsATokenAndKeepsTheConnection) {
  StandIn idp;
  std::string form = validForm(idp);
  CurlResult r = curl({}, form, {idp.url(), idp.url()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  std::vector<StandInRequest> reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const StandInRequest& q : reqs) {
    EXPECT_TRUE(q.verified) << q.why;
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/oauth/v2/token");
    EXPECT_EQ(q.body, form);
    EXPECT_EQ(q.header("content-type"), "application/x-www-form-urlencoded");
    ASSERT_TRUE(q.token.has_value());
  }
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_NE(*reqs[0].token, *reqs[1].token);

  // curl prints both answers back to back; the first is the first token's.
  std::string first = r.out.substr(0, r.out.find('}') + 1);
  nlohmann::json answer = nlohmann::json::parse(first);
  EXPECT_EQ(answer.at("access_token"), *reqs[0].token);
  EXPECT_EQ(answer.at("token_type"), "Bearer");
  EXPECT_EQ(answer.at("expires_in"), 3600);
}

TEST(StandInTest, RefusesWhatIsNotAValidRequest) {
  StandIn idp;
  const std::string iss = idp.options().issuer, uid = idp.options().userID;
  const std::string good = sign(TestKeys::first(), iss, uid);
  // A character inside the signature (the last one also holds padding bits).
  std::string tampered = good;
  char& c = tampered[tampered.size() - 10];
  c = c == 'A' ? 'B' : 'A';
  // The same bytes with a padding bit set in the last character.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string stray = good;
  stray.back() = alphabet[alphabet.find(stray.back()) ^ 1];
  struct Case {
    const char* name;
    std::string form;
    std::vector<std::string> curlArgs = {};
  } cases[] = {
      {"other key", "assertion=" + sign(TestKeys::second(), iss, uid) + "&grant_type=" + kGrant +
                        "&scope=openid"},
      {"tampered signature", "assertion=" + tampered + "&grant_type=" + kGrant + "&scope=openid"},
      {"stray bits in the signature",
       "assertion=" + stray + "&grant_type=" + kGrant + "&scope=openid"},
      {"wrong audience", "assertion=" + sign(TestKeys::first(), "https://other.test", uid) +
                             "&grant_type=" + kGrant + "&scope=openid"},
      {"wrong user", "assertion=" + sign(TestKeys::first(), iss, "someone") +
                         "&grant_type=" + kGrant + "&scope=openid"},
      {"wrong grant type", "assertion=" + good + "&grant_type=password&scope=openid"},
      {"no scope", "assertion=" + good + "&grant_type=" + kGrant},
      {"client id added", "assertion=" + good + "&client_id=x&grant_type=" + kGrant + "&scope="},
      {"json body",
       "assertion=" + good + "&grant_type=" + kGrant + "&scope=openid",
       {"-H", "Content-Type: application/json"}},
  };
  for (const Case& c : cases) {
    CurlResult r = curl(c.curlArgs, c.form, {"-w", "\n%{http_code}", idp.url()});
    ASSERT_EQ(r.exitStatus, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n') + 1), "400") << c.name;
    nlohmann::json answer = nlohmann::json::parse(r.out.substr(0, r.out.rfind('\n')));
    EXPECT_EQ(answer.at("error"), "invalid_grant") << c.name;
  }
  std::vector<StandInRequest> reqs = idp.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (const StandInRequest& q : reqs) {
    EXPECT_FALSE(q.verified) << q.body;
    EXPECT_FALSE(q.why.empty());
    EXPECT_FALSE(q.token.has_value());
  }
}

TEST(StandInTest, WithKeysByIDTheKidPicksTheKey) {
  StandInOptions o;
  o.keys = {{"key-a", TestKeys::first().pubPath()}, {"key-b", TestKeys::second().pubPath()}};
  StandIn idp(o);
  struct Case {
    const TestKeys& keys;
    std::string keyID;
    bool wantVerified;
    std::string wantWhy;
  } cases[] = {
      {TestKeys::first(), "key-a", true, ""},
      {TestKeys::second(), "key-b", true, ""},
      {TestKeys::first(), "key-b", false, "signature does not verify"},
      {TestKeys::first(), "", false, "kid None names no key of the user"},
      {TestKeys::first(), "key-c", false, "kid 'key-c' names no key of the user"},
  };
  for (const Case& c : cases) {
    std::string form = "assertion=" + sign(c.keys, o.issuer, o.userID, c.keyID) +
                       "&grant_type=" + kGrant + "&scope=openid";
    ASSERT_EQ(curl({}, form, {idp.url()}).exitStatus, 0) << c.keyID;
  }
  std::vector<StandInRequest> reqs = idp.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].verified, cases[i].wantVerified) << cases[i].keyID << ": " << reqs[i].why;
    EXPECT_EQ(reqs[i].why, cases[i].wantWhy) << cases[i].keyID;
  }
}

TEST(StandInTest, ScriptedActionsAreConsumedInOrder) {
  StandInOptions o;
  o.script = R"([
    {"status": 400, "body": "{\"error\": \"nope\"}  "},
    {"gzip": true, "token": "zipped-token"},
    {"status": 302, "location": "/elsewhere"},
    {"status": 200, "body": "0123456789", "close_after": 4},
    {"expires_in": "missing"}
  ])";
  StandIn idp(o);
  std::string form = validForm(idp);
  auto post = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-i", "-w", "\n%{http_code}"});
    return curl(args, form, {idp.url()});
  };

  CurlResult refusal = post({});
  EXPECT_NE(refusal.out.find("\r\n\r\n{\"error\": \"nope\"}  \n400"), std::string::npos)
      << refusal.out;

  CurlResult zipped = post({"--compressed"});
  EXPECT_NE(zipped.out.find("Content-Encoding: gzip\r\n"), std::string::npos) << zipped.out;
  EXPECT_NE(zipped.out.find("\"access_token\": \"zipped-token\""), std::string::npos);

  CurlResult redirect = post({});
  EXPECT_NE(redirect.out.find("Location: /elsewhere\r\n"), std::string::npos) << redirect.out;
  EXPECT_EQ(redirect.out.substr(redirect.out.rfind('\n') + 1), "302");

  CurlResult cut = post({});
  EXPECT_EQ(cut.exitStatus, 18) << "partial file";  // curl: transfer closed early
  EXPECT_NE(cut.out.find("Content-Length: 10\r\n\r\n0123\n200"), std::string::npos) << cut.out;

  CurlResult noLifetime = post({});
  EXPECT_EQ(noLifetime.out.find("expires_in"), std::string::npos) << noLifetime.out;

  CurlResult normal = post({});  // the script is used up
  EXPECT_NE(normal.out.find("\"expires_in\": 3600"), std::string::npos) << normal.out;

  std::vector<StandInRequest> reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].token, "zipped-token");
  EXPECT_FALSE(reqs[0].token.has_value());  // a verbatim answer issues nothing
}

TEST(StandInTest, HungAnswerIsReleasedWhenTheStandInStops) {
  StandInOptions o;
  o.defaultAction = R"({"hang": true})";
  auto idp = std::make_unique<StandIn>(o);
  std::string form = validForm(*idp);
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--data-raw", form, idp->url()};
  ProcessOptions po;
  po.env = {{"PATH", "/usr/bin:/bin"}};
  TempDir dir;
  Child curl(argv, po, dir.join("out"), dir.join("err"));
  ASSERT_TRUE(idp->waitForRequests(1));
  ProcessResult r;
  EXPECT_FALSE(curl.wait(std::chrono::milliseconds(0), &r));  // still waiting for an answer
  idp.reset();
  ASSERT_TRUE(curl.wait(std::chrono::seconds(10), &r));
  EXPECT_NE(r.exitStatus, 0);  // the connection closed without an answer
}

TEST(StandInTest, ServesHTTPSWithTheTestCA) {
  StandInOptions o;
  o.tls = true;
  StandIn idp(o);
  CurlResult ok = curl({"--cacert", TestCA::get().caPath()}, validForm(idp), {idp.url()});
  EXPECT_EQ(ok.exitStatus, 0) << ok.err;
  EXPECT_NE(ok.out.find("access_token"), std::string::npos);

  CurlResult untrusted = curl({}, validForm(idp), {idp.url()});
  EXPECT_EQ(untrusted.exitStatus, 60) << untrusted.err;  // peer certificate not trusted
}

TEST(StandInTest, WrongCertificateFailsOnlyTheHostNameCheck) {
  StandInOptions o;
  o.tls = true;
  o.tlsCert = "wrong";
  StandIn idp(o);
  const std::string ca = TestCA::get().caPath();
  CurlResult r = curl({"--cacert", ca}, validForm(idp), {idp.url()});
  EXPECT_EQ(r.exitStatus, 60) << r.err;
  EXPECT_NE(r.err.find("subject name"), std::string::npos) << r.err;

  // The chain itself is good: under its own name the certificate passes.
  const std::string port = std::to_string(idp.port());
  CurlResult named = curl({"--cacert", ca, "--resolve", "wrong.test:" + port + ":127.0.0.1"},
                          validForm(idp), {"https://wrong.test:" + port + "/oauth/v2/token"});
  EXPECT_EQ(named.exitStatus, 0) << named.err;
}

TEST(StandInTest, ListensOnIPv6Loopback) {
  StandInOptions o;
  o.bind = "::1";
  StandIn idp(o);
  EXPECT_EQ(idp.url("/t"), "http://[::1]:" + std::to_string(idp.port()) + "/t");
  CurlResult r = curl({}, validForm(idp), {idp.url()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(idp.requests().size(), 1u);
  EXPECT_TRUE(idp.requests()[0].verified);
}

TEST(StandInTest, AnswersAsAProxyForAnUnresolvableHost) {
  StandInOptions o;
  o.proxy = true;
  StandIn idp(o);
  // The environment holds no proxy variables, so only --proxy sends it there.
  CurlResult proxied =
      curl({"--proxy", idp.url("")}, validForm(idp), {"http://idp.test/oauth/v2/token?x=1"});
  ASSERT_EQ(proxied.exitStatus, 0) << proxied.err;
  EXPECT_NE(proxied.out.find("access_token"), std::string::npos);
  std::vector<StandInRequest> reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const StandInRequest& q = reqs[0];
  EXPECT_TRUE(q.proxied);
  EXPECT_TRUE(q.verified) << q.why;
  EXPECT_EQ(q.target, "http://idp.test/oauth/v2/token?x=1");
  EXPECT_EQ(q.path, "/oauth/v2/token?x=1");
  EXPECT_EQ(q.header("Host"), "idp.test");
}

TEST(StandInTest, EndsAnHTTPSTunnelAndAnswersInsideIt) {
  StandInOptions o;
  o.proxy = true;
  o.tunnel = true;
  StandIn idp(o);
  CurlResult r = curl({"--proxy", idp.url(""), "--cacert", TestCA::get().caPath()}, validForm(idp),
                      {"https://idp.test/oauth/v2/token"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("access_token"), std::string::npos);
  std::vector<StandInRequest> reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, "idp.test:443");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_TRUE(reqs[1].proxied);
  EXPECT_TRUE(reqs[1].verified) << reqs[1].why;
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);
}

TEST(StandInTest, NginxInFrontSpeaksHTTP2) {
  StandIn idp;
  NginxH2 nginx(idp.port());
  CurlResult r = curl({"--http2", "--cacert", TestCA::get().caPath(), "-w", "\n%{http_version}"},
                      validForm(idp), {nginx.url()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n') + 1), "2");
  ASSERT_EQ(idp.requests().size(), 1u);
  EXPECT_TRUE(idp.requests()[0].verified) << idp.requests()[0].why;
}

}  // namespace
}  // namespace tokenkeeper::testing
