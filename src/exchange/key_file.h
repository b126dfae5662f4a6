// Reads the key file whole, afresh at every mint. Only a regular file (after
// symbolic links) of at most kMaxKeyFileSize bytes is read: anything else
// fails at once, without waiting for a FIFO's writer or reading a device.
// Errors read "open P: reason" or "read P: reason", the reason being the
// system's lower-case description, "not a regular file" or "larger than
// 1048576 bytes"; a directory gives "is a directory". The bytes read are
// wiped when released, on every way out, so the private key does not linger
// in freed memory.
#ifndef TOKENKEEPER_EXCHANGE_KEY_FILE_H_
#define TOKENKEEPER_EXCHANGE_KEY_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret_bytes.h"

namespace tokenkeeper {

// Far above any RSA private key in PEM form (a 16384-bit one is under 13 KiB).
inline constexpr size_t kMaxKeyFileSize = 1 << 20;

// The key file's bytes, in a buffer that is wiped when released (also the
// smaller ones left behind while it grew).
class KeyBytes {
 public:
  explicit KeyBytes(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  KeyBytes(KeyBytes&&) noexcept = default;
  KeyBytes& operator=(KeyBytes&&) = delete;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;

  std::string_view bytes() const { return bytes_; }

 private:
  SecretBytes bytes_;
};

Result<KeyBytes> readKeyFile(const std::string& path);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_KEY_FILE_H_
