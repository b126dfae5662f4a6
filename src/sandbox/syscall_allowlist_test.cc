/*
 * Runs the seccomp program in a small interpreter, so the filter's answers are checked without
 * installing it or making any of the calls. The tests build the program from the real table for
 * the process kPID, describe a call as seccomp_data with call or passing, and compare what run
 * returns with the expected verdict. Listed calls, all low numbers, chosen arguments and foreign
 * architectures are tried in turn. Two tests run nothing: one looks for duplicates in the table,
 * the other reads the instructions for jumps that leave the program.
 */
#include "sandbox/syscall_allowlist.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>

namespace tokenkeeper {
namespace {

// The verdicts are compared as whole 32-bit values, action in the upper half and errno in the
// lower, so a refusal with the wrong errno fails a test just as an allowance would.
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kEPERM = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kENOSYS = SECCOMP_RET_ERRNO | ENOSYS;
// The process the programs are made for.
constexpr uint32_t kPID = 4242;

// The classic BPF the program uses, run as the kernel runs it over one
// call's seccomp_data. Anything else it meets fails the test.
uint32_t run(const std::vector<sock_filter>& program, const seccomp_data& data) {
  uint32_t a = 0;
  // Jump offsets count from the instruction after the jump. The cases add only the offset to pc,
  // and the loop's own increment supplies the one more.
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS: {
        // seccomp_data is 64 bytes, so the last word that may be loaded starts at offset 60, the
        // second half of the sixth argument.
        EXPECT_LE(op.k + 4, sizeof data) << "load past seccomp_data at " << pc;
        EXPECT_EQ(op.k % 4, 0u) << "unaligned load at " << pc;
        // The accumulator holds 32 bits, so a 64-bit argument takes two loads. On a little-endian
        // machine argument 4 has its low half at offset 48 and its high half at 52.
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + op.k, 4);
        break;
      }
      case BPF_JMP | BPF_JEQ | BPF_K:
        // With jt 0 and jf 1, a match goes on to the next instruction and a mismatch skips it,
        // which is how emitCall steps over the errno return of an answered call.
        pc += a == op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & op.k) != 0 ? op.jt : op.jf;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= op.k;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JA:
        pc += op.k;
        break;
      case BPF_RET | BPF_K:
        return op.k;
      // Codes are matched whole, so an instruction form newly used by the generator needs its own
      // case here before these tests can pass.
      default:
        ADD_FAILURE() << "unexpected instruction " << op.code << " at " << pc;
        return 0;
    }
  }
  // A program must end in a return. The 0 given back here equals none of the three verdict
  // constants, so the caller's comparison fails as well.
  ADD_FAILURE() << "the program runs off its end";
  return 0;
}

// Arguments left out are zero, and at most six may be given, the size of the args array. The
// architecture is the build's own unless a test passes another.
seccomp_data call(long number, std::initializer_list<uint64_t> args = {},
                  uint32_t arch = filterArchitecture()) {
  seccomp_data d{};
  d.nr = static_cast<int>(number);
  d.arch = arch;
  size_t i = 0;
  for (uint64_t arg : args) d.args[i++] = arg;
  return d;
}

// Arguments that pass every rule of `c`.
seccomp_data passing(const AllowedCall& c) {
  seccomp_data d = call(c.number);
  for (const ArgumentRule& r : c.rules) {
    // A thisProcess rule has no values, so values[0] must not be read for it. For socket the first
    // values give AF_INET, SOCK_STREAM and protocol 0.
    uint64_t v = r.thisProcess ? kPID : r.values[0];
    // High-half rules are skipped because v would land in the low half. The argument's upper bits
    // stay zero, which is what the table's one such rule, for sendto's address, requires.
    if (!r.highHalf) d.args[r.argument] |= v;
  }
  return d;
}

// A set drops repeated names, so its size falls below the table's when a name is listed twice.
std::set<std::string> names() {
  std::set<std::string> all;
  for (const AllowedCall& c : allowedCalls()) all.insert(std::string(c.name));
  return all;
}

TEST(SyscallAllowlistTest, EveryListedCallIsAllowed) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls(), kPID);
  for (const AllowedCall& c : allowedCalls()) {
    // ENOSYS is the one errno the table answers with. An entry with another answer would need its
    // own expected value here.
    EXPECT_EQ(run(program, passing(c)), c.answer == 0 ? kAllow : kENOSYS) << c.name;
  }
}

TEST(SyscallAllowlistTest, EachNameIsListedOnce) {
  EXPECT_EQ(names().size(), allowedCalls().size());
  // Two names could still share a number. The search lets one entry decide for a number, so the
  // rules of the other would have no effect.
  std::set<long> numbers;
  for (const AllowedCall& c : allowedCalls()) numbers.insert(c.number);
  EXPECT_EQ(numbers.size(), allowedCalls().size());
}

// Every number from 0 to past the highest one, listed or not, gets the
// table's answer: the search misses no call and lets no neighbour through.
TEST(SyscallAllowlistTest, EveryNumberGetsTheTablesAnswer) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls(), kPID);
  std::set<long> plain;
  for (const AllowedCall& c : allowedCalls()) {
    if (c.rules.empty() && c.answer == 0) plain.insert(c.number);
  }
  for (long nr = 0; nr < 1024; ++nr) {
    // Calls with rules or an answer are left out, since call(nr) passes zeros and these have no
    // common result: prlimit64 accepts a zero process ID, while fchmod refuses a mode of 0.
    bool argued = false;
    for (const AllowedCall& c : allowedCalls())
      argued = argued || (c.number == nr && (!c.rules.empty() || c.answer != 0));
    if (argued) continue;  // their own tests below
    EXPECT_EQ(run(program, call(nr)), plain.count(nr) != 0 ? kAllow : kEPERM) << "number " << nr;
  }
}

// What a taken-over process would want, and what the service never does
// once it runs: refused with EPERM, never killed.
TEST(SyscallAllowlistTest, RefusedCallsFailWithEPERM) {
  struct Case {
    std::string name;
    long number;
  } cases[] = {
    {"execve", SYS_execve},
    {"execveat", SYS_execveat},
    {"bind", SYS_bind},
    {"listen", SYS_listen},
    {"accept4", SYS_accept4},
    {"mount", SYS_mount},
    {"bpf", SYS_bpf},
    {"process_vm_readv", SYS_process_vm_readv},
    {"process_vm_writev", SYS_process_vm_writev},
    {"kexec_load", SYS_kexec_load},
    {"kexec_file_load", SYS_kexec_file_load},
    {"init_module", SYS_init_module},
    {"finit_module", SYS_finit_module},
    {"unshare", SYS_unshare},
    {"setns", SYS_setns},
    {"seccomp", SYS_seccomp},
    {"landlock_restrict_self", SYS_landlock_restrict_self},
    {"mkdirat", SYS_mkdirat},
    {"kill", SYS_kill},
    {"chroot", SYS_chroot},
    // A message's address is behind a pointer the filter cannot read.
    {"sendmsg", SYS_sendmsg},
#if !defined(__SANITIZE_ADDRESS__)
    {"ptrace", SYS_ptrace},
    {"prctl", SYS_prctl},
#endif
  };
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls(), kPID);
  std::set<std::string> listed = names();
  for (const Case& c : cases) {
    // The verdict alone would not show that a call is unlisted: fchmod is in the table, yet with
    // zero arguments it also gives EPERM. Hence the name is looked up too.
    EXPECT_EQ(listed.count(c.name), 0u) << c.name << " is listed";
    EXPECT_EQ(run(program, call(c.number)), kEPERM) << c.name;
  }
  // A number beyond any table.
  EXPECT_EQ(run(program, call(4000)), kEPERM);
}

// The calls whose arguments can do harm: what the service passes gets
// through, everything a taken-over process would want instead is refused.
TEST(SyscallAllowlistTest, ArgumentsDecide) {
  constexpr uint64_t kHigh = 1ULL << 32;  // the kernel reads these as int
  // None of these flags is a CLONE_NEW* bit, so the rule's mask leaves 0, the value it requires.
  constexpr uint64_t kThread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                               CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID |
                               CLONE_CHILD_CLEARTID;
  // The low byte of clone's flags carries the exit signal, here SIGCHLD. The mask drops it with
  // the other bits, so a plain fork passes and only new namespaces are refused.
  constexpr uint64_t kFork = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;
  // Not zero and below 4 GiB, so as sendto's address it fails the low-half rule. An address of
  // kHigh has a zero low half and is caught by the high-half rule alone.
  constexpr uint64_t kAddress = 0x7ffd0000;
  struct Case {
    std::string what;
    long number;
    // The braced lists' arrays live as long as cases because Case is an aggregate. With a
    // constructor they would be gone before the loop reads them.
    std::initializer_list<uint64_t> args;
    uint32_t want;
  } cases[] = {
      {"TCP socket", SYS_socket, {AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP}, kAllow},
      {"TCP socket, IPv6", SYS_socket, {AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0}, kAllow},
      {"DNS socket", SYS_socket, {AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0}, kAllow},
      {"IPv6 probe", SYS_socket, {AF_INET6, SOCK_DGRAM, IPPROTO_IP}, kAllow},
      {"family's high half", SYS_socket, {kHigh | AF_INET, SOCK_STREAM, 0}, kAllow},
      {"UNIX socket", SYS_socket, {AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0}, kEPERM},
      {"UNIX datagram socket", SYS_socket, {AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0}, kEPERM},
      {"netlink", SYS_socket, {AF_NETLINK, SOCK_RAW, 0}, kEPERM},
      {"netlink, high half", SYS_socket, {kHigh | AF_NETLINK, SOCK_DGRAM, 0}, kEPERM},
      {"packet", SYS_socket, {AF_PACKET, SOCK_DGRAM, 0}, kEPERM},
      {"vsock", SYS_socket, {AF_VSOCK, SOCK_STREAM, 0}, kEPERM},
      {"raw IPv4", SYS_socket, {AF_INET, SOCK_RAW, IPPROTO_ICMP}, kEPERM},
      {"raw IPv6", SYS_socket, {AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW}, kEPERM},
      {"SCTP by its type", SYS_socket, {AF_INET, SOCK_SEQPACKET, 0}, kEPERM},
      {"ICMP ping socket", SYS_socket, {AF_INET, SOCK_DGRAM, IPPROTO_ICMP}, kEPERM},
      {"SCTP by its protocol", SYS_socket, {AF_INET, SOCK_STREAM, IPPROTO_SCTP}, kEPERM},
      {"libcurl's pair", SYS_socketpair, {AF_UNIX, SOCK_STREAM, 0}, kAllow},
      {"a pair, close on exec", SYS_socketpair, {AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0}, kAllow},
      {"a datagram pair", SYS_socketpair, {AF_UNIX, SOCK_DGRAM, 0}, kEPERM},
      {"an INET pair", SYS_socketpair, {AF_INET, SOCK_STREAM, 0}, kEPERM},
      {"send to the peer", SYS_sendto, {3, kAddress, 5, MSG_NOSIGNAL, 0, 0}, kAllow},
      {"send to an address", SYS_sendto, {3, kAddress, 5, 0, kAddress, 110}, kEPERM},
      {"address above 4 GiB", SYS_sendto, {3, kAddress, 5, 0, kHigh, 0}, kEPERM},
      {"address size alone", SYS_sendto, {3, kAddress, 5, 0, 0, 16}, kEPERM},
      {"the resolver's FIONREAD", SYS_ioctl, {7, FIONREAD, kAddress}, kAllow},
      {"FIONREAD's high half", SYS_ioctl, {7, kHigh | FIONREAD, kAddress}, kAllow},
      {"isatty", SYS_ioctl, {2, TCGETS, kAddress}, kEPERM},
      {"TIOCSTI", SYS_ioctl, {0, TIOCSTI, kAddress}, kEPERM},
      {"TIOCLINUX", SYS_ioctl, {0, TIOCLINUX, kAddress}, kEPERM},
      {"SIOCSIFFLAGS", SYS_ioctl, {3, SIOCSIFFLAGS, kAddress}, kEPERM},
      {"FIONBIO", SYS_ioctl, {3, FIONBIO, kAddress}, kEPERM},
      {"the token file's mode", SYS_fchmod, {4, 0644}, kAllow},
      {"set-user-ID", SYS_fchmod, {4, 04755}, kEPERM},
      {"everyone may write", SYS_fchmod, {4, 0666}, kEPERM},
      {"mode's high half", SYS_fchmod, {4, kHigh | 0644}, kAllow},
      {"a thread", SYS_clone, {kThread, kAddress}, kAllow},
      {"a fork", SYS_clone, {kFork}, kAllow},
      {"a user namespace", SYS_clone, {CLONE_NEWUSER | SIGCHLD}, kEPERM},
      {"a network namespace", SYS_clone, {CLONE_NEWUSER | CLONE_NEWNET}, kEPERM},
      {"each new namespace", SYS_clone, {CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS}, kEPERM},
      {"a PID namespace", SYS_clone, {kThread | CLONE_NEWPID}, kEPERM},
      {"an IPC namespace", SYS_clone, {CLONE_NEWIPC}, kEPERM},
      {"clone3, any flags", SYS_clone3, {kAddress, 88}, kENOSYS},
      {"abort's signal", SYS_tgkill, {kPID, kPID, SIGABRT}, kAllow},
      {"this process's thread", SYS_tgkill, {kPID, kPID + 1, SIGABRT}, kAllow},
      {"another process", SYS_tgkill, {kPID + 1, kPID + 1, 0}, kEPERM},
      {"init", SYS_tgkill, {1, 1, SIGKILL}, kEPERM},
      {"tkill", SYS_tkill, {kPID, SIGABRT}, kEPERM},
      {"this process's limits", SYS_prlimit64, {0, RLIMIT_NOFILE}, kAllow},
      {"another's limits", SYS_prlimit64, {1, RLIMIT_NOFILE}, kEPERM},
#ifdef SYS_time
      {"the time", SYS_time, {0}, kAllow},
#endif
  };
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls(), kPID);
  // For example, SOCK_STREAM | SOCK_CLOEXEC is 0x80001; the mask clears the close-on-exec bit and
  // leaves 1, which is among the allowed kinds. SOCK_RAW leaves 3 and is refused.
  for (const Case& c : cases) {
    EXPECT_EQ(run(program, call(c.number, c.args)), c.want) << c.what;
  }
}

// Calls of another architecture (i386 through int 0x80, arm through
// compat) and x86-64's x32 numbers are refused, also where the number
// means an allowed call here.
TEST(SyscallAllowlistTest, OtherArchitecturesAreRefused) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls(), kPID);
  // The third value is whichever of x86-64 and aarch64 this build is not. read is allowed with any
  // arguments, so only the architecture check can refuse it here.
  for (uint32_t arch : {uint32_t{AUDIT_ARCH_I386}, uint32_t{AUDIT_ARCH_ARM},
                        uint32_t{AUDIT_ARCH_X86_64 == filterArchitecture() ? AUDIT_ARCH_AARCH64
                                                                           : AUDIT_ARCH_X86_64}}) {
    EXPECT_EQ(run(program, call(SYS_read, {0}, arch)), kEPERM) << "arch " << arch;
  }
#if defined(__x86_64__)
  // The architecture field is the native one here, so that check passes and the refusal has to
  // come from the number.
  EXPECT_EQ(run(program, call(SYS_read | __X32_SYSCALL_BIT)), kEPERM);
#endif
}

// The program fits the kernel's limit, and every jump lands inside it.
TEST(SyscallAllowlistTest, ProgramIsWellFormed) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls(), kPID);
  ASSERT_LE(program.size(), size_t{BPF_MAXINSNS});
  for (size_t pc = 0; pc < program.size(); ++pc) {
    // BPF_JA belongs to the BPF_JMP class too, so it is tested first: its offset is in k, while
    // conditional jumps keep theirs in jt and jf.
    if (program[pc].code == (BPF_JMP | BPF_JA)) {
      EXPECT_LT(pc + 1 + program[pc].k, program.size()) << pc;
    } else if (BPF_CLASS(program[pc].code) == BPF_JMP) {
      EXPECT_LT(pc + 1 + program[pc].jt, program.size()) << pc;
      EXPECT_LT(pc + 1 + program[pc].jf, program.size()) << pc;
    }
  }
  // Offsets are unsigned, so jumps only go forward. With every target inside the program and a
  // return at its end, no path can loop or run off the end.
  EXPECT_EQ(program.back().code, BPF_RET | BPF_K);
}

}  // namespace
}  // namespace tokenkeeper
