// Publication of the access token at the output path, replaced atomically:
// the token goes to a new hidden file ".token-<number>" in the same
// directory, which is given mode 0644 through its descriptor, closed and
// renamed over the output path. Anyone who opens the output path finds a
// complete token, the previous one or the new one. Nothing is flushed to
// stable storage.
//
// Publication touches nothing but its own temporary file and the output
// path, and never replaces the key file or anything that is not a regular
// file or a symbolic link. On failure the output path is as it was, and the temporary file, if
// one was made, is removed when the caller's TemporaryFileRemoval goes.
//
// Thread safety: publications may run in several threads at once, each with
// its own TemporaryFileRemoval (and FileOps, unless SystemFileOps()).
#ifndef TOKENKEEPER_TOKEN_FILE_TOKEN_FILE_H_
#define TOKENKEEPER_TOKEN_FILE_TOKEN_FILE_H_

#include <string>
#include <string_view>

#include "common/error.h"
#include "token_file/file_ops.h"

namespace tokenkeeper {

// Removes the temporary file's path when destroyed, if a path was set; the
// outcome is ignored. The mint cycle holds one per cycle, declared after
// the token response, so that the removal runs before the response goes,
// on every way out of the cycle, exceptions included.
class TemporaryFileRemoval {
 public:
  TemporaryFileRemoval() = default;
  ~TemporaryFileRemoval();
  TemporaryFileRemoval(const TemporaryFileRemoval&) = delete;
  TemporaryFileRemoval& operator=(const TemporaryFileRemoval&) = delete;

  // Arranges for `path` to be removed through `ops`, which must outlive
  // this object. Called once, by publishToken, as soon as the file exists.
  void Set(std::string path, FileOps& ops);
  // The path to be removed, or empty.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FileOps* ops_ = nullptr;
};

// Publishes `token` (not empty) at `outPath`, as configured, through the
// real file system. The error is one of "cannot create a temporary file:
// %w", "cannot write the token: %w", "cannot set the file mode: %w" and
// "cannot replace <outPath>: %w". What is at `outPath` is replaced only if
// it is a regular file or a symbolic link and is not the key file, the
// file `keyPath` names (or the link it is); otherwise the wrapped error is
// "rename <tmp> <outPath>: " and "file exists" for a directory, "is the key
// file" or "not a regular file". A `keyPath` that names nothing (an empty
// one) protects nothing.
Status publishToken(const std::string& outPath, std::string_view token, const std::string& keyPath,
                    TemporaryFileRemoval& removal);
// The same through `ops`, which must outlive `removal`.
Status publishToken(const std::string& outPath, std::string_view token, const std::string& keyPath,
                    TemporaryFileRemoval& removal, FileOps& ops);

// The directory of `outPath` by its text alone: everything up to and
// including the last slash, cleaned lexically (runs of slashes joined, "."
// dropped, ".." dropped with the element before it, no trailing slash but
// for the root, "." for nothing). No file system access.
std::string publicationDirectory(std::string_view outPath);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_TOKEN_FILE_TOKEN_FILE_H_
