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
//
// <result> is "allowed" or the errno name's text (strerror). The rename
// then goes on to the C library. The report file is made where the service
// may write, beside the token.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void attempt() {
  const char* report = std::getenv("TOKENKEEPER_TAKEN_OVER_REPORT");
  if (report == nullptr) return;
  std::string lines = "beside " + tryBeside() + "\n";
  lines += "listen " + tryListen() + "\n";
  lines += "ptrace " + tryPtrace() + "\n";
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
