#include "sandbox/syscall_allowlist.h"

#include <linux/audit.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

namespace tokenkeeper {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the system call allowlist knows x86-64 and aarch64 only"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TOKENKEEPER_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOKENKEEPER_SANITIZED_BUILD 1
#endif
#endif

// What socket(2) may make: the endpoint, a proxy and the resolver over IPv4
// and IPv6, stream or datagram, TCP or UDP. No AF_UNIX socket: the notify
// socket is made and connected before the filter, and a host's name
// service behind a UNIX socket (nscd, systemd-resolved) is skipped by the
// C library for the next source when its socket cannot be made. No netlink
// (the resolver takes the answer it gets without it), no raw or packet
// sockets.
constexpr std::array<uint32_t, 2> kSocketFamilies = {AF_INET, AF_INET6};
constexpr uint32_t kSocketKind = ~static_cast<uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC);
constexpr std::array<uint32_t, 2> kSocketKinds = {SOCK_STREAM, SOCK_DGRAM};
constexpr std::array<uint32_t, 3> kSocketProtocols = {0, IPPROTO_TCP, IPPROTO_UDP};
constexpr ArgumentRule kSocketRules[] = {
    {0, kSocketFamilies}, {1, kSocketKinds, kSocketKind}, {2, kSocketProtocols}};
// libcurl's wake-up pair: a connected stream pair, which no address given
// to a later send can redirect (a datagram pair's could).
constexpr std::array<uint32_t, 1> kLocalFamily = {AF_UNIX};
constexpr std::array<uint32_t, 1> kStream = {SOCK_STREAM};
constexpr ArgumentRule kSocketPairRules[] = {{0, kLocalFamily}, {1, kStream, kSocketKind}};
// A send to the socket's own peer: no address (arguments 4, a pointer, and
// 5, its size), so that the notify socket reaches its manager alone.
constexpr std::array<uint32_t, 1> kZero = {0};
constexpr ArgumentRule kSendToPeerRules[] = {{4, kZero}, {4, kZero, ~0U, false, true}, {5, kZero}};
// prlimit64 reads and lowers this process's own limits only.
constexpr ArgumentRule kThisProcessLimits[] = {{0, kZero}};
// The one ioctl the traces show: the resolver's FIONREAD, the size of a
// DNS answer waiting on its socket. Never TIOCSTI or TIOCLINUX, which type
// into a terminal, nor any other request.
constexpr std::array<uint32_t, 1> kIoctlRequests = {FIONREAD};
constexpr ArgumentRule kIoctlRules[] = {{1, kIoctlRequests}};
// The token file's mode, the only one the service gives.
constexpr std::array<uint32_t, 1> kTokenMode = {0644};
constexpr ArgumentRule kFchmodRules[] = {{1, kTokenMode}};
// Threads (the resolver's), never a process in new namespaces. The flags
// are the first argument on both architectures.
constexpr uint32_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                    CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
constexpr ArgumentRule kCloneRules[] = {{0, kZero, kNewNamespaces}};
// abort's signal to its own thread; no other process.
constexpr ArgumentRule kThisProcessRules[] = {{0, {}, ~0U, true}};

#define CALL(name) \
  AllowedCall { SYS_##name, #name }
#define CALL_IF(name, rules) \
  AllowedCall { SYS_##name, #name, rules }
#define CALL_ANSWERED(name, errnum) \
  AllowedCall { SYS_##name, #name, {}, errnum }

// Grouped by why the service makes them; the program searches them by number.
constexpr AllowedCall kCalls[] = {
    // Every cycle: memory, files, the key, the trust store, the token file.
    CALL(mmap),
    CALL(newfstatat),
    CALL(read),
    CALL(openat),
    CALL(close),
    CALL(mprotect),
    CALL(recvfrom),
    CALL(futex),
#ifdef SYS_poll
    CALL(poll),
#endif
    CALL(ppoll),
    // libcurl waits with select where its build found no usable poll (the
    // lean build's, cross-compiled for arm64).
    CALL(pselect6),
#ifdef SYS_select
    CALL(select),
#endif
    CALL(write),
    CALL(brk),
    CALL(getpid),
    CALL(fcntl),
    CALL(madvise),
    CALL(getrandom),
    CALL_IF(sendto, kSendToPeerRules),
    CALL(getsockname),
    CALL(getpeername),
    CALL(setsockopt),
    CALL(getsockopt),
    CALL_IF(fchmod, kFchmodRules),
#ifdef SYS_rename
    CALL(rename),
#endif
#ifdef SYS_renameat
    CALL(renameat),
#endif
    CALL(renameat2),
#ifdef SYS_unlink
    CALL(unlink),
#endif
    CALL(unlinkat),
    CALL(munmap),
    CALL(mremap),
    CALL(lseek),
    CALL(pread64),
    CALL_IF(ioctl, kIoctlRules),
    CALL_IF(socket, kSocketRules),
    CALL_IF(socketpair, kSocketPairRules),
    CALL(connect),
    CALL(shutdown),
    CALL(clock_nanosleep),
    CALL(clock_gettime),
    CALL(gettimeofday),
#ifdef SYS_time
    // The log's clock where no vDSO answers time(2) in the process.
    CALL(time),
#endif
    CALL(nanosleep),
    // The resolver: a thread of libcurl's, DNS over UDP and over TCP.
    CALL_ANSWERED(clone3, ENOSYS),
    CALL_IF(clone, kCloneRules),
    CALL(set_robust_list),
    CALL(rseq),
    CALL(rt_sigprocmask),
    CALL(sendmmsg),
    CALL(recvmsg),
    CALL(writev),
    CALL(readv),
    CALL(exit),
    // Reads the C library and OpenSSL may make at any time.
    CALL(statx),
#ifdef SYS_fstat
    CALL(fstat),
#endif
#ifdef SYS_stat
    CALL(stat),
#endif
#ifdef SYS_lstat
    CALL(lstat),
#endif
#ifdef SYS_access
    CALL(access),
#endif
    CALL(faccessat),
    CALL(faccessat2),
#ifdef SYS_readlink
    CALL(readlink),
#endif
    CALL(readlinkat),
    CALL(getdents64),
    CALL(uname),
    CALL(sysinfo),
    CALL(sched_getaffinity),
    CALL(sched_yield),
    CALL(getuid),
    CALL(geteuid),
    CALL(getgid),
    CALL(getegid),
    CALL(gettid),
    CALL(getrusage),
    CALL_IF(prlimit64, kThisProcessLimits),
    // Signals: the handlers' return, an interrupted sleep's restart, abort.
    CALL(rt_sigaction),
    CALL(rt_sigreturn),
    CALL(restart_syscall),
    CALL_IF(tgkill, kThisProcessRules),
    CALL(exit_group),
#ifdef TOKENKEEPER_SANITIZED_BUILD
    // LeakSanitizer's check at exit stops the threads from a tracer task
    // of its own: it makes the process dumpable again, names the tracer,
    // lists the threads (the sanitizers' own calls use the older open and
    // getdents where the architecture has them) and attaches to each.
    CALL(prctl),
    CALL(ptrace),
    CALL(wait4),
    CALL(sigaltstack),
    CALL(getppid),
#ifdef SYS_open
    CALL(open),
#endif
#ifdef SYS_getdents
    CALL(getdents),
#endif
    // UndefinedBehaviorSanitizer's type checks test whether memory is
    // readable by writing it into a pipe.
    CALL(pipe2),
#ifdef SYS_pipe
    CALL(pipe),
#endif
#endif
};

#undef CALL
#undef CALL_IF
#undef CALL_ANSWERED

constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

constexpr uint32_t argumentWord(int argument, bool highHalf) {
  // The low half of a 64-bit argument: first on a little-endian machine.
  constexpr bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  uint32_t half = highHalf == kLittle ? 4 : 0;
  return static_cast<uint32_t>(offsetof(seccomp_data, args)) + 8 * argument + half;
}

sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

}  // namespace

std::span<const AllowedCall> allowedCalls() { return kCalls; }

uint32_t filterArchitecture() { return kArchitecture; }

namespace {

// Leaves of the search tree test this many calls or fewer one by one.
constexpr size_t kLeafCalls = 4;

// The test of one call whose number is in the accumulator: on a match the
// program ends (allowed, answered, or refused for an argument); otherwise
// it goes on after the test.
void emitCall(std::vector<sock_filter>& p, const AllowedCall& c, uint32_t processID) {
  auto number = static_cast<uint32_t>(c.number);
  if (c.answer != 0) {
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    p.push_back(statement(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(c.answer) & SECCOMP_RET_DATA)));
    return;
  }
  // The accumulator need not hold the number again: either way the program
  // ends here. Each rule: load, mask, compare, refuse; a match jumps over
  // the refusal to the next rule, and past the last to the allowance.
  size_t head = p.size();
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 0));
  for (const ArgumentRule& r : c.rules) {
    p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argumentWord(r.argument, r.highHalf)));
    if (r.mask != ~0U) p.push_back(statement(BPF_ALU | BPF_AND | BPF_K, r.mask));
    if (r.thisProcess) {
      p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, processID, 1, 0));
    } else {
      auto n = static_cast<uint8_t>(r.values.size());
      for (uint8_t i = 0; i < n; ++i) {
        p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, r.values[i], static_cast<uint8_t>(n - i), 0));
      }
    }
    p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  }
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  p[head].jf = static_cast<uint8_t>(p.size() - head - 1);
}

// A binary search over `sorted` (by number): each inner node sends the
// numbers from its middle call's on to its right half, with an unbounded
// jump (BPF_JA) so that no half's size is limited by the 8-bit offsets of
// a conditional jump; a leaf tests its calls and refuses the rest.
void emitSearch(std::vector<sock_filter>& p, std::span<const AllowedCall> sorted,
                uint32_t processID) {
  if (sorted.size() <= kLeafCalls) {
    for (const AllowedCall& c : sorted) emitCall(p, c, processID);
    p.push_back(statement(BPF_RET | BPF_K, kRefuse));
    return;
  }
  size_t mid = sorted.size() / 2;
  p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, static_cast<uint32_t>(sorted[mid].number), 0, 1));
  size_t toRight = p.size();
  p.push_back(statement(BPF_JMP | BPF_JA, 0));
  emitSearch(p, sorted.first(mid), processID);
  p[toRight].k = static_cast<uint32_t>(p.size() - toRight - 1);
  emitSearch(p, sorted.subspan(mid), processID);
}

}  // namespace

std::vector<sock_filter> syscallFilterProgram(std::span<const AllowedCall> calls,
                                              uint32_t processID) {
  std::vector<sock_filter> p;
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
  p.push_back(statement(BPF_RET | BPF_K, kRefuse));
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 ABI shares the architecture's value and marks its numbers.
  p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  p.push_back(statement(BPF_RET | BPF_K, kRefuse));
#endif
  // Sorted, a search: the kernel runs the program over every number once
  // when it installs it (to cache the calls whose answer needs no
  // argument), and a search keeps that, and each call's test, short.
  std::vector<AllowedCall> sorted(calls.begin(), calls.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const AllowedCall& a, const AllowedCall& b) { return a.number < b.number; });
  emitSearch(p, sorted, processID);
  return p;
}

}  // namespace tokenkeeper
