#include "assertion/assertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/test_keys.h"

namespace tokenkeeper {
namespace {

using namespace std::chrono_literals;
using testing_keys::derOf;
using testing_keys::pem;
using testing_keys::rsaKey;

// A whole second, counted from the epoch, and a `now` three quarters past it.
constexpr int64_t kT = 1700000000;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(kT)) + 750ms;

constexpr std::string_view kIssuer = "https://id.example.com";
constexpr std::string_view kUserID = "281234567890";

std::string keyFile(int bits) {
  return pem("RSA PRIVATE KEY", derOf(rsaKey(bits), "type-specific"));
}

struct Parts {
  std::string headerB64, claimsB64, sigB64;
  std::string header, claims, sig;
};

// Splits an assertion at its two full stops and decodes each segment.
Parts split(const std::string& jwt) {
  Parts p;
  EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2) << jwt;
  EXPECT_EQ(jwt.find_first_of("=+/"), std::string::npos) << jwt;
  size_t a = jwt.find('.');
  size_t b = jwt.find('.', a + 1);
  p.headerB64 = jwt.substr(0, a);
  p.claimsB64 = jwt.substr(a + 1, b - a - 1);
  p.sigB64 = jwt.substr(b + 1);
  EXPECT_TRUE(testing_keys::decodeBase64URL(p.headerB64, &p.header));
  EXPECT_TRUE(testing_keys::decodeBase64URL(p.claimsB64, &p.claims));
  EXPECT_TRUE(testing_keys::decodeBase64URL(p.sigB64, &p.sig));
  return p;
}

TEST(AssertionTest, HeaderAndClaimsBytes) {
  const std::string claims =
      "{\"aud\":\"https://id.example.com\",\"exp\":1700000300,\"iat\":1699999995,"
      "\"iss\":\"281234567890\",\"sub\":\"281234567890\"}";
  struct Case {
    std::string keyID;
    std::string header;
    std::string headerB64;  // the segment as sent: base64url without padding
  };
  const Case cases[] = {
      {"", "{\"alg\":\"RS256\",\"typ\":\"JWT\"}", "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9"},
      {"3141592653", "{\"alg\":\"RS256\",\"kid\":\"3141592653\",\"typ\":\"JWT\"}",
       "eyJhbGciOiJSUzI1NiIsImtpZCI6IjMxNDE1OTI2NTMiLCJ0eXAiOiJKV1QifQ"},
  };
  for (const Case& c : cases) {
    Result<std::string> jwt = assertion(kIssuer, kUserID, c.keyID, kNow, keyFile(2048));
    ASSERT_TRUE(jwt.ok()) << jwt.error().text();
    Parts p = split(jwt.value());
    EXPECT_EQ(p.header, c.header);
    EXPECT_EQ(p.headerB64, c.headerB64);
    EXPECT_EQ(p.claims, claims);
  }
  EXPECT_EQ(cases[0].header.size(), 27u);
}

TEST(AssertionTest, TimesAreWholeSecondsFromOneNow) {
  // Includes times before the epoch, where truncation toward zero would be wrong.
  const std::chrono::system_clock::time_point nows[] = {
      kNow,
      kNow - 750ms,
      kNow + 249ms,
      std::chrono::system_clock::time_point(-1500ms),
  };
  const int64_t whole[] = {kT, kT, kT, -2};
  for (size_t i = 0; i < std::size(nows); ++i) {
    Result<std::string> jwt = assertion(kIssuer, kUserID, "", nows[i], keyFile(2048));
    ASSERT_TRUE(jwt.ok()) << jwt.error().text();
    std::string claims = split(jwt.value()).claims;
    std::string want = "\"exp\":" + std::to_string(whole[i] + 300) +
                       ",\"iat\":" + std::to_string(whole[i] - 5) + ",";
    EXPECT_NE(claims.find(want), std::string::npos) << claims;
  }
}

TEST(AssertionTest, SameSecondGivesTheSameAssertion) {
  Result<std::string> a = assertion(kIssuer, kUserID, "k", kNow - 700ms, keyFile(2048));
  Result<std::string> b = assertion(kIssuer, kUserID, "k", kNow + 200ms, keyFile(2048));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
}

class AssertionSignatureTest : public testing::TestWithParam<std::pair<int, size_t>> {};

TEST_P(AssertionSignatureTest, VerifiesWithThePublicKeyAlone) {
  auto [bits, sigChars] = GetParam();
  Result<std::string> jwt = assertion(kIssuer, kUserID, "kid-1", kNow, keyFile(bits));
  ASSERT_TRUE(jwt.ok()) << jwt.error().text();
  Parts p = split(jwt.value());
  EXPECT_EQ(p.sigB64.size(), sigChars);
  EXPECT_EQ(p.sig.size(), static_cast<size_t>(bits / 8));
  KeyPtr pub = testing_keys::publicKey(rsaKey(bits));
  EXPECT_TRUE(testing_keys::verifyRS256(pub.get(), p.headerB64 + "." + p.claimsB64, p.sig));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AssertionSignatureTest,
                         testing::Values(std::pair<int, size_t>{2048, 342},
                                         std::pair<int, size_t>{3072, 512},
                                         std::pair<int, size_t>{4096, 683}));

TEST(AssertionTest, SettingsAreEscapedInTheClaims) {
  Result<std::string> jwt =
      assertion("https://id.example.com/a?b=1&c=<2>", "us\xFFr\"", "", kNow, keyFile(2048));
  ASSERT_TRUE(jwt.ok()) << jwt.error().text();
  EXPECT_EQ(split(jwt.value()).claims,
            "{\"aud\":\"https://id.example.com/a?b=1\\u0026c=\\u003c2\\u003e\",\"exp\":1700000300,"
            "\"iat\":1699999995,\"iss\":\"us\xEF\xBF\xBDr\\\"\",\"sub\":\"us\xEF\xBF\xBDr\\\"\"}");
}

TEST(AssertionTest, Errors) {
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"empty file", "", "the key file is not PEM"},
      {"512 bits", keyFile(512),
       "cannot sign the assertion: the key's modulus has 512 bits, fewer than 1024"},
      {"ec key",
       pem("PRIVATE KEY", derOf(testing_keys::otherKey("EC", "P-256").get(), "PrivateKeyInfo")),
       "the key holds an ECDSA private key, not RSA"},
  };
  for (const Case& c : cases) {
    Result<std::string> jwt = assertion(kIssuer, kUserID, "", kNow, c.file);
    ASSERT_FALSE(jwt.ok()) << c.name;
    EXPECT_EQ(jwt.error().text(), c.error) << c.name;
  }
}

TEST(AssertionTest, OneThousandTwentyFourBitsSign) {
  Result<std::string> jwt = assertion(kIssuer, kUserID, "", kNow, keyFile(1024));
  ASSERT_TRUE(jwt.ok()) << jwt.error().text();
  EXPECT_EQ(split(jwt.value()).sig.size(), 128u);
}

}  // namespace
}  // namespace tokenkeeper
