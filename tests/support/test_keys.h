// Keys and key files made at test time, and an independent check of RS256
// signatures, for the assertion tests. RSA keys are made once per size and
// process, since making them is slow. Not thread-safe.
#ifndef TOKENKEEPER_SUPPORT_TEST_KEYS_H_
#define TOKENKEEPER_SUPPORT_TEST_KEYS_H_

#include <openssl/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "assertion/rsa_key.h"

namespace tokenkeeper::testing_keys {

// A two-prime RSA key of `bits`, made on first use; the cache owns it.
EVP_PKEY* rsaKey(int bits);
// A fresh three-prime 2048-bit RSA key.
KeyPtr threePrimeRSAKey();
// A fresh key made by EVP_PKEY_Q_keygen, e.g. ("EC", "P-256") or ("ED25519").
KeyPtr otherKey(const char* type, const char* curve = nullptr);

// DER encodings: structure "type-specific" (PKCS#1, SEC 1), "PrivateKeyInfo"
// (PKCS#8), "EncryptedPrivateKeyInfo" (PKCS#8 under a pass phrase) or
// "SubjectPublicKeyInfo".
std::string derOf(EVP_PKEY* key, const char* structure);
// A self-signed certificate for `key`.
std::string certificateDER(EVP_PKEY* key);
// An old-style encrypted PEM file, with Proc-Type and DEK-Info headers.
std::string encryptedTraditionalPEM(EVP_PKEY* key);
// `der` as a PEM block under `label`, written by OpenSSL.
std::string pem(std::string_view label, std::string_view der);

// A copy of the RSA key `key` with the number `param` (an OSSL_PKEY_PARAM_RSA_*
// name) changed by `change`.
KeyPtr alterRSANumber(EVP_PKEY* key, const std::string& param,
                      const std::function<void(BIGNUM*)>& change);

// The public half of `key` alone, decoded from its SubjectPublicKeyInfo.
KeyPtr publicKey(EVP_PKEY* key);
// Whether `sig` is a valid RS256 signature of `input` under `pub`.
bool verifyRS256(EVP_PKEY* pub, std::string_view input, std::string_view sig);

// Decodes unpadded base64url through OpenSSL into `out`; false on bad input,
// '=', '+' and '/' included.
bool decodeBase64URL(std::string_view text, std::string* out);

}  // namespace tokenkeeper::testing_keys

#endif  // TOKENKEEPER_SUPPORT_TEST_KEYS_H_
