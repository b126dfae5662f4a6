#include "assertion/rsa_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "assertion/bignum.h"
#include "common/unique_handle.h"

namespace tokenkeeper {
namespace {

// The number `name` of `key`, or null when the key has none; the checks
// below say which is missing.
BNPtr param(const EVP_PKEY* key, const std::string& name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name.c_str(), &bn) != 1) return nullptr;
  return BNPtr(bn);
}

bool positive(const BNPtr& bn) { return bn && !BN_is_zero(bn.get()) && !BN_is_negative(bn.get()); }

}  // namespace

Status checkRSAKey(const EVP_PKEY* key) {
  BNPtr n = param(key, OSSL_PKEY_PARAM_RSA_N);
  BNPtr e = param(key, OSSL_PKEY_PARAM_RSA_E);
  BNPtr d = param(key, OSSL_PKEY_PARAM_RSA_D);
  if (!positive(n) || !positive(e) || !positive(d)) {
    return Error("the key's modulus and exponents are not all present and positive");
  }
  if (BN_is_one(e.get())) return Error("the key's public exponent is 1");

  std::vector<BNPtr> primes, exponents, coefficients;
  for (size_t i = 1; i <= kMaxPrimes; ++i) {
    BNPtr r = param(key, OSSL_PKEY_PARAM_RSA_FACTOR + std::to_string(i));
    if (!r) break;
    primes.push_back(std::move(r));
    exponents.push_back(param(key, OSSL_PKEY_PARAM_RSA_EXPONENT + std::to_string(i)));
    if (i > 1)
      coefficients.push_back(param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT + std::to_string(i - 1)));
  }
  if (primes.size() < 2) return Error("the key lacks its prime factors");
  for (const auto* group : {&primes, &exponents, &coefficients}) {
    for (const BNPtr& v : *group) {
      if (!positive(v)) return Error("the key's prime factors and CRT values are not all positive");
    }
  }

  UniqueHandle<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  BNPtr product(BN_new()), de(BN_new()), rm1(BN_new()), t(BN_new());
  if (!ctx || !product || !de || !rm1 || !t || !BN_mul(de.get(), d.get(), e.get(), ctx.get()) ||
      !BN_one(product.get())) {
    return Error("out of memory while checking the key");
  }
  for (size_t i = 0; i < primes.size(); ++i) {
    const BIGNUM* r = primes[i].get();
    if (BN_is_one(r)) return Error("a prime factor of the key is 1");
    // The first coefficient is q^-1 mod p; each later one inverts the
    // product of the primes before its own prime, modulo that prime.
    bool inverts = true;
    if (i == 1) {
      inverts = BN_mod_mul(t.get(), coefficients[0].get(), r, primes[0].get(), ctx.get()) &&
                BN_is_one(t.get());
    } else if (i > 1) {
      inverts = BN_mod_mul(t.get(), coefficients[i - 1].get(), product.get(), r, ctx.get()) &&
                BN_is_one(t.get());
    }
    if (!inverts) return Error("a CRT coefficient of the key is wrong");
    if (!BN_mul(product.get(), product.get(), r, ctx.get()) ||
        !BN_sub(rm1.get(), r, BN_value_one()) ||
        !BN_nnmod(t.get(), de.get(), rm1.get(), ctx.get())) {
      return Error("out of memory while checking the key");
    }
    if (!BN_is_one(t.get())) return Error("the key's exponents do not invert each other");
    if (!BN_nnmod(t.get(), d.get(), rm1.get(), ctx.get())) {
      return Error("out of memory while checking the key");
    }
    if (BN_cmp(t.get(), exponents[i].get()) != 0)
      return Error("a CRT exponent of the key is wrong");
  }
  if (BN_cmp(product.get(), n.get()) != 0) {
    return Error("the key's modulus is not the product of its primes");
  }
  return Status::success();
}

}  // namespace tokenkeeper
