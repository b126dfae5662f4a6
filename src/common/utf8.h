// UTF-8 decoding under RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF. Shared by the JSON writer, the response decoder and the
// usage text's quoting, which each treat ill-formed bytes one at a time.
// Pure functions; thread-safe.
#ifndef TOKENKEEPER_COMMON_UTF8_H_
#define TOKENKEEPER_COMMON_UTF8_H_

#include <cstddef>
#include <string_view>

namespace tokenkeeper {

// The length of the well-formed sequence that starts at s[i], or 0 when the
// byte there starts none. Requires i < s.size().
size_t utf8SequenceLength(std::string_view s, size_t i);

// Decodes the sequence at s[i] into *rune and returns its length, or returns
// 0 (and leaves *rune alone) when the byte there starts no well-formed one.
size_t decodeUTF8(std::string_view s, size_t i, char32_t* rune);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_UTF8_H_
