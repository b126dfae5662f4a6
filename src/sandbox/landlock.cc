#include "sandbox/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/system_error_text.h"
#include "common/unique_fd.h"

namespace tokenkeeper {
namespace {

// The kernel's ABI, also where the build's headers are older than the
// kernel (Debian 12's stop at ABI 2): the values are fixed once released.
constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;             // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;          // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;          // ABI 5
constexpr uint64_t kBindTCP = 1ULL << 0;            // ABI 4, a network right
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6, scopes
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// struct landlock_ruleset_attr as of ABI 6; older kernels take a prefix.
struct RulesetAttr {
  uint64_t handledAccessFS;
  uint64_t handledAccessNet;  // ABI 4
  uint64_t scoped;            // ABI 6
};

// struct landlock_path_beneath_attr, packed as the kernel's.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFD;
};

}  // namespace

LandlockRights landlockRights(int abi) {
  LandlockRights r;
  r.handledFS = kExecute | kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
                kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  r.grantedBeneath = kWriteFile | kMakeReg | kRemoveFile;
  if (abi >= 2) {
    r.handledFS |= kRefer;
    r.grantedBeneath |= kRefer;
  }
  if (abi >= 3) {
    r.handledFS |= kTruncate;
    r.grantedBeneath |= kTruncate;
  }
  if (abi >= 4) r.handledNet = kBindTCP;
  if (abi >= 5) r.handledFS |= kIoctlDev;
  if (abi >= 6) r.scoped = kScopeAbstractUnix | kScopeSignal;
  return r;
}

Result<int> landlockABI() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 0) return systemError("landlock_create_ruleset", "version", errno);
  return static_cast<int>(abi);
}

Result<int> restrictFileSystem(const std::string& publicationDirectory) {
  Result<int> abi = landlockABI();
  if (!abi.ok()) return abi;
  LandlockRights rights = landlockRights(abi.value());
  RulesetAttr attr{rights.handledFS, rights.handledNet, rights.scoped};
  // Only the fields this ABI knows: an older kernel refuses a longer struct
  // only when the extra bytes are not zero, but a shorter one is plainly right.
  size_t size = abi.value() >= 6   ? sizeof(RulesetAttr)
                : abi.value() >= 4 ? offsetof(RulesetAttr, scoped)
                                   : sizeof(uint64_t);
  UniqueFD ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (ruleset.get() < 0) return systemError("landlock_create_ruleset", "ruleset", errno);

  UniqueFD dir(::open(publicationDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return systemError("open", publicationDirectory, errno);
  PathBeneathAttr beneath{rights.grantedBeneath, dir.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset.get(), kRulePathBeneath, &beneath, 0) != 0) {
    return systemError("landlock_add_rule", publicationDirectory, errno);
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return systemError("landlock_restrict_self", publicationDirectory, errno);
  }
  return abi.value();
}

}  // namespace tokenkeeper
