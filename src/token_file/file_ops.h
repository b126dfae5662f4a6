// FileOps is the seam between token publication and the file system: the few
// POSIX calls that publication makes, and the random numbers for the names of
// temporary files. One real implementation serves the program; tests put
// their own in its place to give the faults a real disk gives.
//
// Every call that can fail returns 0 or the errno value of the failure and
// changes nothing else; nothing here logs or builds messages. This is the
// one place where errno values stand for errors instead of Result and
// Status: the seam mirrors the system calls, so that a test can give back
// any errno at any call. Its callers turn the errno into the error with the
// operation's word and the path ("open P: permission denied").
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

namespace tokenkeeper {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates `path` for reading and writing, exclusively (EEXIST when the
  // name exists in any form), close-on-exec, with mode 0600 less the umask.
  virtual int createExclusive(const std::string& path, int* fd) = 0;
  // One transfer of at most `size` bytes; `*written` gets the count stored.
  // May store fewer bytes than given, or fail with EINTR: callers go on.
  virtual int write(int fd, const char* data, size_t size, size_t* written) = 0;
  // Releases `fd`; the outcome is not reported.
  virtual void close(int fd) = 0;
  // Sets exactly `mode` on the open file `fd`; the umask does not apply.
  virtual int fchmod(int fd, mode_t mode) = 0;
  // rename(2): replaces a file or symbolic link at `to` in one step.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Removes the name `path`.
  virtual int remove(const std::string& path) = 0;
  // lstat(2): the file that `path` names, a final symbolic link not
  // followed (a trailing slash still makes the system resolve it).
  virtual int statNoFollow(const std::string& path, struct stat* st) = 0;
  // stat(2): the file that `path` names once symbolic links are followed.
  virtual int stat(const std::string& path, struct stat* st) = 0;
  // A fresh random number, any unsigned 32-bit value.
  virtual uint32_t randomUint32() = 0;
};

// The real file system and the kernel's random numbers (getrandom). Not final:
// tests override single calls and keep the rest real.
class PosixFileOps : public FileOps {
 public:
  int createExclusive(const std::string& path, int* fd) override;
  int write(int fd, const char* data, size_t size, size_t* written) override;
  void close(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int rename(const std::string& from, const std::string& to) override;
  int remove(const std::string& path) override;
  int statNoFollow(const std::string& path, struct stat* st) override;
  int stat(const std::string& path, struct stat* st) override;
  uint32_t randomUint32() override;
};

// The process's PosixFileOps; lives until the process ends.
FileOps& systemFileOps();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_TOKEN_FILE_FILE_OPS_H_
