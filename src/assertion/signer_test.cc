#include "assertion/signer.h"

#include <gtest/gtest.h>

#include "support/test_keys.h"

namespace tokenkeeper {
namespace {

TEST(SignerTest, SignsVerifiablyAndDeterministically) {
  for (int bits : {1024, 2048}) {
    EVP_PKEY* key = testing_keys::rsaKey(bits);
    Result<std::string> a = signRS256(key, "header.claims");
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a.value().size(), static_cast<size_t>(bits / 8));
    Result<std::string> b = signRS256(key, "header.claims");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.value(), b.value());
    KeyPtr pub = testing_keys::publicKey(key);
    EXPECT_TRUE(testing_keys::verifyRS256(pub.get(), "header.claims", a.value()));
    EXPECT_FALSE(testing_keys::verifyRS256(pub.get(), "header.claimz", a.value()));
  }
}

TEST(SignerTest, RefusesKeysUnder1024Bits) {
  Result<std::string> sig = signRS256(testing_keys::rsaKey(512), "x");
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().text(), "the key's modulus has 512 bits, fewer than 1024");
}

}  // namespace
}  // namespace tokenkeeper
