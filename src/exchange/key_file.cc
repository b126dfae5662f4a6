#include "exchange/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error_text.h"
#include "common/unique_fd.h"

namespace tokenkeeper {
namespace {

// Wipes the read buffer on every way out, an exception included.
class WipeOnExit {
 public:
  WipeOnExit(char* buf, size_t size) : buf_(buf), size_(size) {}
  ~WipeOnExit() { OPENSSL_cleanse(buf_, size_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  char* buf_;
  size_t size_;
};

Error tooLarge(const std::string& path) {
  return Error("read %s: larger than %d bytes", {path, std::to_string(kMaxKeyFileSize)});
}

}  // namespace

Result<KeyBytes> readKeyFile(const std::string& path) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
  // is refused below. O_NOCTTY: a terminal never becomes ours.
  UniqueFD file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return systemError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return systemError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("read %s: not a regular file", {path});
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) return tooLarge(path);

  SecretBytes bytes;
  char buf[8192];
  WipeOnExit wipe(buf, sizeof buf);
  // The size is a hint only (the file may change while read, and files in
  // /proc say 0); reserving it spares the copies of growing.
  bytes.reserve(static_cast<size_t>(st.st_size));
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxKeyFileSize) return tooLarge(path);
    bytes.append(buf, static_cast<size_t>(n));
  }
  return KeyBytes(std::move(bytes));
}

}  // namespace tokenkeeper
