// End-to-end: the binary in the settings operators deploy it in, where the
// process itself matters more than the exchange: as the first process of a
// PID namespace (a container), with its standard descriptors closed, with
// a key path that names something other than a plain file, out of memory
// in the middle of a cycle, and watched by other processes of its user.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/service.h"

namespace tokenkeeper::testing {
namespace {

using std::chrono::seconds;

constexpr char kUnshare[] = "/usr/bin/unshare";

std::string fatal(const std::string& reason) { return "cannot mint a token: " + reason; }

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Whether this process may start a program in the namespaces that
// `unshareFlags` ask for (root, and a kernel and sandbox that permit it).
bool canUnshare(const std::vector<std::string>& unshareFlags) {
  if (geteuid() != 0 || !exists(kUnshare)) return false;
  std::vector<std::string> argv = {kUnshare};
  argv.insert(argv.end(), unshareFlags.begin(), unshareFlags.end());
  argv.insert(argv.end(), {"--", "/bin/true"});
  ProcessOptions options;
  options.timeout = seconds(10);
  return runProcess(argv, options).exitStatus == 0;
}

// The PID of the only child of `parent`, or -1 (bounded wait).
pid_t childOf(pid_t parent) {
  for (int attempt = 0; attempt < 250; ++attempt) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      pid_t ppid = 0;
      if (rest >> state >> ppid && ppid == parent) found = std::stoi(e->d_name);
    }
    closedir(proc);
    if (found > 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// What descriptor `fd` of process `pid` refers to ("/dev/null",
// "socket:[123]"), or empty.
std::string descriptorTarget(pid_t pid, int fd) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The names in `dir` that are temporary token files.
std::vector<std::string> temporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(".token-", 0) == 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// In a container the service is its PID namespace's first process, which
// the kernel shields from signals left at their default action; SIGTERM
// and SIGINT must still end it at once, with a shell's status for them.
TEST(ProcessHardeningTest, FirstProcessOfAPIDNamespaceEndsOnTerminationSignals) {
  if (!canUnshare({"--fork", "--pid", "--mount-proc"})) {
    GTEST_SKIP() << "cannot start a PID namespace here";
  }
  StandIn idp;
  for (int sig : {SIGTERM, SIGINT}) {
    Service s(idp);
    s.launcher = {kUnshare, "--fork", "--pid", "--mount-proc", "--"};
    ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
    pid_t service = childOf(s.pid());
    ASSERT_GT(service, 0);
    std::string token = s.token();
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(kill(service, sig), 0);
    ProcessResult r;
    // unshare ends with the status of the process it started.
    ASSERT_TRUE(s.waitForExit(seconds(5), &r)) << "signal " << sig << " was ignored";
    EXPECT_EQ(r.exitStatus, 128 + sig);
    EXPECT_EQ(s.lines().size(), 1u) << s.stderrText();
    EXPECT_EQ(s.token(), token);
  }
}

// Started with standard error closed, the service must put /dev/null
// there before anything else takes descriptor 2: an HTTP connection there
// would receive the log line after the first mint, which spoils the second
// request on it, and libcurl's own socket pair would swallow every line.
// Whether 0 and 1 are closed too must not matter.
TEST(ProcessHardeningTest, ClosedStandardDescriptorsKeepTheLogOutOfTheConnection) {
  struct Case {
    std::string name;
    bool closeAllThree;
    std::vector<std::string> launcher;
  } cases[] = {
      {"0, 1 and 2 closed", true, {}},
      {"only 2 closed", false, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-"}},
  };
  for (const Case& c : cases) {
    StandInOptions o;
    o.script = R"([{"expires_in": 1}])";  // then the default, an hour
    StandIn idp(o);
    Service s(idp);
    s.closeStandardDescriptors = c.closeAllThree;
    s.launcher = c.launcher;
    ASSERT_TRUE(s.startAndWaitForLines(0));
    ASSERT_TRUE(idp.waitForRequests(2)) << c.name << ": " << idp.stderrText();
    // The service is not dumpable: only root may look at its descriptors.
    if (geteuid() == 0) {
      EXPECT_EQ(descriptorTarget(s.pid(), 2), "/dev/null") << c.name;
    }
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_TRUE(got[1].token.has_value()) << c.name << ": " << got[1].why;
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (s.token() != *got[1].token && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(s.token(), *got[1].token) << c.name;
    EXPECT_FALSE(s.waitForExit(std::chrono::milliseconds(0), nullptr))
        << c.name << ": the service ended";
    for (const StandInRequest& r : got)
      EXPECT_TRUE(r.verified) << c.name << ": " << r.n << ": " << r.why;
    EXPECT_EQ(got[1].connection, got[0].connection) << c.name;
    s.stop();
  }
}

// A standard error whose reader has gone (a log shipper that restarts,
// `| head -1`) must not end the service by SIGPIPE at its first line: the
// line is dropped and the service goes on, to the second mint and its
// fatal line, which is dropped too. The launcher restores SIGPIPE's
// default action, which Python ignores, before it starts the binary.
TEST(ProcessHardeningTest, LogPipeWithoutReaderDoesNotEndTheService) {
  StandInOptions o;
  o.script = R"([{"expires_in": 1}, {"status": 400, "body": "no"}])";
  StandIn idp(o);
  Service s(idp);
  s.launcher = {"/usr/bin/python3", "-c",
                "import os, signal, sys\n"
                "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                "r, w = os.pipe()\n"
                "os.close(r)\n"
                "os.dup2(w, 2)\n"
                "os.execv(sys.argv[1], sys.argv[1:])\n"};
  ProcessResult r = s.runToExit(seconds(20));
  EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  EXPECT_EQ(r.exitStatus, 1);
  std::vector<StandInRequest> got = idp.requests();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].token.has_value()) << got[0].why;
  EXPECT_EQ(s.token(), *got[0].token);
}

// Without /dev/null there is nothing to put on a closed descriptor: the
// service says so on standard error, which is still open, and ends.
TEST(ProcessHardeningTest, NoDevNullForAClosedDescriptorEndsWithTheFatalLine) {
  if (!canUnshare({"--mount"})) GTEST_SKIP() << "cannot start a mount namespace here";
  StandIn idp;
  Service s(idp);
  // A private mount namespace, in which an empty /dev hides /dev/null.
  s.launcher = {kUnshare, "--mount",
                "--",     "/bin/sh",
                "-c",     "mount -t tmpfs none /dev || exit 99; exec \"$0\" \"$@\" <&-"};
  ProcessResult r = s.runToExit(seconds(10));
  if (r.exitStatus == 99) GTEST_SKIP() << "cannot mount here: " << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(withoutDates(r.err), std::vector<std::string>{"cannot open the standard descriptors: "
                                                          "open /dev/null: no such file or "
                                                          "directory"});
  EXPECT_TRUE(idp.requests().empty());
}

// A key path that names a FIFO without a writer, a device that never ends
// or a huge file fails the cycle at once, without blocking or reading on.
TEST(ProcessHardeningTest, KeyThatIsNoPlainFileFailsPromptly) {
  StandIn idp;
  Service s(idp);
  TempDir keys;
  const std::string fifo = keys.join("fifo"), huge = keys.join("huge.pem");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  writeFileOrDie(huge, "");
  ASSERT_EQ(truncate(huge.c_str(), 2 << 20), 0);  // sparse: 2 MiB of nothing
  struct Case {
    std::string keyPath, reason;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {huge, "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    s.env["KEY_FILE"] = c.keyPath;
    ProcessResult r = s.runToExit(seconds(10));
    ASSERT_FALSE(r.timedOut) << c.keyPath;
    EXPECT_EQ(r.exitStatus, 1) << c.keyPath;
    EXPECT_EQ(withoutDates(r.err),
              std::vector<std::string>{fatal("cannot read the key " + c.keyPath + ": read " +
                                             c.keyPath + ": " + c.reason)});
  }
  EXPECT_TRUE(idp.requests().empty());
}

// Memory that runs out in the middle of a later cycle: the cycle's
// clean-up runs, one dated fatal line says why, and the status is 1. The
// allocator is made to fail for good once a file of the cycle has been
// opened, as under a memory limit.
TEST(ProcessHardeningTest, AllocationFailureInACycleEndsWithTheFatalLine) {
#ifdef TOKENKEEPER_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator cannot be replaced by a preloaded one";
#endif
  if (binaryRunsUnderEmulation()) {
    GTEST_SKIP() << "under qemu: the preloaded allocator is built for this machine, and the "
                    "emulated binary's loader cannot load it";
  }
  struct Case {
    std::string name, trigger;
  } cases[] = {
      // Right after the key file's open, before anything is sent.
      {"key read", TestKeys::first().keyPath()},
      // Right after the temporary token file's creation: publication goes
      // on without allocating, and the cycle fails after the rename.
      {"token publication", "/.token-"},
  };
  for (const Case& c : cases) {
    StandInOptions o;
    o.expiresIn = "1";
    StandIn idp(o);
    Service s(idp);
    s.env["LD_PRELOAD"] = TOKENKEEPER_FAILING_MALLOC;
    s.env["TOKENKEEPER_FAIL_MALLOC_AFTER_OPEN"] = "2:" + c.trigger;  // in the second cycle
    ASSERT_TRUE(s.startAndWaitForLines(2)) << c.name << ": " << s.stderrText();
    ProcessResult r;
    ASSERT_TRUE(s.waitForExit(seconds(10), &r)) << c.name;
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << s.stderrText();
    std::vector<std::string> lines = s.lines();
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << s.stderrText();
    EXPECT_EQ(lines[1], fatal("out of memory")) << c.name;
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_FALSE(got.empty()) << c.name;
    // The last token issued is in place, whole.
    EXPECT_EQ(s.token(), *got.back().token) << c.name;
    EXPECT_EQ(temporaryFiles(s.dir().path()), std::vector<std::string>{}) << c.name;
  }
}

// Memory that runs out at start-up, outside any cycle, still ends the
// process with one dated line and status 1 instead of an abort: from the
// moment of start-up's own open of /dev/null (standard input is closed for
// it), and from the very first allocation, when the C++ runtime cannot
// even keep its reserve for the exception that reports it.
TEST(ProcessHardeningTest, AllocationFailureAtStartUpEndsWithTheFatalLine) {
#ifdef TOKENKEEPER_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator cannot be replaced by a preloaded one";
#endif
  if (binaryRunsUnderEmulation()) {
    GTEST_SKIP() << "under qemu: the preloaded allocator is built for this machine, and the "
                    "emulated binary's loader cannot load it";
  }
  struct Case {
    std::string name, setting;
  } cases[] = {
      {"after the open of /dev/null", "1:/dev/null"},
      {"from the first allocation", "0:"},
  };
  for (const Case& c : cases) {
    StandIn idp;
    Service s(idp);
    // Preloaded into the binary only, not into the shell that starts it.
    s.launcher = {"/bin/sh", "-c", "export LD_PRELOAD=\"$PRELOAD\"; exec \"$0\" \"$@\" <&-"};
    s.env["PRELOAD"] = TOKENKEEPER_FAILING_MALLOC;
    s.env["TOKENKEEPER_FAIL_MALLOC_AFTER_OPEN"] = c.setting;
    ProcessResult r = s.runToExit(seconds(10));
    EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.err;
    // Libraries may complain undated in their own constructors (GnuTLS,
    // which libcurl's dependencies pull in); the service's lines are dated.
    std::vector<std::string> dated;
    for (const std::string& line : withoutDates(r.err)) {
      if (line.rfind('!', 0) != 0) dated.push_back(line);
    }
    EXPECT_EQ(dated, std::vector<std::string>{"fatal error: out of memory"})
        << c.name << ": " << r.err;
    EXPECT_TRUE(idp.requests().empty()) << c.name;
  }
}

// The line of /proc/PID/`file` that starts with `key`, or empty.
std::string procLine(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

// The service holds a private key, so it is not dumpable: no core file, and
// no other process of its user may attach to it or read its memory. The
// kernel shows this by handing the files in /proc/PID to root (proc(5);
// the directory itself keeps the process's owner), which means
// something only when the service runs as another user: as root, the test
// starts it as nobody.
TEST(ProcessHardeningTest, ServiceIsNotDumpable) {
  constexpr char kSetpriv[] = "/usr/bin/setpriv";
  constexpr uid_t kNobody = 65534;
  StandIn idp;
  Service s(idp);
  uid_t serviceUser = geteuid();
  if (serviceUser == 0) {
    if (!exists(kSetpriv)) GTEST_SKIP() << "needs setpriv to run the service as another user";
    serviceUser = kNobody;
    s.launcher = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    std::vector<std::string> help = s.launcher;
    help.insert(help.end(), {tokenkeeperPath(), "-h"});
    if (runProcess(help, ProcessOptions{}).exitStatus != 0) {
      GTEST_SKIP() << "nobody cannot run the binary under test (a build tree only root may "
                      "read, under emulation): "
                   << tokenkeeperPath();
    }
    ASSERT_EQ(chmod(s.dir().path().c_str(), 0777), 0);
    std::string key = s.dir().join("key.pem");
    writeFileOrDie(key, TestKeys::first().privatePEM());
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    s.env["KEY_FILE"] = key;
  }
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  ASSERT_EQ(s.lines().size(), 1u) << s.stderrText();
  std::istringstream uids(procLine(s.pid(), "status", "Uid:").substr(4));
  uid_t real = 0, effective = 0;
  ASSERT_TRUE(uids >> real >> effective);
  ASSERT_EQ(effective, serviceUser);
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(s.pid()) + "/mem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "/proc/PID/mem belongs to the service's user: it is dumpable";
  // Soft and hard limit: none even where fs.suid_dumpable would dump it.
  std::istringstream core(procLine(s.pid(), "limits", "Max core file size").substr(18));
  std::string soft, hard;
  ASSERT_TRUE(core >> soft >> hard);
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
  s.stop();
}

}  // namespace
}  // namespace tokenkeeper::testing
