#include "token_file/token_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/system_error_text.h"
#include "gtest/gtest.h"
#include "support/process.h"

namespace tokenkeeper {
namespace {

using testing::inChild;
using testing::readFileOrEmpty;
using testing::TempDir;
using testing::writeFileOrDie;

// The real file system, with the numbers and faults a test asks for.
class ScriptedOps : public PosixFileOps {
 public:
  std::vector<uint32_t> numbers;  // given in turn, the last one repeated; empty: real random
  int createError = 0;
  int writeError = 0;
  int writeErrorAtCall = 0;  // the write call (from 1) that fails with writeError
  size_t maxChunk = SIZE_MAX;
  // From this write call (from 1) on, each stores nothing and reports no
  // error; after kSpins of them one fails with ELOOP, so that a publication
  // that goes on for ever ends with another message instead of hanging.
  int storesNothingFromCall = 0;
  static constexpr int kSpins = 100;
  bool eintrEveryOtherCall = false;
  int chmodError = 0;  // from the mode change, which goes through the descriptor
  int renameError = 0;
  bool throwAtChmod = false;

  int creates = 0;
  int openFiles = 0;
  mode_t modeWhileWriting = 0;
  std::vector<std::string> calls;    // "create P", "write", "close", "rename A B", ... in turn
  std::vector<std::string> removed;  // the paths given to Remove

  Status createExclusive(const std::string& path, int* fd) override {
    ++creates;
    calls.push_back("create " + path);
    if (createError != 0) return systemError("open", path, createError);
    Status created = PosixFileOps::createExclusive(path, fd);
    if (created.ok()) ++openFiles;
    return created;
  }
  Status write(int fd, const std::string& path, const char* data, size_t size,
               size_t* written) override {
    ++writes_;
    calls.push_back("write");
    if (writes_ == 1) {
      struct stat st;
      if (fstat(fd, &st) == 0) modeWhileWriting = st.st_mode & 07777;
    }
    if (writeError != 0 && writes_ == writeErrorAtCall)
      return systemError("write", path, writeError);
    if (eintrEveryOtherCall && writes_ % 2 == 1) return systemError("write", path, EINTR);
    if (storesNothingFromCall != 0 && writes_ >= storesNothingFromCall) {
      if (writes_ - storesNothingFromCall >= kSpins) return systemError("write", path, ELOOP);
      *written = 0;
      return Status::success();
    }
    return PosixFileOps::write(fd, path, data, std::min(size, maxChunk), written);
  }
  void close(int fd) override {
    calls.push_back("close");
    --openFiles;
    PosixFileOps::close(fd);
  }
  Status fchmod(int fd, const std::string& path, mode_t mode) override {
    calls.push_back("fchmod");
    if (throwAtChmod) throw std::runtime_error("thrown at chmod");
    if (chmodError != 0) return systemError("chmod", path, chmodError);
    return PosixFileOps::fchmod(fd, path, mode);
  }
  Status rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + from + " " + to);
    if (renameError != 0) return systemError("rename", from + " " + to, renameError);
    return PosixFileOps::rename(from, to);
  }
  void remove(const std::string& path) override {
    calls.push_back("remove " + path);
    removed.push_back(path);
    PosixFileOps::remove(path);
  }
  bool statNoFollow(const std::string& path, struct stat* st) override {
    calls.push_back("lstat " + path);
    return PosixFileOps::statNoFollow(path, st);
  }
  bool stat(const std::string& path, struct stat* st) override {
    calls.push_back("stat " + path);
    return PosixFileOps::stat(path, st);
  }
  uint32_t randomUint32() override {
    if (numbers.empty()) return PosixFileOps::randomUint32();
    return numbers[std::min(next_++, numbers.size() - 1)];
  }

 private:
  int writes_ = 0;
  size_t next_ = 0;
};

// The empty key path names no file, so no key is protected.
Status publish(const std::string& outPath, std::string_view token, FileOps& ops,
               const std::string& keyPath = "") {
  return publishToken(outPath, token, keyPath, ops);
}

std::string messageOf(const Status& s) { return s.ok() ? "ok" : s.error().text(); }

// The names in `dir`, sorted, hidden ones included.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using NameList = std::vector<std::string>;

mode_t modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  ~Umask() { umask(saved_); }

 private:
  mode_t saved_;
};

TEST(PublicationDirectoryTest, CleansTheTextLexically) {
  struct Case {
    const char* outPath;
    const char* dir;
  } cases[] = {
      {"token", "."},
      {"/token", "/"},
      {"/run/tok/token", "/run/tok"},
      {"/run//tok/./token", "/run/tok"},
      {"a/../token", "."},
      {"../../token", "../.."},
      {"/run/tok/", "/run/tok"},
      {"", "."},
      {"./token", "."},
      {"//token", "/"},
      {"/../token", "/"},
      {"/a/../../b/token", "/b"},
      {"a/b/../../../token", ".."},
      {"../a/../token", ".."},
      {"a/..b/.../token", "a/..b/..."},
      {"a//b//", "a/b"},
      {"./", "."},
      {"/", "/"},
      {"a/b/..", "a/b"},  // the final ".." is the name, not part of the directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publicationDirectory(c.outPath), c.dir) << "outPath " << c.outPath;
  }
}

// The candidate path is the publication directory, one slash, ".token-" and
// the number; a failing creation names it and touches nothing else.
TEST(TemporaryPathTest, FormsTheCandidateInThePublicationDirectory) {
  struct Case {
    const char* outPath;
    uint32_t number;
    const char* candidate;
  } cases[] = {
      {"token", 7, "./.token-7"},
      {"/token", 7, "/.token-7"},
      {"/run//tok/./token", 7, "/run/tok/.token-7"},
      {"a/../token", 7, "./.token-7"},
      {"../../token", 7, "../../.token-7"},
      {"/run/tok/", 7, "/run/tok/.token-7"},
      {"t", 0, "./.token-0"},
      {"t", UINT32_MAX, "./.token-4294967295"},
  };
  for (const Case& c : cases) {
    ScriptedOps ops;
    ops.numbers = {c.number};
    ops.createError = EACCES;
    Status s = publishToken(c.outPath, "tok", "", ops);
    EXPECT_EQ(messageOf(s), std::string("cannot create a temporary file: open ") + c.candidate +
                                ": permission denied");
    EXPECT_EQ(ops.creates, 1) << "only an existing name calls for another attempt";
    EXPECT_EQ(ops.removed, std::vector<std::string>{})
        << "nothing was created, so nothing is to be removed";
  }
}

// The names' numbers come from the kernel; a source stuck on one value, or
// confined to the low bits, would make every attempt meet the same leftover.
TEST(RandomNumberTest, NumbersDifferAndReachTheHighBits) {
  PosixFileOps ops;
  std::unordered_set<uint32_t> seen;
  uint32_t high = 0;
  for (int i = 0; i < 64; ++i) {
    uint32_t n = ops.randomUint32();
    seen.insert(n);
    high |= n;
  }
  EXPECT_GT(seen.size(), 60U);
  EXPECT_NE(high & 0xff000000U, 0U);
}

class TokenFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.join(name); }
  TempDir dir_;
};

TEST_F(TokenFileTest, ContentIsTheTokenExactly) {
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 61);
  for (const std::string& token : {std::string("a"), std::string("eyJ.token-with.dots"), big}) {
    Status s = publish(path("token"), token, systemFileOps());
    ASSERT_TRUE(s.ok()) << messageOf(s);
    std::string content = readFileOrEmpty(path("token"));
    EXPECT_EQ(content.size(), token.size());
    EXPECT_TRUE(content == token) << "the file holds the token and nothing else";
    EXPECT_TRUE(S_ISREG(modeOf(path("token"))));
    EXPECT_EQ(names(dir_.path()), NameList{"token"}) << "no temporary file remains";
  }
}

TEST_F(TokenFileTest, ModeIs0644WhateverTheUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
    Umask umaskForTest(mask);
    ScriptedOps ops;
    Status s = publish(path("token"), "tok", ops);
    ASSERT_TRUE(s.ok()) << messageOf(s);
    EXPECT_EQ(modeOf(path("token")) & 07777, 0644u) << "umask " << std::oct << mask;
    EXPECT_EQ(ops.modeWhileWriting, 0600u & ~mask) << "nothing granted beyond the owner";
    EXPECT_EQ(ops.openFiles, 0);
  }
}

TEST_F(TokenFileTest, RelativeAndAbsoluteOutPaths) {
  std::filesystem::create_directory(path("sub"));
  WorkingDirectory cwd(dir_.path());
  struct Case {
    std::string outPath;
    std::string file;  // where the token lands, relative to dir_
  } cases[] = {
      {"token", "token"},
      {"./sub/token", "sub/token"},
      {"sub/../token2", "token2"},
      {path("sub//./abs"), "sub/abs"},
  };
  for (const Case& c : cases) {
    std::string token = "token for " + c.outPath;
    Status s = publish(c.outPath, token, systemFileOps());
    ASSERT_TRUE(s.ok()) << c.outPath << ": " << messageOf(s);
    EXPECT_EQ(readFileOrEmpty(path(c.file)), token);
    EXPECT_EQ(modeOf(path(c.file)) & 07777, 0644u);
  }
  EXPECT_EQ(names(dir_.path()), (NameList{"sub", "token", "token2"}));
  EXPECT_EQ(names(path("sub")), (NameList{"abs", "token"}));
}

// The rename goes to outPath as written, which the system resolves.
TEST_F(TokenFileTest, DotDotThroughAMissingDirectoryFailsAtTheRename) {
  WorkingDirectory cwd(dir_.path());
  ScriptedOps ops;
  ops.numbers = {31};
  Status s = publish("missing/../token", "tok", ops);
  EXPECT_EQ(messageOf(s),
            "cannot replace missing/../token: rename ./.token-31 missing/../token: "
            "no such file or directory");
  EXPECT_EQ(names(dir_.path()), NameList{});
}

TEST_F(TokenFileTest, SymbolicLinkAtOutPathIsReplaced) {
  std::filesystem::create_directory(path("linkeddir"));
  writeFileOrDie(path("linkeddir/inside"), "kept");
  writeFileOrDie(path("target"), "previous token");
  struct Case {
    const char* target;
  } cases[] = {{"target"}, {"linkeddir"}, {"dangling"}};
  for (const Case& c : cases) {
    std::filesystem::remove(path("token"));
    std::filesystem::create_symlink(c.target, path("token"));
    Status s = publish(path("token"), "new token", systemFileOps());
    ASSERT_TRUE(s.ok()) << c.target << ": " << messageOf(s);
    EXPECT_TRUE(S_ISREG(modeOf(path("token")))) << "the link itself is replaced";
    EXPECT_EQ(readFileOrEmpty(path("token")), "new token");
  }
  EXPECT_EQ(readFileOrEmpty(path("target")), "previous token");
  EXPECT_EQ(names(path("linkeddir")), NameList{"inside"});
  EXPECT_EQ(names(dir_.path()), (NameList{"linkeddir", "target", "token"}));
}

TEST_F(TokenFileTest, ExistingDirectoryAtOutPathIsRefused) {
  struct Case {
    std::string outPath;
    bool empty;
    std::string tmp;
  } cases[] = {
      {path("out"), false, path(".token-42")},
      {path("out"), true, path(".token-42")},
      // The publication directory is then the directory itself.
      {path("out/"), false, path("out/.token-42")},
      {path("out/"), true, path("out/.token-42")},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path("out"));
    std::filesystem::create_directory(path("out"));
    if (!c.empty) writeFileOrDie(path("out/inside"), "kept");
    ScriptedOps ops;
    ops.numbers = {42};
    Status s = publish(c.outPath, "tok", ops);
    EXPECT_EQ(messageOf(s), "cannot replace " + c.outPath + ": rename " + c.tmp + " " + c.outPath +
                                ": file exists");
    EXPECT_TRUE(S_ISDIR(modeOf(path("out"))));
    EXPECT_EQ(names(path("out")), c.empty ? NameList{} : NameList{"inside"});
    if (!c.empty) {
      EXPECT_EQ(readFileOrEmpty(path("out/inside")), "kept");
    }
    EXPECT_EQ(names(dir_.path()), NameList{"out"});
  }
}

// Only a regular file or a symbolic link is replaced, and never the key
// file under any of its names; what is refused stays as it was, and no
// temporary file is left.
TEST_F(TokenFileTest, WhatIsAtOutPathDecidesWhetherItIsReplaced) {
  const std::string keyText = "-----BEGIN PRIVATE KEY-----";
  const std::string key = path("key.pem");
  const std::string keyLink = path("key-link");  // the name the key is read through
  const std::string out = path("out");
  auto nothing = []() -> std::string { return ""; };
  auto madeIf = [](bool ok, const char* what) -> std::string { return ok ? "" : what; };
  auto socketAtOut = [&]() -> std::string {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (out.size() >= sizeof addr.sun_path) return "skip: socket path too long";
    out.copy(addr.sun_path, out.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return madeIf(bound, "cannot bind a unix socket");
  };
  struct Case {
    const char* name;
    std::function<std::string()> make;  // puts it at `out`; else says why it cannot
    std::string outPath;
    std::string refusal;  // empty: replaced
  } cases[] = {
      {"nothing", nothing, out, ""},
      {"regular file", [&] { return writeFileOrDie(out, "previous"), std::string(); }, out, ""},
      {"link to the key", [&] { return madeIf(symlink(key.c_str(), out.c_str()) == 0, "symlink"); },
       out, ""},
      {"the key file", nothing, key, "is the key file"},
      {"another name of the key",
       [&] { return madeIf(link(key.c_str(), out.c_str()) == 0, "link"); }, out, "is the key file"},
      {"the link the key is read through", nothing, keyLink, "is the key file"},
      {"FIFO", [&] { return madeIf(mkfifo(out.c_str(), 0600) == 0, "mkfifo"); }, out,
       "not a regular file"},
      {"socket", socketAtOut, out, "not a regular file"},
      {"character device",
       [&]() -> std::string {
         if (mknod(out.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return "";
         return "skip: mknod: " + systemErrorText(errno);
       },
       out, "not a regular file"},
  };
  std::string skipped;
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    writeFileOrDie(key, keyText);
    ASSERT_EQ(symlink("key.pem", keyLink.c_str()), 0);
    std::string why = c.make();
    if (why.rfind("skip: ", 0) == 0) {
      skipped += std::string(" ") + c.name + " (" + why + ")";
      continue;
    }
    ASSERT_EQ(why, "") << c.name;
    mode_t before = modeOf(c.outPath);
    NameList namesBefore = names(dir_.path());

    ScriptedOps ops;
    ops.numbers = {9};
    Status s = publish(c.outPath, "tok", ops, keyLink);

    EXPECT_EQ(readFileOrEmpty(key), keyText) << c.name;
    if (c.refusal.empty()) {
      EXPECT_EQ(messageOf(s), "ok") << c.name;
      EXPECT_TRUE(S_ISREG(modeOf(c.outPath))) << c.name;
      EXPECT_EQ(readFileOrEmpty(c.outPath), "tok") << c.name;
    } else {
      EXPECT_EQ(messageOf(s), "cannot replace " + c.outPath + ": rename " + path(".token-9") + " " +
                                  c.outPath + ": " + c.refusal)
          << c.name;
      EXPECT_EQ(modeOf(c.outPath), before) << c.name << ": still what it was";
      EXPECT_EQ(names(dir_.path()), namesBefore) << c.name << ": no temporary file remains";
    }
    EXPECT_TRUE(S_ISLNK(modeOf(keyLink))) << c.name;
    EXPECT_EQ(ops.openFiles, 0) << c.name;
  }
  if (!skipped.empty() && !HasFailure()) GTEST_SKIP() << "not tried:" << skipped;
}

TEST_F(TokenFileTest, PublicationDirectoryThatCannotHoldTheFile) {
  writeFileOrDie(path("file"), "x");
  struct Case {
    std::string outPath;
    std::string message;
  } cases[] = {
      {path("missing/token"), "cannot create a temporary file: open " + path("missing/.token-5") +
                                  ": no such file or directory"},
      {path("file/token"),
       "cannot create a temporary file: open " + path("file/.token-5") + ": not a directory"},
  };
  for (const Case& c : cases) {
    ScriptedOps ops;
    ops.numbers = {5};
    EXPECT_EQ(messageOf(publish(c.outPath, "tok", ops)), c.message);
    EXPECT_EQ(names(dir_.path()), NameList{"file"});
  }
}

// The previous file is only replaced in its directory: its own mode does
// not matter, and other links to it keep the previous token.
TEST_F(TokenFileTest, PreviousFileIsReplacedByANewOne) {
  for (mode_t mode : {mode_t{0400}, mode_t{0600}, mode_t{0}}) {
    std::filesystem::remove(path("token"));
    std::filesystem::remove(path("hardlink"));
    writeFileOrDie(path("token"), "previous");
    ASSERT_EQ(chmod(path("token").c_str(), mode), 0);
    ASSERT_EQ(link(path("token").c_str(), path("hardlink").c_str()), 0);
    Status s = publish(path("token"), "new", systemFileOps());
    ASSERT_TRUE(s.ok()) << messageOf(s);
    EXPECT_EQ(readFileOrEmpty(path("token")), "new");
    EXPECT_EQ(modeOf(path("token")) & 07777, 0644u);
    EXPECT_EQ(readFileOrEmpty(path("hardlink")), "previous");
    EXPECT_EQ(modeOf(path("hardlink")) & 07777, mode);
  }
}

TEST_F(TokenFileTest, LeftoverTemporaryFileOnlyCausesAnotherAttempt) {
  writeFileOrDie(path(".token-5"), "earlier run");
  ScriptedOps ops;
  ops.numbers = {5, 5, 6};
  Status s = publish(path("token"), "tok", ops);
  ASSERT_TRUE(s.ok()) << messageOf(s);
  EXPECT_EQ(ops.creates, 3);
  EXPECT_EQ(readFileOrEmpty(path("token")), "tok");
  EXPECT_EQ(readFileOrEmpty(path(".token-5")), "earlier run");
  EXPECT_EQ(names(dir_.path()), (NameList{".token-5", "token"}));
}

TEST_F(TokenFileTest, EveryAttemptMeetsAnExistingName) {
  writeFileOrDie(path(".token-5"), "earlier run");
  writeFileOrDie(path("token"), "previous");
  ScriptedOps ops;
  ops.numbers = {5};
  Status s = publish(path("token"), "tok", ops);
  EXPECT_EQ(messageOf(s), "cannot create a temporary file: createtemp " + path(".token-*") +
                              ": file already exists");
  EXPECT_EQ(ops.creates, 10000);
  EXPECT_EQ(readFileOrEmpty(path("token")), "previous");
  EXPECT_EQ(names(dir_.path()), (NameList{".token-5", "token"}));
}

TEST_F(TokenFileTest, PartialWritesAndInterruptionsStoreEveryByte) {
  std::string token = "eyJhbGciOiJSUzI1NiJ9.payload.signature";
  ScriptedOps ops;
  ops.maxChunk = 1;
  ops.eintrEveryOtherCall = true;
  Status s = publish(path("token"), token, ops);
  ASSERT_TRUE(s.ok()) << messageOf(s);
  EXPECT_EQ(readFileOrEmpty(path("token")), token);
}

// Faults beneath the code: the message, the previous token in place, no
// temporary file left and no descriptor left open.
TEST_F(TokenFileTest, InjectedFaults) {
  struct Case {
    const char* name;
    std::function<void(ScriptedOps&)> fault;
    std::string message;
  } cases[] = {
      {"create", [](ScriptedOps& o) { o.createError = ENOSPC; },
       "cannot create a temporary file: open " + path(".token-9") + ": no space left on device"},
      {"first write", [](ScriptedOps& o) { o.writeError = EIO, o.writeErrorAtCall = 1; },
       "cannot write the token: write " + path(".token-9") + ": input/output error"},
      {"write after a partial one",
       [](ScriptedOps& o) { o.maxChunk = 2, o.writeError = ENOSPC, o.writeErrorAtCall = 3; },
       "cannot write the token: write " + path(".token-9") + ": no space left on device"},
      {"a write that stores nothing without an error",
       [](ScriptedOps& o) { o.maxChunk = 2, o.storesNothingFromCall = 2; },
       "cannot write the token: write " + path(".token-9") + ": input/output error"},
      {"chmod", [](ScriptedOps& o) { o.chmodError = EPERM; },
       "cannot set the file mode: chmod " + path(".token-9") + ": operation not permitted"},
      {"rename", [](ScriptedOps& o) { o.renameError = EACCES; },
       "cannot replace " + path("token") + ": rename " + path(".token-9") + " " + path("token") +
           ": permission denied"},
  };
  writeFileOrDie(path("token"), "previous");
  for (const Case& c : cases) {
    ScriptedOps ops;
    ops.numbers = {9};
    c.fault(ops);
    EXPECT_EQ(messageOf(publish(path("token"), "a longer token", ops)), c.message) << c.name;
    EXPECT_EQ(readFileOrEmpty(path("token")), "previous") << c.name;
    EXPECT_EQ(names(dir_.path()), NameList{"token"}) << c.name;
    EXPECT_EQ(ops.openFiles, 0) << c.name;
  }
}

TEST_F(TokenFileTest, RemovalRunsWhenTheCycleIsLeftByAnException) {
  writeFileOrDie(path("token"), "previous");
  ScriptedOps ops;
  ops.throwAtChmod = true;
  try {
    (void)publishToken(path("token"), "tok", "", ops);
    FAIL() << "the exception went missing";
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(readFileOrEmpty(path("token")), "previous");
  EXPECT_EQ(names(dir_.path()), NameList{"token"});
}

// publishToken removes its temporary file itself, as the last call on
// every way out: after the close, and after the rename, which leaves the
// temporary name to nothing after a success. The caller holds nothing of
// the file once the call has returned.
TEST_F(TokenFileTest, RemovalIsTheLastCallOnEveryWayOut) {
  const std::string tmp = path(".token-3");
  const std::string out = path("token");
  const NameList upToClose = {"create " + tmp, "write", "fchmod", "close"};
  NameList replaced = upToClose;
  replaced.insert(replaced.end(), {"lstat " + out, "lstat ", "stat ", "rename " + tmp + " " + out});
  struct Case {
    const char* name;
    std::function<void(ScriptedOps&)> fault;
    std::string message;
    NameList callsBeforeRemoval;
    std::string token;
  } cases[] = {
      {"success", [](ScriptedOps&) {}, "ok", replaced, "tok"},
      {"rename", [](ScriptedOps& o) { o.renameError = EACCES; },
       "cannot replace " + out + ": rename " + tmp + " " + out + ": permission denied", replaced,
       "previous"},
      {"chmod", [](ScriptedOps& o) { o.chmodError = EPERM; },
       "cannot set the file mode: chmod " + tmp + ": operation not permitted", upToClose,
       "previous"},
      {"write",
       [](ScriptedOps& o) { o.writeError = EIO, o.writeErrorAtCall = 1; },
       "cannot write the token: write " + tmp + ": input/output error",
       {"create " + tmp, "write", "close"},
       "previous"},
      {"exception", [](ScriptedOps& o) { o.throwAtChmod = true; }, "thrown at chmod", upToClose,
       "previous"},
  };
  for (const Case& c : cases) {
    writeFileOrDie(out, "previous");
    ScriptedOps ops;
    ops.numbers = {3};
    c.fault(ops);
    std::string message;
    try {
      message = messageOf(publishToken(out, "tok", "", ops));
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.name;
    NameList calls = c.callsBeforeRemoval;
    calls.push_back("remove " + tmp);
    EXPECT_EQ(ops.calls, calls) << c.name;
    EXPECT_EQ(ops.removed, NameList{tmp}) << c.name << ": the removal names the file made";
    EXPECT_EQ(names(dir_.path()), NameList{"token"}) << c.name;
    EXPECT_EQ(readFileOrEmpty(out), c.token) << c.name;
  }
}

// Someone who may write the directory swaps a symbolic link to another file
// in for the temporary file as soon as it is closed. The mode must already
// be set by then, through the descriptor, so that the link is never followed.
class SwapAtClose : public ScriptedOps {
 public:
  SwapAtClose(std::string tmpPath, std::string victim)
      : tmpPath_(std::move(tmpPath)), victim_(std::move(victim)) {}
  mode_t modeAtClose = 0;
  std::string aside() const { return tmpPath_ + ".aside"; }

  void close(int fd) override {
    struct stat st;
    if (fstat(fd, &st) == 0) modeAtClose = st.st_mode & 07777;
    ScriptedOps::close(fd);
    std::string link = tmpPath_ + ".link";
    if (::rename(tmpPath_.c_str(), aside().c_str()) != 0 ||
        symlink(victim_.c_str(), link.c_str()) != 0 ||
        ::rename(link.c_str(), tmpPath_.c_str()) != 0) {
      ADD_FAILURE() << "cannot swap the link in: " << systemErrorText(errno);
    }
  }

 private:
  std::string tmpPath_, victim_;
};

TEST_F(TokenFileTest, ModeIsSetBeforeTheFileIsClosedNotThroughItsPath) {
  Umask umaskForTest(077);
  writeFileOrDie(path("victim"), "secret");
  ASSERT_EQ(chmod(path("victim").c_str(), 0600), 0);
  SwapAtClose ops(path(".token-9"), path("victim"));
  ops.numbers = {9};
  (void)publish(path("token"), "tok", ops);
  EXPECT_EQ(modeOf(path("victim")) & 07777, 0600u) << "the link was followed";
  EXPECT_EQ(readFileOrEmpty(path("victim")), "secret");
  EXPECT_EQ(ops.modeAtClose, 0644u);
  EXPECT_EQ(readFileOrEmpty(ops.aside()), "tok");
  EXPECT_EQ(ops.openFiles, 0);
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Runs `body` as the user nobody (when root) in a child.
std::string asNobody(const std::function<std::string()>& body) {
  if (geteuid() != 0) return "skip: not root, cannot become nobody";
  struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return "skip: no user nobody";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  return inChild([&]() -> std::string {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      return "skip: cannot become nobody";
    }
    return body();
  });
}

class RealFaultTest : public TokenFileTest {
 protected:
  void SetUp() override {
    // Let another user reach the test directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
};

TEST_F(RealFaultTest, DirectoryWithoutWritePermission) {
  std::filesystem::create_directory(path("locked"));
  writeFileOrDie(path("locked/token"), "previous");
  std::string out = asNobody([&] {
    if (access(path("locked").c_str(), X_OK) != 0)
      return std::string("skip: nobody cannot reach ") + path("locked");
    ScriptedOps ops;
    ops.numbers = {8};
    return messageOf(publish(path("locked/token"), "tok", ops));
  });
  if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "cannot create a temporary file: open " + path("locked/.token-8") +
                     ": permission denied");
  EXPECT_EQ(readFileOrEmpty(path("locked/token")), "previous");
  EXPECT_EQ(names(path("locked")), NameList{"token"});
}

// In a sticky directory nobody may create its own file but not replace
// root's: the rename itself is refused, after the file was written.
TEST_F(RealFaultTest, RenameRefusedInAStickyDirectory) {
  std::filesystem::create_directory(path("sticky"));
  ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
  writeFileOrDie(path("sticky/token"), "previous");
  std::string out = asNobody([&] {
    if (access(path("sticky").c_str(), W_OK | X_OK) != 0)
      return std::string("skip: nobody cannot write ") + path("sticky");
    ScriptedOps ops;
    ops.numbers = {8};
    return messageOf(publish(path("sticky/token"), "tok", ops));
  });
  if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "cannot replace " + path("sticky/token") + ": rename " + path("sticky/.token-8") +
                     " " + path("sticky/token") + ": operation not permitted");
  EXPECT_EQ(readFileOrEmpty(path("sticky/token")), "previous");
  EXPECT_EQ(names(path("sticky")), NameList{"token"});
}

// Mounts in a private mount namespace of a child, so that nothing outlives it.
std::string withPrivateMounts(const std::function<std::string()>& body) {
  return inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace: " + systemErrorText(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "skip: cannot make mounts private: " + systemErrorText(errno);
    }
    return body();
  });
}

// A one-page tmpfs: the first write stores part of the token, the next one
// fails.
TEST_F(RealFaultTest, NoSpaceLeftOnDevice) {
  std::filesystem::create_directory(path("small"));
  std::string out = withPrivateMounts([&]() -> std::string {
    if (mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=4k,mode=0755") != 0) {
      return "skip: cannot mount tmpfs: " + systemErrorText(errno);
    }
    ScriptedOps ops;
    ops.numbers = {8};
    std::string message = messageOf(publish(path("small/token"), std::string(65536, 't'), ops));
    return message + "|" + join(names(path("small")));
  });
  if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "cannot write the token: write " + path("small/.token-8") +
                     ": no space left on device|");
}

TEST_F(RealFaultTest, ReadOnlyFileSystem) {
  std::filesystem::create_directory(path("ro"));
  writeFileOrDie(path("ro/token"), "previous");
  std::string out = withPrivateMounts([&]() -> std::string {
    std::string roPath = path("ro");
    if (mount(roPath.c_str(), roPath.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, roPath.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return "skip: cannot bind-mount read-only: " + systemErrorText(errno);
    }
    ScriptedOps ops;
    ops.numbers = {8};
    std::string message = messageOf(publish(path("ro/token"), "tok", ops));
    return message + "|" + join(names(roPath)) + "|" + readFileOrEmpty(path("ro/token"));
  });
  if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "cannot create a temporary file: open " + path("ro/.token-8") +
                     ": read-only file system|token|previous");
}

// A reader that opens outPath again and again while publications run sees
// a whole token every time.
TEST_F(TokenFileTest, ReaderNeverSeesAMissingOrPartialToken) {
  constexpr int kPublications = 300;
  std::vector<std::string> tokens;
  tokens.reserve(kPublications);
  for (int i = 0; i < kPublications; ++i) {
    tokens.push_back(std::to_string(i) + ":" + std::string(1 + (i * 7919) % 50000, 'a' + i % 26));
  }
  const std::unordered_set<std::string> valid(tokens.begin(), tokens.end());
  const std::string outPath = path("token");
  ASSERT_TRUE(publish(outPath, tokens[0], systemFileOps()).ok());

  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  int reads = 0;
  int missing = 0;
  int bad = 0;
  std::thread reader([&] {
    while (!done.load()) {
      int fd = open(outPath.c_str(), O_RDONLY | O_CLOEXEC);
      started.store(true);
      if (fd < 0) {
        ++missing;
        continue;
      }
      std::string content;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
      close(fd);
      ++reads;
      if (valid.count(content) == 0) ++bad;
    }
  });
  while (!started.load()) std::this_thread::yield();
  int failures = 0;
  for (int i = 1; i < kPublications; ++i) {
    if (!publish(outPath, tokens[i], systemFileOps()).ok()) ++failures;
  }
  done.store(true);
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(readFileOrEmpty(outPath), tokens.back());
  EXPECT_EQ(names(dir_.path()), NameList{"token"});
}

}  // namespace
}  // namespace tokenkeeper
