// The service's confinement of itself, so that a process taken over (by a
// flaw in libcurl, OpenSSL, the C library or its own readers of outside
// bytes) can do little beyond what a mint does: read files, publish a token
// in one directory and talk to the network. Reads are left alone by design:
// the key is read again at every mint, the trust store and the resolver's
// files at each lookup.
//
// What is confined, in this order, once the settings are read, before the
// first request and before any other thread exists:
// - no new privileges (prctl PR_SET_NO_NEW_PRIVS): nothing the process could
//   start gains privileges by set-user-ID bits or file capabilities;
// - Landlock on the token file's publication directory (landlock.h): writes
//   there alone, and there only a regular file made, written, truncated,
//   renamed and removed; no execution anywhere; from ABI 4 no TCP bind; from
//   ABI 6 the scopes, no signal and no abstract UNIX socket outside the
//   process's own domain;
// - last the seccomp allowlist (syscall_allowlist.h), which the earlier
//   steps' calls need not pass: the calls the service makes, and for those
//   whose arguments can do harm, only the arguments it passes. The filter is
//   made for this process's ID (tgkill's target) and lets no UNIX socket be
//   made: whatever needs one (the notify socket) is made and connected
//   before.
// The process is made non-dumpable (no core file, no ptrace or
// /proc/PID/mem by other processes of its user) earlier, by the entry
// point's process setup (main/process_setup.h), before the key is first
// read; that piece is required, and a refusal of it ends start-up.
//
// What is in force fails closed: Landlock denies every write, make and
// execution it handles but where it grants them, and the filter answers
// EPERM to a call of another architecture, a call outside the table and a
// listed call with an argument outside its rules; nothing is ever killed,
// so a path not foreseen ends in the usual fatal line and status 1.
// What the system refuses is left out, silently (an old kernel, ENOSYS,
// EPERM or EINVAL from a container runtime's or service manager's own
// filter, qemu's user-mode emulation, a publication directory that does
// not exist yet): the service then runs as it would without that piece,
// with the same lines, files and exit status. An operator sees what is in
// force in /proc/PID/status (NoNewPrivs, Seccomp, Seccomp_filters).
//
// Thread safety: call from main, before any other thread exists.
#ifndef TOKENKEEPER_SANDBOX_CONFINEMENT_H_
#define TOKENKEEPER_SANDBOX_CONFINEMENT_H_

#include <string>

#include "common/error.h"

namespace tokenkeeper {

// Confines the process for publishing in `publicationDirectory` (OUT's
// directory, as publicationDirectory in token_file/token_file.h gives it;
// relative to the working directory when relative). Never fails: what
// could not be had is left out.
void confine(const std::string& publicationDirectory);

// The pieces, for those who need one alone. The errors are the failing
// call's, from systemError.
Status forbidNewPrivileges();
Status installSyscallFilter();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_SANDBOX_CONFINEMENT_H_
