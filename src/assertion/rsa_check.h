// checkRSAKey tells whether the numbers of an RSA private key form a
// consistent key: all of them present and positive, e > 1, the modulus the
// product of the primes (two or more), d*e = 1 modulo r-1 for every prime r,
// each CRT exponent d mod (r-1), and each CRT coefficient as PKCS#1 defines
// it (q^-1 mod p, then for each further prime the inverse of the product of
// the primes before it). The primes are not tested for primality, which would
// cost several times the signature itself; numbers that were not made as one
// RSA key fail the tests above.
//
// Thread-safe; `key` is only read.
#ifndef TOKENKEEPER_ASSERTION_RSA_CHECK_H_
#define TOKENKEEPER_ASSERTION_RSA_CHECK_H_

#include <openssl/types.h>

#include <cstddef>

#include "common/error.h"

namespace tokenkeeper {

// The most primes a key may have: OpenSSL names the numbers of ten
// (OSSL_PKEY_PARAM_RSA_FACTOR1 to 10), so the check cannot see more.
inline constexpr size_t kMaxPrimes = 10;

Status checkRSAKey(const EVP_PKEY* key);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_RSA_CHECK_H_
