// The gate for bytes from outside: everything that the program did not write
// itself (an answer's body, a Location, a number's text, a header, a
// library's reason) reaches a message through outsideText and nowhere else.
// What comes out can neither end nor forge a line, drive a terminal, break a
// journal entry, flood a log or show a secret:
//
// - Hidden: each text given as a secret (this cycle's signed assertion and
//   its segments) and every token value that common/token_values.h finds
//   (after an access, refresh or ID token's name in any of its spellings,
//   in an HTML value= beside one, after Bearer) become xxxxx. Hiding comes
//   first, so that a secret that the bound would cut is hidden whole.
// - Bounded: at most `bound` bytes of what is left are shown, cut before the
//   first character that would cross the bound, never inside one; a cut ends
//   in "... (N more bytes)", N the bytes left out ("1 more byte").
// - Escaped (shownUnitAt): a line feed as \n, a carriage return as \r, every
//   other C0 control but tab, and DEL, as \x and two hex digits; every byte
//   that is not part of well-formed UTF-8 (a lone byte from 0x80 on, an
//   overlong form, a surrogate, a truncated sequence) as \x and two hex
//   digits; the characters that change how a line reads (the C1 controls
//   U+0080 to U+009F, U+2028, U+2029 and the bidirectional controls U+061C,
//   U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \u and four hex
//   digits. Hex digits are lower case. Everything else stands for itself, so
//   the result is valid UTF-8, and escaping it again changes nothing.
//
// Passwords in URLs are hidden by the URL gate in http/redact_url.h,
// which passes the URL through this one.
//
// Pure functions; thread-safe. shownUnitAt and putShown allocate nothing,
// so the log line can use them at any moment.
#ifndef TOKENKEEPER_COMMON_OUTSIDE_TEXT_H_
#define TOKENKEEPER_COMMON_OUTSIDE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tokenkeeper {

// How much of each kind of outside text a message shows.
inline constexpr size_t kURLShown = 256;
inline constexpr size_t kNumberShown = 64;
inline constexpr size_t kHeaderShown = 64;
inline constexpr size_t kReasonShown = 256;  // a library's reason
inline constexpr size_t kRefusalShown = 4096;

// What hidden text is shown as.
inline constexpr std::string_view kHiddenText = "xxxxx";

// Texts that no message may show. Empty ones are ignored.
using SecretTexts = std::span<const std::string_view>;

// Text from outside as a message shows it. Only outsideText makes one, so
// that an error can tell its own words from what came from outside
// (common/error.h).
class OutsideText {
 public:
  const std::string& text() const { return text_; }

 private:
  friend OutsideText outsideText(std::string_view bytes, size_t bound, SecretTexts secrets);
  explicit OutsideText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

OutsideText outsideText(std::string_view bytes, size_t bound, SecretTexts secrets = {});

// One unit of a text as a line shows it: the `size` bytes at its start stand
// for themselves, or are shown as `escape`.
struct ShownUnit {
  size_t size = 1;
  char escape[7] = {};
  size_t escapeSize = 0;  // 0: the bytes stand for themselves

  std::string_view shown(std::string_view text, size_t at) const {
    return escapeSize == 0 ? text.substr(at, size) : std::string_view(escape, escapeSize);
  }
};

// The unit that starts at text[at]; requires at < text.size().
ShownUnit shownUnitAt(std::string_view text, size_t at);

// The marker of a cut: "... (N more bytes)", written into `buf` (room for
// any N); returns its length.
inline constexpr size_t kCutMarkerRoom = 48;
size_t formatCutMarker(size_t leftOut, char (&buf)[kCutMarkerRoom]);

// The most bytes one byte of text is shown as ("\x00").
inline constexpr size_t kMaxShownPerByte = 4;

// Writes `text` as it is shown, unit by unit, into `out`, and returns how
// many bytes it wrote: all of it when its shown form fits in `out` and it
// is at most `takeBound` bytes long. Otherwise it is cut before the first
// unit that would cross either bound, never inside one; with `markCut` the
// cut keeps room for its marker at the end of `out` (which must have that
// much) and ends in it, counting the bytes of `text` left out. The one
// escape-and-cut of the log line, the status and the gate; allocates
// nothing.
size_t putShown(std::string_view text, std::span<char> out, size_t takeBound = SIZE_MAX,
                bool markCut = true);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_OUTSIDE_TEXT_H_
