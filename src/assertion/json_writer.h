// The JSON writer of the assertion's header and claims. Its one form:
// compact, members in ascending byte order of their names, integers in plain
// decimal, and strings with these escapes and no others: '"' and '\' behind
// a backslash; \b \f \n \r \t; other controls as \u00xx; '<', '>', '&' as
// \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte
// that is not part of a valid UTF-8 sequence replaced by U+FFFD (raw bytes
// EF BF BD); all else, '/' and DEL included, copied. With one form, the
// header's segment is the same bytes in every assertion, and the same
// settings, key and second give the same assertion; the escapes keep the
// text safe to embed in HTML and JavaScript and valid UTF-8 whatever the
// settings hold. No JSON library writes this form, so it is written by hand
// and kept small.
//
// Pure functions; thread-safe.
#ifndef TOKENKEEPER_ASSERTION_JSON_WRITER_H_
#define TOKENKEEPER_ASSERTION_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tokenkeeper {

// One member of a flat object; the assertion needs only strings and integers.
struct JSONMember {
  std::string name;
  std::variant<std::string, int64_t> value;
};

// Members in any order; the writer sorts them.
using JSONObject = std::vector<JSONMember>;

// Appends `s` to `out` as a JSON string, quotes included. Never fails.
void appendJSONString(std::string& out, std::string_view s);

// The object's JSON text. Fails only when two members share a name, since
// either choice would silently drop a value.
Result<std::string> writeJSONObject(const JSONObject& v);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_JSON_WRITER_H_
