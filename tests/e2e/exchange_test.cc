// End-to-end: one mint cycle as a user sees it, through the real binary
// against the stand-in endpoint: the exact request on the wire, the fatal
// line for each way a cycle fails, and the token file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "e2e/service.h"

namespace tokenkeeper::testing {
namespace {

// Options for a stand-in that answers its first requests with `actions`, in
// order, and normally after them.
StandInOptions scripted(const nlohmann::json& actions) {
  StandInOptions o;
  o.script = actions.dump();
  return o;
}

// `action`, `times` times over.
nlohmann::json repeated(const nlohmann::json& action, int times) {
  nlohmann::json actions = nlohmann::json::array();
  for (int i = 0; i < times; ++i) actions.push_back(action);
  return actions;
}

std::string fatal(const std::string& reason) { return "cannot mint a token: " + reason; }

// Runs one cycle that is expected to fail; returns its only log line.
std::string failingCycle(Service& s) {
  ProcessResult r = s.runToExit();
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  std::vector<std::string> lines = withoutDates(r.err);
  EXPECT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(s.token(), "") << "a failed first cycle leaves no token file";
  return lines.empty() ? "" : lines.back();
}

// Runs until the first "token written" line, then stops the service.
std::string succeedingCycle(Service& s) {
  EXPECT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  s.stop();
  std::vector<std::string> lines = s.lines();
  return lines.empty() ? "" : lines.front();
}

std::string written(const Service& s, const std::string& next) {
  return "token written to " + s.outPath() + ", next mint in " + next;
}

// The proxy got one valid request in absolute form for idp.test, and its
// token is the one the service wrote.
void expectOneProxiedRequest(StandIn& proxy, Service& s) {
  std::vector<StandInRequest> got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].proxied);
  EXPECT_EQ(got[0].target, "http://idp.test/oauth/v2/token");
  EXPECT_TRUE(got[0].verified) << got[0].why;
  EXPECT_EQ(s.token(), *got[0].token);
}

TEST(ExchangeTest, RequestOnTheWire) {
  struct Case {
    std::vector<std::string> args;
    std::string wantScope;
  } cases[] = {{{}, "scope=openid"},
               {{"-scope", "openid profile"}, "scope=openid+profile"},
               {{"-scope="}, "scope="},
               {{"-scope", "urn:zitadel:iam:org:project:id:zitadel:aud"},
                "scope=urn%3Azitadel%3Aiam%3Aorg%3Aproject%3Aid%3Azitadel%3Aaud"}};
  for (const Case& c : cases) {
    StandIn idp;
    Service s(idp);
    s.args = c.args;
    EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_EQ(got.size(), 1u);
    const StandInRequest& r = got[0];
    EXPECT_TRUE(r.verified) << r.why;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/oauth/v2/token");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.header("User-Agent"), std::string("tokenkeeper/" TOKENKEEPER_VERSION));
    for (const char* absent : {"Authorization", "Cookie", "Expect", "Transfer-Encoding"}) {
      EXPECT_FALSE(r.header(absent).has_value()) << absent;
    }
    // assertion=A&grant_type=...&scope=..., with A of letters, digits, - _ . only.
    const std::string grant = "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&";
    ASSERT_EQ(r.body.rfind("assertion=", 0), 0u) << r.body;
    size_t g = r.body.find(grant);
    ASSERT_NE(g, std::string::npos) << r.body;
    std::string assertion = r.body.substr(10, g - 10);
    EXPECT_EQ(assertion.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    EXPECT_EQ(r.body.substr(g + grant.size()), c.wantScope);
    EXPECT_EQ(s.token(), *r.token);
  }
}

TEST(ExchangeTest, TokenFileAndLifetime) {
  struct Case {
    std::string expiresIn;
    std::string next;
  } cases[] = {{"3600", "48m0s"}, {"missing", "4m0s"}, {"null", "4m0s"}, {"0", "4m0s"},
               {"-5", "4m0s"},    {"90", "1m12s"},     {"1", "1s"}};
  for (const Case& c : cases) {
    StandInOptions o;
    o.expiresIn = c.expiresIn;
    StandIn idp(o);
    Service s(idp);
    EXPECT_EQ(succeedingCycle(s), written(s, c.next)) << c.expiresIn;
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(s.token(), *got[0].token);
    struct stat st {};
    ASSERT_EQ(stat(s.outPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(ExchangeTest, RefusalsAndDecodingFailures) {
  const std::string big(5000, 'x');
  const std::string pastLimit(1048576, 'x');
  const std::string token = R"({"access_token":"tok","expires_in":60})";
  struct Case {
    nlohmann::json action;
    std::string wantLine;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {{{"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"no"})"}},
       fatal(R"(token endpoint returned 400: {"error":"invalid_grant","error_description":"no"})")},
      {{{"status", 503}, {"body", ""}}, fatal("token endpoint returned 503: ")},
      // A refusal never shows a token, also one longer than what is shown.
      {{{"status", 201}, {"body", token}},
       fatal(R"(token endpoint returned 201: {"access_token":"xxxxx","expires_in":60})")},
      {{{"status", 203},
        {"body", R"({"id_token":"i.d.t", "Refresh_Token" : "r", "access_token":")" + big +
                     R"(","scope":"openid"})"}},
       fatal(R"(token endpoint returned 203: {"id_token":"xxxxx", "Refresh_Token" : "xxxxx", )"
             R"("access_token":"xxxxx","scope":"openid"})")},
      {{{"status", 206}, {"body", R"({"access_token":"eyJ.cut.s)"}, {"close_after", 25}},
       fatal(R"(token endpoint returned 206: {"access_token":"xxxxx)")},
      {{{"status", 204}}, fatal("token endpoint returned 204: ")},
      {{{"status", 400}, {"body", big}},
       fatal("token endpoint returned 400: " + big.substr(0, 4096) + "... (904 more bytes)")},
      {{{"status", 500}, {"body_b64", "YSVzYiV3YwliYWT/"}},  // a%sb%wc\tbad\xff
       fatal(R"(token endpoint returned 500: a%sb%wc)"
             "\t"
             R"(bad\xff)")},
      // Valid UTF-8 only, whatever the body: journald keeps the line as text.
      {{{"status", 400},
        {"body",
         "\xc2\x9b"
         "31m \xe2\x80\xae evil \xe2\x80\xa8 caf\xc3\xa9"}},
       fatal(R"(token endpoint returned 400: \u009b31m \u202e evil \u2028 caf)"
             "\xc3\xa9")},
      // The excerpt's cut falls inside a character: it is left out whole.
      {{{"status", 400}, {"body", std::string(4095, 'y') + "\xc3\xa9z"}},
       fatal("token endpoint returned 400: " + std::string(4095, 'y') + "... (3 more bytes)")},
      // Tokens in bodies that are no well-formed JSON object.
      {{{"status", 400}, {"body", "access_token=s3cr3t&token_type=Bearer"}},
       fatal("token endpoint returned 400: access_token=xxxxx&token_type=Bearer")},
      {{{"status", 400}, {"body", ")]}'\n{\"access_token\":\"s3cr3t\"}"}},
       fatal(R"(token endpoint returned 400: )]}'\n{"access_token":"xxxxx"})")},
      {{{"status", 400}, {"body", R"({"error" "x", "refresh_token":"s3cr3t"})"}},
       fatal(R"(token endpoint returned 400: {"error" "x", "refresh_token":"xxxxx"})")},
      // Every spelling of a token's name and value.
      {{{"status", 400}, {"body", "access_token: s3cr3t"}},
       fatal("token endpoint returned 400: access_token: xxxxx")},
      {{{"status", 400}, {"body", R"(access_token = "s3cr3t")"}},
       fatal(R"(token endpoint returned 400: access_token = "xxxxx")")},
      {{{"status", 400}, {"body", R"({"accessToken":"s3cr3t"})"}},
       fatal(R"(token endpoint returned 400: {"accessToken":"xxxxx"})")},
      {{{"status", 400}, {"body", R"({"acc\u0065ss_token":"s3cr3t"})"}},
       fatal(R"(token endpoint returned 400: {"acc\u0065ss_token":"xxxxx"})")},
      {{{"status", 400}, {"body", "access%5Ftoken=s3cr3t"}},
       fatal("token endpoint returned 400: access%5Ftoken=xxxxx")},
      {{{"status", 400}, {"body", R"(<input name="access_token" value="s3cr3t">)"}},
       fatal(R"(token endpoint returned 400: <input name="access_token" value="xxxxx">)")},
      {{{"status", 401}, {"body", "Bearer s3cr3t"}},
       fatal("token endpoint returned 401: Bearer xxxxx")},
      {{{"status", 400}, {"body", R"({"ID_TOKEN":"a","Refresh_Token":"s3cr3t"})"}},
       fatal(R"(token endpoint returned 400: {"ID_TOKEN":"xxxxx","Refresh_Token":"xxxxx"})")},
      // A value that holds another name and value is hidden whole.
      {{{"status", 400}, {"body", R"(access_token="s3cr3t refresh_token=tail more" after)"}},
       fatal(R"(token endpoint returned 400: access_token="xxxxx" after)")},
      // One line, whatever the body: no forged line, no terminal control.
      {{{"status", 502}, {"body", "<html>\r\n<h1>Bad Gateway</h1>\r\n</html>\r\n\x1b[2J\x7f"}},
       fatal(
           R"(token endpoint returned 502: <html>\r\n<h1>Bad Gateway</h1>\r\n</html>\r\n\x1b[2J\x7f)")},
      {{{"status", 400},
        {"body",
         "no\n2026/12/20 14:00:00 token written to /run/tokenkeeper/token, next mint in 48m0s"}},
       fatal(
           R"(token endpoint returned 400: no\n2026/12/20 14:00:00 token written to /run/tokenkeeper/token, next mint in 48m0s)")},
      {{{"status", 200}, {"body", "null"}}, fatal("the token response holds no access_token")},
      {{{"status", 200}, {"body", R"({"access_token":""})"}},
       fatal("the token response holds no access_token")},
      {{{"status", 200}, {"body", R"({"access-token":"t"})"}},
       fatal("the token response holds no access_token")},
      {{{"status", 200}, {"body", R"({"access_token":"t","access_token":""})"}},
       fatal("the token response holds no access_token")},
      {{{"status", 200}, {"body", ""}}, fatal("cannot decode the token response: *")},
      {{{"status", 200}, {"body", "[]"}}, fatal("cannot decode the token response: *")},
      {{{"status", 200}, {"body", R"({"access_token":5})"}},
       fatal("cannot decode the token response: *")},
      {{{"status", 200}, {"body", R"({"access_token":"t","expires_in":"3600"})"}},
       fatal("cannot decode the token response: *")},
      {{{"status", 200}, {"body", R"({"access_token":"t","expires_in":3.6e3})"}},
       fatal("cannot decode the token response: *")},
      // A number's text is quoted up to 64 bytes, however long it is.
      {{{"status", 200},
        {"body", R"({"access_token":"t","expires_in":9)" + std::string(1000000, '9') + "}"}},
       fatal("cannot decode the token response: expires_in: want a 64-bit integer, got " +
             std::string(64, '9') + "... (999937 more bytes)")},
      {{{"status", 200}, {"body", R"({"access_token":"t"} x)"}},
       fatal("cannot decode the token response: *")},
      // The limit cuts an object that runs past 1048576 bytes...
      {{{"status", 200}, {"body", R"({"access_token":"t","pad":")" + pastLimit + "\"}"}},
       fatal("cannot decode the token response: the answer runs past 1048576 bytes")},
      // ...and counts the bytes after the gzip coding is removed.
      {{{"status", 200},
        {"gzip", true},
        {"body", R"({"access_token":"t","pad":")" + pastLimit + "\"}"}},
       fatal("cannot decode the token response: the answer runs past 1048576 bytes")},
      // A connection that breaks inside the body: the bytes received count.
      {{{"status", 400}, {"body", "partial-body-text"}, {"close_after", 7}},
       fatal("token endpoint returned 400: partial")},
      // A 200 answer cut short says why.
      {{{"status", 200}, {"body", token}, {"close_after", 10}},
       fatal("cannot decode the token response: unexpected end of JSON input (the answer was "
             "cut short: transfer closed with 28 bytes remaining to read)")},
      // Only a token that a reader can put into its HTTP header as it is.
      {{{"status", 200}, {"body", R"({"access_token":"caf\u00e9\/x"})"}},
       fatal("the token response holds an unusable access_token: byte 0xc3 at offset 3 is not "
             "visible ASCII")},
  };
  for (const Case& c : cases) {
    StandIn idp(scripted(nlohmann::json::array({c.action})));
    Service s(idp);
    std::string line = failingCycle(s);
    if (c.wantLine.back() == '*') {
      std::string prefix = c.wantLine.substr(0, c.wantLine.size() - 1);
      EXPECT_EQ(line.substr(0, prefix.size()), prefix) << c.action.dump();
      EXPECT_GT(line.size(), prefix.size()) << "the reader's reason is shown";
    } else {
      EXPECT_EQ(line, c.wantLine) << c.action.dump();
    }
  }
}

TEST(ExchangeTest, AcceptedAnswers) {
  const std::string spaces(6000, ' ');
  const std::string pastLimit(2 << 20, ' ');
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9." + std::string(9000, 'e') + ".sig-_";
  // Pads an object to exactly 1048576 bytes.
  const std::string edgePad(1048576 - std::string(R"({"access_token":"edge","pad":""})").size(),
                            'p');
  struct Case {
    nlohmann::json action;
    std::string wantToken;
  } cases[] = {
      {{{"status", 200}, {"body", R"({"access_token":"t1","token_type":"Bearer","x":[{}]})"}},
       "t1"},
      {{{"status", 200}, {"gzip", true}, {"body", R"({"access_token":"gz"})"}}, "gz"},
      {{{"status", 200}, {"body", R"({"ACCESS_TOKEN":"up","Expires_In":60})"}}, "up"},
      {{{"status", 200}, {"body", R"({"access_token":"a","access_token":"b"})"}}, "b"},
      {{{"status", 200}, {"body", R"({"access_token":"w"})" + spaces}}, "w"},
      {{{"status", 200}, {"body", R"({"access_token":"\u0041\/x"})"}}, "A/x"},
      // A JWT with many roles and an id_token run past 4096 bytes.
      {{{"status", 200},
        {"body", R"({"access_token":")" + jwt + R"(","id_token":")" + jwt + R"("})"}},
       jwt},
      // An object within the limit, then white space past it: what lies
      // beyond the limit is never read.
      {{{"status", 200}, {"body", R"({"access_token":"ws"})" + pastLimit}}, "ws"},
      {{{"status", 200}, {"body", R"({"access_token":"edge","pad":")" + edgePad + R"("})"}},
       "edge"},
  };
  for (const Case& c : cases) {
    StandIn idp(scripted(nlohmann::json::array({c.action})));
    Service s(idp);
    succeedingCycle(s);
    EXPECT_EQ(s.token(), c.wantToken) << c.action.dump();
  }
}

// A token that a reader would put into its HTTP headers as it is must be
// visible ASCII: anything else is refused before the token file is touched,
// and the last good token stays.
TEST(ExchangeTest, UnusableTokensLeaveTheOldTokenFile) {
  const std::string unusable =
      "cannot mint a token: the token response holds an unusable "
      "access_token: ";
  struct Case {
    std::string name;
    nlohmann::json second;  // the second cycle's answer
    std::string wantReason;
  } cases[] = {
      {"CR LF", {{"token", "line1\r\nX-Injected: 1"}}, "byte 0x0d at offset 5"},
      {"NUL", {{"token", std::string("a\0b", 3)}}, "byte 0x00 at offset 1"},
      {"space", {{"token", "two words"}}, "byte 0x20 at offset 3"},
      {"tab", {{"token", "a\tb"}}, "byte 0x09 at offset 1"},
      {"DEL", {{"token", "a\x7f"}}, "byte 0x7f at offset 1"},
      {"non-ASCII", {{"token", "\xc3\xa9t\xc3\xa9"}}, "byte 0xc3 at offset 0"},
      // {"access_token":"ab\xffcd"}: invalid UTF-8, which the reader
      // turns into U+FFFD; that too is refused.
      {"invalid UTF-8",
       {{"status", 200}, {"body_b64", "eyJhY2Nlc3NfdG9rZW4iOiJhYv9jZCJ9"}},
       "byte 0xef at offset 2"},
  };
  for (const Case& c : cases) {
    StandIn idp(scripted(nlohmann::json::array({{{"expires_in", 1}}, c.second})));
    Service s(idp);
    ProcessResult r = s.runToExit();
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.err;
    std::vector<std::string> lines = withoutDates(r.err);
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << r.err;
    EXPECT_EQ(lines[0], written(s, "1s")) << c.name;
    EXPECT_EQ(lines[1], unusable + c.wantReason + " is not visible ASCII") << c.name;
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(s.token(), *got[0].token) << c.name;
  }
}

TEST(ExchangeTest, Redirects) {
  struct Case {
    int code;
    std::string wantSecondMethod;
    bool wantSecondBody;
  } cases[] = {{301, "GET", false},
               {302, "GET", false},
               {303, "GET", false},
               {307, "POST", true},
               {308, "POST", true}};
  for (const Case& c : cases) {
    StandIn idp(scripted(nlohmann::json::array({{{"status", c.code}, {"location", "/moved?x=1"}},
                                                {{"status", 405}, {"body", "not here"}}})));
    Service s(idp);
    EXPECT_EQ(failingCycle(s), fatal("token endpoint returned 405: not here")) << c.code;
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, c.wantSecondMethod);
    EXPECT_EQ(got[1].path, "/moved?x=1");
    EXPECT_EQ(got[1].body, c.wantSecondBody ? got[0].body : "");
    EXPECT_EQ(got[1].header("Content-Type").has_value(), c.wantSecondBody);
  }
}

TEST(ExchangeTest, RedirectLimitAndEdges) {
  nlohmann::json hop = {{"status", 307}, {"location", "/again"}};
  {
    // Nine redirects and then the token: ten requests, accepted.
    StandIn idp(scripted(repeated(hop, 9)));
    Service s(idp);
    EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
    EXPECT_EQ(idp.requests().size(), 10u);
  }
  {
    // The answer to the tenth request is again a redirect.
    StandIn idp(scripted(repeated(hop, 12)));
    Service s(idp);
    std::string line = failingCycle(s);
    EXPECT_EQ(line, fatal("token request failed: Post \"http://127.0.0.1:" +
                          std::to_string(idp.port()) + "/again\": stopped after 10 redirects"));
    EXPECT_EQ(idp.requests().size(), 10u);
  }
  {
    // A redirect without Location is the final answer.
    StandIn idp(scripted(nlohmann::json::array({{{"status", 302}, {"body", "nowhere"}}})));
    Service s(idp);
    EXPECT_EQ(failingCycle(s), fatal("token endpoint returned 302: nowhere"));
  }
  {
    // Only http and https, also for a redirect.
    StandIn idp(
        scripted(nlohmann::json::array({{{"status", 302}, {"location", "ftp://127.0.0.1/x"}}})));
    Service s(idp);
    EXPECT_EQ(failingCycle(s), fatal("token request failed: Post \"ftp://127.0.0.1/x\": "
                                     "unsupported protocol scheme \"ftp\""));
  }
}

// An endpoint that echoes what it got must not get the signed assertion,
// valid for minutes, printed in the line.
TEST(ExchangeTest, AnEchoedAssertionIsHidden) {
  struct Case {
    const char* echo;
    std::string wantAfterStatus;
  } cases[] = {
      {"form",
       "assertion=xxxxx&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"
       "&scope=openid"},
      {"json", R"({"error": "invalid_grant", "error_description": "bad xxxxx"})"},
      {"signature", R"({"error": "invalid_grant", "error_description": "bad signature xxxxx"})"},
  };
  for (const Case& c : cases) {
    StandIn idp(scripted(nlohmann::json::array({{{"status", 400}, {"echo", c.echo}}})));
    Service s(idp);
    EXPECT_EQ(failingCycle(s), fatal("token endpoint returned 400: " + c.wantAfterStatus));
  }
}

// A Location of any length gives a short line: journald splits a line past
// its LineMax, and would read what follows as an entry of its own.
TEST(ExchangeTest, ALongLocationGivesAShortLine) {
  std::string path = "/" + std::string(size_t{48} * 1024, 'a') + "<0>forged";
  StandIn idp(scripted(
      nlohmann::json::array({{{"status", 307}, {"location", "http://elsewhere.invalid" + path}}})));
  Service s(idp);
  std::string line = failingCycle(s);
  EXPECT_EQ(line, fatal("token request failed: Post \"http://elsewhere.invalid/" +
                        std::string(256 - 25, 'a') + "... (" + std::to_string(path.size() - 232) +
                        " more bytes)\": redirect to another host refused"));
}

TEST(ExchangeTest, CredentialsInTheURLStayWithTheirHost) {
  const std::string basic = "Basic c3ZjOnMzY3JldA==";  // svc:s3cret
  auto withCredentials = [](const StandIn& idp) {
    return "http://svc:s3cret@127.0.0.1:" + std::to_string(idp.port()) + "/oauth/v2/token";
  };
  {
    // A relative Location keeps the host, and with it the credentials.
    StandIn idp(scripted(nlohmann::json::array(
        {{{"status", 307}, {"location", "/same-host"}}, nlohmann::json::object()})));
    Service s(idp);
    s.env["TOKEN_URL"] = withCredentials(idp);
    succeedingCycle(s);
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("Authorization"), basic);
    EXPECT_EQ(got[1].header("Authorization"), basic);
  }
  {
    // A Location on another host gets no credentials (and no form: a 307 or
    // 308 there is refused).
    StandIn target(scripted(nlohmann::json::array({{{"status", 400}, {"body", "no"}}})));
    StandIn idp(scripted(nlohmann::json::array(
        {{{"status", 302},
          {"location", "http://localhost:" + std::to_string(target.port()) + "/x"}}})));
    Service s(idp);
    s.env["TOKEN_URL"] = withCredentials(idp);
    EXPECT_EQ(s.runToExit().exitStatus, 1);
    ASSERT_EQ(idp.requests().size(), 1u);
    EXPECT_EQ(idp.requests()[0].header("Authorization"), basic);
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_FALSE(target.requests()[0].header("Authorization").has_value());
  }
}

TEST(ExchangeTest, ConnectionFailuresShowTheURLWithoutItsPassword) {
  int closed = freePort();
  StandIn idp;
  Service s(idp);
  s.env["TOKEN_URL"] = "http://svc:s3cret@127.0.0.1:" + std::to_string(closed) + "/t";
  std::string line = failingCycle(s);
  std::string prefix =
      fatal("token request failed: Post \"http://svc:xxxxx@127.0.0.1:" + std::to_string(closed) +
            "/t\": ");
  EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
  EXPECT_EQ(line.find("s3cret"), std::string::npos);

  s.env["TOKEN_URL"] = "gopher://127.0.0.1/t";
  EXPECT_EQ(failingCycle(s), fatal("token request failed: Post \"gopher://127.0.0.1/t\": "
                                   "unsupported protocol scheme \"gopher\""));
}

// Every URL the service prints, as libcurl reads it: the token URL, a
// Location followed, a proxy (also in libcurl's own words), the usage text.
TEST(ExchangeTest, NoPasswordInAnyURLPrinted) {
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  StandIn redirector(scripted(nlohmann::json::array(
      {{{"status", 302}, {"location", "http:/carol:pw3@" + closed + "/x"}}})));
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string want;  // a prefix of the last line of standard error
  } cases[] = {
      {"one slash",
       {{"TOKEN_URL", "http:/alice:pw1@" + closed + "/t"}},
       {},
       fatal("token request failed: Post \"http:/alice:xxxxx@" + closed + "/t\": ")},
      {"three slashes",
       {{"TOKEN_URL", "http:///alice:pw1@" + closed + "/t"}},
       {},
       fatal("token request failed: Post \"http:///alice:xxxxx@" + closed + "/t\": ")},
      {"a password that libcurl cannot read",
       {{"TOKEN_URL", "https://alice:ab/cd+ef==@idp.test/t"}},
       {},
       fatal("token request failed: parse \"https://alice:xxxxx@idp.test/t\": ")},
      {"a Location followed",
       {{"TOKEN_URL", redirector.url()}},
       {},
       fatal("token request failed: Post \"http://carol:xxxxx@" + closed + "/x\": ")},
      {"libcurl's own proxy message",
       {{"TOKEN_URL", "http://idp.test/t"}, {"HTTP_PROXY", "http://bob:px/pw5@127.0.0.1:1"}},
       {},
       fatal("token request failed: Post \"http://idp.test/t\": Unsupported proxy syntax in "
             "'http://bob:xxxxx@127.0.0.1:1'")},
      {"a proxy with one slash",
       {{"TOKEN_URL", "http://idp.test/t"}, {"HTTP_PROXY", "http:/bob:pw5@" + closed}},
       {},
       fatal("token request failed: Post \"http://idp.test/t\": ")},
      {"the usage text",
       {{"TOKEN_URL", "http:/alice:pw1@idp.test/t"}},
       {"-h"},
       "    \tZITADEL token endpoint (default \"http:/alice:xxxxx@idp.test/t\")"},
  };
  for (const Case& c : cases) {
    Service s(redirector);
    for (const auto& [name, value] : c.env) s.env[name] = value;
    s.args = c.args;
    ProcessResult r = s.runToExit();
    for (const char* secret : {"pw1", "pw3", "pw5", "ab/cd"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << c.name << ": " << r.err;
    }
    std::vector<std::string> lines = withoutDates(r.err);
    if (c.args.empty()) {
      ASSERT_EQ(lines.size(), 1u) << c.name << ": " << r.err;
      EXPECT_EQ(lines[0].rfind(c.want, 0), 0u) << c.name << ": " << lines[0];
    } else {
      EXPECT_NE(r.err.find(c.want + "\n"), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

TEST(ExchangeTest, KeyFailuresSendNothing) {
  StandIn idp;
  Service s(idp);
  TempDir keys;
  writeFileOrDie(keys.join("not-pem"), "hello");
  struct Case {
    std::string keyPath, wantLine;
  } cases[] = {
      {keys.join("missing.pem"),
       fatal("cannot read the key " + keys.join("missing.pem") + ": open " +
             keys.join("missing.pem") + ": no such file or directory")},
      {keys.path(),
       fatal("cannot read the key " + keys.path() + ": read " + keys.path() + ": is a directory")},
      {keys.join("not-pem"), fatal("the key file is not PEM")},
  };
  for (const Case& c : cases) {
    s.env["KEY_FILE"] = c.keyPath;
    EXPECT_EQ(failingCycle(s), c.wantLine);
  }
  // The last -key-file wins over the environment and earlier flags.
  s.args = {"-key-file", keys.join("a"), "--key-file=" + keys.join("b")};
  EXPECT_EQ(failingCycle(s), fatal("cannot read the key " + keys.join("b") + ": open " +
                                   keys.join("b") + ": no such file or directory"));
  EXPECT_TRUE(idp.requests().empty());
}

// The provider's id of the test key in its JSON key file.
constexpr char kKeyID[] = "278014922380787713";

TEST(ExchangeTest, AJSONKeyFileSignsWithItsKeyAndItsKid) {
  StandInOptions o;
  o.keys = {{kKeyID, TestKeys::first().pubPath()}};  // a kid other than this one is refused
  StandIn idp(o);
  for (const char* keyIDSetting : {"", kKeyID}) {
    Service s(idp);
    writeFileOrDie(s.dir().join("key.json"),
                   providerKeyFile(TestKeys::first().privatePEM(), kKeyID));
    s.env["KEY_FILE"] = s.dir().join("key.json");
    s.env["KEY_ID"] = keyIDSetting;
    EXPECT_EQ(succeedingCycle(s), written(s, "48m0s")) << keyIDSetting;
  }
  std::vector<StandInRequest> got = idp.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const StandInRequest& r : got) EXPECT_TRUE(r.verified) << r.why;
}

TEST(ExchangeTest, JSONKeyFileFailuresSendNothing) {
  StandIn idp;
  Service s(idp);
  TempDir keys;
  const std::string pem = TestKeys::first().privatePEM();
  ProcessResult ec = runProcess(
      {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
      {});
  ASSERT_EQ(ec.exitStatus, 0) << ec.err;
  struct Case {
    const char* name;
    std::string file;
    std::string keyIDSetting;
    std::string wantLine;
  } cases[] = {
      {"KEY_ID differs", providerKeyFile(pem, kKeyID), "259242319604088834",
       fatal("KEY_ID 259242319604088834 differs from the key file's keyId 278014922380787713")},
      {"userId differs", providerKeyFile(pem, kKeyID, "other-user"), "",
       fatal("USER_ID machine-user differs from the key file's userId other-user")},
      {"no key", R"({"type":"serviceaccount","keyId":"1","userId":"machine-user"})", "",
       fatal("the JSON key file has no key")},
      {"a key that is not RSA", providerKeyFile(ec.out, kKeyID), "",
       fatal("the key holds an ECDSA private key, not RSA")},
      {"a key that is not PEM", providerKeyFile("hello", kKeyID), "",
       fatal("the JSON key file's key is not PEM")},
      {"not JSON", "{\"key\": " + pem, "",
       fatal("the JSON key file is malformed: invalid character at offset 9")},
  };
  for (const Case& c : cases) {
    writeFileOrDie(keys.join("key.json"), c.file);
    s.env["KEY_FILE"] = keys.join("key.json");
    s.env["KEY_ID"] = c.keyIDSetting;
    EXPECT_EQ(failingCycle(s), c.wantLine) << c.name;
  }
  EXPECT_TRUE(idp.requests().empty());
}

TEST(ExchangeTest, ProxyFromTheEnvironment) {
  StandInOptions o;
  o.proxy = true;
  StandIn proxy(o);
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  {
    // A host name that does not resolve is reached through the proxy.
    Service s(proxy);
    s.env["TOKEN_URL"] = "http://idp.test/oauth/v2/token";
    s.env["HTTP_PROXY"] = proxyURL;
    s.env["http_proxy"] = "http://127.0.0.1:1";  // the upper-case name wins
    EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
    expectOneProxiedRequest(proxy, s);
  }
  {
    // NO_PROXY sends it direct, where idp.test does not resolve.
    Service s(proxy);
    s.env["TOKEN_URL"] = "http://idp.test/oauth/v2/token";
    s.env["HTTP_PROXY"] = proxyURL;
    s.env["NO_PROXY"] = "example.com,idp.test";
    std::string line = failingCycle(s);
    EXPECT_EQ(
        line.rfind(fatal("token request failed: Post \"http://idp.test/oauth/v2/token\": "), 0), 0u)
        << line;
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
  {
    // Loopback is always direct, whatever the proxy variables say.
    StandIn idp;
    Service s(idp);
    s.env["HTTP_PROXY"] = "http://127.0.0.1:1";
    s.env["HTTPS_PROXY"] = "http://127.0.0.1:1";
    EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
    // IPv4-mapped loopback is loopback too.
    Service mapped(idp);
    mapped.env["TOKEN_URL"] =
        "http://[::ffff:127.0.0.1]:" + std::to_string(idp.port()) + "/oauth/v2/token";
    mapped.env["HTTP_PROXY"] = "http://127.0.0.1:1";
    EXPECT_EQ(succeedingCycle(mapped), written(mapped, "48m0s"));
  }
}

TEST(ExchangeTest, HTTPSProxy) {
  // A proxy reached over TLS, verified against the same trust store as the
  // endpoint; the http request goes inside that TLS in absolute form.
  StandInOptions o;
  o.proxy = true;
  o.tls = true;
  StandIn proxy(o);
  const std::string proxyURL = "https://127.0.0.1:" + std::to_string(proxy.port());
  {
    Service s(proxy);  // trusts the test CA through SSL_CERT_FILE
    s.env["TOKEN_URL"] = "http://idp.test/oauth/v2/token";
    s.env["HTTP_PROXY"] = proxyURL;
    EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
    expectOneProxiedRequest(proxy, s);
  }
  {
    // A proxy whose certificate the trust store does not vouch for is
    // refused before anything is sent.
    Service s(proxy);
    s.env["TOKEN_URL"] = "http://idp.test/oauth/v2/token";
    s.env["HTTP_PROXY"] = proxyURL;
    s.env["SSL_CERT_FILE"] = TestCA::get().certPath("wrong");
    std::string line = failingCycle(s);
    EXPECT_EQ(
        line.rfind(fatal("token request failed: Post \"http://idp.test/oauth/v2/token\": "), 0), 0u)
        << line;
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

TEST(ExchangeTest, TLS) {
  StandInOptions o;
  o.tls = true;
  StandIn idp(o);
  {
    Service s(idp);  // trusts the test CA through SSL_CERT_FILE
    EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
  }
  {
    Service s(idp);
    s.env.erase("SSL_CERT_FILE");
    std::string line = failingCycle(s);
    EXPECT_EQ(line.rfind(fatal("token request failed: Post \"https://"), 0), 0u) << line;
  }
  {
    // SSL_CERT_DIR: a hashed directory, as OpenSSL's own tools take it.
    TempDir certs;
    ProcessResult hash = runProcess(
        {"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", TestCA::get().caPath()}, {});
    ASSERT_EQ(hash.exitStatus, 0);
    writeFileOrDie(certs.join(hash.out.substr(0, hash.out.find('\n')) + ".0"),
                   readFileOrEmpty(TestCA::get().caPath()));
    Service s(idp);
    s.env.erase("SSL_CERT_FILE");
    s.env["SSL_CERT_DIR"] = certs.path();
    EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
  }
  StandInOptions wrong = o;
  wrong.tlsCert = "wrong";
  StandIn impostor(wrong);
  {
    Service s(impostor);
    std::string line = failingCycle(s);
    EXPECT_EQ(line.rfind(fatal("token request failed: Post \"https://"), 0), 0u) << line;
    EXPECT_TRUE(impostor.requests().empty());
  }
}

TEST(ExchangeTest, HTTP2WhenTheServerOffersIt) {
  StandIn idp;  // plain HTTP behind nginx, which offers h2 by ALPN
  NginxH2 front(idp.port());
  Service s(idp);
  s.env["TOKEN_URL"] = front.url();
  s.env["SSL_CERT_FILE"] = TestCA::get().caPath();
  EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
  ASSERT_EQ(idp.requests().size(), 1u);
  EXPECT_TRUE(idp.requests()[0].verified);
  EXPECT_EQ(s.token(), *idp.requests()[0].token);
  EXPECT_NE(front.accessLog().find("\"POST /oauth/v2/token HTTP/2.0\""), std::string::npos)
      << front.accessLog();
}

TEST(ExchangeTest, HTTPSThroughAProxyTunnel) {
  StandInOptions o;
  o.proxy = true;
  o.tunnel = true;
  StandIn proxy(o);
  Service s(proxy);
  s.env["TOKEN_URL"] = "https://idp.test/oauth/v2/token";
  s.env["HTTPS_PROXY"] = "127.0.0.1:" + std::to_string(proxy.port());  // no scheme: http://
  s.env["SSL_CERT_FILE"] = TestCA::get().caPath();
  EXPECT_EQ(succeedingCycle(s), written(s, "48m0s"));
  std::vector<StandInRequest> got = proxy.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_EQ(got[0].path, "idp.test:443");
  EXPECT_TRUE(got[1].verified) << got[1].why;
}

}  // namespace
}  // namespace tokenkeeper::testing
