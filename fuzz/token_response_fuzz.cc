// Fuzz target: the token response decoder. Besides not crashing, it must
// leave its output alone on every error, store only well-formed UTF-8, and
// agree with a JSON reader about syntax where the two share their rules.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.h"
#include "exchange/token_response.h"
#include "utf8.h"

namespace {

// Whether the decoder's own repairs (invalid UTF-8, lone surrogate escapes)
// could apply; only where they cannot does plain JSON decide validity.
bool MayNeedRepair(std::string_view body) {
  if (!tokenkeeper::fuzz::IsValidUTF8(body)) return true;
  for (size_t i = 0; i + 2 < body.size(); ++i) {
    if (body[i] == '\\' && body[i + 1] == 'u' && (body[i + 2] == 'd' || body[i + 2] == 'D')) {
      return true;
    }
  }
  return false;
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

bool NamesAField(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == "access_token" || name == "expires_in";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const tokenkeeper::TokenResponse before{"\xCE\xBB-previous", -7};
  tokenkeeper::TokenResponse out = before;

  tokenkeeper::Status s = tokenkeeper::decodeTokenResponse(body, out);
  if (!s.ok()) {
    FUZZ_CHECK(!s.error().text().empty());
    FUZZ_CHECK(out.AccessToken == before.AccessToken && out.ExpiresIn == before.ExpiresIn);
  } else {
    FUZZ_CHECK(tokenkeeper::fuzz::IsValidUTF8(out.AccessToken));
  }

  if (MayNeedRepair(body)) return 0;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error&) {
    FUZZ_CHECK(!s.ok());
    return 0;
  } catch (const nlohmann::json::out_of_range&) {
    // The reader also refuses numbers beyond the range of a double, which
    // are valid JSON and may stand in a skipped member; no verdict then.
    return 0;
  }
  if (!parsed.is_object() && !parsed.is_null()) {
    FUZZ_CHECK(!s.ok());
    return 0;
  }
  // An object none of whose (ASCII) names match a field is skipped whole.
  bool untouched = true;
  if (parsed.is_object()) {
    for (const auto& [name, value] : parsed.items()) {
      if (!IsASCII(name) || NamesAField(name)) untouched = false;
    }
  }
  if (untouched) {
    FUZZ_CHECK(s.ok());
    FUZZ_CHECK(out.AccessToken == before.AccessToken && out.ExpiresIn == before.ExpiresIn);
  }
  return 0;
}
