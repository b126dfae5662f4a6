// Fuzz target: the gate for outside bytes. The first byte of the input sets
// the bound (0 to 255); the rest are the bytes. Whatever they hold, the text
// shown must:
//  - be well-formed UTF-8, with no C0 control but tab, no DEL, no C1
//    control, no U+2028 or U+2029 and no bidirectional control;
//  - stay within the bound: at most four bytes of escape per input byte
//    kept, and a cut's marker;
//  - show a secret (the input's second half, when it is eight or more
//    capital letters, which no escape, marker or xxxxx holds) only as xxxxx;
//  - be final: the log line, which escapes every message again, leaves it
//    as it is;
//  - with a token value planted after the bytes (on a line of its own, in a
//    spelling the first byte picks), hide it whatever the bytes before
//    (unless they hold its text themselves).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "check.h"
#include "common/outside_text.h"
#include "utf8.h"

namespace {

using tokenkeeper::fuzz::decodeUTF8;

bool changesReading(uint32_t r) {
  return r < 0x20 ? r != '\t'
                  : r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 ||
                        r == 0x061c || r == 0x200e || r == 0x200f || (r >= 0x202a && r <= 0x202e) ||
                        (r >= 0x2066 && r <= 0x2069);
}

// The token value, in every spelling of it that the gate must hide.
constexpr std::string_view kPlanted = "pl4nted-t0ken";
constexpr std::string_view kSpellings[] = {
    "access_token: pl4nted-t0ken",
    "access_token = \"pl4nted-t0ken\"",
    "{\"accessToken\":\"pl4nted-t0ken\"}",
    "{\"acc\\u0065ss_token\":\"pl4nted-t0ken\"}",
    "access%5Ftoken=pl4nted-t0ken",
    "<input name=\"access_token\" value=\"pl4nted-t0ken\">",
    "<input value='pl4nted-t0ken' type=hidden name=REFRESH_TOKEN>",
    "Authorization: Bearer pl4nted-t0ken",
    "{\\\"id_token\\\": \\\"pl4nted-t0ken\\\"}",
    "userIDToken=[\"pl4nted-t0ken\"]",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t bound = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view secret = bytes.substr(bytes.size() / 2);
  bool capitals = secret.size() >= 8;
  for (char c : secret) capitals = capitals && c >= 'A' && c <= 'Z';
  const std::string_view secrets[] = {capitals ? secret : std::string_view()};

  const std::string shown = tokenkeeper::outsideText(bytes, bound, secrets).text();
  for (size_t i = 0; i < shown.size();) {
    uint32_t r = 0;
    size_t n = decodeUTF8(shown, i, &r);
    FUZZ_CHECK(n > 0);
    FUZZ_CHECK(!changesReading(r));
    i += n;
  }
  FUZZ_CHECK(shown.size() <= 4 * bound + tokenkeeper::kCutMarkerRoom);
  if (!secrets[0].empty()) FUZZ_CHECK(shown.find(secrets[0]) == std::string::npos);
  for (size_t i = 0; i < shown.size();) {
    tokenkeeper::ShownUnit unit = tokenkeeper::shownUnitAt(shown, i);
    FUZZ_CHECK(unit.escapeSize == 0);
    i += unit.size;
  }

  if (bytes.find(kPlanted) == std::string_view::npos) {
    std::string planted(bytes);
    planted.append("\n").append(kSpellings[data[0] % std::size(kSpellings)]).append("\n");
    FUZZ_CHECK(tokenkeeper::outsideText(planted, planted.size()).text().find(kPlanted) ==
               std::string::npos);
  }
  return 0;
}
