// How the key file's bytes become the key and the kid: which files are
// read as JSON, what the JSON key file must hold, and how its ids meet
// KEY_ID and USER_ID.
#include "exchange/signing_key.h"

#include <gtest/gtest.h>

#include <string>

namespace tokenkeeper {
namespace {

const std::string kPEM = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
// kPEM as the provider's JSON writes it.
const std::string kEscapedPEM = R"(-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n)";

// The provider's key file with `key` and `keyId` as given.
std::string providerFile(const std::string& key = "\"" + kEscapedPEM + "\"",
                         const std::string& keyID = "\"278014922380787713\"") {
  return R"({"type":"serviceaccount","keyId":)" + keyID + R"(,"key":)" + key +
         R"(,"expirationDate":"2030-01-01T00:00:00Z","userId":"machine-user"})";
}

TEST(SigningKeyTest, Table) {
  struct Case {
    const char* name;
    std::string file;
    std::string keyIDSetting;
    std::string wantError = "";  // empty: success
    std::string wantKeyID = "";
    std::string wantPEM = "";
    bool wantJSON = true;
  } cases[] = {
      {"a PEM file, as it is", kPEM, "", "", "", kPEM, false},
      {"a PEM file takes KEY_ID", kPEM, "259", "", "259", kPEM, false},
      {"text before the PEM block stays PEM", "key:\n" + kPEM, "", "", "", "key:\n" + kPEM, false},
      {"a JSON array is no JSON key file", "[" + kPEM, "", "", "", "[" + kPEM, false},
      {"the provider's file, KEY_ID empty", providerFile(), "", "", "278014922380787713", kPEM},
      {"the provider's file, KEY_ID equal", providerFile(), "278014922380787713", "",
       "278014922380787713", kPEM},
      {"white space before the object", " \r\n\t" + providerFile(), "", "", "278014922380787713",
       kPEM},
      {"escaped solidus and unicode",
       R"({"key":"-----BEGIN PRIVATE KEY-----\nA\/A\u0041\n)"
       R"(-----END PRIVATE KEY-----"})",
       "", "", "", "-----BEGIN PRIVATE KEY-----\nA/AA\n-----END PRIVATE KEY-----"},
      {"no keyId: KEY_ID is the kid", providerFile("\"" + kEscapedPEM + "\"", "null"), "259", "",
       "259", kPEM},
      {"an empty keyId: KEY_ID is the kid", providerFile("\"" + kEscapedPEM + "\"", "\"\""), "", "",
       "", kPEM},
      {"KEY_ID differs", providerFile(), "259",
       "KEY_ID 259 differs from the key file's keyId 278014922380787713"},
      {"userId differs", R"({"userId":"other-user","key":")" + kEscapedPEM + "\"}", "",
       "USER_ID machine-user differs from the key file's userId other-user"},
      {"an id is shown through the gate", providerFile("\"" + kEscapedPEM + "\"", R"("a\nb")"),
       "259", "KEY_ID 259 differs from the key file's keyId a\\nb"},
      {"no key", R"({"type":"serviceaccount","keyId":"1","userId":"machine-user"})", "",
       "the JSON key file has no key"},
      {"a null key", providerFile("null"), "", "the JSON key file has no key"},
      {"an empty key", providerFile(R"("")"), "", "the JSON key file has no key"},
      {"a key that holds no PEM", providerFile(R"("MIIEvQIBADANBgkq")"), "",
       "the JSON key file's key is not PEM"},
      {"a key of the wrong type", providerFile("42"), "",
       "the JSON key file is malformed: key: want a string, got a number"},
      {"a keyId of the wrong type", providerFile("\"" + kEscapedPEM + "\"", "278014922380787713"),
       "", "the JSON key file is malformed: keyId: want a string, got a number"},
      {"cut short", R"({"key":"-----BEGIN)", "",
       "the JSON key file is malformed: unexpected end of JSON input"},
      {"a PEM with raw line feeds in a string", "{\"key\":\"" + kPEM + "\"}", "",
       "the JSON key file is malformed: invalid character at offset 35"},
      // The byte a syntax error meets inside the key is the key's own.
      {"an escape that JSON has not", R"({"key":"MIIE\qvQ"})", "",
       "the JSON key file is malformed: invalid character at offset 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretBytes bytes(c.file.begin(), c.file.end());
    Result<SigningKey> r = signingKey(KeyBytes(std::move(bytes)), c.keyIDSetting, "machine-user");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().pem(), c.wantPEM);
    EXPECT_EQ(r.value().keyID(), c.wantKeyID);
    EXPECT_EQ(r.value().fromJSON(), c.wantJSON);
  }
}

}  // namespace
}  // namespace tokenkeeper
