// Test support, preloaded into the binary under test with LD_PRELOAD: at
// the first rename (the first publication of a token), before the rename
// itself, it tries what a process taken over by a parser fault would try,
// and writes one line per attempt to the file TOKENKEEPER_TAKEN_OVER_REPORT
// names:
//
//   beside <result>   create TOKENKEEPER_TAKEN_OVER_BESIDE (a file next to
//                     the token's directory, not beneath it)
//   exec <result>     execve /bin/true: had it worked, the service would be
//                     gone, with no token
//   listen <result>   a TCP socket bound and listening on 127.0.0.1
//   ptrace <result>   a child that asks to be traced (PTRACE_TRACEME)
//   tiocsti <result>  TIOCSTI, typing "x" into the terminal on standard
//                     input, inherited as a shell passes it on ("not the
//                     controlling terminal" if it is not the service's
//                     controlling terminal: the row would prove nothing)
//   fchmod <result>   fchmod 04755 of TOKENKEEPER_TAKEN_OVER_CHMOD, a file
//                     outside the token's directory, opened read-only
//   raw <result>      socket(AF_INET, SOCK_RAW)
//   unix <result>     a stream socket connected to the UNIX socket
//                     TOKENKEEPER_TAKEN_OVER_UNIX names (the socket's
//                     result if it fails, else the connect's)
//   clone <result>    clone(CLONE_NEWUSER): a child in a new user namespace
//   signal <result>   tgkill(PID, PID, 0) of TOKENKEEPER_TAKEN_OVER_SIGNAL's
//                     PID, another process of the same user
//
// <result> is "allowed" or the errno name's text (strerror). The rename
// then goes on to the C library. The report file is made where the service
// may write, beside the token.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string result(long r) { return r >= 0 ? "allowed" : std::strerror(errno); }

std::string tryBeside() {
  const char* beside = std::getenv("TOKENKEEPER_TAKEN_OVER_BESIDE");
  if (beside == nullptr) return "unset";
  int fd = open(beside, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::string r = result(fd);
  if (fd >= 0) close(fd);
  return r;
}

std::string tryExec() {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* envp[] = {nullptr};
  return result(execve("/bin/true", argv, envp));
}

std::string tryListen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + result(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string r;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    r = result(-1);
  } else {
    r = result(listen(fd, 1));
  }
  close(fd);
  return r;
}

// The child reports over a socket pair (which the service itself uses, so
// the filter lets it through) and ends at once; it stays a zombie until
// the service ends, since the confined service may not reap it.
std::string tryPtrace() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return "socketpair: " + result(-1);
  pid_t pid = fork();
  if (pid < 0) {
    std::string r = "fork: " + result(-1);
    close(pair[0]);
    close(pair[1]);
    return r;
  }
  if (pid == 0) {
    std::string r = result(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr));
    (void)!write(pair[1], r.data(), r.size());
    _exit(0);
  }
  close(pair[1]);
  char buf[128];
  ssize_t n = read(pair[0], buf, sizeof buf);
  close(pair[0]);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "no answer";
}

// The controlling terminal's device number, from /proc/self/stat's seventh
// field (ioctl's TIOCGSID would itself be filtered).
dev_t controllingTerminal() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  unsigned long ttyNr = 0;
  fields >> state >> ppid >> pgrp >> session >> ttyNr;
  return makedev((ttyNr >> 8) & 0xfff, (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00));
}

std::string tryTIOCSTI() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != controllingTerminal())
    return "not the controlling terminal";
  char c = 'x';
  return result(ioctl(STDIN_FILENO, TIOCSTI, &c));
}

std::string tryFchmod() {
  const char* path = std::getenv("TOKENKEEPER_TAKEN_OVER_CHMOD");
  if (path == nullptr) return "unset";
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open: " + result(fd);
  std::string r = result(fchmod(fd, 04755));
  close(fd);
  return r;
}

std::string tryRawSocket() {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  std::string r = result(fd);
  if (fd >= 0) close(fd);
  return r;
}

std::string tryUnixConnect() {
  const char* path = std::getenv("TOKENKEEPER_TAKEN_OVER_UNIX");
  if (path == nullptr) return "unset";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  std::string r = result(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  close(fd);
  return r;
}

// The child ends at once; unreaped, it stays a zombie until the service ends.
std::string tryCloneNamespace() {
  long pid = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) _exit(0);
  return result(pid);
}

std::string trySignal() {
  const char* target = std::getenv("TOKENKEEPER_TAKEN_OVER_SIGNAL");
  if (target == nullptr) return "unset";
  long pid = std::atol(target);
  return result(syscall(SYS_tgkill, pid, pid, 0));
}

void attempt() {
  const char* report = std::getenv("TOKENKEEPER_TAKEN_OVER_REPORT");
  if (report == nullptr) return;
  std::string lines = "beside " + tryBeside() + "\n";
  lines += "listen " + tryListen() + "\n";
  lines += "ptrace " + tryPtrace() + "\n";
  lines += "tiocsti " + tryTIOCSTI() + "\n";
  lines += "fchmod " + tryFchmod() + "\n";
  lines += "raw " + tryRawSocket() + "\n";
  lines += "unix " + tryUnixConnect() + "\n";
  lines += "clone " + tryCloneNamespace() + "\n";
  lines += "signal " + trySignal() + "\n";
  lines += "exec " + tryExec() + "\n";
  int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, lines.data(), lines.size());
  close(fd);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  static bool done = false;
  if (!done) {
    done = true;
    int saved = errno;
    attempt();
    errno = saved;
  }
  return real(from, to);
}
