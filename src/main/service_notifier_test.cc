// The notifications as the manager receives them, on a test socket bound
// at a path or at an abstract address, also from a confined process; and
// the refresh loop's: readiness with the first line only, every line its
// status, the fatal one included.
#include "main/service_notifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "main/refresh_loop.h"
#include "sandbox/confinement.h"
#include "support/notify_socket.h"
#include "support/process.h"

namespace tokenkeeper {
namespace {

using testing::NotifySocket;

std::string abstractName() { return NotifySocket::abstractName(); }

// A fresh abstract name as long as an address holds: 108 bytes, '@' included.
std::string longestAbstractName() {
  std::string name = abstractName();
  return name + std::string(sizeof(sockaddr_un::sun_path) - name.size(), 'n');
}

TEST(ServiceNotifierTest, DatagramsAsTheManagerReceivesThem) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    bool ready;
    std::string text;
    std::string datagram;
  } cases[] = {
      {dir.join("notify"), true, "token written to /t, next mint in 48m0s",
       "READY=1\nSTATUS=token written to /t, next mint in 48m0s"},
      {abstractName(), true, "x", "READY=1\nSTATUS=x"},
      {longestAbstractName(), false, "x", "STATUS=x"},
      {abstractName(), false, "cannot mint a token: boom", "STATUS=cannot mint a token: boom"},
      // A line feed would start an assignment of the text's own choosing.
      {abstractName(), false, "a\nREADY=1\tb\x7f",
       R"(STATUS=a\nREADY=1)"
       "\tb\\x7f"},
      // systemd ignores a status that is not UTF-8.
      {abstractName(), false, "caf\xc3\xa9 \xff\xe2\x80\xae",
       "STATUS=caf\xc3\xa9 "
       R"(\xff\u202e)"},
      {abstractName(), false, "", "STATUS="},
      {abstractName(), false, std::string(5000, 'x'), "STATUS=" + std::string(kMaxStatus, 'x')},
      // Cut between characters, never inside one.
      {abstractName(), false, std::string(kMaxStatus - 1, 'x') + "\xc3\xa9",
       "STATUS=" + std::string(kMaxStatus - 1, 'x')},
  };
  for (const Case& c : cases) {
    NotifySocket socket(c.name);
    ASSERT_TRUE(socket.bound()) << c.name;
    ServiceNotifier notifier(c.name);
    EXPECT_TRUE(notifier.active());
    Status sent = c.ready ? notifier.ready(c.text) : notifier.status(c.text);
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(socket.received(), std::vector<std::string>{c.datagram}) << c.name;
  }
}

// A manager that never reads must not stop the service: once its queue is
// full the datagram is dropped, and the caller learns so.
TEST(ServiceNotifierTest, AFullQueueDropsTheDatagram) {
  NotifySocket socket(abstractName());
  ASSERT_TRUE(socket.bound());
  int filled = socket.fill();
  ASSERT_GT(filled, 0);
  Status sent = ServiceNotifier(socket.name()).status("x");
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(ServiceNotifier::dropped(sent.error()));
  EXPECT_EQ(sent.error().text(), "sendto " + socket.name() + ": resource temporarily unavailable");
  EXPECT_EQ(socket.received().size(), static_cast<size_t>(filled));
  // Read again, the manager hears the next one.
  ASSERT_TRUE(ServiceNotifier(socket.name()).status("y").ok());
  EXPECT_EQ(socket.received(), std::vector<std::string>{"STATUS=y"});
}

// Made before the confinement, as main makes them, notifiers at a path
// outside the publication directory and at an abstract name still reach
// their manager from the confined process, which can make no UNIX socket.
TEST(ServiceNotifierTest, NotifiersMadeBeforeTheConfinementStillSend) {
  testing::TempDir dir;
  std::string out = dir.join("out");
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  NotifySocket atPath(dir.join("notify"));
  NotifySocket atAbstract(abstractName());
  ASSERT_TRUE(atPath.bound());
  ASSERT_TRUE(atAbstract.bound());
  std::string report = testing::inChild([&]() -> std::string {
    ServiceNotifier first(atPath.name());
    ServiceNotifier second(atAbstract.name());
    confine(out);
    std::string r;
    for (const ServiceNotifier* notifier : {&first, &second}) {
      if (Status sent = notifier->status("up"); !sent.ok()) r += sent.error().text() + "; ";
    }
    return r;
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(atPath.received(), std::vector<std::string>{"STATUS=up"});
  EXPECT_EQ(atAbstract.received(), std::vector<std::string>{"STATUS=up"});
}

TEST(ServiceNotifierTest, WithoutASocketNothingIsSent) {
  ServiceNotifier none;
  EXPECT_FALSE(none.active());
  EXPECT_TRUE(none.ready("x").ok());
  EXPECT_TRUE(ServiceNotifier("").status("x").ok());
}

TEST(ServiceNotifierTest, NamesThatCannotBeReachedFail) {
  testing::TempDir dir;
  std::string absent = dir.join("absent");
  std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"notify", "NOTIFY_SOCKET notify: neither an absolute path nor an abstract name"},
      {"@", "NOTIFY_SOCKET @: neither an absolute path nor an abstract name"},
      {"/", "NOTIFY_SOCKET /: neither an absolute path nor an abstract name"},
      {"vsock:2:1", "NOTIFY_SOCKET vsock:2:1: neither an absolute path nor an abstract name"},
      // The environment's bytes are shown through the gate: bounded, escaped.
      {tooLong, "NOTIFY_SOCKET " + tooLong.substr(0, sizeof(sockaddr_un::sun_path)) +
                    "... (1 more byte): name too long"},
      {std::string(4096, 'y') + "\n", "NOTIFY_SOCKET " +
                                          std::string(sizeof(sockaddr_un::sun_path), 'y') +
                                          "... (3989 more bytes): neither an absolute path nor "
                                          "an abstract name"},
      {"x\n\xe2\x80\xae",
       R"(NOTIFY_SOCKET x\n\u202e: neither an absolute path nor an abstract name)"},
      // Connected once, when the notifier is made: each send says so.
      {absent, "connect " + absent + ": no such file or directory"},
      {"@" + absent, "connect @" + absent + ": connection refused"},
  };
  for (const Case& c : cases) {
    Status sent = ServiceNotifier(c.name).ready("x");
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_EQ(sent.error().text(), c.error);
    EXPECT_FALSE(ServiceNotifier::dropped(sent.error())) << c.name;
  }
}

TEST(ServiceNotifierDeathTest, TheLoopIsReadyAfterTheFirstTokenAndReportsEveryLine) {
  std::string name = abstractName();
  NotifySocket socket(name);
  ASSERT_TRUE(socket.bound());
  config c;
  c.outPath = "/run/t/token";
  int cycles = 0;
  MintCycle cycle = [&](const config&) -> Result<std::chrono::nanoseconds> {
    if (++cycles == 3) return Error("boom");
    return std::chrono::nanoseconds(1);
  };
  EXPECT_EXIT(runRefreshLoop(c, cycle, ServiceNotifier(name)), ::testing::ExitedWithCode(1),
              "cannot mint a token: boom\n$");
  EXPECT_EQ(socket.received(), (std::vector<std::string>{
                                   "READY=1\nSTATUS=token written to /run/t/token, next mint in 0s",
                                   "STATUS=token written to /run/t/token, next mint in 0s",
                                   "STATUS=cannot mint a token: boom"}));
}

}  // namespace
}  // namespace tokenkeeper
