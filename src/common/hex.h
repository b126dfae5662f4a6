// Two hex digits for a byte, high nibble first, as the program's escapes
// write them: lower case in JSON ("\u001f") and in the response decoder's
// messages ('\x1f'), upper case in the form ("%1F"). Pure; thread-safe.
#ifndef TOKENKEEPER_COMMON_HEX_H_
#define TOKENKEEPER_COMMON_HEX_H_

#include <cstdint>
#include <string>

namespace tokenkeeper {

enum class HexLetters { kLower, kUpper };

inline void appendHexByte(std::string& out, uint8_t byte, HexLetters letters) {
  const char* digits = letters == HexLetters::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_HEX_H_
