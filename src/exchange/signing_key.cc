#include "exchange/signing_key.h"

#include <array>
#include <string>
#include <vector>

#include "assertion/pem_block.h"
#include "common/outside_text.h"
#include "exchange/json_object.h"

namespace tokenkeeper {
namespace {

// An id shown in a message: far above the provider's (about 18 digits).
constexpr size_t kIDShown = 64;

enum Member { kKey, kKeyID, kUserID };
constexpr std::array<JSONField, 3> kFields = {
    {{"key", JSONType::kString}, {"keyId", JSONType::kString}, {"userId", JSONType::kString}}};

bool isJSON(std::string_view bytes) {
  size_t first = bytes.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && bytes[first] == '{';
}

std::string_view textOf(const JSONMember& m) { return m.text; }

}  // namespace

Result<SigningKey> signingKey(KeyBytes file, std::string_view keyIDSetting,
                              std::string_view userIDSetting) {
  if (!isJSON(file.bytes())) {
    return SigningKey(std::move(file), SecretBytes(), false, std::string(keyIDSetting));
  }
  Result<std::vector<JSONMember>> read =
      readJSONObject(file.bytes(), kFields, {}, ErrorBytes::kHidden);
  if (!read.ok()) return Error::wrap("the JSON key file is malformed: %w", read.error());
  std::vector<JSONMember>& members = read.value();
  if (members[kKey].text.empty()) return Error("the JSON key file has no key");
  // Checked here, so that the message names the JSON file's member rather
  // than a PEM file.
  if (!firstPEMBlock(members[kKey].text).ok()) return Error("the JSON key file's key is not PEM");

  std::string_view userID = textOf(members[kUserID]);
  if (!userID.empty() && userID != userIDSetting) {
    return Error("USER_ID %s differs from the key file's userId %s",
                 {outsideText(userIDSetting, kIDShown), outsideText(userID, kIDShown)});
  }
  std::string keyID(textOf(members[kKeyID]));
  if (keyID.empty()) {
    keyID = keyIDSetting;
  } else if (!keyIDSetting.empty() && keyIDSetting != keyID) {
    return Error("KEY_ID %s differs from the key file's keyId %s",
                 {outsideText(keyIDSetting, kIDShown), outsideText(keyID, kIDShown)});
  }
  return SigningKey(std::move(file), std::move(members[kKey].text), true, std::move(keyID));
}

}  // namespace tokenkeeper
