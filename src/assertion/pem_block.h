// firstPEMBlock finds the first complete PEM block (RFC 7468) in `data` and
// returns the bytes that its base64 body decodes to, or the error "the key
// file is not PEM" when there is none.
//
// A block is a line "-----BEGIN <label>-----", optional RFC 1421 header lines
// ("Name: value", continued on lines that start with a blank, then an optional
// empty line), a base64 body with padding, and the line "-----END <label>-----"
// with the same label. The label and the headers are not returned: callers use
// the content only. Lines may end in LF or CRLF, trailing blanks are ignored,
// and blanks inside the body are dropped. Text before the block is skipped and
// anything after it is ignored. A BEGIN line whose block is not complete (no
// matching END line, another BEGIN first, or a body that is not base64) is
// passed over and the search goes on after it. The content is key material:
// it and every buffer that held part of it are wiped when released.
//
// Pure function; thread-safe.
#ifndef TOKENKEEPER_ASSERTION_PEM_BLOCK_H_
#define TOKENKEEPER_ASSERTION_PEM_BLOCK_H_

#include <string_view>

#include "common/error.h"
#include "common/secret_bytes.h"

namespace tokenkeeper {

Result<SecretBytes> firstPEMBlock(std::string_view data);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_PEM_BLOCK_H_
