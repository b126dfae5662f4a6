// Test support: runs a program under a seccomp filter of its own that
// refuses, with EPERM, what a container runtime or service manager may
// refuse: the seccomp call, prctl(PR_SET_SECCOMP) and every landlock_*
// call; everything else is allowed. The service started beneath it must
// run as it does where it cannot confine itself.
//
//   refusing_sandbox [--dumpable] PROGRAM [ARG...]
//
// --dumpable refuses prctl(PR_SET_DUMPABLE) too, which the service must
// not go on without.
//
// Exits 127 when it cannot set itself up or start PROGRAM.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool dumpable = argc > 1 && std::strcmp(argv[1], "--dumpable") == 0;
  char** program = argv + (dumpable ? 2 : 1);
  if (*program == nullptr) {
    std::fprintf(stderr, "usage: refusing_sandbox [--dumpable] PROGRAM [ARG...]\n");
    return 127;
  }
  constexpr unsigned kRefuse = SECCOMP_RET_ERRNO | EPERM;
  // The second prctl option refused: PR_SET_SECCOMP again unless --dumpable.
  const unsigned alsoRefused = dumpable ? PR_SET_DUMPABLE : PR_SET_SECCOMP;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_add_rule, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 2, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kRefuse),
      // prctl: its option is the low half of the first argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, alsoRefused, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kRefuse),
  };
  sock_fprog fprog{sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
    std::perror("refusing_sandbox: cannot install its filter");
    return 127;
  }
  execv(program[0], program);
  std::perror("refusing_sandbox: cannot start the program");
  return 127;
}
