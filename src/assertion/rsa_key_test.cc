#include "assertion/rsa_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "support/test_keys.h"

namespace tokenkeeper {
namespace {

using testing_keys::DER;
using testing_keys::PEM;
using testing_keys::RSAKey;

constexpr const char* kNotPEM = "the key file is not PEM";
constexpr const char* kNotPKCS8 =
    "the key is not an RSA private key: the data is not a PKCS#8 PrivateKeyInfo structure";

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos)
    ADD_FAILURE() << "pattern not found";
  else
    s.replace(at, from.size(), to);
  return s;
}

TEST(DecodeRSAKeyTest, KeyFiles) {
  EVP_PKEY* rsa = RSAKey(2048);
  const std::string pkcs1 = DER(rsa, "type-specific");
  const std::string pkcs8 = DER(rsa, "PrivateKeyInfo");
  KeyPtr ec = testing_keys::OtherKey("EC", "P-256");
  KeyPtr ed = testing_keys::OtherKey("ED25519");
  KeyPtr damaged = testing_keys::AlterRSANumber(rsa, OSSL_PKEY_PARAM_RSA_N,
                                                [](BIGNUM* n) { BN_add_word(n, 2); });
  // The OID of Ed25519, 1.3.101.112, made into one that no one knows.
  std::string unknownAlg =
      Replace(DER(ed.get(), "PrivateKeyInfo"), "\x06\x03\x2b\x65\x70", "\x06\x03\x2b\x65\x7f");
  // e = 65537 made negative.
  std::string negative = Replace(pkcs1, "\x02\x03\x01\x00\x01", "\x02\x03\x81\x00\x01");

  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: the key decodes
    int bits = 2048;
  };
  const Case cases[] = {
      {"pkcs1", PEM("RSA PRIVATE KEY", pkcs1), ""},
      {"pkcs8", PEM("PRIVATE KEY", pkcs8), ""},
      {"pkcs1 under the pkcs8 label", PEM("PRIVATE KEY", pkcs1), ""},
      {"pkcs8 under the pkcs1 label", PEM("RSA PRIVATE KEY", pkcs8), ""},
      {"pkcs1 under another label", PEM("SOMETHING ELSE", pkcs1), ""},
      {"pkcs8 under another label", PEM("X", pkcs8), ""},
      {"text before",
       "Bag Attributes\n    localKeyID: 01\nsubject=/CN=x\n" + PEM("PRIVATE KEY", pkcs8), ""},
      {"rsa then ec",
       PEM("RSA PRIVATE KEY", pkcs1) + PEM("PRIVATE KEY", DER(ec.get(), "PrivateKeyInfo")), ""},
      {"512 bits", PEM("RSA PRIVATE KEY", DER(RSAKey(512), "type-specific")), "", 512},
      {"1024 bits", PEM("PRIVATE KEY", DER(RSAKey(1024), "PrivateKeyInfo")), "", 1024},
      {"empty", "", kNotPEM},
      {"begin without end", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n", kNotPEM},
      {"der without pem", pkcs1, kNotPEM},
      {"certificate first",
       PEM("CERTIFICATE", testing_keys::CertificateDER(rsa)) + PEM("RSA PRIVATE KEY", pkcs1),
       kNotPKCS8},
      {"public key", PEM("PUBLIC KEY", DER(rsa, "SubjectPublicKeyInfo")), kNotPKCS8},
      {"pkcs8 ec first",
       PEM("PRIVATE KEY", DER(ec.get(), "PrivateKeyInfo")) + PEM("RSA PRIVATE KEY", pkcs1),
       "the key holds an ECDSA private key, not RSA"},
      {"ec in sec1 form", PEM("EC PRIVATE KEY", DER(ec.get(), "type-specific")), kNotPKCS8},
      {"ed25519", PEM("PRIVATE KEY", DER(ed.get(), "PrivateKeyInfo")),
       "the key holds an Ed25519 private key, not RSA"},
      {"unknown pkcs8 algorithm", PEM("PRIVATE KEY", unknownAlg),
       "the key is not an RSA private key: cannot decode the PKCS#8 key of algorithm 1.3.101.127"},
      {"encrypted pkcs8", PEM("ENCRYPTED PRIVATE KEY", DER(rsa, "EncryptedPrivateKeyInfo")),
       kNotPKCS8},
      {"encrypted with pem headers", testing_keys::EncryptedTraditionalPEM(rsa), kNotPKCS8},
      {"pkcs1 with a damaged modulus", PEM("RSA PRIVATE KEY", DER(damaged.get(), "type-specific")),
       kNotPKCS8},
      {"pkcs8 with a damaged modulus", PEM("PRIVATE KEY", DER(damaged.get(), "PrivateKeyInfo")),
       "the key is not an RSA private key: the key's modulus is not the product of its primes"},
      {"pkcs1 with a negative exponent", PEM("RSA PRIVATE KEY", negative), kNotPKCS8},
      {"pkcs1 with trailing data", PEM("RSA PRIVATE KEY", pkcs1 + "junk"), kNotPKCS8},
      {"pkcs8 with trailing data", PEM("PRIVATE KEY", pkcs8 + "junk"),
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
      bool wraps = c.error.find("not an RSA private key") != std::string::npos;
      EXPECT_EQ(key.error().cause() != nullptr, wraps);
    }
    // Failed parses must not leave reasons behind for the next OpenSSL user.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(DecodeRSAKeyTest, UsesTheFirstOfTwoRSAKeys) {
  std::string file = PEM("RSA PRIVATE KEY", DER(RSAKey(1024), "type-specific")) +
                     PEM("RSA PRIVATE KEY", DER(RSAKey(2048), "type-specific"));
  Result<KeyPtr> key = decodeRSAKey(file);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(EVP_PKEY_eq(key.value().get(), RSAKey(1024)), 1);
}

TEST(DecodeRSAKeyTest, ThreePrimeKey) {
  KeyPtr three = testing_keys::ThreePrimeRSAKey();
  Result<KeyPtr> key = decodeRSAKey(PEM("RSA PRIVATE KEY", DER(three.get(), "type-specific")));
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(EVP_PKEY_eq(key.value().get(), three.get()), 1);
}

}  // namespace
}  // namespace tokenkeeper
