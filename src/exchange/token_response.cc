#include "exchange/token_response.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace tokenkeeper {
namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Preparing the body for nlohmann-json.
//
// nlohmann refuses ill-formed UTF-8 and unpaired surrogate escapes inside
// strings, where we want U+FFFD instead. So before parsing, inside strings
// only, each byte that does not start a complete well-formed UTF-8 sequence is
// replaced by EF BF BD, and each unpaired \uD800-\uDFFF escape by \ufffd (same
// length). Bytes outside strings are left alone: nlohmann rejects every
// non-ASCII byte there, as JSON does. Up to the first syntax error the string
// tracking below agrees with nlohmann's lexer, so the result parses exactly
// when the original would, but for the replaced sequences.

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The value of a \uXXXX escape at s[i], or nullopt when there is none.
std::optional<unsigned> UnicodeEscape(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

bool IsHighSurrogate(std::optional<unsigned> v) { return v && *v >= 0xD800 && *v <= 0xDBFF; }
bool IsLowSurrogate(std::optional<unsigned> v) { return v && *v >= 0xDC00 && *v <= 0xDFFF; }

struct Prepared {
  std::string text;
  // Offsets in `text` where a single byte was widened to U+FFFD, ascending.
  std::vector<size_t> widened;

  // The offset in the original body of text[pos], for error messages.
  size_t OriginalOffset(size_t pos) const {
    size_t before = 0;
    while (before < widened.size() && widened[before] < pos) ++before;
    return pos - 2 * before;
  }
};

Prepared Prepare(std::string_view body) {
  Prepared p;
  p.text.reserve(body.size());
  bool in_string = false;
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (!in_string) {
      in_string = c == '"';
      p.text.push_back(c);
      ++i;
    } else if (c == '"') {
      in_string = false;
      p.text.push_back(c);
      ++i;
    } else if (c == '\\') {
      std::optional<unsigned> u = UnicodeEscape(body, i);
      if (IsHighSurrogate(u) && IsLowSurrogate(UnicodeEscape(body, i + 6))) {
        p.text.append(body.substr(i, 12));
        i += 12;
      } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
        p.text.append("\\ufffd");
        i += 6;
      } else {
        // Any other escape: its second byte can never end the string.
        size_t n = i + 1 < body.size() ? 2 : 1;
        p.text.append(body.substr(i, n));
        i += n;
      }
    } else if (size_t n = Utf8SequenceLength(body, i); n > 0) {
      p.text.append(body.substr(i, n));
      i += n;
    } else {
      p.widened.push_back(p.text.size());
      p.text.append(kReplacement);
      ++i;
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// Matching member names.

// Decodes the code point at s[i] (well-formed UTF-8 by now) and advances i.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  char32_t cp = static_cast<unsigned char>(s[i]);
  size_t n = DecodeUtf8(s, i, &cp);
  i += n > 0 ? n : 1;
  return cp;
}

// Whether `name` equals `field` (lower-case ASCII letters and "_") under
// Unicode simple case folding. For these letters the only non-ASCII members
// of their folding classes are U+017F LATIN SMALL LETTER LONG S (folds to s)
// and U+212A KELVIN SIGN (folds to k); U+0130, U+FB05 and the like fold only
// under full folding and so do not match.
bool FoldEquals(std::string_view name, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    if (i >= name.size()) return false;
    char32_t cp = NextCodePoint(name, i);
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x017F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    if (cp != static_cast<char32_t>(f)) return false;
  }
  return i == name.size();
}

enum class Field { kNone, kAccessToken, kExpiresIn };

// An exact match is tried first; with only two fields that differ under
// folding, the folded match can never pick another field.
Field MatchField(std::string_view name) {
  if (name == "access_token") return Field::kAccessToken;
  if (name == "expires_in") return Field::kExpiresIn;
  if (FoldEquals(name, "access_token")) return Field::kAccessToken;
  if (FoldEquals(name, "expires_in")) return Field::kExpiresIn;
  return Field::kNone;
}

// ---------------------------------------------------------------------------
// The SAX handler.

bool HasFractionOrExponent(std::string_view number) {
  return number.find_first_of(".eE") != std::string_view::npos;
}

// Stores member values into `result` and notes the first type error, but keeps
// going so that the parser checks the syntax of the whole body: a syntax error
// anywhere outranks a type error.
class Handler : public nlohmann::json_sax<json> {
 public:
  // `overflowed` maps the index of a number (in order of appearance) to its
  // original text, for numbers nlohmann cannot hold (see decodeTokenResponse).
  Handler(TokenResponse result, const std::map<size_t, std::string>& overflowed)
      : result_(std::move(result)), overflowed_(overflowed) {}

  TokenResponse& result() { return result_; }
  const std::optional<Error>& typeError() const { return type_error_; }
  size_t numbersSeen() const { return numbers_seen_; }

  bool null() override { return Value(Kind::kNull); }
  bool boolean(bool) override { return Value(Kind::kBoolean); }
  bool number_integer(number_integer_t v) override { return Integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Number(std::to_string(v));
    }
    return Integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t& raw) override { return Number(raw); }
  bool string(string_t& s) override {
    if (InMember() && field_ == Field::kAccessToken) {
      result_.AccessToken = std::move(s);
      return true;
    }
    return Value(Kind::kString);
  }
  bool binary(binary_t&) override { return true; }  // Not produced by the JSON format.
  bool start_object(std::size_t) override {
    bool ok = Value(Kind::kObject);
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return ok;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) field_ = MatchField(name);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    bool ok = Value(Kind::kArray);
    ++depth_;
    return ok;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    syntax_ = SyntaxError{position, last_token, ex.id, ex.what()};
    return false;
  }

  struct SyntaxError {
    size_t position;  // nlohmann's count of bytes read, including the offending one
    std::string last_token;
    int id;
    std::string what;
  };
  const std::optional<SyntaxError>& syntaxError() const { return syntax_; }

 private:
  enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kArray };

  static const char* Noun(Kind k) {
    switch (k) {
      case Kind::kNull:
        return "null";
      case Kind::kBoolean:
        return "a boolean";
      case Kind::kNumber:
        return "a number";
      case Kind::kString:
        return "a string";
      case Kind::kObject:
        return "an object";
      case Kind::kArray:
        return "an array";
    }
    return "a value";
  }

  // Whether the value now arriving is a member of the top-level object.
  bool InMember() const { return depth_ == 1 && top_is_object_; }

  void Fail(Error e) {
    if (!type_error_) type_error_ = std::move(e);
  }

  // A value of kind `k` that is not a string for access_token nor a number.
  bool Value(Kind k) {
    if (depth_ == 0) {
      if (k != Kind::kNull && k != Kind::kObject) Fail(Error("want an object, got %s", {Noun(k)}));
      return true;
    }
    if (!InMember() || k == Kind::kNull) return true;
    if (field_ == Field::kAccessToken)
      Fail(Error("access_token: want a string, got %s", {Noun(k)}));
    if (field_ == Field::kExpiresIn) Fail(Error("expires_in: want an integer, got %s", {Noun(k)}));
    return true;
  }

  bool Integer(int64_t v) {
    if (auto it = overflowed_.find(numbers_seen_++); it != overflowed_.end()) {
      return Unfit(it->second);
    }
    if (InMember() && field_ == Field::kExpiresIn) {
      result_.ExpiresIn = v;
      return true;
    }
    return Value(Kind::kNumber);
  }

  // A number that is no int64: out of range, or written with fraction/exponent.
  bool Number(const std::string& text) {
    if (auto it = overflowed_.find(numbers_seen_++); it != overflowed_.end()) {
      return Unfit(it->second);
    }
    return Unfit(text);
  }

  bool Unfit(const std::string& text) {
    if (InMember() && field_ == Field::kExpiresIn) {
      Fail(HasFractionOrExponent(text)
               ? Error("expires_in: want an integer, got %s", {text})
               : Error("expires_in: want a 64-bit integer, got %s", {text}));
      return true;
    }
    return Value(Kind::kNumber);
  }

  TokenResponse result_;
  const std::map<size_t, std::string>& overflowed_;
  std::optional<Error> type_error_;
  std::optional<SyntaxError> syntax_;
  int depth_ = 0;
  bool top_is_object_ = false;
  Field field_ = Field::kNone;
  size_t numbers_seen_ = 0;
};

// ---------------------------------------------------------------------------
// Error texts. nlohmann's own are long ("[json.exception.parse_error.101]
// parse error at line 1, column 5: syntax error while parsing value - ...");
// ours name the byte where the body stops being JSON.

std::string Quote(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 15], '\''};
}

bool IsStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

Error SyntaxErrorText(const Prepared& p, const Handler::SyntaxError& e) {
  if (e.position > p.text.size() || e.position == 0) return Error("unexpected end of JSON input");
  size_t pos = e.position - 1;
  // A lexer error (nlohmann adds "last read") stops on the offending byte. A
  // parser error comes after a whole token: nlohmann's token text is exact for
  // strings, numbers and literals, which never end in a structural character,
  // and stale for the one-byte structural tokens.
  bool lexer_error = e.what.find("; last read: ") != std::string::npos;
  if (!lexer_error && !IsStructural(p.text[pos]) && e.last_token.size() <= e.position) {
    pos = e.position - e.last_token.size();
  }
  return Error("invalid character %s at offset %d", {Quote(static_cast<unsigned char>(p.text[pos])),
                                                     std::to_string(p.OriginalOffset(pos))});
}

// nlohmann's error id for a number whose value overflows a double.
constexpr int kNumberOverflow = 406;

}  // namespace

Status decodeTokenResponse(std::string_view body, TokenResponse& out) {
  // nlohmann skips a leading UTF-8 byte order mark (and misreports a partial
  // one as cut short); JSON allows only white space there.
  if (!body.empty() && body[0] == '\xEF') return Error("invalid character '\\xef' at offset 0");

  Prepared p = Prepare(body);
  // nlohmann stops at a valid number too large for a double (1e400, or a
  // 400-digit integer), which may sit in a member we would skip. Each time,
  // the number is noted and overwritten with "0" padded by spaces (same
  // length, same syntax) and the body parsed again; the handler judges that
  // number by its original text. Each round removes one number, so the loop
  // ends after at most one round per byte.
  std::map<size_t, std::string> overflowed;
  for (size_t round = 0; round <= p.text.size(); ++round) {
    Handler h(out, overflowed);
    bool ok = json::sax_parse(p.text.begin(), p.text.end(), &h, json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (ok) {
      if (h.typeError()) return *h.typeError();
      out = std::move(h.result());
      return Status::Ok();
    }
    // The handler's callbacks all return true, so only parse_error stops the parser.
    if (!h.syntaxError()) return Error("unexpected end of JSON input");
    const auto& e = *h.syntaxError();
    if (e.id != kNumberOverflow || e.last_token.empty() || e.last_token.size() > e.position) {
      return SyntaxErrorText(p, e);
    }
    size_t start = e.position - e.last_token.size();
    overflowed[h.numbersSeen()] = e.last_token;
    p.text.replace(start, e.last_token.size(), "0" + std::string(e.last_token.size() - 1, ' '));
  }
  return Error("unexpected end of JSON input");  // Unreachable: rounds are bounded above.
}

}  // namespace tokenkeeper
