// The token request's body: an application/x-www-form-urlencoded form with
// its fields in byte order of their names. Written by hand because the
// escaping is exact: letters, digits and "-._~" stand for themselves, a space
// becomes "+", every other byte "%XX" in upper-case hex. Pure; thread-safe.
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
