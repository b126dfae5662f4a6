// The system calls the service may make once it runs, as data: a table of
// allowed calls for the architecture of this build (x86-64 or aarch64),
// and the seccomp BPF program made from it. The program checks the
// architecture first; a call of another architecture, a call outside the
// table, or a listed call with an argument outside its allowed values
// fails with EPERM (SECCOMP_RET_ERRNO): nothing is ever killed, so that a
// path not foreseen ends in the usual fatal line and status 1. clone3 is
// listed to be answered with ENOSYS, which makes the C library fall back
// to clone, whose flags the filter can read (clone3's are behind a pointer).
//
// The table holds what traces of the service show over HTTP, HTTPS, both
// kinds of proxy, a redirect, DNS over UDP and TCP, a notify socket, the
// fatal line and a long sleep (scripts/trace_syscalls.sh), what the C
// library, libcurl and OpenSSL may reach beyond those traces, and, in a
// sanitized build, what AddressSanitizer's and LeakSanitizer's own
// machinery calls. It holds neither execve, ptrace (but in a sanitized
// build, for LeakSanitizer's check at exit), bind, listen, mount, bpf,
// process_vm_*, kexec_* nor init_module, nor sendmsg, whose address the
// filter cannot read. Where a listed call's arguments can do harm, only
// the values the service passes get through: sockets of AF_INET and
// AF_INET6, stream or datagram, and no AF_UNIX socket but libcurl's stream
// pair (the notify socket is connected before the filter is installed);
// ioctl's FIONREAD alone (never TIOCSTI or TIOCLINUX); fchmod to the token
// file's 0644 alone; clone without any CLONE_NEW* flag; tgkill of this
// process's threads alone; sendto to the socket's own peer alone (no
// address). sendmmsg, the resolver's, stays: its addresses are behind a
// pointer too, but the resolver sends both questions with it at once.
//
// Pure data and pure functions; thread-safe.
#ifndef TOKENKEEPER_SANDBOX_SYSCALL_ALLOWLIST_H_
#define TOKENKEEPER_SANDBOX_SYSCALL_ALLOWLIST_H_

#include <linux/filter.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tokenkeeper {

// What one argument of an allowed call must be: its low 32 bits (the
// kernel reads these calls' int and flag arguments so), with the bits of
// `mask` alone kept, among `values`; or, with `thisProcess`, the process
// ID that the program is made for. With `highHalf` the argument's high 32
// bits are tested instead (a pointer that must be NULL takes two rules).
struct ArgumentRule {
  int argument;
  std::span<const uint32_t> values = {};
  uint32_t mask = ~0U;
  bool thisProcess = false;
  bool highHalf = false;
};

// One listed call: allowed when every rule holds (any arguments where there
// is none), refused with EPERM otherwise; or, when `answer` is not 0,
// never made, but answered with that errno.
struct AllowedCall {
  long number;
  std::string_view name;
  std::span<const ArgumentRule> rules = {};
  int answer = 0;
};

// The table for this build's architecture, grouped by why the calls are made.
std::span<const AllowedCall> allowedCalls();

// The AUDIT_ARCH_* value of this build's architecture, which the program
// requires of every call.
uint32_t filterArchitecture();

// The seccomp BPF program for `calls` in the process `processID`: the
// architecture check, then a binary search over the calls' numbers, whose
// leaves test each call (and its arguments) and refuse the rest with EPERM.
std::vector<sock_filter> syscallFilterProgram(std::span<const AllowedCall> calls,
                                              uint32_t processID);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_SANDBOX_SYSCALL_ALLOWLIST_H_
