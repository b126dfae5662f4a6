// End-to-end: the binary under a service manager. With NOTIFY_SOCKET it is
// ready once the first token is in place and never before, and every line
// becomes its status; with JOURNAL_STREAM naming its standard error each
// line carries its priority for the journal, and only then.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "e2e/service.h"
#include "support/notify_socket.h"

namespace tokenkeeper::testing {
namespace {

constexpr char kDate[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// A stand-in that follows `script`, its tokens good for a second.
StandInOptions oneSecondTokens(const std::string& script) {
  StandInOptions o;
  o.expiresIn = "1";
  o.script = script;
  return o;
}

// `texts` with the word OUT as the service's output path.
void nameTheOutput(std::vector<std::string>& texts, const Service& s) {
  for (std::string& t : texts) {
    if (size_t at = t.find("OUT"); at != std::string::npos) t.replace(at, 3, s.outPath());
  }
}

TEST(ServiceManagerTest, ReadyOnceTheFirstTokenIsInPlace) {
  StandInOptions o;
  o.script = R"([{"delay_head": 0.5}])";  // a readiness sent early would come first
  StandIn idp(o);
  Service s(idp);
  NotifySocket manager(NotifySocket::abstractName());
  ASSERT_TRUE(manager.bound());
  s.env["NOTIFY_SOCKET"] = manager.name();
  ASSERT_TRUE(s.startAndWaitForLines(0));
  std::string first = manager.next(std::chrono::seconds(20));
  std::string token = s.token();
  s.stop();
  EXPECT_EQ(first, "READY=1\nSTATUS=token written to " + s.outPath() + ", next mint in 48m0s");
  std::vector<StandInRequest> got = idp.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(token, *got[0].token);
}

TEST(ServiceManagerTest, NeverReadyWhenTheFirstMintFailsAndEveryLineIsTheStatus) {
  struct Case {
    std::string script;
    std::vector<std::string> datagrams;
  } cases[] = {
      // The status shows no byte from outside: anyone on the host may read it.
      {R"([{"status": 500, "body": "down"}])",
       {"STATUS=cannot mint a token: token endpoint returned 500"}},
      {R"([{}, {"status": 500, "body": "down"}])",
       {"READY=1\nSTATUS=token written to OUT, next mint in 1s",
        "STATUS=cannot mint a token: token endpoint returned 500"}},
      {R"([{"status": 307, "location": "http://elsewhere.invalid/x"}])",
       {"STATUS=cannot mint a token: token request failed"}},
      {R"([{"status": 200, "body": "{\"access_token\":\"t\",\"expires_in\":1.5}"}])",
       {"STATUS=cannot mint a token: cannot decode the token response: expires_in"}},
      {R"([{"status": 200, "body": "{\"access_token\":\"t\", \"expires_in\""}])",
       {"STATUS=cannot mint a token: cannot decode the token response: unexpected end of JSON "
        "input"}},
  };
  for (Case& c : cases) {
    StandIn idp(oneSecondTokens(c.script));
    Service s(idp);
    NotifySocket manager(NotifySocket::abstractName());
    ASSERT_TRUE(manager.bound());
    s.env["NOTIFY_SOCKET"] = manager.name();
    ProcessResult r = s.runToExit();
    EXPECT_EQ(r.exitStatus, 1) << s.stderrText();
    nameTheOutput(c.datagrams, s);
    EXPECT_EQ(manager.received(), c.datagrams) << c.script;
  }
}

// A manager that never reads its socket: the statuses are dropped once its
// queue is full (one line says so, the first time), the tokens keep coming,
// and a failure still ends the process with its fatal line.
TEST(ServiceManagerTest, AQueueNeverReadStopsNeitherTheMintsNorTheFatalLine) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
  } cases[] = {
      {R"([{}, {}, {"status": 500, "body": "down"}])",
       {"token written to OUT, next mint in 1s", "DROPPED", "token written to OUT, next mint in 1s",
        "cannot mint a token: token endpoint returned 500: down"}},
      {R"([{"status": 500, "body": "down"}])",
       {"cannot mint a token: token endpoint returned 500: down"}},
  };
  for (Case& c : cases) {
    StandIn idp(oneSecondTokens(c.script));
    Service s(idp);
    NotifySocket manager(NotifySocket::abstractName());
    ASSERT_TRUE(manager.bound());
    int filled = manager.fill();
    ASSERT_GT(filled, 0);
    s.env["NOTIFY_SOCKET"] = manager.name();
    ProcessResult r = s.runToExit();
    EXPECT_FALSE(r.timedOut) << c.script;
    EXPECT_EQ(r.exitStatus, 1) << s.stderrText();
    nameTheOutput(c.lines, s);
    for (std::string& l : c.lines) {
      if (l == "DROPPED") {
        l = "cannot notify the service manager: sendto " + manager.name() +
            ": resource temporarily unavailable (the status is dropped; later drops are not "
            "logged)";
      }
    }
    EXPECT_EQ(withoutDates(r.err), c.lines) << c.script;
    EXPECT_EQ(manager.received().size(), static_cast<size_t>(filled)) << c.script;
  }
}

// A readiness dropped on a full queue is sent again with the next status
// until one goes through: otherwise a Type=notify unit would never start.
// Whenever the queue is drained, the first status after it is the ready one.
TEST(ServiceManagerTest, AReadinessDroppedOnAFullQueueGoesWithALaterStatus) {
  StandInOptions o = oneSecondTokens("[]");
  o.defaultAction = "{}";
  StandIn idp(o);
  Service s(idp);
  NotifySocket manager(NotifySocket::abstractName());
  ASSERT_TRUE(manager.bound());
  ASSERT_GT(manager.fill(), 0);
  s.env["NOTIFY_SOCKET"] = manager.name();
  // The first token's line, then the line that its readiness was dropped.
  ASSERT_TRUE(s.startAndWaitForLines(2));
  std::vector<std::string> got;
  for (const std::string& d : manager.received()) {
    if (d != "filler") got.push_back(d);
  }
  if (got.empty()) got.push_back(manager.next(std::chrono::seconds(20)));
  std::vector<std::string> lines = s.lines();
  s.stop();
  ASSERT_GE(lines.size(), 2u) << s.stderrText();
  ASSERT_EQ(lines[1].rfind("cannot notify the service manager", 0), 0u) << s.stderrText();
  EXPECT_EQ(got[0], "READY=1\nSTATUS=token written to " + s.outPath() + ", next mint in 1s");
  for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k].rfind("READY=1", 0), std::string::npos);
}

TEST(ServiceManagerTest, PrioritiesOnlyWhenStandardErrorIsTheJournal) {
  for (bool journal : {true, false}) {
    StandIn idp(oneSecondTokens(R"([{}, {"status": 500, "body": "down"}])"));
    Service s(idp);
    // The service's standard error (a file the harness truncates), made
    // first to learn its inode; a stream that is not the journal differs
    // from it by its inode alone.
    std::string err = s.dir().join("stderr");
    writeFileOrDie(err, "");
    struct stat st {};
    ASSERT_EQ(stat(err.c_str(), &st), 0);
    s.env["JOURNAL_STREAM"] =
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
    ASSERT_TRUE(s.startAndWaitForLines(2)) << s.stderrText();
    ProcessResult r;
    ASSERT_TRUE(s.waitForExit(std::chrono::seconds(10), &r));
    EXPECT_EQ(r.exitStatus, 1);
    std::string pattern = journal ? "<6>" : "";
    pattern += kDate;
    pattern += "token written to [^\n]*, next mint in 1s\n";
    pattern += journal ? "<3>" : "";
    pattern += kDate;
    pattern += "cannot mint a token: [^\n]*\n";
    EXPECT_TRUE(std::regex_match(s.stderrText(), std::regex(pattern))) << s.stderrText();
  }
}

TEST(ServiceManagerTest, TheRequiredSettingsLineIsAnErrorForTheJournal) {
  StandIn idp;
  Service s(idp);
  s.env.erase("TOKEN_URL");
  std::string err = s.dir().join("stderr");
  writeFileOrDie(err, "");
  struct stat st {};
  ASSERT_EQ(stat(err.c_str(), &st), 0);
  s.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  ProcessResult r;
  ASSERT_TRUE(s.waitForExit(std::chrono::seconds(10), &r));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(
      s.stderrText(), std::regex(std::string("<3>") + kDate +
                                 "token-url, issuer, user-id, key-file and out are required\n")))
      << s.stderrText();
}

}  // namespace
}  // namespace tokenkeeper::testing
