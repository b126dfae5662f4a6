// The one rule that finds token values in text from outside, for the gate
// (common/outside_text.h), which hides what it finds before anything else.
//
// The text is read as a sequence of characters in which a JSON escape
// (\uXXXX, \", \\, \/, \n and the like, and \') and a percent escape (%XX)
// each stand for the character they encode. A name is a run of ASCII
// letters, digits and "_" (and long s and the Kelvin sign, which Unicode
// folds to s and k); it is a token name when, with its letters folded to
// lower case and its "_" left out, it is accesstoken, refreshtoken or
// idtoken, or ends in one of them where a word of the name begins (after a
// "_", or at a capital after a small letter: new_access_token,
// userIDToken; not invalid_token). So access_token, ACCESS_TOKEN,
// accessToken, acc\u0065ss_token and access%5Ftoken are token names.
// What is found:
//
// - after a token name, an optional quote, white space, one ":" or "=",
//   white space and any "[": the value. A quoted one (" or ', as the byte
//   itself or escaped) runs to its closing quote spelled the same way (a
//   raw quote after an odd run of backslashes does not close), or to the
//   end of the text; an unquoted one runs to the next white space, control
//   byte, quote, bracket, "&", ",", ";", "<" or ">", and is left alone when
//   it is empty or a number, true, false or null;
// - in an HTML tag (from "<" to ">") that holds a token name with no ":"
//   or "=" after it (name="access_token"), the value of every value=
//   attribute, before the name or after it;
// - after the word Bearer and white space, the value as above, unless it
//   is an authentication parameter (realm=, scope=, error=,
//   error_description=, error_uri=).
//
// Everything else stays, so an error object such as
// {"error":"invalid_grant","error_description":"..."} reads as it came.
// Time and memory are linear in the text's length.
//
// Pure function; thread-safe.
#ifndef TOKENKEEPER_COMMON_TOKEN_VALUES_H_
#define TOKENKEEPER_COMMON_TOKEN_VALUES_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace tokenkeeper {

// The bytes text[first, last) of a token value.
struct TextSpan {
  size_t first = 0, last = 0;
};

// Every token value in `text`, in order, overlapping ones joined.
std::vector<TextSpan> tokenValues(std::string_view text);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_TOKEN_VALUES_H_
