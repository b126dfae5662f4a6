// The system calls the service may make once it runs, as data: a table of
// allowed calls for the architecture of this build (x86-64 or aarch64),
// and the seccomp BPF program made from it. The program checks the
// architecture first; a call of another architecture, a call outside the
// table, or a listed call with an argument outside its allowed values
// fails with EPERM (SECCOMP_RET_ERRNO): nothing is ever killed, so that a
// path not foreseen ends in the usual fatal line and status 1.
//
// The table holds what traces of the service show over HTTP, HTTPS, an
// HTTP proxy and a CONNECT proxy (scripts/trace_syscalls.sh), what the C
// library, libcurl and OpenSSL may reach beyond those traces, and, in a
// sanitized build, what AddressSanitizer's and LeakSanitizer's own
// machinery calls. It holds neither execve, ptrace (but in a sanitized
// build, for LeakSanitizer's check at exit), bind, listen, mount, bpf,
// process_vm_*, kexec_* nor init_module, and socket and socketpair only
// for AF_INET, AF_INET6 and AF_UNIX (socketpair: AF_UNIX).
//
// Pure data and pure functions; thread-safe.
#ifndef TOKENKEEPER_MAIN_SYSCALL_ALLOWLIST_H_
#define TOKENKEEPER_MAIN_SYSCALL_ALLOWLIST_H_

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tokenkeeper {

// One allowed call: any arguments, or, when `argument` is 0 or more, only
// those whose argument number `argument` has its low 32 bits among
// `values` (the kernel reads the socket calls' int arguments so).
struct AllowedCall {
  long number;
  std::string_view name;
  int argument = -1;
  std::span<const uint32_t> values = {};
};

// The table for this build's architecture, grouped by why the calls are made.
std::span<const AllowedCall> allowedCalls();

// The AUDIT_ARCH_* value of this build's architecture, which the program
// requires of every call.
uint32_t filterArchitecture();

// The seccomp BPF program for `calls`: the architecture check, then a
// binary search over the calls' numbers, whose leaves test each call (and
// its argument) and refuse the rest with EPERM.
std::vector<sock_filter> syscallFilterProgram(std::span<const AllowedCall> calls);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_SYSCALL_ALLOWLIST_H_
