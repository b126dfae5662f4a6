#include "main/syscall_allowlist.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>

namespace tokenkeeper {
namespace {

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kEPERM = SECCOMP_RET_ERRNO | EPERM;

// The classic BPF the program uses, run as the kernel runs it over one
// call's seccomp_data. Anything else it meets fails the test.
uint32_t run(const std::vector<sock_filter>& program, const seccomp_data& data) {
  uint32_t a = 0;
  for (size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS: {
        EXPECT_LE(op.k + 4, sizeof data) << "load past seccomp_data at " << pc;
        EXPECT_EQ(op.k % 4, 0u) << "unaligned load at " << pc;
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + op.k, 4);
        break;
      }
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & op.k) != 0 ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JA:
        pc += op.k;
        break;
      case BPF_RET | BPF_K:
        return op.k;
      default:
        ADD_FAILURE() << "unexpected instruction " << op.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the program runs off its end";
  return 0;
}

seccomp_data call(long number, uint64_t arg0 = 0, uint32_t arch = filterArchitecture()) {
  seccomp_data d{};
  d.nr = static_cast<int>(number);
  d.arch = arch;
  d.args[0] = arg0;
  return d;
}

std::set<std::string> names() {
  std::set<std::string> all;
  for (const AllowedCall& c : allowedCalls()) all.insert(std::string(c.name));
  return all;
}

TEST(SyscallAllowlistTest, EveryListedCallIsAllowed) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls());
  for (const AllowedCall& c : allowedCalls()) {
    uint64_t arg = c.argument == 0 ? c.values[0] : 0;
    EXPECT_EQ(run(program, call(c.number, arg)), kAllow) << c.name;
  }
}

TEST(SyscallAllowlistTest, EachNameIsListedOnce) {
  EXPECT_EQ(names().size(), allowedCalls().size());
  std::set<long> numbers;
  for (const AllowedCall& c : allowedCalls()) numbers.insert(c.number);
  EXPECT_EQ(numbers.size(), allowedCalls().size());
}

// Every number from 0 to past the highest one, listed or not, gets the
// table's answer: the search misses no call and lets no neighbour through.
TEST(SyscallAllowlistTest, EveryNumberGetsTheTablesAnswer) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls());
  std::set<long> plain;
  for (const AllowedCall& c : allowedCalls()) {
    if (c.argument < 0) plain.insert(c.number);
  }
  for (long nr = 0; nr < 1024; ++nr) {
    bool argued = false;
    for (const AllowedCall& c : allowedCalls())
      argued = argued || (c.number == nr && c.argument >= 0);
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
#if !defined(__SANITIZE_ADDRESS__)
    {"ptrace", SYS_ptrace},
    {"prctl", SYS_prctl},
#endif
  };
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls());
  std::set<std::string> listed = names();
  for (const Case& c : cases) {
    EXPECT_EQ(listed.count(c.name), 0u) << c.name << " is listed";
    EXPECT_EQ(run(program, call(c.number)), kEPERM) << c.name;
  }
  // A number beyond any table.
  EXPECT_EQ(run(program, call(4000)), kEPERM);
}

TEST(SyscallAllowlistTest, SocketsOnlyOfTheServicesFamilies) {
  struct Case {
    long number;
    uint64_t family;
    uint32_t want;
  } cases[] = {
      {SYS_socket, AF_INET, kAllow},
      {SYS_socket, AF_INET6, kAllow},
      {SYS_socket, AF_UNIX, kAllow},
      {SYS_socket, AF_NETLINK, kEPERM},
      {SYS_socket, AF_PACKET, kEPERM},
      {SYS_socket, AF_VSOCK, kEPERM},
      // The kernel reads the family as an int: only the low half counts.
      {SYS_socket, (1ULL << 32) | AF_INET, kAllow},
      {SYS_socket, (1ULL << 32) | AF_NETLINK, kEPERM},
      {SYS_socketpair, AF_UNIX, kAllow},
      {SYS_socketpair, AF_INET, kEPERM},
  };
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls());
  for (const Case& c : cases) {
    EXPECT_EQ(run(program, call(c.number, c.family)), c.want)
        << "call " << c.number << " family " << c.family;
  }
}

TEST(SyscallAllowlistTest, OnlyThisProcessesLimits) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls());
  EXPECT_EQ(run(program, call(SYS_prlimit64, 0)), kAllow);
  EXPECT_EQ(run(program, call(SYS_prlimit64, 1)), kEPERM);
}

// Calls of another architecture (i386 through int 0x80, arm through
// compat) and x86-64's x32 numbers are refused, also where the number
// means an allowed call here.
TEST(SyscallAllowlistTest, OtherArchitecturesAreRefused) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls());
  for (uint32_t arch : {uint32_t{AUDIT_ARCH_I386}, uint32_t{AUDIT_ARCH_ARM},
                        uint32_t{AUDIT_ARCH_X86_64 == filterArchitecture() ? AUDIT_ARCH_AARCH64
                                                                           : AUDIT_ARCH_X86_64}}) {
    EXPECT_EQ(run(program, call(SYS_read, 0, arch)), kEPERM) << "arch " << arch;
  }
#if defined(__x86_64__)
  EXPECT_EQ(run(program, call(SYS_read | __X32_SYSCALL_BIT)), kEPERM);
#endif
}

// The program fits the kernel's limit, and every jump lands inside it.
TEST(SyscallAllowlistTest, ProgramIsWellFormed) {
  std::vector<sock_filter> program = syscallFilterProgram(allowedCalls());
  ASSERT_LE(program.size(), size_t{BPF_MAXINSNS});
  for (size_t pc = 0; pc < program.size(); ++pc) {
    if (program[pc].code == (BPF_JMP | BPF_JA)) {
      EXPECT_LT(pc + 1 + program[pc].k, program.size()) << pc;
    } else if (BPF_CLASS(program[pc].code) == BPF_JMP) {
      EXPECT_LT(pc + 1 + program[pc].jt, program.size()) << pc;
      EXPECT_LT(pc + 1 + program[pc].jf, program.size()) << pc;
    }
  }
  EXPECT_EQ(program.back().code, BPF_RET | BPF_K);
}

}  // namespace
}  // namespace tokenkeeper
