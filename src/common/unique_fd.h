// UniqueFD owns a file descriptor and closes it once, when the owner goes
// out of scope; a negative number (a failed open) is owned by nobody. The
// close's outcome is ignored: nothing is left to do about it.
//
// Thread safety: as an int; one owner per descriptor.
#ifndef TOKENKEEPER_COMMON_UNIQUE_FD_H_
#define TOKENKEEPER_COMMON_UNIQUE_FD_H_

#include <unistd.h>

namespace tokenkeeper {

class UniqueFD {
 public:
  explicit UniqueFD(int fd) : fd_(fd) {}
  ~UniqueFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_UNIQUE_FD_H_
