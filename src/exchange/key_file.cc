#include "exchange/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exchange/file_ops.h"

namespace tokenkeeper {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Wipes the bytes read so far on every way out, an exception included. On
// success they have been moved out and nothing is left to wipe.
class WipeOnExit {
 public:
  WipeOnExit(std::string& bytes, char* buf, size_t size) : bytes_(bytes), buf_(buf), size_(size) {}
  ~WipeOnExit() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    OPENSSL_cleanse(buf_, size_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& bytes_;
  char* buf_;
  size_t size_;
};

Error TooLarge(const std::string& path) {
  return Error("read %s: larger than %d bytes", {path, std::to_string(kMaxKeyFileSize)});
}

}  // namespace

KeyBytes::~KeyBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

KeyBytes::KeyBytes(KeyBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

Result<KeyBytes> readKeyFile(const std::string& path) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
  // is refused below. O_NOCTTY: a terminal never becomes ours.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return Error("open %s: %s", {path, SystemErrorText(errno)});
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error("stat %s: %s", {path, SystemErrorText(errno)});
  if (S_ISDIR(st.st_mode)) return Error("read %s: %s", {path, SystemErrorText(EISDIR)});
  if (!S_ISREG(st.st_mode)) return Error("read %s: not a regular file", {path});
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) return TooLarge(path);

  std::string bytes;
  char buf[8192];
  WipeOnExit wipe(bytes, buf, sizeof buf);
  // The size is a hint only (the file may change while read, and files in
  // /proc say 0); reserving it spares the copies of growing.
  bytes.reserve(static_cast<size_t>(st.st_size));
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read %s: %s", {path, SystemErrorText(errno)});
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxKeyFileSize) return TooLarge(path);
    // Growing the string would leave copies of the key in freed blocks;
    // reserve ahead and wipe the old block when it has to move.
    if (bytes.size() + static_cast<size_t>(n) > bytes.capacity()) {
      std::string bigger;
      bigger.reserve(2 * (bytes.size() + static_cast<size_t>(n)));
      bigger.append(bytes);
      OPENSSL_cleanse(bytes.data(), bytes.size());
      bytes.swap(bigger);
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  return KeyBytes(std::move(bytes));
}

}  // namespace tokenkeeper
