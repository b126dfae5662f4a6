// decodeRSAKey turns the bytes of a key file into an RSA private key.
//
// It takes the content of the first complete PEM block, whatever its label
// and header lines, and parses it as a PKCS#1 RSAPrivateKey or, failing that,
// as a PKCS#8 PrivateKeyInfo. Keys are never decrypted and no pass phrase is
// ever asked for: an encrypted key fails like any other data that is not a
// key. An RSA key is accepted only when its numbers form a consistent key
// (rsa_check.h). The errors:
//   "the key file is not PEM"
//   "the key is not an RSA private key: %w"  (the PKCS#8 attempt's error)
//   "the key holds %T, not RSA"  (e.g. "an ECDSA private key")
//
// Every copy of the key's material made on the way is wiped before it is
// released. OpenSSL's decoder lets go of its own copies without wiping them,
// so RSA keys of up to kMaxPrimes primes (rsa_check.h) are read without it.
//
// Thread-safe: uses only its argument; the returned key is the caller's.
#ifndef TOKENKEEPER_ASSERTION_RSA_KEY_H_
#define TOKENKEEPER_ASSERTION_RSA_KEY_H_

#include <openssl/evp.h>

#include <string_view>

#include "common/error.h"
#include "common/unique_handle.h"

namespace tokenkeeper {

using KeyPtr = UniqueHandle<EVP_PKEY, EVP_PKEY_free>;

Result<KeyPtr> decodeRSAKey(std::string_view pemBytes);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_RSA_KEY_H_
