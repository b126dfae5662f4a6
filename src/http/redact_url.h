// redactURL hides the password in a URL's user information, so that a token
// or proxy URL can be shown in the usage text and in error messages:
// "https://user:secret@host/p" becomes "https://user:xxxxx@host/p".
//
// The password is found by the reading that libcurl itself makes of the text
// (its URL API, with and then without a guessed scheme, as it reads request
// and proxy URLs), since that is what libcurl would send as a credential:
// "http:/alice:pw@host" and "http:///alice:pw@host" hold one too. Where
// libcurl cannot read the text at all (a password holding "/", "?" or "#"
// makes the port or host invalid), everything between the user name and the
// last "@" of the authority is hidden; that authority runs from the
// scheme's slashes to the first "/", "?" or "#" after its first "@". Every
// other byte, the user name included, stays as it is. A text without a
// password is returned unchanged.
//
// redactURLsIn does the same for a free text, such as one of libcurl's
// messages, that may quote the given URLs: each occurrence of one that holds
// a password is replaced by its redacted form.
//
// outsideURL and outsideReason are the gate for outside text
// (common/outside_text.h) for a URL and for a library's reason that may
// quote URLs: passwords hidden first, then the gate's rules and bound.
//
// Pure functions; thread-safe.
#ifndef TOKENKEEPER_HTTP_REDACT_URL_H_
#define TOKENKEEPER_HTTP_REDACT_URL_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/outside_text.h"

namespace tokenkeeper {

std::string redactURL(std::string_view url);

std::string redactURLsIn(std::string_view text, std::initializer_list<std::string_view> urls);

// A URL as a message shows it: at most kURLShown bytes.
OutsideText outsideURL(std::string_view url, SecretTexts secrets = {});

// A library's reason, which may quote `urls`: at most kReasonShown bytes.
OutsideText outsideReason(std::string_view reason, std::initializer_list<std::string_view> urls,
                          SecretTexts secrets = {});

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_HTTP_REDACT_URL_H_
