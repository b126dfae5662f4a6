// Test support, preloaded into the binary under test with LD_PRELOAD: makes
// every memory allocation fail from a chosen moment on, as when a memory
// limit is reached in the middle of a mint cycle.
//
// TOKENKEEPER_FAIL_MALLOC_AFTER_OPEN="COUNT:TEXT": once the COUNT-th
// successful open(2) of a path containing TEXT has returned, malloc,
// calloc, realloc and the aligned allocators return null with ENOMEM, for
// good. A COUNT of 0 makes them fail from the very first allocation, the
// C++ runtime's reserve for exceptions included, as under a memory limit
// too small for the process to start. Without the variable nothing changes. The real allocator is
// glibc's, reached by its __libc_ names, so no lookup is needed.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// glibc's own entry points to its allocator.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

std::atomic<bool> failing{false};
std::atomic<long> opensLeft{0};
const char* trigger = nullptr;
std::atomic<bool> settingRead{false};

// Runs at the first allocation, which comes before this library's
// constructors when another library's constructor allocates.
// Until the environment is set up there is nothing to read yet.
void readSetting() {
  if (environ == nullptr || settingRead.exchange(true)) return;
  const char* setting = std::getenv("TOKENKEEPER_FAIL_MALLOC_AFTER_OPEN");
  if (setting == nullptr) return;
  char* rest = nullptr;
  long count = std::strtol(setting, &rest, 10);
  if (count < 0 || *rest != ':') return;
  if (count == 0) {
    failing = true;
    return;
  }
  trigger = rest + 1;
  opensLeft = count;
}

__attribute__((constructor)) void readSettingAtLoad() { readSetting(); }

bool isFailing() {
  readSetting();
  return failing;
}

int opened(const char* path, int fd) {
  if (fd >= 0 && trigger != nullptr && std::strstr(path, trigger) != nullptr &&
      opensLeft.fetch_sub(1) == 1) {
    failing = true;
  }
  return fd;
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int openAt(int dirfd, const char* path, int flags, mode_t mode) {
  return opened(path, static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode)));
}

void* refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

extern "C" {

void* malloc(size_t size) { return isFailing() ? refused() : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  return isFailing() ? refused() : __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) { return isFailing() ? refused() : __libc_realloc(p, size); }
void* memalign(size_t alignment, size_t size) {
  return isFailing() ? refused() : __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = takesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return openAt(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = takesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return openAt(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

}  // extern "C"
