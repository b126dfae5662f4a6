// FileOps is the seam between token publication and the file system: the few
// POSIX calls that publication makes, and the random numbers for the names of
// temporary files. One real implementation serves the program; tests put
// their own in its place to give the faults a real disk gives.
//
// Every call whose failure is an error returns a Status, as the rest of the
// program does: ok, or the error of the system call with the operation's
// word and the path ("open P: permission denied"), made from its errno
// value by systemError (common/system_error_text.h), which keeps that value
// for the caller that goes on after EINTR or EEXIST. A test implementation
// gives its faults through systemError too, so it can give back any errno
// at any call. A path given beside a descriptor names the file in the error
// only. The calls whose failure is an ordinary answer (the stats, the
// removal) build no error: publication makes them after the temporary file
// exists, where it allocates nothing, so that it still completes when
// memory has run out. Nothing here logs.
//
// Thread safety: systemFileOps() may be used from several threads at once
// (its random numbers come from the kernel). Test implementations need not
// be.
#ifndef TOKENKEEPER_TOKEN_FILE_FILE_OPS_H_
#define TOKENKEEPER_TOKEN_FILE_FILE_OPS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace tokenkeeper {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates `path` for reading and writing, exclusively (EEXIST when the
  // name exists in any form), close-on-exec, with mode 0600 less the umask.
  // "open P: ...".
  virtual Status createExclusive(const std::string& path, int* fd) = 0;
  // One transfer of at most `size` bytes; `*written` gets the count stored.
  // May store fewer bytes than given, or fail with EINTR (the real one goes
  // on itself): callers go on.
  // "write P: ...".
  virtual Status write(int fd, const std::string& path, const char* data, size_t size,
                       size_t* written) = 0;
  // Releases `fd`; the outcome is not reported.
  virtual void close(int fd) = 0;
  // Sets `mode` on the open file `fd`, all of it: the umask does not apply.
  // "chmod P: ...".
  virtual Status fchmod(int fd, const std::string& path, mode_t mode) = 0;
  // rename(2): replaces a file or symbolic link at `to` in one step.
  // "rename FROM TO: ...".
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes the name `path`; the outcome is not reported.
  virtual void remove(const std::string& path) = 0;
  // lstat(2): the file that `path` names, a final symbolic link not
  // followed (a trailing slash still makes the system resolve it). False
  // when there is none to be seen, an ordinary answer.
  virtual bool statNoFollow(const std::string& path, struct stat* st) = 0;
  // stat(2): the file that `path` names once symbolic links are followed;
  // false likewise.
  virtual bool stat(const std::string& path, struct stat* st) = 0;
  // A fresh random number, any unsigned 32-bit value.
  virtual uint32_t randomUint32() = 0;
};

// The real file system and the kernel's random numbers (getrandom). Not final:
// tests override single calls and keep the rest real.
class PosixFileOps : public FileOps {
 public:
  Status createExclusive(const std::string& path, int* fd) override;
  Status write(int fd, const std::string& path, const char* data, size_t size,
               size_t* written) override;
  void close(int fd) override;
  Status fchmod(int fd, const std::string& path, mode_t mode) override;
  Status rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  bool statNoFollow(const std::string& path, struct stat* st) override;
  bool stat(const std::string& path, struct stat* st) override;
  uint32_t randomUint32() override;
};

// The process's PosixFileOps; lives until the process ends.
FileOps& systemFileOps();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_TOKEN_FILE_FILE_OPS_H_
