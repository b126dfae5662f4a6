// Hex digits as the program's escapes write them: lower case in JSON
// ("\u001f"), in log lines ("\x1f") and in the response decoder's messages
// ('\x1f', "byte 0x1f"), upper case in the form ("%1F"). Pure; thread-safe;
// hexDigit never allocates, so the log line can use it at any moment;
// hexValue reads a digit of the JSON and percent escapes.
#ifndef TOKENKEEPER_COMMON_HEX_H_
#define TOKENKEEPER_COMMON_HEX_H_

#include <cstdint>
#include <string>

namespace tokenkeeper {

enum class HexLetters { kLower, kUpper };

// The digit for `nibble`, 0 to 15.
constexpr char hexDigit(unsigned nibble, HexLetters letters = HexLetters::kLower) {
  return (letters == HexLetters::kUpper ? "0123456789ABCDEF" : "0123456789abcdef")[nibble & 0xF];
}

// The value of the hex digit `c`, either case, or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two digits of `byte`, the high nibble first.
inline std::string hexByte(uint8_t byte, HexLetters letters = HexLetters::kLower) {
  return {hexDigit(byte >> 4, letters), hexDigit(byte & 0xF, letters)};
}

// Appends the `digits` lowest digits of `value`, the highest first.
inline void appendHexDigits(std::string& out, uint32_t value, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(hexDigit(value >> (4 * k)));
}

// Appends the two digits of `byte`, the high nibble first.
inline void appendHexByte(std::string& out, uint8_t byte, HexLetters letters = HexLetters::kLower) {
  out.push_back(hexDigit(byte >> 4, letters));
  out.push_back(hexDigit(byte & 0xF, letters));
}

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_HEX_H_
