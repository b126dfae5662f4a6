// Fuzz target: the key file's bytes to the key and its id (signingKey), the
// provider's JSON key file above all. Whatever is accepted as JSON has a
// complete PEM block in its key; a file not read as JSON comes back whole,
// under KEY_ID's id; every refusal has a text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assertion/pem_block.h"
#include "check.h"
#include "exchange/signing_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::string_view keyIDSetting : {"", "278014922380787713"}) {
    tokenkeeper::Result<tokenkeeper::SigningKey> key = tokenkeeper::signingKey(
        tokenkeeper::KeyBytes(tokenkeeper::SecretBytes(input.begin(), input.end())), keyIDSetting,
        "machine-user");
    if (!key.ok()) {
      FUZZ_CHECK(!key.error().text().empty());
      FUZZ_CHECK(key.error().text().find('\n') == std::string::npos);
      continue;
    }
    if (key.value().fromJSON()) {
      FUZZ_CHECK(tokenkeeper::firstPEMBlock(key.value().pem()).ok());
      FUZZ_CHECK(keyIDSetting.empty() || key.value().keyID() == keyIDSetting);
    } else {
      FUZZ_CHECK(key.value().pem() == input);
      FUZZ_CHECK(key.value().keyID() == keyIDSetting);
    }
  }
  return 0;
}
