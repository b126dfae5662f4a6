#include "main/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "common/system_error_text.h"

namespace tokenkeeper {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Async-signal-safe: _exit only. A cycle in progress leaves its temporary
// file, as a SIGKILL would; the token file stays as it was.
extern "C" void endAtOnce(int sig) { _exit(128 + sig); }

}  // namespace

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

Status openStandardDescriptors() {
  if (isOpen(STDIN_FILENO) && isOpen(STDOUT_FILENO) && isOpen(STDERR_FILENO))
    return Status::success();
  // open(2) takes the lowest free number: repeat until past the three.
  for (;;) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return systemError("open", "/dev/null", errno);
    }
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return Status::success();
    }
  }
}

Status forbidCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return systemError("prctl", "PR_SET_DUMPABLE", errno);
  }
  // With fs.suid_dumpable at 2 a non-dumpable process still dumps, for
  // root; a zero limit stops that too.
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return systemError("setrlimit", "RLIMIT_CORE", errno);
  return Status::success();
}

void clearLibraryEnvironment() {
  for (const char* name : {"SSLKEYLOGFILE", "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE",
                           "OPENSSL_ENGINES", "OPENSSL_MODULES", "OPENSSL_TRACE"}) {
    ::unsetenv(name);
  }
}

void endOnTerminationSignalsAsInit() {
  if (::getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = endAtOnce;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &action, nullptr);
}

}  // namespace tokenkeeper
