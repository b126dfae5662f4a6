// decodeTokenResponse reads the token endpoint's JSON answer into a
// TokenResponse. The body must hold exactly one JSON value with only white
// space around it, and its whole syntax is checked before the value is
// returned: on any error there is no value at all.
//
// A top-level null is no error and yields an empty TokenResponse; any other
// non-object value is an error. Member names match a field exactly or under
// Unicode simple case folding ("ACCESS_TOKEN", "Expires_In"; "_" is never
// ignored). Members that match no field are skipped whatever they hold; when
// several match one field the last wins, and a null member leaves the field
// as it was. "access_token" takes a string: escapes are decoded, and each
// byte that is not part of valid UTF-8 becomes U+FFFD, as does an unpaired
// surrogate escape. "expires_in" takes an integer in the signed 64-bit range
// written without fraction or exponent. Any other type in either member is
// an error.
//
// It is the service's JSON reader (json_object.h) with this answer's two
// fields.
//
// checkAccessToken is the cycle's last check before publication.
//
// Pure functions; thread-safe.
#ifndef TOKENKEEPER_EXCHANGE_TOKEN_RESPONSE_H_
#define TOKENKEEPER_EXCHANGE_TOKEN_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "exchange/json_object.h"

namespace tokenkeeper {

struct TokenResponse {
  std::string AccessToken;
  int64_t ExpiresIn = 0;
};

// `body` is the answer's body after removal of any gzip coding. On failure
// returns the reader's own error: a syntax error names the first byte where
// the body stops being JSON ("invalid character 'x' at offset 12") or says
// that it ended too soon: "unexpected end of JSON input", "the answer runs
// past LIMIT bytes" when the body was cut at the limit, and "unexpected end
// of JSON input (the answer was cut short: REASON)" when the transfer
// failed. A member of the wrong type is named with what it holds
// ("expires_in: want an integer, got 3600.0"). A syntax error anywhere
// outranks a type error, and of several type errors the first is reported.
Result<TokenResponse> decodeTokenResponse(std::string_view body, const BodyEnding& ending = {});

// Whether `token` may be published: it must not be empty ("the token
// response holds no access_token"), and a reader puts it into its own
// HTTP headers, so every byte must be visible ASCII, 0x21 to 0x7e ("the
// token response holds an unusable access_token: byte 0x0d at offset 5 is
// not visible ASCII"; the token itself is never shown). A byte of invalid
// UTF-8 in the answer has become U+FFFD, whose first byte 0xef is named.
Status checkAccessToken(std::string_view token);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_TOKEN_RESPONSE_H_
