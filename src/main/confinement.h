// The service confines itself once its settings are read, before the first
// request and before any other thread exists: no new privileges
// (prctl PR_SET_NO_NEW_PRIVS), Landlock on the token file's publication
// directory (landlock.h), and last the seccomp allowlist
// (syscall_allowlist.h), which the earlier steps' calls need not pass. The
// filter is made for this process's ID (tgkill's target), and lets no
// UNIX socket be made: whatever needs one (the notify socket) is made and
// connected before.
//
// Each piece is taken where the system grants it and skipped silently where
// it does not (an old kernel, ENOSYS, EPERM or EINVAL from a container
// runtime's or service manager's own filter, qemu's user-mode emulation, a
// publication directory that does not exist yet): the service then runs as
// it would without that piece, with the same lines, files and exit status.
// An operator sees what is in force in /proc/PID/status (NoNewPrivs,
// Seccomp, Seccomp_filters).
//
// Thread safety: call from main, before any other thread exists.
#ifndef TOKENKEEPER_MAIN_CONFINEMENT_H_
#define TOKENKEEPER_MAIN_CONFINEMENT_H_

#include <string>

#include "common/error.h"

namespace tokenkeeper {

// Confines the process for publishing at `outPath` (OUT, as configured).
// Never fails: what could not be had is left out.
void confine(const std::string& outPath);

// The pieces, for those who need one alone. The errors are the failing
// call's, from systemError.
Status forbidNewPrivileges();
Status installSyscallFilter();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_CONFINEMENT_H_
