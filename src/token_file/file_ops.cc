#include "token_file/file_ops.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/system_error_text.h"

namespace tokenkeeper {

Status PosixFileOps::createExclusive(const std::string& path, int* fd) {
  for (;;) {
    int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      *fd = f;
      return Status::success();
    }
    if (errno != EINTR) return systemError("open", path, errno);
  }
}

Status PosixFileOps::write(int fd, const std::string& path, const char* data, size_t size,
                           size_t* written) {
  *written = 0;
  for (;;) {
    ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return Status::success();
    }
    if (errno != EINTR) return systemError("write", path, errno);
  }
}

// Not retried on EINTR: on Linux the descriptor is gone either way.
void PosixFileOps::close(int fd) { ::close(fd); }

Status PosixFileOps::fchmod(int fd, const std::string& path, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return systemError("chmod", path, errno);
  return Status::success();
}

Status PosixFileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", from + " " + to, errno);
  return Status::success();
}

void PosixFileOps::remove(const std::string& path) { ::unlink(path.c_str()); }

bool PosixFileOps::statNoFollow(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) == 0;
}

bool PosixFileOps::stat(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0;
}

// getrandom(2) straight from the kernel: std::random_device would tie the
// binary to arc4random, which glibc has only since 2.36. Four bytes never
// come back short once the pool is initialised; a failure (a seccomp filter
// that denies the call, say) falls back to the clock and the PID, which only
// have to make a clash with a leftover name unlikely, since each attempt's
// exclusive creation decides.
uint32_t PosixFileOps::randomUint32() {
  uint32_t value = 0;
  for (;;) {
    ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  thread_local uint32_t counter = 0;
  return static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(::getpid()) << 16) ^
         (++counter * 2654435761U);
}

FileOps& systemFileOps() {
  static PosixFileOps* ops = new PosixFileOps;  // never destroyed: usable at exit
  return *ops;
}

}  // namespace tokenkeeper
