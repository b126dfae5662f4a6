// Fuzz target: key decoding. Each input is tried twice: as the bytes of a key
// file (PEM framing, then PKCS#1 or PKCS#8), and wrapped in a PEM block as the
// DER content itself, so that the ASN.1 decoders see the mutations directly.
// A key that decodes must also sign an assertion.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assertion/assertion.h"
#include "assertion/pem_block.h"
#include "assertion/rsa_key.h"
#include "check.h"

namespace {

std::string base64(std::string_view der) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(der[i]) << 16 | static_cast<uint8_t>(der[i + 1]) << 8 |
                 static_cast<uint8_t>(der[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (size_t left = der.size() - i; left > 0) {
    uint32_t v = static_cast<uint8_t>(der[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(der[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void decode(std::string_view pem) {
  tokenkeeper::Result<tokenkeeper::KeyPtr> key = tokenkeeper::decodeRSAKey(pem);
  if (!key.ok()) {
    FUZZ_CHECK(!key.error().text().empty());
    return;
  }
  FUZZ_CHECK(key.value() != nullptr);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  tokenkeeper::Result<std::string> jwt =
      tokenkeeper::assertion("https://id.example.com", "fuzz", "k", now, pem);
  // A consistent key may still be too small to sign with; that is an error,
  // never a crash.
  if (!jwt.ok()) FUZZ_CHECK(!jwt.error().text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  decode(input);

  std::string wrapped =
      "-----BEGIN PRIVATE KEY-----\n" + base64(input) + "\n-----END PRIVATE KEY-----\n";
  tokenkeeper::Result<tokenkeeper::SecretBytes> content = tokenkeeper::firstPEMBlock(wrapped);
  FUZZ_CHECK(content.ok() && content.value() == input);
  decode(wrapped);
  return 0;
}
