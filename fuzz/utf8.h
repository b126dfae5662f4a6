// Helpers shared by the fuzz targets: an independent reading of UTF-8
// (RFC 3629), so that the harnesses judge the code under test by rules that
// are not its own. Header-only; thread-safe.
#ifndef TOKENKEEPER_FUZZ_UTF8_H_
#define TOKENKEEPER_FUZZ_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tokenkeeper::fuzz {

// Decodes the code point at s[i] by shifting in continuation bytes and then
// rejecting overlong forms, surrogates and values above U+10FFFF. Returns the
// sequence's length, or 0 when s[i] starts no well-formed sequence.
inline size_t decodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  const auto lead = static_cast<uint8_t>(s[i]);
  size_t len;
  uint32_t value;
  if ((lead & 0x80) == 0) {
    *cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, value = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    value = value << 6 | (b & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMin[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

// Appends the character at `i` of `s` to `out`, or U+FFFD when no
// well-formed sequence starts there; returns how many bytes it took.
inline size_t appendCharOrReplacement(std::string& out, std::string_view s, size_t i) {
  uint32_t cp;
  size_t n = decodeUTF8(s, i, &cp);
  if (n == 0) {
    out.append("\xEF\xBF\xBD");
    return 1;
  }
  out.append(s.substr(i, n));
  return n;
}

// `s` with each byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) i += appendCharOrReplacement(out, s, i);
  return out;
}

inline bool isValidUTF8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeUTF8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tokenkeeper::fuzz

#endif  // TOKENKEEPER_FUZZ_UTF8_H_
