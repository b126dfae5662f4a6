#include "assertion/rsa_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "support/test_keys.h"

namespace tokenkeeper {
namespace {

using testing_keys::derOf;
using testing_keys::pem;
using testing_keys::rsaKey;

constexpr const char* kNotPEM = "the key file is not PEM";
constexpr const char* kNotPKCS8 =
    "the key is not an RSA private key: the data is not a PKCS#8 PrivateKeyInfo structure";

std::string replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos)
    ADD_FAILURE() << "pattern not found";
  else
    s.replace(at, from.size(), to);
  return s;
}

TEST(DecodeRSAKeyTest, KeyFiles) {
  EVP_PKEY* rsa = rsaKey(2048);
  const std::string pkcs1 = derOf(rsa, "type-specific");
  const std::string pkcs8 = derOf(rsa, "PrivateKeyInfo");
  KeyPtr ec = testing_keys::otherKey("EC", "P-256");
  KeyPtr ed = testing_keys::otherKey("ED25519");
  KeyPtr damaged = testing_keys::alterRSANumber(rsa, OSSL_PKEY_PARAM_RSA_N,
                                                [](BIGNUM* n) { BN_add_word(n, 2); });
  // The OID of Ed25519, 1.3.101.112, made into one that no one knows.
  std::string unknownAlg =
      replace(derOf(ed.get(), "PrivateKeyInfo"), "\x06\x03\x2b\x65\x70", "\x06\x03\x2b\x65\x7f");
  // e = 65537 made negative.
  std::string negative = replace(pkcs1, "\x02\x03\x01\x00\x01", "\x02\x03\x81\x00\x01");

  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: the key decodes
    int bits = 2048;
  };
  const Case cases[] = {
      {"pkcs1", pem("RSA PRIVATE KEY", pkcs1), ""},
      {"pkcs8", pem("PRIVATE KEY", pkcs8), ""},
      {"pkcs1 under the pkcs8 label", pem("PRIVATE KEY", pkcs1), ""},
      {"pkcs8 under the pkcs1 label", pem("RSA PRIVATE KEY", pkcs8), ""},
      {"pkcs1 under another label", pem("SOMETHING ELSE", pkcs1), ""},
      {"pkcs8 under another label", pem("X", pkcs8), ""},
      {"text before",
       "Bag Attributes\n    localKeyID: 01\nsubject=/CN=x\n" + pem("PRIVATE KEY", pkcs8), ""},
      {"rsa then ec",
       pem("RSA PRIVATE KEY", pkcs1) + pem("PRIVATE KEY", derOf(ec.get(), "PrivateKeyInfo")), ""},
      {"512 bits", pem("RSA PRIVATE KEY", derOf(rsaKey(512), "type-specific")), "", 512},
      {"1024 bits", pem("PRIVATE KEY", derOf(rsaKey(1024), "PrivateKeyInfo")), "", 1024},
      {"empty", "", kNotPEM},
      {"begin without end", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n", kNotPEM},
      {"der without pem", pkcs1, kNotPEM},
      {"certificate first",
       pem("CERTIFICATE", testing_keys::certificateDER(rsa)) + pem("RSA PRIVATE KEY", pkcs1),
       kNotPKCS8},
      {"public key", pem("PUBLIC KEY", derOf(rsa, "SubjectPublicKeyInfo")), kNotPKCS8},
      {"pkcs8 ec first",
       pem("PRIVATE KEY", derOf(ec.get(), "PrivateKeyInfo")) + pem("RSA PRIVATE KEY", pkcs1),
       "the key holds an ECDSA private key, not RSA"},
      {"ec in sec1 form", pem("EC PRIVATE KEY", derOf(ec.get(), "type-specific")), kNotPKCS8},
      {"ed25519", pem("PRIVATE KEY", derOf(ed.get(), "PrivateKeyInfo")),
       "the key holds an Ed25519 private key, not RSA"},
      {"unknown pkcs8 algorithm", pem("PRIVATE KEY", unknownAlg),
       "the key is not an RSA private key: cannot decode the PKCS#8 key of algorithm 1.3.101.127"},
      {"encrypted pkcs8", pem("ENCRYPTED PRIVATE KEY", derOf(rsa, "EncryptedPrivateKeyInfo")),
       kNotPKCS8},
      {"encrypted with pem headers", testing_keys::encryptedTraditionalPEM(rsa), kNotPKCS8},
      {"pkcs1 with a damaged modulus",
       pem("RSA PRIVATE KEY", derOf(damaged.get(), "type-specific")), kNotPKCS8},
      {"pkcs8 with a damaged modulus", pem("PRIVATE KEY", derOf(damaged.get(), "PrivateKeyInfo")),
       "the key is not an RSA private key: the key's modulus is not the product of its primes"},
      {"pkcs1 with a negative exponent", pem("RSA PRIVATE KEY", negative), kNotPKCS8},
      {"pkcs1 with trailing data", pem("RSA PRIVATE KEY", pkcs1 + "junk"), kNotPKCS8},
      {"pkcs8 with trailing data", pem("PRIVATE KEY", pkcs8 + "junk"),
       "the key is not an RSA private key: trailing data after the PKCS#8 structure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    Result<KeyPtr> key = decodeRSAKey(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().text();
      EXPECT_TRUE(EVP_PKEY_is_a(key.value().get(), "RSA"));
      EXPECT_EQ(EVP_PKEY_get_bits(key.value().get()), c.bits);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().text(), c.error);
    }
    // Failed parses must not leave reasons behind for the next OpenSSL user.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(DecodeRSAKeyTest, UsesTheFirstOfTwoRSAKeys) {
  std::string file = pem("RSA PRIVATE KEY", derOf(rsaKey(1024), "type-specific")) +
                     pem("RSA PRIVATE KEY", derOf(rsaKey(2048), "type-specific"));
  Result<KeyPtr> key = decodeRSAKey(file);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(EVP_PKEY_eq(key.value().get(), rsaKey(1024)), 1);
}

TEST(DecodeRSAKeyTest, ThreePrimeKey) {
  KeyPtr three = testing_keys::threePrimeRSAKey();
  Result<KeyPtr> key = decodeRSAKey(pem("RSA PRIVATE KEY", derOf(three.get(), "type-specific")));
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(EVP_PKEY_eq(key.value().get(), three.get()), 1);
}

}  // namespace
}  // namespace tokenkeeper
