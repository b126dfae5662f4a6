// The token request's body: an application/x-www-form-urlencoded form with
// its fields in byte order of their names, so that one cycle's body is the
// same bytes as the next but for the assertion. Letters, digits and "-._~"
// stand for themselves, a space becomes "+", every other byte "%XX" in
// upper-case hex: every form decoder reads that back to the same bytes, and
// the assertion's base64url text passes through unescaped. Written by hand
// because libcurl's escaping writes a space as "%20". Pure; thread-safe.
#ifndef TOKENKEEPER_EXCHANGE_FORM_H_
#define TOKENKEEPER_EXCHANGE_FORM_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenkeeper {

std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_FORM_H_
