// End-to-end: the token file never takes the place of the key or of a
// special file. With OUT naming the key file (by any of its names), a FIFO,
// a socket or a device node, the first cycle fails with one fatal line,
// leaves what was there as it was and no temporary file behind; a symbolic
// link to the key is replaced itself and the key is kept.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace tokenkeeper::testing {
namespace {

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The temporary file's number is random; the line shows it as N.
std::string withoutTemporaryNumber(const std::string& line) {
  return std::regex_replace(line, std::regex("/\\.token-[0-9]+ "), "/.token-N ");
}

std::string bindSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return "skip: socket path too long";
  path.copy(addr.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string why = bound ? "" : std::string("cannot bind a unix socket: ") + strerror(errno);
  if (fd >= 0) close(fd);
  return why;
}

// A key and the token's place in a directory of their own, apart from the
// service's logs, so that a leftover temporary file would show.
class TokenFileSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { writeFileOrDie(key(), TestKeys::first().privatePEM()); }
  std::string key() const { return files_.join("key.pem"); }
  std::string path(const std::string& name) const { return files_.join(name); }
  TempDir files_;
};

TEST_F(TokenFileSafetyTest, RefusesToReplaceTheKeyOrASpecialFile) {
  const std::string keyText = TestKeys::first().privatePEM();
  ASSERT_FALSE(keyText.empty());
  struct Case {
    const char* name;
    std::string out;
    std::function<std::string()> make;  // puts it at `out`; else says why it cannot
    std::string reason;
  } cases[] = {
      {"the key file", key(), [] { return ""; }, "is the key file"},
      {"another name of the key", path("hardlink"),
       [&]() -> std::string {
         return link(key().c_str(), path("hardlink").c_str()) == 0 ? "" : "cannot link";
       },
       "is the key file"},
      {"FIFO", path("fifo"),
       [&]() -> std::string { return mkfifo(path("fifo").c_str(), 0600) == 0 ? "" : "mkfifo"; },
       "not a regular file"},
      {"socket", path("socket"), [&] { return bindSocket(path("socket")); }, "not a regular file"},
      // As root, a node of /dev/null's kind; replacing the real one would
      // break it for the whole system.
      {"character device", path("null"),
       [&]() -> std::string {
         if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return "";
         return std::string("skip: mknod: ") + strerror(errno);
       },
       "not a regular file"},
  };
  std::string skipped;
  for (const Case& c : cases) {
    writeFileOrDie(key(), keyText);  // in place, whatever an earlier case did to it
    if (std::string why = c.make(); !why.empty()) {
      if (why.rfind("skip: ", 0) != 0) ADD_FAILURE() << c.name << ": " << why;
      skipped += std::string(" ") + c.name + " (" + why + ")";
      continue;
    }
    mode_t before = modeOf(c.out);
    std::vector<std::string> namesBefore = names(files_.path());
    StandIn idp;
    Service s(idp);
    s.env["KEY_FILE"] = key();
    s.env["OUT"] = c.out;
    ProcessResult r = s.runToExit(std::chrono::seconds(10));
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.err;
    std::vector<std::string> lines = withoutDates(r.err);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << r.err;
    EXPECT_EQ(withoutTemporaryNumber(lines[0]), "cannot mint a token: cannot replace " + c.out +
                                                    ": rename " + path(".token-N") + " " + c.out +
                                                    ": " + c.reason)
        << c.name;
    EXPECT_EQ(modeOf(c.out), before) << c.name << ": still what it was";
    EXPECT_TRUE(readFileOrEmpty(key()) == keyText) << c.name << ": the key is kept";
    EXPECT_EQ(names(files_.path()), namesBefore) << c.name << ": no temporary file remains";
  }
  if (!skipped.empty() && !HasFailure()) GTEST_SKIP() << "not tried:" << skipped;
}

// OUT naming the very link that KEY_FILE names would leave the key path
// pointing at the token.
TEST_F(TokenFileSafetyTest, RefusesToReplaceTheLinkTheKeyIsReadThrough) {
  ASSERT_EQ(symlink("key.pem", path("key-link").c_str()), 0);
  StandIn idp;
  Service s(idp);
  s.env["KEY_FILE"] = path("key-link");
  s.env["OUT"] = path("key-link");
  ProcessResult r = s.runToExit(std::chrono::seconds(10));
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  std::vector<std::string> lines = withoutDates(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(withoutTemporaryNumber(lines[0]),
            "cannot mint a token: cannot replace " + path("key-link") + ": rename " +
                path(".token-N") + " " + path("key-link") + ": is the key file");
  EXPECT_TRUE(S_ISLNK(modeOf(path("key-link"))));
  EXPECT_TRUE(readFileOrEmpty(key()) == TestKeys::first().privatePEM()) << "the key is kept";
  EXPECT_EQ(names(files_.path()), (std::vector<std::string>{"key-link", "key.pem"}));
}

// Another symbolic link to the key is only a name in the token's
// directory: it is replaced by the token, and the key stays.
TEST_F(TokenFileSafetyTest, ReplacesAnotherLinkToTheKey) {
  ASSERT_EQ(symlink(key().c_str(), path("token").c_str()), 0);
  StandIn idp;
  Service s(idp);
  s.env["KEY_FILE"] = key();
  s.env["OUT"] = path("token");
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  s.stop();
  std::vector<std::string> lines = s.lines();
  ASSERT_EQ(lines.size(), 1u) << s.stderrText();
  EXPECT_EQ(lines[0], "token written to " + path("token") + ", next mint in 48m0s");
  EXPECT_TRUE(S_ISREG(modeOf(path("token"))));
  std::vector<StandInRequest> got = idp.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(readFileOrEmpty(path("token")), got[0].token.value_or("?"));
  EXPECT_TRUE(readFileOrEmpty(key()) == TestKeys::first().privatePEM()) << "the key is kept";
}

// The key and the token file on two file systems, where the two files
// have the same inode number: they are different files, and the token file
// is replaced. Two fresh tmpfs mounts number their first files alike; they
// exist only in a mount namespace of the service's own, so nothing is left
// mounted on the machine.
TEST(TokenFileAcrossFileSystemsTest, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount two tmpfs file systems";
  if (runProcess({"/usr/bin/unshare", "--mount", "/bin/true"}, {}).exitStatus != 0) {
    GTEST_SKIP() << "needs unshare --mount, to mount in a namespace of the test's own";
  }
  StandInOptions o;
  o.expiresIn = "1";
  o.script = R"([{}, {"status": 400, "body": "enough"}])";
  StandIn idp(o);
  Service s(idp);
  TempDir keyMount, outMount;
  const std::string key = keyMount.join("key.pem");
  const std::string out = outMount.join("token");
  const std::string copied = s.dir().join("token-copied");
  s.env["KEY_FILE"] = key;
  s.env["OUT"] = out;
  // Exit 99: the two files do not share an inode number on this kernel.
  const char* script =
      "mount -t tmpfs -o mode=0700 none \"$1\" && mount -t tmpfs -o mode=0700 none \"$2\" &&"
      " cat \"$3\" > \"$KEY_FILE\" && printf old > \"$OUT\" || exit 98;"
      " [ \"$(stat -c %i \"$KEY_FILE\")\" = \"$(stat -c %i \"$OUT\")\" ] || exit 99;"
      " \"$4\"; status=$?; cat \"$OUT\" > \"$5\"; exit $status";
  ProcessOptions options;
  options.env = s.env;
  options.cwd = s.dir().path();
  ProcessResult r = runProcess(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
       keyMount.path(), outMount.path(), TestKeys::first().keyPath(), tokenkeeperPath(), copied},
      options);
  ASSERT_NE(r.exitStatus, 98) << "cannot mount tmpfs: " << r.err;
  if (r.exitStatus == 99) GTEST_SKIP() << "this kernel numbers tmpfs inodes across mounts";
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  std::vector<std::string> lines = withoutDates(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "token written to " + out + ", next mint in 1s");
  EXPECT_EQ(lines[1], "cannot mint a token: token endpoint returned 400: enough");
  std::vector<StandInRequest> got = idp.requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(readFileOrEmpty(copied), got[0].token.value_or("?"));
}

}  // namespace
}  // namespace tokenkeeper::testing
