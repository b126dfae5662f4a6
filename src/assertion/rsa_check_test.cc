#include "assertion/rsa_check.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "support/test_keys.h"

namespace tokenkeeper {
namespace {

using testing_keys::alterRSANumber;

TEST(RSACheckTest, GeneratedKeysPass) {
  for (int bits : {512, 2048}) {
    Status s = checkRSAKey(testing_keys::rsaKey(bits));
    EXPECT_TRUE(s.ok()) << bits << ": " << s.error().text();
  }
  KeyPtr three = testing_keys::threePrimeRSAKey();
  Status s = checkRSAKey(three.get());
  EXPECT_TRUE(s.ok()) << s.error().text();
}

void addTwo(BIGNUM* bn) { BN_add_word(bn, 2); }
void setZero(BIGNUM* bn) { BN_zero(bn); }
void setOne(BIGNUM* bn) { BN_one(bn); }

TEST(RSACheckTest, EachDamagedNumberIsCaught) {
  struct Case {
    const char* param;
    void (*change)(BIGNUM*);
    const char* message;
  };
  const Case cases[] = {
      {OSSL_PKEY_PARAM_RSA_N, addTwo, "the key's modulus is not the product of its primes"},
      {OSSL_PKEY_PARAM_RSA_N, setZero,
       "the key's modulus and exponents are not all present and positive"},
      {OSSL_PKEY_PARAM_RSA_E, addTwo, "the key's exponents do not invert each other"},
      {OSSL_PKEY_PARAM_RSA_E, setOne, "the key's public exponent is 1"},
      {OSSL_PKEY_PARAM_RSA_D, addTwo, "the key's exponents do not invert each other"},
      {OSSL_PKEY_PARAM_RSA_D, setZero,
       "the key's modulus and exponents are not all present and positive"},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, addTwo, "the key's exponents do not invert each other"},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, setOne, "a prime factor of the key is 1"},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, setZero,
       "the key's prime factors and CRT values are not all positive"},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, addTwo, "a CRT exponent of the key is wrong"},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, addTwo, "a CRT exponent of the key is wrong"},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, addTwo, "a CRT coefficient of the key is wrong"},
  };
  EVP_PKEY* good = testing_keys::rsaKey(2048);
  for (const Case& c : cases) {
    KeyPtr bad = alterRSANumber(good, c.param, c.change);
    Status s = checkRSAKey(bad.get());
    ASSERT_FALSE(s.ok()) << c.param;
    EXPECT_EQ(s.error().text(), c.message) << c.param;
  }
}

TEST(RSACheckTest, ThirdPrimeNumbersAreChecked) {
  KeyPtr three = testing_keys::threePrimeRSAKey();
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
    KeyPtr bad = alterRSANumber(three.get(), c.param, addTwo);
    Status s = checkRSAKey(bad.get());
    ASSERT_FALSE(s.ok()) << c.param;
    EXPECT_EQ(s.error().text(), c.message) << c.param;
  }
}

TEST(RSACheckTest, PublicKeyAloneFails) {
  KeyPtr pub = testing_keys::publicKey(testing_keys::rsaKey(2048));
  EXPECT_FALSE(checkRSAKey(pub.get()).ok());
}

}  // namespace
}  // namespace tokenkeeper
