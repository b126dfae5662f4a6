#include "exchange/json_object.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/outside_text.h"
#include "common/utf8.h"

namespace tokenkeeper {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

using ascii::isDigit;

// A byte that stands for itself inside a string.
bool isPlainASCII(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUTF8(SecretBytes& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A byte as the error texts show it: 'x', '\'', '\\' or '\x0a'; outside
// text, though made of nothing but its value.
OutsideText byteText(unsigned char c) {
  std::string text = "'";
  if (c == '\'' || c == '\\') {
    text += {'\\', static_cast<char>(c)};
  } else if (c >= 0x20 && c < 0x7F) {
    text += static_cast<char>(c);
  } else {
    text += "\\x" + hexByte(c);
  }
  text += "'";
  return outsideText(text, text.size());
}

// ---------------------------------------------------------------------------
// Matching member names.

// Whether `name` (well-formed UTF-8) equals `field` (ASCII letters and "_")
// under Unicode simple case folding. For ASCII letters the only non-ASCII
// members of their folding classes are U+017F LATIN SMALL LETTER LONG S
// (folds to s) and U+212A KELVIN SIGN (folds to k); U+0130, U+FB05 and the
// like fold only under full folding and so do not match.
bool foldEquals(std::string_view name, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    f = ascii::toLower(f);
    if (i >= name.size()) return false;
    char32_t cp = static_cast<unsigned char>(name[i]);
    size_t n = decodeUTF8(name, i, &cp);
    i += n > 0 ? n : 1;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x017F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    if (cp != static_cast<char32_t>(f)) return false;
  }
  return i == name.size();
}

constexpr int kNoField = -1;

// The index of the field that `name` sets, or kNoField; an exact match is
// tried first, so that of two fields that differ only under folding each
// keeps its own members.
int matchField(std::span<const JSONField> fields, std::string_view name) {
  for (size_t k = 0; k < fields.size(); ++k) {
    if (name == fields[k].name) return static_cast<int>(k);
  }
  for (size_t k = 0; k < fields.size(); ++k) {
    if (foldEquals(name, fields[k].name)) return static_cast<int>(k);
  }
  return kNoField;
}

// ---------------------------------------------------------------------------
// The reader.

enum class Kind { kBoolean, kNumber, kString, kObject, kArray };

const char* noun(Kind k) {
  switch (k) {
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

// One pass over the body without recursion: `open_` holds the bracket of
// each array or object not yet closed. Members are stored as they come and
// the first type error is noted, but reading goes on to the end, so that a
// syntax error anywhere outranks a type error. The reading functions return
// false after noting a syntax error, which ends the pass.
class Reader {
 public:
  Reader(std::string_view body, std::span<const JSONField> fields, BodyEnding ending,
         ErrorBytes errorBytes)
      : body_(body),
        fields_(fields),
        ending_(std::move(ending)),
        errorBytes_(errorBytes),
        result_(fields.size()) {}

  Result<std::vector<JSONMember>> read() {
    Step step = Step::kValue;
    while (step != Step::kDone) {
      skipWhiteSpace();
      bool ok = step == Step::kValue  ? readValue(step)
                : step == Step::kName ? readName(step)
                                      : readAfterValue(step);
      if (!ok) return *syntaxError_;
    }
    if (typeError_) return *typeError_;
    return std::move(result_);
  }

 private:
  // What the body must hold next, after any white space.
  enum class Step { kValue, kName, kAfterValue, kDone };

  bool atEnd() const { return pos_ >= body_.size(); }
  bool next(char c) const { return !atEnd() && body_[pos_] == c; }

  void skipWhiteSpace() {
    while (!atEnd() && ascii::isJSONSpace(body_[pos_])) ++pos_;
  }

  // Notes the syntax error at body_[offset], or at the end.
  bool failAt(size_t offset) {
    if (offset >= body_.size()) {
      syntaxError_ = endError();
    } else if (errorBytes_ == ErrorBytes::kHidden) {
      syntaxError_ = Error("invalid character at offset %d", {std::to_string(offset)});
    } else {
      syntaxError_ =
          Error("invalid character %s at offset %d",
                {byteText(static_cast<unsigned char>(body_[offset])), std::to_string(offset)});
    }
    return false;
  }

  Error endError() const {
    if (ending_.pastLimit) {
      return Error("the answer runs past %d bytes", {std::to_string(ending_.limit)});
    }
    if (!ending_.cutShort.empty()) {
      return Error("unexpected end of JSON input (the answer was cut short: %s)",
                   {outsideText(ending_.cutShort, kReasonShown)});
    }
    return Error("unexpected end of JSON input");
  }

  // A token stands where the grammar allows none: the error names its first
  // byte, unless the token itself is malformed or cut short.
  bool failUnexpected() {
    size_t start = pos_;
    if (!skipToken()) return false;  // that error stands
    return failAt(start);
  }

  void noteTypeError(Error e) {
    if (!typeError_) typeError_ = std::move(e);
  }

  // The field that the value now starting sets: only the top-level object's
  // members count.
  int target() const { return open_ == "{" ? field_ : kNoField; }

  // A value of kind `k` that no field takes, or that is of the wrong type.
  void judge(Kind k) {
    if (open_.empty()) {
      if (k != Kind::kObject) noteTypeError(Error("want an object, got %s", {noun(k)}));
      return;
    }
    int field = target();
    if (field == kNoField) return;
    const JSONField& f = fields_[static_cast<size_t>(field)];
    noteTypeError(Error(
        f.type == JSONType::kString ? "%s: want a string, got %s" : "%s: want an integer, got %s",
        {f.name, noun(k)}));
  }

  bool targetIs(JSONType type) const {
    int field = target();
    return field != kNoField && fields_[static_cast<size_t>(field)].type == type;
  }

  void takeNumber(std::string_view text) {
    if (!targetIs(JSONType::kInteger)) return judge(Kind::kNumber);
    JSONMember& member = result_[static_cast<size_t>(target())];
    std::string_view name = fields_[static_cast<size_t>(target())].name;
    if (text.find_first_of(".eE") != std::string_view::npos) {
      return noteTypeError(
          Error("%s: want an integer, got %s", {name, outsideText(text, kNumberShown)}));
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return noteTypeError(
          Error("%s: want a 64-bit integer, got %s", {name, outsideText(text, kNumberShown)}));
    }
    member.integer = value;
    member.present = true;
  }

  // Opens an array or object; an empty one is closed at once.
  void open(char bracket, Step& step) {
    open_.push_back(bracket);
    ++pos_;
    skipWhiteSpace();
    if (next(bracket == '{' ? '}' : ']')) {
      ++pos_;
      open_.pop_back();
      step = Step::kAfterValue;
    } else {
      step = bracket == '{' ? Step::kName : Step::kValue;
    }
  }

  bool readValue(Step& step) {
    if (atEnd()) return failAt(pos_);
    switch (body_[pos_]) {
      case '{':
        judge(Kind::kObject);
        open('{', step);
        return true;
      case '[':
        judge(Kind::kArray);
        open('[', step);
        return true;
      case '"': {
        if (!readString(text_)) return false;
        if (targetIs(JSONType::kString)) {
          JSONMember& member = result_[static_cast<size_t>(target())];
          member.text = text_;
          member.present = true;
        } else {
          judge(Kind::kString);
        }
        break;
      }
      case 't':
        if (!readLiteral("true")) return false;
        judge(Kind::kBoolean);
        break;
      case 'f':
        if (!readLiteral("false")) return false;
        judge(Kind::kBoolean);
        break;
      case 'n':
        if (!readLiteral("null")) return false;
        break;
      default: {
        size_t start = pos_;
        if (!next('-') && !isDigit(body_[pos_])) return failAt(pos_);
        if (!readNumber()) return false;
        takeNumber(body_.substr(start, pos_ - start));
        break;
      }
    }
    step = Step::kAfterValue;
    return true;
  }

  bool readName(Step& step) {
    if (!next('"')) return failUnexpected();
    if (!readString(text_)) return false;
    if (open_.size() == 1) field_ = matchField(fields_, text_);
    skipWhiteSpace();
    if (!next(':')) return failUnexpected();
    ++pos_;
    step = Step::kValue;
    return true;
  }

  bool readAfterValue(Step& step) {
    if (open_.empty()) {
      if (!atEnd()) return failUnexpected();
      step = Step::kDone;
      return true;
    }
    char bracket = open_.back();
    if (next(',')) {
      ++pos_;
      step = bracket == '{' ? Step::kName : Step::kValue;
      return true;
    }
    if (!next(bracket == '{' ? '}' : ']')) return failUnexpected();
    ++pos_;
    open_.pop_back();
    step = Step::kAfterValue;
    return true;
  }

  // Reads any one token, for failUnexpected.
  bool skipToken() {
    if (atEnd()) return failAt(pos_);
    char c = body_[pos_];
    if (c == '"') return readString(text_);
    if (c == 't') return readLiteral("true");
    if (c == 'f') return readLiteral("false");
    if (c == 'n') return readLiteral("null");
    if (c == '-' || isDigit(c)) return readNumber();
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      ++pos_;
      return true;
    }
    return failAt(pos_);
  }

  bool readLiteral(std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
      if (pos_ + i >= body_.size() || body_[pos_ + i] != word[i]) return failAt(pos_ + i);
    }
    pos_ += word.size();
    return true;
  }

  bool readDigits() {
    if (atEnd() || !isDigit(body_[pos_])) return failAt(pos_);
    while (!atEnd() && isDigit(body_[pos_])) ++pos_;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, ending at the first byte
  // that cannot continue it.
  bool readNumber() {
    if (next('-')) ++pos_;
    if (next('0')) {
      ++pos_;
    } else if (!readDigits()) {
      return false;
    }
    if (next('.')) {
      ++pos_;
      if (!readDigits()) return false;
    }
    if (next('e') || next('E')) {
      ++pos_;
      if (next('+') || next('-')) ++pos_;
      if (!readDigits()) return false;
    }
    return true;
  }

  // Reads the string at pos_ (its opening quote) into `out`, decoded.
  bool readString(SecretBytes& out) {
    out.clear();
    ++pos_;
    for (;;) {
      if (atEnd()) return failAt(pos_);
      auto c = static_cast<unsigned char>(body_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!readEscape(out)) return false;
      } else if (c < 0x20) {
        return failAt(pos_);
      } else if (c < 0x80) {
        // A run of plain ASCII goes in at once.
        size_t end = pos_ + 1;
        while (end < body_.size() && isPlainASCII(body_[end])) ++end;
        out.append(body_.substr(pos_, end - pos_));
        pos_ = end;
      } else if (size_t n = utf8SequenceLength(body_, pos_); n > 0) {
        out.append(body_.substr(pos_, n));
        pos_ += n;
      } else {
        out.append(kReplacement);
        ++pos_;
      }
    }
  }

  bool readEscape(SecretBytes& out) {
    ++pos_;
    if (atEnd()) return failAt(pos_);
    char c = body_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return readUnicodeEscape(out);
      default:
        return failAt(pos_ - 1);
    }
  }

  // The four hex digits after "\u" at pos_; a high surrogate takes a low one
  // in the escape right after it, and an unpaired surrogate becomes U+FFFD.
  bool readUnicodeEscape(SecretBytes& out) {
    char32_t unit = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      int d = atEnd() ? -1 : hexValue(body_[pos_]);
      if (d < 0) return failAt(pos_);
      unit = unit * 16 + d;
    }
    if (isHighSurrogate(unit)) {
      if (std::optional<char32_t> low = lowSurrogateAt(pos_)) {
        pos_ += 6;
        appendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00));
        return true;
      }
    }
    appendUTF8(out, isHighSurrogate(unit) || isLowSurrogate(unit) ? 0xFFFD : unit);
    return true;
  }

  // The low surrogate escaped at body_[i], if one is.
  std::optional<char32_t> lowSurrogateAt(size_t i) const {
    if (i + 6 > body_.size() || body_[i] != '\\' || body_[i + 1] != 'u') return std::nullopt;
    char32_t unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      int d = hexValue(body_[k]);
      if (d < 0) return std::nullopt;
      unit = unit * 16 + d;
    }
    if (!isLowSurrogate(unit)) return std::nullopt;
    return unit;
  }

  std::string_view body_;
  std::span<const JSONField> fields_;
  BodyEnding ending_;
  ErrorBytes errorBytes_;
  size_t pos_ = 0;
  std::string open_;      // '{' or '[' per open container, innermost last
  int field_ = kNoField;  // the field of the top-level member being read
  SecretBytes text_;      // the last string read
  std::vector<JSONMember> result_;
  std::optional<Error> typeError_;
  std::optional<Error> syntaxError_;
};

}  // namespace

Result<std::vector<JSONMember>> readJSONObject(std::string_view body,
                                               std::span<const JSONField> fields,
                                               const BodyEnding& ending, ErrorBytes errorBytes) {
  return Reader(body, fields, ending, errorBytes).read();
}

}  // namespace tokenkeeper
