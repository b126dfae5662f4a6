// Base64URLEncode writes `bytes` in the URL-safe base64 alphabet (the one that
// ends in '-' and '_') without '=' padding, as JWS compact serialization wants.
// Pure function; thread-safe.
#ifndef TOKENKEEPER_ASSERTION_BASE64URL_H_
#define TOKENKEEPER_ASSERTION_BASE64URL_H_

#include <string>
#include <string_view>

namespace tokenkeeper {

std::string Base64URLEncode(std::string_view bytes);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_BASE64URL_H_
