#include "exchange/token_response.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace tokenkeeper {
namespace {

constexpr std::array<JSONField, 2> kFields = {
    {{"access_token", JSONType::kString}, {"expires_in", JSONType::kInteger}}};

}  // namespace

Result<TokenResponse> decodeTokenResponse(std::string_view body, const BodyEnding& ending) {
  Result<std::vector<JSONMember>> members = readJSONObject(body, kFields, ending);
  if (!members.ok()) return members.error();
  TokenResponse out;
  const JSONMember& token = members.value()[0];
  out.AccessToken.assign(token.text.data(), token.text.size());
  out.ExpiresIn = members.value()[1].integer;
  return out;
}

Status checkAccessToken(std::string_view token) {
  if (token.empty()) return Error("the token response holds no access_token");
  for (size_t i = 0; i < token.size(); ++i) {
    auto b = static_cast<unsigned char>(token[i]);
    if (b < 0x21 || b > 0x7e) {
      return Error(
          "the token response holds an unusable access_token: byte 0x%s at offset %d "
          "is not visible ASCII",
          {hexByte(b), std::to_string(i)});
    }
  }
  return Status::success();
}

}  // namespace tokenkeeper
