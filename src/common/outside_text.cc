#include "common/outside_text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace tokenkeeper {
namespace {

// Characters that would change how the line around them reads: the C1
// controls, the line and paragraph separators and the bidirectional
// controls.
bool changesReading(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 || r == 0x061C || r == 0x200E ||
         r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Into the unit itself: the log line must not allocate.
void setEscape(ShownUnit& u, char kind, char32_t value, int digits) {
  u.escape[0] = '\\';
  u.escape[1] = kind;
  for (int k = 0; k < digits; ++k) {
    u.escape[2 + k] = hexDigit(static_cast<unsigned>(value >> (4 * (digits - 1 - k))));
  }
  u.escapeSize = 2 + static_cast<size_t>(digits);
}

unsigned char lower(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
}

// Whether `text` holds `word` (lower case) at `at`, in any letter case.
bool holdsAt(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(text[at + k]) != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isQuote(char c) { return c == '"' || c == '\''; }

// The bytes text[first, last) of a token value.
struct Span {
  size_t first, last;
};

// Where the value after the member name that ends at `end` lies, if a value
// follows in one of the two spellings. A quoted value runs to its closing
// quote (a backslash escapes the next byte) or to the end of the text.
bool valueAfterName(std::string_view text, size_t end, char openQuote, Span* value) {
  size_t i = end;
  if (i < text.size() && text[i] == '=') {
    size_t last = i + 1;
    while (last < text.size() && text[last] != '&' && !isSpace(text[last]) &&
           !isQuote(text[last])) {
      ++last;
    }
    *value = {i + 1, last};
    return last > i + 1;
  }
  if (openQuote != 0) {
    if (i >= text.size() || text[i] != openQuote) return false;
    ++i;
  }
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return false;
  ++i;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i >= text.size() || !isQuote(text[i])) return false;
  char quote = text[i];
  size_t last = i + 1;
  while (last < text.size() && text[last] != quote) last += text[last] == '\\' ? 2 : 1;
  *value = {i + 1, std::min(last, text.size())};
  return true;
}

// The places of every token value that follows one of the names.
std::vector<Span> tokenValues(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames = {"access_token", "refresh_token",
                                                             "id_token"};
  std::vector<Span> found;
  for (size_t at = 0; at < text.size(); ++at) {
    // Every name ends in "_token": look for the names only where one could.
    if (lower(text[at]) != 'a' && lower(text[at]) != 'r' && lower(text[at]) != 'i') continue;
    for (std::string_view name : kNames) {
      if (!holdsAt(text, at, name)) continue;
      char openQuote = at > 0 && isQuote(text[at - 1]) ? text[at - 1] : 0;
      Span value{};
      if (valueAfterName(text, at + name.size(), openQuote, &value)) {
        found.push_back(value);
        at = value.last > at ? value.last - 1 : at;
      }
      break;
    }
  }
  return found;
}

// `text` with each span replaced by kHiddenText; spans are in order and do
// not overlap.
std::string hideSpans(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (const Span& s : spans) {
    out.append(text.substr(done, s.first - done)).append(kHiddenText);
    done = s.last;
  }
  return out.append(text.substr(done));
}

// glibc's memmem is linear in the worst case (the two-way algorithm): a
// body of a megabyte built to hold the assertion's first bytes again and
// again must not make the search quadratic.
std::string hideSecrets(std::string text, SecretTexts secrets) {
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    std::string out;
    std::string_view rest = text;
    while (const void* found = ::memmem(rest.data(), rest.size(), secret.data(), secret.size())) {
      size_t at = static_cast<size_t>(static_cast<const char*>(found) - rest.data());
      out.append(rest.substr(0, at)).append(kHiddenText);
      rest.remove_prefix(at + secret.size());
    }
    text = out.append(rest);
  }
  return text;
}

}  // namespace

ShownUnit shownUnitAt(std::string_view text, size_t at) {
  ShownUnit u;
  auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    if (b == '\n') {
      u.escape[0] = '\\', u.escape[1] = 'n', u.escapeSize = 2;
    } else if (b == '\r') {
      u.escape[0] = '\\', u.escape[1] = 'r', u.escapeSize = 2;
    } else if ((b < 0x20 && b != '\t') || b == 0x7f) {
      setEscape(u, 'x', b, 2);
    }
    return u;
  }
  char32_t r = 0;
  size_t n = decodeUtf8(text, at, &r);
  if (n == 0) {
    setEscape(u, 'x', b, 2);
    return u;
  }
  u.size = n;
  if (changesReading(r)) setEscape(u, 'u', r, 4);
  return u;
}

size_t formatCutMarker(size_t leftOut, char (&buf)[kCutMarkerRoom]) {
  int n =
      std::snprintf(buf, sizeof buf, "... (%zu more %s)", leftOut, leftOut == 1 ? "byte" : "bytes");
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1);
}

OutsideText outsideText(std::string_view bytes, size_t bound, SecretTexts secrets) {
  std::string hidden = hideSecrets(hideSpans(bytes, tokenValues(bytes)), secrets);
  std::string_view kept = hidden;
  std::string out;
  out.reserve(std::min(kept.size(), bound) + kCutMarkerRoom);
  size_t at = 0;
  while (at < kept.size()) {
    ShownUnit u = shownUnitAt(kept, at);
    if (at + u.size > bound) break;
    out.append(u.shown(kept, at));
    at += u.size;
  }
  if (at < kept.size()) {
    char marker[kCutMarkerRoom];
    out.append(marker, formatCutMarker(kept.size() - at, marker));
  }
  return OutsideText(std::move(out));
}

}  // namespace tokenkeeper
