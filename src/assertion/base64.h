// Base64 (RFC 4648) as the assertion needs it, both ways.
//
// encodeBase64URL writes `bytes` in the URL-safe alphabet (the one that ends
// in '-' and '_') without '=' padding, as JWS compact serialization wants.
//
// decodeBase64 reads the standard alphabet (the one that ends in '+' and
// '/') with its padding, as a PEM body holds it once blanks are dropped:
// the length a multiple of four, at most two '=' and only at the end, and
// nothing outside the alphabet. The decoded bytes are key material, so they
// go into a buffer that is wiped when released.
//
// Pure functions; thread-safe.
#ifndef TOKENKEEPER_ASSERTION_BASE64_H_
#define TOKENKEEPER_ASSERTION_BASE64_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret_bytes.h"

namespace tokenkeeper {

std::string encodeBase64URL(std::string_view bytes);

Result<SecretBytes> decodeBase64(std::string_view text);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_BASE64_H_
