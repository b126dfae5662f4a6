// Publication of the access token at the output path, replaced atomically:
// the token goes to a new hidden file ".token-<number>" in the same
// directory, which is given mode 0644 through its descriptor, closed and
// renamed over the output path. Anyone who opens the output path finds a
// complete token, the previous one or the new one. Nothing is flushed to
// stable storage.
//
// Publication touches nothing but its own temporary file and the output
// path, and never replaces the key file or anything that is not a regular
// file or a symbolic link. On failure the output path is as it was. The
// temporary file, once made, is removed before publishToken returns, on
// every way out, exceptions included; after a successful rename its name
// is already gone and the failing removal is ignored. A mint cycle that
// holds the token response while it publishes thus releases the temporary
// file first and the response after it.
//
// Thread safety: publications may run in several threads at once, each
// with its own FileOps unless systemFileOps().
#ifndef TOKENKEEPER_TOKEN_FILE_TOKEN_FILE_H_
#define TOKENKEEPER_TOKEN_FILE_TOKEN_FILE_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "token_file/file_ops.h"

namespace tokenkeeper {

// Publishes `token` (not empty) at `outPath`, as configured, through the
// real file system. The error is one of "cannot create a temporary file:
// %w", "cannot write the token: %w", "cannot set the file mode: %w" and
// "cannot replace <outPath>: %w". What is at `outPath` is replaced only if
// it is a regular file or a symbolic link and is not the key file, the
// file `keyPath` names (or the link it is); otherwise the wrapped error is
// "rename <tmp> <outPath>: " and "file exists" for a directory, "is the key
// file" or "not a regular file". A `keyPath` that names nothing (an empty
// one) protects nothing.
Status publishToken(const std::string& outPath, std::string_view token, const std::string& keyPath);
// The same through `ops`.
Status publishToken(const std::string& outPath, std::string_view token, const std::string& keyPath,
                    FileOps& ops);

// The directory of `outPath` by its text alone: everything up to and
// including the last slash, cleaned lexically (runs of slashes joined, "."
// dropped, ".." dropped with the element before it, no trailing slash but
// for the root, "." for nothing). No file system access.
std::string publicationDirectory(std::string_view outPath);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_TOKEN_FILE_TOKEN_FILE_H_
