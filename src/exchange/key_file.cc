#include "exchange/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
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

}  // namespace

KeyBytes::~KeyBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

KeyBytes::KeyBytes(KeyBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

Result<KeyBytes> readKeyFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Error("open %s: %s", {path, SystemErrorText(errno)});
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      OPENSSL_cleanse(bytes.data(), bytes.size());
      OPENSSL_cleanse(buf, sizeof buf);
      return Error("read %s: %s", {path, SystemErrorText(err)});
    }
    if (n == 0) break;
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
  OPENSSL_cleanse(buf, sizeof buf);
  return KeyBytes(std::move(bytes));
}

}  // namespace tokenkeeper
