// redactURL hides the password in a URL's user information, so that a token
// or proxy URL can be shown in the usage text and in error messages:
// "https://user:secret@host/p" becomes "https://user:xxxxx@host/p". Every
// other byte, the user name included, stays as it is. A text without a
// password is returned unchanged. Pure function; thread-safe.
#ifndef TOKENKEEPER_COMMON_REDACT_URL_H_
#define TOKENKEEPER_COMMON_REDACT_URL_H_

#include <string>
#include <string_view>

namespace tokenkeeper {

std::string redactURL(std::string_view url);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_REDACT_URL_H_
