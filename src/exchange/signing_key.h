// signingKey turns the key file's bytes into what a mint signs with: the
// PEM text of the private key and the key id for the assertion's "kid".
//
// The key file is either PEM or the provider's JSON key file: a file whose
// first byte other than JSON white space (space, tab, line feed, carriage
// return) is "{" is read as JSON, any other as PEM, whole and as it is (the
// first PEM block counts, rsa_key.h). A PEM key has no id of its own: the
// KEY_ID setting names it. The JSON key file is an object whose string
// members "key" (the PEM text), "keyId" and "userId" count; "type",
// "expirationDate" and any other member are skipped. Its errors:
//   "the JSON key file is malformed: %w"  (the reader's error, json_object.h)
//   "the JSON key file has no key"  (no "key", or null, or empty)
//   "the JSON key file's key is not PEM"  (no complete PEM block in "key")
//   "USER_ID U differs from the key file's userId V"
//   "KEY_ID A differs from the key file's keyId B"
// The file's userId, when present and not empty, must equal USER_ID; its
// keyId, when present and not empty, is the kid, and KEY_ID set must equal
// it. The ids are no secrets and are shown, from the file through the gate.
//
// The PEM text decoded from the JSON string is key material, held in
// SecretBytes like the file's bytes: both are wiped when released.
//
// Pure function; thread-safe.
#ifndef TOKENKEEPER_EXCHANGE_SIGNING_KEY_H_
#define TOKENKEEPER_EXCHANGE_SIGNING_KEY_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret_bytes.h"
#include "exchange/key_file.h"

namespace tokenkeeper {

class SigningKey {
 public:
  SigningKey(KeyBytes file, SecretBytes jsonPEM, bool fromJSON, std::string keyID)
      : file_(std::move(file)),
        jsonPEM_(std::move(jsonPEM)),
        fromJSON_(fromJSON),
        keyID_(std::move(keyID)) {}

  // The PEM text: the whole PEM file, or the JSON file's "key".
  std::string_view pem() const { return fromJSON_ ? std::string_view(jsonPEM_) : file_.bytes(); }
  // The assertion's kid; empty for none.
  const std::string& keyID() const { return keyID_; }
  bool fromJSON() const { return fromJSON_; }

 private:
  KeyBytes file_;
  SecretBytes jsonPEM_;
  bool fromJSON_;
  std::string keyID_;
};

// `keyIDSetting` and `userIDSetting` are KEY_ID and USER_ID.
Result<SigningKey> signingKey(KeyBytes file, std::string_view keyIDSetting,
                              std::string_view userIDSetting);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_SIGNING_KEY_H_
