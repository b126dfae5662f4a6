// Landlock for the service: after restrictFileSystem, this thread and the
// threads and processes it makes later may write nowhere but beneath the
// publication directory, and there only make a regular file, write and
// truncate it, rename (refer) and remove files; they may execute nothing
// anywhere; reads stay allowed everywhere (the key is read again at every
// mint and may be a symbolic link to anywhere; the trust store, the
// resolver's and NSS's files are read at each lookup). From Landlock ABI 4
// on, no TCP port may be bound; connecting stays allowed to any port.
// From ABI 6 on, no signal may be sent and no abstract UNIX socket reached
// outside the process's own domain: an abstract NOTIFY_SOCKET, connected
// before, stays reachable, since a datagram socket connected before the
// restriction may go on sending to its peer. Sending to a path socket is no
// file system access Landlock governs (the seccomp filter closes that).
//
// The rule holds for the directory opened at that moment: one deleted and
// made anew later is no longer writable.
//
// Thread safety: call before any other thread exists (Landlock binds the
// calling thread only).
#ifndef TOKENKEEPER_SANDBOX_LANDLOCK_H_
#define TOKENKEEPER_SANDBOX_LANDLOCK_H_

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tokenkeeper {

// The rights at Landlock ABI `abi` (1 and up): the file system rights the
// ruleset handles (all denied but where granted) and those granted beneath
// the publication directory, the network rights handled (denied), and the
// scopes (ABI 6: signals and abstract UNIX sockets kept inside).
struct LandlockRights {
  uint64_t handledFS = 0;
  uint64_t grantedBeneath = 0;
  uint64_t handledNet = 0;
  uint64_t scoped = 0;
};
LandlockRights landlockRights(int abi);

// The highest Landlock ABI the kernel offers. The error is
// "landlock_create_ruleset: " and the reason (ENOSYS: no Landlock;
// EOPNOTSUPP: built in but off).
Result<int> landlockABI();

// Restricts the process as above, at the highest ABI the kernel offers,
// for the directory `publicationDirectory` (relative paths are relative to
// the working directory), and returns that ABI. The error is the failing
// call's, as systemError gives it; nothing is restricted then.
Result<int> restrictFileSystem(const std::string& publicationDirectory);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_SANDBOX_LANDLOCK_H_
