#include "sandbox/confinement.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/system_error_text.h"
#include "sandbox/landlock.h"
#include "sandbox/syscall_allowlist.h"

namespace tokenkeeper {

Status forbidNewPrivileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return systemError("prctl", "PR_SET_NO_NEW_PRIVS", errno);
  }
  return Status::success();
}

Status installSyscallFilter() {
  std::vector<sock_filter> program =
      syscallFilterProgram(allowedCalls(), static_cast<uint32_t>(::getpid()));
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  // TSYNC binds every thread, should one exist after all. No fallback to
  // prctl(PR_SET_SECCOMP) where the call is missing: an emulator that does
  // not know seccomp (valgrind) would pass that on to the kernel, whose
  // filter would then judge the emulator's own calls.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) != 0) {
    return systemError("seccomp", "SECCOMP_SET_MODE_FILTER", errno);
  }
  return Status::success();
}

void confine(const std::string& publicationDirectory) {
  // Each piece goes on without the others: none is required, and a missing
  // one changes nothing the operator sees.
  (void)forbidNewPrivileges();
  // Landlock before the filter, whose list holds no landlock_* call. Without
  // no_new_privs it needs CAP_SYS_ADMIN; the kernel says which.
  (void)restrictFileSystem(publicationDirectory);
  (void)installSyscallFilter();
}

}  // namespace tokenkeeper
