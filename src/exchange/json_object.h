// readJSONObject is the service's one JSON reader, for the JSON it is given
// from outside: the token endpoint's answer and the provider's JSON key file.
// It takes from a top-level object the members that a table of fields names,
// each a string or an integer, and skips every other member whatever it
// holds. The body must hold exactly one JSON value with only white space
// around it, and its whole syntax is checked before the members are
// returned: on any error there is no value at all.
//
// A top-level null is no error and yields no member; any other non-object
// value is an error. Member names match a field's name exactly or under
// Unicode simple case folding ("ACCESS_TOKEN", "KeyID"; "_" is never
// ignored); an exact match with one field wins over a folded match with
// another. When several members match one field the last wins, and a null
// member leaves the field as it was. A string field's escapes are decoded,
// and each byte that is not part of valid UTF-8 becomes U+FFFD, as does an
// unpaired surrogate escape. An integer field takes an integer in the signed
// 64-bit range written without fraction or exponent. Any other type in a
// field is an error.
//
// Strings are decoded into SecretBytes, and every buffer that held one is
// wiped when released: the key file's PEM comes through here.
//
// The reader does not recurse: nesting is bounded only by the body's length,
// at one byte of memory per open array or object.
//
// Pure functions; thread-safe.
#ifndef TOKENKEEPER_EXCHANGE_JSON_OBJECT_H_
#define TOKENKEEPER_EXCHANGE_JSON_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/secret_bytes.h"

namespace tokenkeeper {

enum class JSONType { kString, kInteger };

struct JSONField {
  std::string_view name;  // ASCII letters and "_"
  JSONType type;
};

// One field's value; `present` is false when no member set it.
struct JSONMember {
  bool present = false;
  SecretBytes text;     // a string field's decoded value
  int64_t integer = 0;  // an integer field's value
};

// How the bytes given to the reader came to an end, for the message of a
// body that ends inside its value.
struct BodyEnding {
  // The answer went on past `limit` bytes, of which only these were kept.
  bool pastLimit = false;
  size_t limit = 0;
  // Why the transfer stopped before the body's end; empty when it ended.
  std::string cutShort;
};

// The members of `body` for `fields`, in the table's order. On failure
// returns the reader's own error: a syntax error names the first byte where
// the body stops being JSON ("invalid character 'x' at offset 12") or says
// that it ended too soon: "unexpected end of JSON input", "the answer runs
// past LIMIT bytes" when the body was cut at the limit, and "unexpected end
// of JSON input (the answer was cut short: REASON)" when the transfer
// failed. A top-level value that is no object reads "want an object, got an
// array", and a field of the wrong type is named with what it holds
// ("expires_in: want an integer, got 3600.0", "key: want a string, got a
// number"). A syntax error anywhere outranks a type error, and of several
// type errors the first is reported.
//
// With ErrorBytes::kHidden a syntax error gives its offset alone ("invalid
// character at offset 35"), for a body whose strings are secret (the key
// file): the byte it met may be one of them.
enum class ErrorBytes { kNamed, kHidden };
Result<std::vector<JSONMember>> readJSONObject(std::string_view body,
                                               std::span<const JSONField> fields,
                                               const BodyEnding& ending = {},
                                               ErrorBytes errorBytes = ErrorBytes::kNamed);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_JSON_OBJECT_H_
