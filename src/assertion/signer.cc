#include "assertion/signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "assertion/openssl_error_mark.h"
#include "common/unique_handle.h"

namespace tokenkeeper {
namespace {

// An error for the failed OpenSSL step `what`, with OpenSSL's last reason.
Error openSSLError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (reason == nullptr) return Error("%s failed", {what});
  return Error("%s failed: %s", {what, reason});
}

}  // namespace

Result<std::string> signRS256(EVP_PKEY* key, std::string_view signingInput) {
  ErrorMark mark;
  int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinRSABits) {
    return Error("the key's modulus has %d bits, fewer than %d",
                 {std::to_string(bits), std::to_string(kMinRSABits)});
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(signingInput.data(), signingInput.size(), digest, &digestLen, EVP_sha256(),
                 nullptr) != 1) {
    return openSSLError("SHA-256");
  }
  UniqueHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return openSSLError("setting up the RSA signature");
  }
  size_t sigLen = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, digest, digestLen) != 1) {
    return openSSLError("RSA signing");
  }
  std::string sig(sigLen, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen, digest,
                    digestLen) != 1) {
    return openSSLError("RSA signing");
  }
  sig.resize(sigLen);
  return sig;
}

}  // namespace tokenkeeper
