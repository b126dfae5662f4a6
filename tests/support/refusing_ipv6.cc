// Test support, preloaded into the binary under test with LD_PRELOAD: makes
// every IPv6 socket fail with EAFNOSUPPORT, as on a host whose kernel has
// IPv6 turned off; every other socket is made as usual. When
// TOKENKEEPER_REFUSE_IPV6_MARK names a file, it is created at the first
// refusal, so that a test can tell that an IPv6 address was tried.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int socket(int domain, int type, int protocol) {
  using Socket = int (*)(int, int, int);
  static Socket real = reinterpret_cast<Socket>(dlsym(RTLD_NEXT, "socket"));
  if (domain != AF_INET6) return real(domain, type, protocol);
  if (const char* mark = std::getenv("TOKENKEEPER_REFUSE_IPV6_MARK"); mark != nullptr) {
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  errno = EAFNOSUPPORT;
  return -1;
}
