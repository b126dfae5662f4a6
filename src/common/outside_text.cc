#include "common/outside_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/hex.h"
#include "common/token_values.h"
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

// `text` with each span replaced by kHiddenText; spans are in order and do
// not overlap.
std::string hideSpans(std::string_view text, const std::vector<TextSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (const TextSpan& s : spans) {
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
  size_t n = decodeUTF8(text, at, &r);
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

size_t putShown(std::string_view text, std::span<char> out, size_t takeBound, bool markCut) {
  const size_t markerFrom = markCut ? out.size() - kCutMarkerRoom : out.size();
  size_t at = 0, size = 0, cutAt = 0, cutSize = 0;
  while (at < text.size()) {
    ShownUnit u = shownUnitAt(text, at);
    std::string_view shown = u.shown(text, at);
    if (at + u.size > takeBound || size + shown.size() > out.size()) {
      if (!markCut) return cutSize;
      char marker[kCutMarkerRoom];
      size_t n = formatCutMarker(text.size() - cutAt, marker);
      std::memcpy(out.data() + cutSize, marker, n);
      return cutSize + n;
    }
    size += shown.copy(out.data() + size, shown.size());
    at += u.size;
    if (size <= markerFrom) cutAt = at, cutSize = size;
  }
  return size;
}

OutsideText outsideText(std::string_view bytes, size_t bound, SecretTexts secrets) {
  std::string hidden = hideSecrets(hideSpans(bytes, tokenValues(bytes)), secrets);
  // Room for the shown form of `bound` bytes: the cut comes from the bound.
  std::string out(std::min(hidden.size(), bound) * kMaxShownPerByte + kCutMarkerRoom, '\0');
  out.resize(putShown(hidden, out, bound));
  return OutsideText(std::move(out));
}

}  // namespace tokenkeeper
