#include "assertion/rsa_check.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "support/test_keys.h"

namespace tokenkeeper {
namespace {

using testing_keys::AlterRSANumber;

TEST(RSACheckTest, GeneratedKeysPass) {
  for (int bits : {512, 2048}) {
    Status s = CheckRSAKey(testing_keys::RSAKey(bits));
    EXPECT_TRUE(s.ok()) << bits << ": " << s.error().text();
  }
  KeyPtr three = testing_keys::ThreePrimeRSAKey();
  Status s = CheckRSAKey(three.get());
  EXPECT_TRUE(s.ok()) << s.error().text();
}

void AddTwo(BIGNUM* bn) { BN_add_word(bn, 2); }
void SetZero(BIGNUM* bn) { BN_zero(bn); }
void SetOne(BIGNUM* bn) { BN_one(bn); }

TEST(RSACheckTest, EachDamagedNumberIsCaught) {
  struct Case {
    const char* param;
    void (*change)(BIGNUM*);
    const char* message;
  };
  const Case cases[] = {
      {OSSL_PKEY_PARAM_RSA_N, AddTwo, "the key's modulus is not the product of its primes"},
      {OSSL_PKEY_PARAM_RSA_N, SetZero,
       "the key's modulus and exponents are not all present and positive"},
      {OSSL_PKEY_PARAM_RSA_E, AddTwo, "the key's exponents do not invert each other"},
      {OSSL_PKEY_PARAM_RSA_E, SetOne, "the key's public exponent is 1"},
      {OSSL_PKEY_PARAM_RSA_D, AddTwo, "the key's exponents do not invert each other"},
      {OSSL_PKEY_PARAM_RSA_D, SetZero,
       "the key's modulus and exponents are not all present and positive"},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, AddTwo, "the key's exponents do not invert each other"},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, SetOne, "a prime factor of the key is 1"},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, SetZero,
       "the key's prime factors and CRT values are not all positive"},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, AddTwo, "a CRT exponent of the key is wrong"},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, AddTwo, "a CRT exponent of the key is wrong"},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, AddTwo, "a CRT coefficient of the key is wrong"},
  };
  EVP_PKEY* good = testing_keys::RSAKey(2048);
  for (const Case& c : cases) {
    KeyPtr bad = AlterRSANumber(good, c.param, c.change);
    Status s = CheckRSAKey(bad.get());
    ASSERT_FALSE(s.ok()) << c.param;
    EXPECT_EQ(s.error().text(), c.message) << c.param;
  }
}

TEST(RSACheckTest, ThirdPrimeNumbersAreChecked) {
  KeyPtr three = testing_keys::ThreePrimeRSAKey();
  struct Case {
    const char* param;
    const char* message;
  };
  const Case cases[] = {
      {OSSL_PKEY_PARAM_RSA_FACTOR3, "a CRT coefficient of the key is wrong"},
      {OSSL_PKEY_PARAM_RSA_EXPONENT3, "a CRT exponent of the key is wrong"},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT2, "a CRT coefficient of the key is wrong"},
  };
  for (const Case& c : cases) {
    KeyPtr bad = AlterRSANumber(three.get(), c.param, AddTwo);
    Status s = CheckRSAKey(bad.get());
    ASSERT_FALSE(s.ok()) << c.param;
    EXPECT_EQ(s.error().text(), c.message) << c.param;
  }
}

TEST(RSACheckTest, PublicKeyAloneFails) {
  KeyPtr pub = testing_keys::PublicKey(testing_keys::RSAKey(2048));
  EXPECT_FALSE(CheckRSAKey(pub.get()).ok());
}

}  // namespace
}  // namespace tokenkeeper
