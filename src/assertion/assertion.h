// assertion makes the JWT bearer assertion (RFC 7523) that a mint cycle
// presents to the token endpoint: a JWS compact serialization signed with
// RS256, with the header {"alg","kid" (only when keyID is not empty),"typ"}
// and the claims {"aud": issuer, "exp": now+300s, "iat": now-5s,
// "iss": userID, "sub": userID}, times in whole seconds since the epoch.
// `issuer` is the identity provider's issuer, the audience; `userID` the
// machine user, who issues the assertion about itself; `keyID` names the
// user's key at the provider and may be empty.
// The key is decoded afresh from `pemBytes` at every call (rsa_key.h) and
// nothing is kept between calls. Errors: those of decodeRSAKey, those of the
// JSON writer unchanged, and "cannot sign the assertion: %w".
//
// Reads no file, opens no connection, writes no log. Thread-safe.
#ifndef TOKENKEEPER_ASSERTION_ASSERTION_H_
#define TOKENKEEPER_ASSERTION_ASSERTION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tokenkeeper {

Result<std::string> assertion(std::string_view issuer, std::string_view userID,
                              std::string_view keyID, std::chrono::system_clock::time_point now,
                              std::string_view pemBytes);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_ASSERTION_H_
