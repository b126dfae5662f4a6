// Reads the key file whole, afresh at every mint, with no limit on its size.
// Errors read "open P: reason" or "read P: reason" with the system's
// lower-case description. KeyBytes wipes its buffer when released, so the
// private key does not linger in freed memory.
#ifndef TOKENKEEPER_EXCHANGE_KEY_FILE_H_
#define TOKENKEEPER_EXCHANGE_KEY_FILE_H_

#include <string>

#include "common/error.h"

namespace tokenkeeper {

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
