#include "common/token_values.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/ascii.h"
#include "common/hex.h"

namespace tokenkeeper {
namespace {

using ascii::isDigit;
using ascii::isLower;
using ascii::isUpper;
constexpr std::array<bool, 256> kNameChars = [] {
  std::array<bool, 256> is{};
  for (int c = 0; c < 256; ++c) {
    is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return is;
}();
bool isNameChar(unsigned char c) { return kNameChars[c]; }
bool isQuote(unsigned char c) { return c == '"' || c == '\''; }

// Where an unquoted value ends.
bool endsValue(unsigned char b) {
  return b <= 0x20 || b == 0x7f || std::strchr("\"'&,;<>()[]{}", b) != nullptr;
}

// One character as the rule reads it: `size` bytes that stand for `c`. The
// two characters outside ASCII that Unicode folds onto ASCII letters, long
// s (U+017F) and the Kelvin sign (U+212A), read as s and k, as the token
// response's reader matches names; any other reads as 0x80, which is no
// name, space or quote.
struct Unit {
  unsigned char c;
  size_t size;
  bool escaped;
};

unsigned char folded(unsigned v) {
  if (v == 0x017F) return 's';
  if (v == 0x212A) return 'k';
  return static_cast<unsigned char>(v < 0x80 ? v : 0x80);
}

Unit unitAt(std::string_view t, size_t i) {
  auto b = static_cast<unsigned char>(t[i]);
  if (b == '\\' && i + 1 < t.size()) {
    char next = t[i + 1];
    switch (next) {
      case '"':
      case '\'':
      case '\\':
      case '/':
        return {static_cast<unsigned char>(next), 2, true};
      case 'n':
        return {'\n', 2, true};
      case 'r':
        return {'\r', 2, true};
      case 't':
        return {'\t', 2, true};
      case 'b':
      case 'f':
        return {0x08, 2, true};
      case 'u': {
        if (i + 6 > t.size()) break;
        unsigned v = 0;
        for (size_t k = i + 2; k < i + 6; ++k) {
          int d = hexValue(t[k]);
          if (d < 0) return {b, 1, false};
          v = v * 16 + static_cast<unsigned>(d);
        }
        return {folded(v), 6, true};
      }
      default:
        break;
    }
  }
  if (b == 0xC5 && t.substr(i, 2) == "\xc5\xbf") return {'s', 2, false};
  if (b == 0xE2 && t.substr(i, 3) == "\xe2\x84\xaa") return {'k', 3, false};
  if (b == '%' && i + 3 <= t.size() && hexValue(t[i + 1]) >= 0 && hexValue(t[i + 2]) >= 0) {
    unsigned v = static_cast<unsigned>(hexValue(t[i + 1]) * 16 + hexValue(t[i + 2]));
    return {static_cast<unsigned char>(v < 0x80 ? v : 0x80), 3, true};
  }
  return {b, 1, false};
}

// A name, folded as it is read: letters in lower case, "_" left out, and
// where its words begin. Only the last letters are kept: they are all a
// token name needs.
class FoldedName {
 public:
  void push(unsigned char c) {
    if (c == '_') {
      wordNext_ = true;
    } else {
      bool starts = wordNext_ || (isUpper(c) && (isLower(prev_) || isDigit(prev_)));
      // "HTTPAccessToken": the word begins at the capital before the small letter.
      if (isLower(c) && isUpper(prev_) && isUpper(prevPrev_) && kept_ > 0) {
        starts_[kept_ - 1] = true;
      }
      if (kept_ == kRoom) {  // keep the last letters, seldom
        std::memmove(letters_.data(), letters_.data() + kRoom - kKept, kKept);
        std::memmove(starts_.data(), starts_.data() + kRoom - kKept, kKept);
        kept_ = kKept;
      }
      letters_[kept_] = ascii::toLower(static_cast<char>(c));
      starts_[kept_] = starts;
      ++kept_;
      ++length_;
      wordNext_ = false;
    }
    prevPrev_ = prev_;
    prev_ = c;
  }

  // Bytes that stand for themselves, all of them name characters. Of a long
  // run only the last ones can matter; the two before them tell where their
  // words begin.
  void push(std::string_view plain) {
    if (plain.size() > kKept + 2) {
      size_t skip = plain.size() - kKept;
      length_ += skip - static_cast<size_t>(std::count(plain.begin(), plain.begin() + skip, '_'));
      prevPrev_ = static_cast<unsigned char>(plain[skip - 2]);
      prev_ = static_cast<unsigned char>(plain[skip - 1]);
      wordNext_ = prev_ == '_';
      plain.remove_prefix(skip);
    }
    for (char c : plain) push(static_cast<unsigned char>(c));
  }

  bool is(std::string_view word) const { return length_ == word.size() && endsIn(word); }

  // Whether the name ends in `word` where one of its words begins.
  bool endsInWord(std::string_view word) const {
    return endsIn(word) && starts_[kept_ - word.size()];
  }

 private:
  static constexpr size_t kKept = 16, kRoom = 64;
  bool endsIn(std::string_view word) const {
    return word.size() <= kept_ &&
           std::string_view(letters_.data() + kept_ - word.size(), word.size()) == word;
  }
  // Only letters_[0, kept_) and starts_[0, kept_) are read.
  std::array<char, kRoom> letters_;
  std::array<bool, kRoom> starts_;
  size_t kept_ = 0, length_ = 0;
  bool wordNext_ = true;
  unsigned char prev_ = 0, prevPrev_ = 0;
};

bool isTokenName(const FoldedName& name) {
  return name.endsInWord("accesstoken") || name.endsInWord("refreshtoken") ||
         name.endsInWord("idtoken");
}

// A JSON number or literal: no token, and shown so.
bool isNumberOrLiteral(std::string_view v) {
  if (v == "null" || v == "true" || v == "false") return true;
  size_t digitAt = !v.empty() && v[0] == '-' ? 1 : 0;
  if (digitAt >= v.size() || !isDigit(v[digitAt])) return false;
  return v.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
}

bool isAuthParameter(std::string_view v) {
  static constexpr std::array<std::string_view, 5> kParameters = {
      "realm=", "scope=", "error=", "error_description=", "error_uri="};
  return std::any_of(std::begin(kParameters), std::end(kParameters),
                     [&](std::string_view p) { return ascii::startsWithNoCase(v, p); });
}

// Reads the text once, front to back. Every search ahead starts where the
// reading is or later, so each remembers its last answer and never reads a
// byte twice: the whole stays linear, however the text is built.
class Finder {
 public:
  explicit Finder(std::string_view text) : t_(text) {}

  std::vector<TextSpan> find() {
    for (size_t i = 0; i < t_.size();) {
      Unit u = unitAt(t_, i);
      if (!isNameChar(u.c)) {
        if (!u.escaped && (u.c == '<' || u.c == '>')) enterTag(u.c == '<');
        i += u.size;
        continue;
      }
      FoldedName name;
      while (i < t_.size()) {
        // Most bytes of a name stand for themselves: no need to decode them.
        size_t plain = i;
        while (plain < t_.size() && isNameChar(static_cast<unsigned char>(t_[plain]))) ++plain;
        if (plain > i) {
          name.push(t_.substr(i, plain - i));
          i = plain;
          continue;
        }
        u = unitAt(t_, i);
        if (!isNameChar(u.c)) break;
        name.push(u.c);
        i += u.size;
      }
      afterName(name, i);
    }
    return joined();
  }

 private:
  void afterName(const FoldedName& name, size_t end) {
    if (isTokenName(name)) {
      size_t p = end;
      if (p < t_.size() && isQuote(unitAt(t_, p).c)) p += unitAt(t_, p).size;
      p = skipSpace(p);
      if (p < t_.size() && (unitAt(t_, p).c == ':' || unitAt(t_, p).c == '=')) {
        p = skipSpace(p + unitAt(t_, p).size);
        while (p < t_.size() && unitAt(t_, p).c == '[') p = skipSpace(p + unitAt(t_, p).size);
        TextSpan v{};
        bool quoted = false;
        if (valueAt(p, &v, &quoted) &&
            (quoted || !isNumberOrLiteral(t_.substr(v.first, v.last - v.first)))) {
          found_.push_back(v);
        }
      } else if (inTag_) {
        tagNamesToken_ = true;
        found_.insert(found_.end(), tagValues_.begin(), tagValues_.end());
        tagValues_.clear();
      }
    } else if (inTag_ && name.is("value")) {
      size_t p = skipSpace(end);
      if (p >= t_.size() || unitAt(t_, p).c != '=') return;
      TextSpan v{};
      bool quoted = false;
      if (!valueAt(skipSpace(p + unitAt(t_, p).size), &v, &quoted)) return;
      (tagNamesToken_ ? found_ : tagValues_).push_back(v);
    } else if (name.is("bearer")) {
      size_t p = skipSpace(end);
      TextSpan v{};
      bool quoted = false;
      // A quote after the word is the end of a string that holds it.
      if (p == end || !valueAt(p, &v, &quoted) || quoted) return;
      if (!isAuthParameter(t_.substr(v.first, v.last - v.first))) found_.push_back(v);
    }
  }

  void enterTag(bool opens) {
    inTag_ = opens;
    tagNamesToken_ = false;
    tagValues_.clear();
  }

  size_t skipSpace(size_t p) const {
    while (p < t_.size()) {
      Unit u = unitAt(t_, p);
      if (!ascii::isJSONSpace(static_cast<char>(u.c))) break;
      p += u.size;
    }
    return p;
  }

  // The value that starts at p, and whether it is quoted; false when there
  // is none.
  bool valueAt(size_t p, TextSpan* v, bool* quoted) {
    if (p >= t_.size()) return false;
    Unit u = unitAt(t_, p);
    *quoted = isQuote(u.c);
    if (*quoted) {
      size_t first = p + u.size;
      *v = {first, u.escaped ? escapedQuoteAfter(t_.substr(p, u.size), first)
                             : quoteAfter(static_cast<char>(u.c), first)};
      return true;
    }
    if (stop_ == kUnsearched || stop_ < p) {
      stop_ = p;
      while (stop_ < t_.size() && !endsValue(static_cast<unsigned char>(t_[stop_]))) ++stop_;
    }
    *v = {p, stop_};
    return stop_ > p;
  }

  // The first raw `quote` at or after `from` that no backslash escapes, or
  // the text's end.
  size_t quoteAfter(char quote, size_t from) {
    size_t& at = quote == '"' ? doubleQuote_ : singleQuote_;
    if (at != kUnsearched && at >= from) return at;
    for (at = from; at < t_.size(); ++at) {
      const void* hit = std::memchr(t_.data() + at, quote, t_.size() - at);
      if (hit == nullptr) return at = t_.size();
      at = static_cast<size_t>(static_cast<const char*>(hit) - t_.data());
      size_t backslashes = 0;
      while (backslashes < at && t_[at - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return at;
    }
    return at;
  }

  // The first `spelling` of a quote (\" or %22, say) at or after `from`, or
  // the text's end.
  size_t escapedQuoteAfter(std::string_view spelling, size_t from) {
    for (Cursor& c : escapedQuotes_) {
      if (c.spelling != spelling) continue;
      if (c.at < from) c.at = search(spelling, from);
      return c.at;
    }
    escapedQuotes_.push_back({spelling, search(spelling, from)});
    return escapedQuotes_.back().at;
  }

  size_t search(std::string_view s, size_t from) const {
    const void* hit = ::memmem(t_.data() + from, t_.size() - from, s.data(), s.size());
    return hit == nullptr ? t_.size()
                          : static_cast<size_t>(static_cast<const char*>(hit) - t_.data());
  }

  // The spans in order, those that overlap as one.
  std::vector<TextSpan> joined() {
    std::sort(found_.begin(), found_.end(), [](const TextSpan& a, const TextSpan& b) {
      return a.first != b.first ? a.first < b.first : a.last > b.last;
    });
    std::vector<TextSpan> out;
    for (const TextSpan& s : found_) {
      if (!out.empty() && (s.first < out.back().last || s.first == out.back().first)) {
        out.back().last = std::max(out.back().last, s.last);
      } else {
        out.push_back(s);
      }
    }
    return out;
  }

  static constexpr size_t kUnsearched = static_cast<size_t>(-1);
  struct Cursor {
    std::string_view spelling;
    size_t at;
  };

  std::string_view t_;
  std::vector<TextSpan> found_;
  bool inTag_ = false;
  bool tagNamesToken_ = false;
  std::vector<TextSpan> tagValues_;  // value= in this tag, before any token name
  size_t stop_ = kUnsearched;        // where the last unquoted value ended
  size_t doubleQuote_ = kUnsearched, singleQuote_ = kUnsearched;
  std::vector<Cursor> escapedQuotes_;
};

}  // namespace

std::vector<TextSpan> tokenValues(std::string_view text) { return Finder(text).find(); }

}  // namespace tokenkeeper
