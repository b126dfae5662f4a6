// Fuzz target: the token response reader, judged on every input against
// nlohmann-json as an independent oracle.
//
// The oracle reads a copy of the input repaired here by the harness's own
// rules (repairForOracle), where the reader's rules and plain JSON differ.
// Then:
//  - nlohmann refuses the copy exactly when the reader reports a syntax
//    error: "unexpected end of JSON input" exactly when nlohmann's error lies
//    past the end, otherwise "invalid character C at offset N" with C the
//    body's own byte N;
//  - when nlohmann accepts, the reader's outcome follows from the parsed
//    value: the members of the top-level object whose names spell a field
//    exactly or letter by letter under simple case folding (ASCII letters,
//    s also as U+017F, k also as U+212A) are replayed in order, and the
//    reader must return the same token and lifetime, or the first type
//    error with its exact text (for an "expires_in" that nlohmann holds as
//    a double, which has lost its text, the text up to "got ");
//  - on success the token is well-formed UTF-8; on failure there is no value
//    at all, which Result guarantees by its type;
//  - on success, when the body is valid UTF-8 without a backslash (so that
//    the token's bytes are its text) and holds the token's text of eight or
//    more bytes only once, the gate shows the body without it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/outside_text.h"
#include "exchange/token_response.h"
#include "utf8.h"

namespace {

using nlohmann::json;
using tokenkeeper::fuzz::appendCharOrReplacement;
using tokenkeeper::fuzz::decodeUTF8;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the escape "\uXXXX" at s[i], if there is one.
std::optional<unsigned> escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(s[k])) return std::nullopt;
  }
  return std::stoul(std::string(s.substr(i + 2, 4)), nullptr, 16);
}

// The length of the JSON number token at s[i], or 0 when the bytes there
// start a malformed one (the first syntax error, so nothing after matters).
size_t numberLength(std::string_view s, size_t i) {
  size_t k = i;
  auto digits = [&] {
    size_t from = k;
    while (k < s.size() && isDigit(s[k])) ++k;
    return k > from;
  };
  if (k < s.size() && s[k] == '-') ++k;
  if (k < s.size() && s[k] == '0') {
    ++k;
  } else if (!digits()) {
    return 0;
  }
  if (k < s.size() && s[k] == '.') {
    ++k;
    if (!digits()) return 0;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digits()) return 0;
  }
  return k - i;
}

// The text that nlohmann must read as the reader reads `body`:
//  - inside strings, each byte that starts no well-formed UTF-8 sequence
//    becomes U+FFFD and each unpaired surrogate escape "\ufffd", which the
//    reader does and nlohmann refuses;
//  - a number token beyond the range of a double, which the reader judges
//    by its text and nlohmann refuses, becomes "0e0" or "-0e0": no integer
//    either, no byte after it can extend it, and its first byte continues
//    no token before it where the original's did not;
//  - a NUL byte outside strings, which nlohmann takes for the end of input,
//    becomes \x01, which JSON refuses too;
//  - a space goes first, so that a leading byte order mark, which nlohmann
//    skips, is refused as JSON refuses it.
// Up to the first syntax error the tracking of strings and numbers follows
// JSON's grammar; what follows that error cannot change the verdict.
std::string repairForOracle(std::string_view body) {
  std::string out = " ";
  size_t i = 0;
  bool inString = false;
  while (i < body.size()) {
    char c = body[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '\0') {
        c = '\x01';
      } else if (c == '-' || isDigit(c)) {
        if (size_t n = numberLength(body, i); n > 0) {
          std::string number(body.substr(i, n));
          double value = std::strtod(number.c_str(), nullptr);
          bool overflows = value == std::numeric_limits<double>::infinity() ||
                           value == -std::numeric_limits<double>::infinity();
          out += !overflows ? number : c == '-' ? "-0e0" : "0e0";
          i += n;
          continue;
        }
      }
      out.push_back(c);
      ++i;
    } else if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
    } else if (c == '\\') {
      std::optional<unsigned> unit = escapedUnit(body, i);
      std::optional<unsigned> after = escapedUnit(body, i + 6);
      bool high = unit && *unit >= 0xD800 && *unit <= 0xDBFF;
      bool low = unit && *unit >= 0xDC00 && *unit <= 0xDFFF;
      if (high && after && *after >= 0xDC00 && *after <= 0xDFFF) {
        out.append(body.substr(i, 12));
        i += 12;
      } else if (high || low) {
        out.append("\\ufffd");
        i += 6;
      } else {
        // Any other escape, well-formed or not: its second byte never ends the string.
        size_t n = i + 1 < body.size() ? 2 : 1;
        out.append(body.substr(i, n));
        i += n;
      }
    } else {
      i += appendCharOrReplacement(out, body, i);
    }
  }
  return out;
}

enum class Field { kNone, kAccessToken, kExpiresIn };

// Whether `name` spells `field` (lower-case ASCII letters and "_") letter by
// letter, each letter in either case, s also as U+017F and k also as U+212A.
bool spellsFolded(std::string_view name, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    uint32_t cp;
    if (i >= name.size()) return false;
    size_t n = decodeUTF8(name, i, &cp);
    if (n == 0) return false;
    i += n;
    bool letter = f >= 'a' && f <= 'z';
    if (cp != static_cast<uint32_t>(f) && !(letter && cp == static_cast<uint32_t>(f - 'a' + 'A')) &&
        !(f == 's' && cp == 0x017F) && !(f == 'k' && cp == 0x212A)) {
      return false;
    }
  }
  return i == name.size();
}

Field fieldNamed(const std::string& name) {
  if (name == "access_token") return Field::kAccessToken;
  if (name == "expires_in") return Field::kExpiresIn;
  if (spellsFolded(name, "access_token")) return Field::kAccessToken;
  if (spellsFolded(name, "expires_in")) return Field::kExpiresIn;
  return Field::kNone;
}

std::string noun(const json& v) {
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  return "null";
}

// What the reader must return for a body whose repaired copy nlohmann read.
struct Expected {
  tokenkeeper::TokenResponse value;
  std::string error;               // empty: success
  bool errorTextIsPrefix = false;  // a double's text is lost to the oracle
};

struct Member {
  Field field;
  json value;
};

Expected expect(const json& top, const std::vector<Member>& members) {
  Expected e;
  if (top.is_null()) return e;
  if (!top.is_object()) {
    e.error = "want an object, got " + noun(top);
    return e;
  }
  for (const Member& m : members) {
    if (m.value.is_null()) continue;
    if (m.field == Field::kAccessToken) {
      if (!m.value.is_string()) {
        e.error = "access_token: want a string, got " + noun(m.value);
        return e;
      }
      e.value.AccessToken = m.value.get<std::string>();
    } else if (m.value.is_number_unsigned()) {
      auto v = m.value.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        e.error = "expires_in: want a 64-bit integer, got " + std::to_string(v);
        return e;
      }
      e.value.ExpiresIn = static_cast<int64_t>(v);
    } else if (m.value.is_number_integer()) {
      e.value.ExpiresIn = m.value.get<int64_t>();
    } else if (m.value.is_number_float()) {
      e.error = "expires_in: want a";
      e.errorTextIsPrefix = true;
      return e;
    } else {
      e.error = "expires_in: want an integer, got " + noun(m.value);
      return e;
    }
  }
  return e;
}

std::string quote(unsigned char c) {
  char buf[8];
  if (c == '\'' || c == '\\') {
    std::snprintf(buf, sizeof buf, "'\\%c'", c);
  } else if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  }
  return buf;
}

// Whether `text` is a syntax error that names one of the body's bytes, or
// the end when `atEnd`.
bool isSyntaxError(const std::string& text, std::string_view body, bool atEnd) {
  if (atEnd) return text == "unexpected end of JSON input";
  const std::string kAt = " at offset ";
  size_t at = text.rfind(kAt);
  if (at == std::string::npos) return false;
  std::string digits = text.substr(at + kAt.size());
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != digits.npos) {
    return false;
  }
  size_t offset = std::stoul(digits);
  return offset < body.size() && text == "invalid character " +
                                             quote(static_cast<unsigned char>(body[offset])) + kAt +
                                             digits;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tokenkeeper::Result<tokenkeeper::TokenResponse> r = tokenkeeper::decodeTokenResponse(body);
  if (r.ok()) {
    FUZZ_CHECK(tokenkeeper::fuzz::isValidUTF8(r.value().AccessToken));
    const std::string& token = r.value().AccessToken;
    if (token.size() >= 8 && body.find('\\') == body.npos && tokenkeeper::fuzz::isValidUTF8(body) &&
        body.find(token) == body.rfind(token)) {
      FUZZ_CHECK(tokenkeeper::outsideText(body, body.size()).text().find(token) ==
                 std::string::npos);
    }
  }

  const std::string repaired = repairForOracle(body);
  std::vector<Member> members;  // those that name a field, in order
  bool topIsObject = false;
  Field pending = Field::kNone;
  auto record = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::object_start) topIsObject = true;
    if (depth != 1 || !topIsObject) return true;
    if (event == json::parse_event_t::key) {
      pending = fieldNamed(parsed.get<std::string>());
    } else if (event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
               event == json::parse_event_t::array_end) {
      // Of an array or object only its type matters.
      if (pending != Field::kNone) {
        members.push_back({pending, parsed.is_structured() ? json(parsed.type()) : parsed});
      }
    }
    return true;
  };
  json top;
  try {
    top = json::parse(repaired, record);
  } catch (const json::parse_error& e) {
    FUZZ_CHECK(!r.ok());
    FUZZ_CHECK(isSyntaxError(r.error().text(), body, e.byte > repaired.size()));
    return 0;
  }
  // The repair leaves no number that nlohmann cannot hold (out_of_range
  // would escape here and abort).

  Expected want = expect(top, members);
  if (want.error.empty()) {
    FUZZ_CHECK(r.ok());
    FUZZ_CHECK(r.value().AccessToken == want.value.AccessToken);
    FUZZ_CHECK(r.value().ExpiresIn == want.value.ExpiresIn);
  } else if (want.errorTextIsPrefix) {
    // The number's text: a fraction or exponent, or an integer out of range.
    FUZZ_CHECK(!r.ok());
    const std::string& text = r.error().text();
    const std::string kInteger = "expires_in: want an integer, got ";
    const std::string k64Bit = "expires_in: want a 64-bit integer, got ";
    bool integer = startsWith(text, kInteger);
    FUZZ_CHECK(integer || startsWith(text, k64Bit));
    std::string number = text.substr((integer ? kInteger : k64Bit).size());
    // A number's text past 64 bytes is cut, and the cut says so.
    if (size_t cut = number.find("... ("); cut != std::string::npos) {
      FUZZ_CHECK(cut == 64);
      number.resize(cut);
      FUZZ_CHECK(numberLength(number, 0) > 0);
    } else {
      FUZZ_CHECK(!number.empty() && numberLength(number, 0) == number.size());
      FUZZ_CHECK(integer == (number.find_first_of(".eE") != std::string::npos));
    }
    FUZZ_CHECK(body.find(number) != std::string_view::npos);
  } else {
    FUZZ_CHECK(!r.ok());
    FUZZ_CHECK(r.error().text() == want.error);
  }
  return 0;
}
