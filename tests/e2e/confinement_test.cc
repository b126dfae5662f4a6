// End-to-end: the service confines itself before its first request, and
// where the system refuses a piece it runs exactly as it would without it.
// A library preloaded into the real binary tries, at the first
// publication, what a taken-over process would (taken_over.cc); a wrapper
// whose own filter refuses seccomp and Landlock stands for a strict
// container runtime (refusing_sandbox.cc). The lean build links libcurl
// and OpenSSL in but keeps the C library shared, so the preloaded rename
// reaches it too; for every build the kernel's view of the running process
// (/proc/PID/status) and its system calls under strace show the
// confinement as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/service.h"

namespace tokenkeeper::testing {
namespace {

using std::chrono::seconds;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kStrace[] = "/usr/bin/strace";

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The Landlock ABI this kernel offers this process, or 0.
int landlockABI() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// The value of the line of /proc/PID/status that starts with `key`, or empty.
std::string statusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

// The number of seccomp filters this process has, plus `more`, as
// /proc/PID/status shows it: what a child that adds `more` has.
std::string inheritedFiltersPlus(int more) {
  std::string own = statusValue(getpid(), "Seccomp_filters");
  return std::to_string((own.empty() ? 0 : std::stoi(own)) + more);
}

// Whether the binary under test has no dynamic loader, which would never
// read LD_PRELOAD (a fully static build).
bool binaryIsStatic() {
  std::ifstream elf(tokenkeeperPath(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(elf)), std::istreambuf_iterator<char>());
  return bytes.find("/ld-linux") == std::string::npos;
}

std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 500 && readFileOrEmpty(path).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return readFileOrEmpty(path);
}

std::string tokenLine(const std::string& out) {
  return "token written to " + out + ", next mint in 48m0s";
}

// A pseudo-terminal the test owns: the service starts on its subsidiary
// side, as on a shell's terminal; what is typed into it echoes on the
// main side.
class PseudoTerminal {
 public:
  PseudoTerminal() : fd_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
    if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0) name_ = ptsname(fd_);
  }
  ~PseudoTerminal() {
    if (fd_ >= 0) close(fd_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  const std::string& name() const { return name_; }
  // What has arrived so far, without waiting.
  std::string output() const {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  int fd_;
  std::string name_;
};

// A path UNIX socket that listens and never accepts: a connection, had one
// been made, waits in its queue.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ = fd_ >= 0 &&
                 bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 chmod(path.c_str(), 0777) == 0 && listen(fd_, 4) == 0;
  }
  ~UnixListener() {
    if (fd_ >= 0) close(fd_);
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  bool listening() const { return listening_; }
  bool connected() const {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_;
  bool listening_ = false;
};

// As the service's own user (root, or whoever runs the tests) and as an
// unprivileged one (nobody, when the tests run as root): the attempts of a
// taken-over process fail, and the token is published all the same. The
// service starts on a terminal of the test's, as from a shell; the file
// it tries to make set-user-ID is its user's, outside OUT's directory; the
// process it signals is another of its user's.
TEST(ConfinementTest, TakenOverProcessCanDoLittle) {
  if (binaryRunsUnderEmulation()) {
    GTEST_SKIP() << "under qemu: the preloaded library is built for this machine";
  }
  if (binaryIsStatic()) {
    GTEST_SKIP() << "a static binary takes no preloaded library; "
                    "ProcessStatusShowsTheConfinement and StraceShowsTheOrder cover it";
  }
#ifdef TOKENKEEPER_SANITIZED
  // LeakSanitizer's check at exit needs ptrace, which the sanitized build's
  // allowlist therefore holds; every other attempt is checked.
  const bool ptraceAllowed = true;
#else
  const bool ptraceAllowed = false;
#endif
  struct Case {
    std::string name;
    bool asNobody;
  } cases[] = {{"as the test's user", false}, {"as nobody", true}};
  int abi = landlockABI();
  for (const Case& c : cases) {
    if (c.asNobody && (geteuid() != 0 || !exists(kSetpriv))) {
      std::cout << "skipping " << c.name << ": needs root and setpriv to change user\n";
      continue;
    }
    StandIn idp;
    Service s(idp);
    const std::string pub = s.dir().join("pub"), out = pub + "/token";
    const std::string beside = s.dir().join("beside"), report = pub + "/attempts";
    const std::string owned = s.dir().join("owned"), listening = s.dir().join("listening");
    ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
    writeFileOrDie(owned, "");
    ASSERT_EQ(chmod(owned.c_str(), 0600), 0);
    std::vector<std::string> asUser;
    if (c.asNobody) {
      asUser = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
      s.launcher = asUser;
      ASSERT_EQ(chmod(s.dir().path().c_str(), 0777), 0);
      ASSERT_EQ(chmod(pub.c_str(), 0777), 0);
      ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
      std::string key = s.dir().join("key.pem");
      writeFileOrDie(key, TestKeys::first().privatePEM());
      ASSERT_EQ(chmod(key.c_str(), 0644), 0);
      s.env["KEY_FILE"] = key;
    }
    PseudoTerminal terminal;
    ASSERT_FALSE(terminal.name().empty()) << "no pseudo-terminal";
    s.controllingTerminal = terminal.name();
    UnixListener listener(listening);
    ASSERT_TRUE(listener.listening()) << listening;
    // Another process of the service's user, which it must not signal.
    asUser.push_back("/bin/sleep");
    asUser.push_back("600");
    ProcessOptions other;
    other.env = {{"PATH", "/usr/bin:/bin"}};
    Child neighbour(asUser, other, s.dir().join("neighbour.out"), s.dir().join("neighbour.err"));
    s.env["OUT"] = out;
    s.env["LD_PRELOAD"] = TOKENKEEPER_TAKEN_OVER;
    if (c.asNobody) {
      // The build tree may lie where nobody cannot read (a checkout under
      // a private temporary directory): nobody's copy of the library.
      std::string library = s.dir().join("libtaken_over.so");
      writeFileOrDie(library, readFileOrEmpty(TOKENKEEPER_TAKEN_OVER));
      ASSERT_EQ(chmod(library.c_str(), 0755), 0);
      s.env["LD_PRELOAD"] = library;
    }
    // The sanitizers' runtime otherwise insists on coming first.
    s.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    s.env["TOKENKEEPER_TAKEN_OVER_REPORT"] = report;
    s.env["TOKENKEEPER_TAKEN_OVER_BESIDE"] = beside;
    s.env["TOKENKEEPER_TAKEN_OVER_CHMOD"] = owned;
    s.env["TOKENKEEPER_TAKEN_OVER_UNIX"] = listening;
    s.env["TOKENKEEPER_TAKEN_OVER_SIGNAL"] = std::to_string(neighbour.pid());
    ASSERT_TRUE(s.startAndWaitForLines(1)) << c.name << ": " << s.stderrText();
    EXPECT_EQ(s.lines(), std::vector<std::string>{tokenLine(out)}) << c.name;
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(readFileOrEmpty(out), *got[0].token) << c.name;
    std::string attempts = waitForFile(report);
    std::string want = std::string("beside ") + (abi > 0 ? "Permission denied" : "allowed") + "\n";
    for (const char* refused :
         {"listen", "ptrace", "tiocsti", "fchmod", "raw", "unix", "clone", "signal", "exec"}) {
      bool allowed = std::string(refused) == "ptrace" && ptraceAllowed;
      want += std::string(refused) + (allowed ? " allowed\n" : " Operation not permitted\n");
    }
    EXPECT_EQ(attempts, want) << c.name;
    EXPECT_EQ(exists(beside), abi == 0) << c.name;
    EXPECT_EQ(terminal.output(), "") << c.name << ": typed into the terminal";
    struct stat st {};
    ASSERT_EQ(stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_FALSE(listener.connected()) << c.name << ": connected to the UNIX socket";
    s.stop();
  }
}

// Variables that would make libcurl or OpenSSL write what they should not,
// pointed beneath OUT's directory, where the service may write: after an
// HTTPS mint nothing is there.
TEST(ConfinementTest, LibraryVariablesWriteNothing) {
  struct Case {
    std::string variable;
    std::string file;  // beneath OUT's directory
  } cases[] = {
      // libcurl's TLS key log: the secrets of every exchange.
      {"SSLKEYLOGFILE", "keylog"},
  };
  for (const Case& c : cases) {
    StandInOptions o;
    o.tls = true;
    StandIn idp(o);
    Service s(idp);
    std::string file = s.dir().join(c.file);
    s.env[c.variable] = file;
    ASSERT_TRUE(s.startAndWaitForLines(1)) << c.variable << ": " << s.stderrText();
    EXPECT_EQ(s.lines(), std::vector<std::string>{tokenLine(s.outPath())}) << c.variable;
    s.stop();
    EXPECT_FALSE(exists(file)) << c.variable << ": " << readFileOrEmpty(file).size() << " bytes";
  }
}

// A host whose name service listens on a UNIX socket (nscd's, which the C
// library asks first): the confined service may make no such socket, so
// the C library goes on to the next source, /etc/hosts, at once, and the
// name service is never reached. The socket and the hosts file are the
// test's, put in place in a mount namespace of the service's own.
TEST(ConfinementTest, NameServiceBehindAUnixSocketIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of the service's own";
  StandIn idp;
  Service s(idp);
  std::string nscd = s.dir().join("nscd"), hosts = s.dir().join("hosts");
  ASSERT_EQ(mkdir(nscd.c_str(), 0755), 0);
  UnixListener nameService(nscd + "/socket");
  ASSERT_TRUE(nameService.listening());
  writeFileOrDie(hosts, "127.0.0.1 idp.test\n");
  // nscd's socket and the hosts file in place, then the service: $0 and $1
  // are the two, the rest its command.
  const std::string script =
      "/bin/mount -t tmpfs tmpfs /run && /bin/mkdir /run/nscd && "
      "/bin/mount --bind \"$0\" /run/nscd && /bin/mount --bind \"$1\" /etc/hosts && "
      "shift && exec \"$@\"";
  s.launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                "/bin/sh",          "-c",      script,          nscd,      hosts};
  s.env["TOKEN_URL"] = "http://idp.test:" + std::to_string(idp.port()) + "/oauth/v2/token";
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  EXPECT_EQ(s.lines(), std::vector<std::string>{tokenLine(s.outPath())});
  EXPECT_EQ(idp.requests().size(), 1u);
  // Under qemu the emulated binary has no filter (qemu answers seccomp with
  // ENOSYS): the C library reaches the socket, waits for it and goes on, as
  // on a host without confinement, and only the token is checked.
  if (!binaryRunsUnderEmulation()) {
    EXPECT_FALSE(nameService.connected()) << "the name service's socket was reached";
  }
  s.stop();
}

// What the kernel shows of the running service, for every build: no new
// privileges, a seccomp filter, and the service's lines as always.
TEST(ConfinementTest, ProcessStatusShowsTheConfinement) {
  if (binaryRunsUnderEmulation()) {
    GTEST_SKIP() << "under qemu: /proc shows the emulator, whose own handling of seccomp "
                    "decides what is in force";
  }
  StandIn idp;
  Service s(idp);
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  EXPECT_EQ(s.lines(), std::vector<std::string>{tokenLine(s.outPath())});
  EXPECT_EQ(statusValue(s.pid(), "NoNewPrivs"), "1");
  EXPECT_EQ(statusValue(s.pid(), "Seccomp"), "2");
  // One more than this test process has (and so passes on): the service's own.
  EXPECT_EQ(statusValue(s.pid(), "Seccomp_filters"), inheritedFiltersPlus(1));
  s.stop();
}

// A run under strace: no_new_privs, Landlock and the filter are in force
// before the first connection, and nothing is refused on the way.
TEST(ConfinementTest, StraceShowsTheOrder) {
  if (!exists(kStrace)) GTEST_SKIP() << "needs strace (scripts/install-deps.sh test)";
  if (binaryRunsUnderEmulation()) {
    GTEST_SKIP() << "under qemu: strace shows the emulator's calls, not the service's";
  }
  StandIn idp;
  Service s(idp);
  std::string trace = s.dir().join("trace");
  s.launcher = {kStrace, "-f", "-qq", "-o", trace, "--"};
  ASSERT_TRUE(s.startAndWaitForLines(1, seconds(60))) << s.stderrText();
  s.stop();
  // The tracee goes with strace, not on living untraced after the test.
  for (int i = 0; i < 100 && !processesWorkingIn(s.dir().path()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(processesWorkingIn(s.dir().path()).empty()) << "the service outlived its strace";
  std::istringstream lines(readFileOrEmpty(trace));
  std::vector<std::string> seen;
  std::string refused;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("prctl(PR_SET_NO_NEW_PRIVS, 1") != std::string::npos && seen.empty()) {
      seen.push_back("no_new_privs");
    }
    if (line.find("landlock_restrict_self(") != std::string::npos) seen.push_back("landlock");
    if (line.find("seccomp(SECCOMP_SET_MODE_FILTER") != std::string::npos)
      seen.push_back("seccomp");
    if (line.find(" connect(") != std::string::npos) {
      seen.push_back("connect");
      break;
    }
  }
  std::vector<std::string> want = {"no_new_privs", "seccomp", "connect"};
  if (landlockABI() > 0) want.insert(want.begin() + 1, "landlock");
  EXPECT_EQ(seen, want) << readFileOrEmpty(trace).substr(0, 20000);
  EXPECT_EQ(readFileOrEmpty(trace).find("= -1 EPERM"), std::string::npos)
      << "a call was refused: " << readFileOrEmpty(trace).substr(0, 20000);
}

// Under a runtime whose own filter refuses seccomp and Landlock, the
// service goes on without them: exactly the lines, token and exit status
// of a run where it confines itself, the runtime's filter the only one in
// force.
TEST(ConfinementTest, RefusedConfinementChangesNothing) {
  struct Run {
    int exitStatus = -1;
    std::vector<std::string> lines;  // the output path replaced by "OUT"
  } runs[2];
  for (int refused = 0; refused < 2; ++refused) {
    StandInOptions o;
    o.script = R"([{"expires_in": 1}, {"status": 400, "body": "{\"error\": \"invalid_grant\"}"}])";
    StandIn idp(o);
    Service s(idp);
    if (refused == 1) s.launcher = {TOKENKEEPER_REFUSING_SANDBOX};
    ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
    if (refused == 1 && !binaryRunsUnderEmulation()) {
      EXPECT_EQ(statusValue(s.pid(), "NoNewPrivs"), "1");
      EXPECT_EQ(statusValue(s.pid(), "Seccomp_filters"), inheritedFiltersPlus(1))
          << "the service added a filter to the wrapper's";
    }
    ProcessResult r;
    ASSERT_TRUE(s.waitForExit(seconds(20), &r)) << s.stderrText();
    runs[refused].exitStatus = r.exitStatus;
    std::vector<StandInRequest> got = idp.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(s.token(), *got[0].token);
    for (std::string line : s.lines()) {
      size_t at = line.find(s.outPath());
      if (at != std::string::npos) line.replace(at, s.outPath().size(), "OUT");
      runs[refused].lines.push_back(line);
    }
  }
  EXPECT_EQ(runs[0].exitStatus, 1);
  EXPECT_EQ(runs[1].exitStatus, runs[0].exitStatus);
  ASSERT_EQ(runs[0].lines.size(), 2u);
  EXPECT_EQ(runs[0].lines[0], "token written to OUT, next mint in 1s");
  EXPECT_EQ(runs[1].lines, runs[0].lines);
}

// Start-up checks what it arranges before it reads the key: a refused
// prctl(PR_SET_DUMPABLE) ends the process with the fatal line, before any
// request.
TEST(ConfinementTest, RefusedNonDumpableEndsWithTheFatalLine) {
  StandIn idp;
  Service s(idp);
  s.launcher = {TOKENKEEPER_REFUSING_SANDBOX, "--dumpable"};
  ProcessResult r = s.runToExit(seconds(20));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(withoutDates(r.err),
            std::vector<std::string>{
                "cannot forbid core dumps: prctl PR_SET_DUMPABLE: operation not permitted"});
  EXPECT_TRUE(idp.requests().empty());
}

// The three corners Landlock brings, as the manual page states them.
TEST(ConfinementTest, LandlockCorners) {
  if (binaryRunsUnderEmulation()) GTEST_SKIP() << "under qemu: no Landlock for the emulated binary";
  if (landlockABI() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  // OUT's text leads out of its directory through a symbolic link: the
  // rename is refused.
  {
    StandIn idp;
    Service s(idp);
    // Not beneath the service's directory, which the rule covers.
    TempDir other;
    const std::string& elsewhere = other.path();
    ASSERT_EQ(mkdir(other.join("inner").c_str(), 0700), 0);
    ASSERT_EQ(symlink(other.join("inner").c_str(), s.dir().join("lnk").c_str()), 0);
    std::string out = s.dir().join("lnk/../token");
    s.env["OUT"] = out;
    ProcessResult r = s.runToExit(seconds(20));
    EXPECT_EQ(r.exitStatus, 1);
    std::vector<std::string> lines = withoutDates(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    std::regex want("cannot mint a token: cannot replace " + out + ": rename " + s.dir().path() +
                    "/\\.token-[0-9]+ " + out + ": permission denied");
    EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
    EXPECT_FALSE(exists(elsewhere + "/token"));
  }
  // The directory deleted and made anew while the service runs: the next
  // mint fails with the usual fatal line.
  {
    StandInOptions o;
    o.expiresIn = "1";
    StandIn idp(o);
    Service s(idp);
    std::string pub = s.dir().join("pub"), out = pub + "/token";
    ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
    s.env["OUT"] = out;
    ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
    ASSERT_EQ(unlink(out.c_str()), 0);
    ASSERT_EQ(rmdir(pub.c_str()), 0);
    ASSERT_EQ(mkdir(pub.c_str(), 0700), 0);
    ProcessResult r;
    ASSERT_TRUE(s.waitForExit(seconds(20), &r)) << s.stderrText();
    EXPECT_EQ(r.exitStatus, 1);
    std::vector<std::string> lines = s.lines();
    ASSERT_GE(lines.size(), 2u) << s.stderrText();
    std::regex want("cannot mint a token: cannot create a temporary file: open " + pub +
                    "/\\.token-[0-9]+: permission denied");
    EXPECT_TRUE(std::regex_match(lines.back(), want)) << lines.back();
  }
}

}  // namespace
}  // namespace tokenkeeper::testing
