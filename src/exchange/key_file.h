// Reads the key file whole, afresh at every mint. Only a regular file (after
// symbolic links) of at most kMaxKeyFileSize bytes is read: anything else
// fails at once, without waiting for a FIFO's writer or reading a device.
// Errors read "open P: reason" or "read P: reason", the reason being the
// system's lower-case description, "not a regular file" or "larger than
// 1048576 bytes"; a directory gives "is a directory". KeyBytes wipes its
// buffer when released, so the private key does not linger in freed memory.
#ifndef TOKENKEEPER_EXCHANGE_KEY_FILE_H_
#define TOKENKEEPER_EXCHANGE_KEY_FILE_H_

#include <cstddef>
#include <string>

#include "common/error.h"

namespace tokenkeeper {

// Far above any RSA private key in PEM form (a 16384-bit one is under 13 KiB).
inline constexpr size_t kMaxKeyFileSize = 1 << 20;

class KeyBytes {
 public:
  KeyBytes() = default;
  explicit KeyBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  ~KeyBytes();
  KeyBytes(KeyBytes&& other) noexcept;
  KeyBytes& operator=(KeyBytes&&) = delete;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

Result<KeyBytes> readKeyFile(const std::string& path);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_KEY_FILE_H_
