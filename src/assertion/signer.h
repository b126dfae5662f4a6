// signRS256 makes the RS256 signature of `signingInput` with `key`: the
// SHA-256 digest, then RSASSA-PKCS1-v1_5 (EMSA-PKCS1-v1_5 with the SHA-256
// DigestInfo, then the private-key operation). The result has as many bytes
// as the modulus. The scheme takes no random input, so the same key and input
// always give the same bytes. Keys whose modulus is shorter than 1024 bits are
// refused.
//
// Thread-safe for distinct keys; OpenSSL allows concurrent signing with one
// key as well.
#ifndef TOKENKEEPER_ASSERTION_SIGNER_H_
#define TOKENKEEPER_ASSERTION_SIGNER_H_

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tokenkeeper {

inline constexpr int kMinRSABits = 1024;

Result<std::string> signRS256(EVP_PKEY* key, std::string_view signingInput);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_SIGNER_H_
