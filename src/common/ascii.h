// ASCII character classes and case, as protocols define them: never the C
// library's, whose answers follow the locale and whose arguments must not
// be a negative char. Bytes from 0x80 on are in no class and have no case.
// Pure functions; thread-safe; they allocate nothing but lower's result.
#ifndef TOKENKEEPER_COMMON_ASCII_H_
#define TOKENKEEPER_COMMON_ASCII_H_

#include <string>
#include <string_view>

namespace tokenkeeper::ascii {

constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return isLower(c) || isUpper(c); }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// JSON's white space (RFC 8259): space, tab, line feed, carriage return.
constexpr bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// JSON's white space, a vertical tab or a form feed.
constexpr bool isSpace(char c) { return isJSONSpace(c) || c == '\v' || c == '\f'; }

constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

// `s` without isSpace characters at either end.
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `text` begins with `prefix`, which is in lower case, in any case.
constexpr bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (toLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Whether `text` is `lowerText`, which is in lower case, in any case.
constexpr bool equalsNoCase(std::string_view text, std::string_view lowerText) {
  return text.size() == lowerText.size() && startsWithNoCase(text, lowerText);
}

}  // namespace tokenkeeper::ascii

#endif  // TOKENKEEPER_COMMON_ASCII_H_
