#include "sandbox/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox/landlock.h"
#include "support/notify_socket.h"
#include "support/process.h"

namespace tokenkeeper {
namespace {

using testing::inChild;
using testing::TempDir;

// `what` failed with `want`, else a line saying what happened instead.
std::string expectErrno(const std::string& what, int result, int want) {
  if (result >= 0) return what + ": allowed; ";
  if (errno != want) return what + ": " + std::strerror(errno) + "; ";
  return "";
}
std::string expectSuccess(const std::string& what, int result) {
  return result >= 0 ? "" : what + ": " + std::strerror(errno) + "; ";
}

// The value of the field `name` ("Seccomp:") of /proc/self/status, or
// empty when there is none: what the kernel says is in force.
std::string processStatus(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size()));
  }
  return "";
}

bool kernelHasSeccomp() { return !processStatus("Seccomp:").empty(); }

// A datagram socket connected to `name` (a path, or '@' and an abstract
// name), as the service connects its notify socket before confinement; -1
// when it cannot be made or connected.
int connectedDatagramSocket(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() > sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A send to the connected peer, with no address, as the notify socket's.
int sendToPeer(int fd, const std::string& datagram) {
  return static_cast<int>(
      sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0));
}

TEST(LandlockTest, RightsPerABI) {
  using R = uint64_t;
  constexpr R kWrites = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                        LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                        LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  constexpr R kV1 = LANDLOCK_ACCESS_FS_EXECUTE | kWrites;
  constexpr R kPublish =
      LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE;
  constexpr R kRefer = LANDLOCK_ACCESS_FS_REFER;
  constexpr R kTruncate = 1ULL << 14, kIoctlDev = 1ULL << 15, kBindTCP = 1ULL << 0;
  // LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET and LANDLOCK_SCOPE_SIGNAL.
  constexpr R kScopes = (1ULL << 0) | (1ULL << 1);
  struct Case {
    int abi;
    R handledFS, grantedBeneath, handledNet, scoped;
  } cases[] = {
      {1, kV1, kPublish, 0, 0},
      {2, kV1 | kRefer, kPublish | kRefer, 0, 0},
      {3, kV1 | kRefer | kTruncate, kPublish | kRefer | kTruncate, 0, 0},
      {4, kV1 | kRefer | kTruncate, kPublish | kRefer | kTruncate, kBindTCP, 0},
      {5, kV1 | kRefer | kTruncate | kIoctlDev, kPublish | kRefer | kTruncate, kBindTCP, 0},
      {6, kV1 | kRefer | kTruncate | kIoctlDev, kPublish | kRefer | kTruncate, kBindTCP, kScopes},
      {7, kV1 | kRefer | kTruncate | kIoctlDev, kPublish | kRefer | kTruncate, kBindTCP, kScopes},
  };
  for (const Case& c : cases) {
    LandlockRights r = landlockRights(c.abi);
    EXPECT_EQ(r.handledFS, c.handledFS) << "ABI " << c.abi;
    EXPECT_EQ(r.grantedBeneath, c.grantedBeneath) << "ABI " << c.abi;
    EXPECT_EQ(r.handledNet, c.handledNet) << "ABI " << c.abi;
    EXPECT_EQ(r.scoped, c.scoped) << "ABI " << c.abi;
    // Reads are never handled: they stay allowed everywhere.
    EXPECT_EQ(r.handledFS & (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR), 0u);
  }
}

// What each piece forbids and what it leaves to publication, in a child
// that confines itself as the service does. The pieces this kernel offers
// must all be in force: a test run where one silently failed is a failure.
TEST(ConfinementTest, ForbidsWhatTheServiceNeverDoes) {
  TempDir top;
  std::string dir = top.join("out");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // A notify socket elsewhere, bound before the confinement.
  std::string socketPath = top.join("notify");
  int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Result<int> abi = landlockABI();
  bool seccomp = kernelHasSeccomp();

  // And one at an abstract address, which Landlock's scope (ABI 6) keeps
  // out of reach of a socket not connected before.
  std::string abstractName = testing::NotifySocket::abstractName();
  testing::NotifySocket abstractSocket(abstractName);
  ASSERT_TRUE(abstractSocket.bound());

  std::string report = inChild([&]() -> std::string {
    int notifier = connectedDatagramSocket(socketPath);
    int abstractNotifier = connectedDatagramSocket(abstractName);
    if (notifier < 0 || abstractNotifier < 0) return "cannot connect the notify sockets";
    confine(dir);
    std::string r;
    if (processStatus("NoNewPrivs:") != "1") r += "no no_new_privs; ";
    bool filter = processStatus("Seccomp:") == "2";
    if (seccomp && !filter) r += "no seccomp filter; ";
    // Landlock shows in no status field: what it forbids below shows that
    // it is in force, with this kernel's ABI.
    int landlock = abi.ok() ? abi.value() : 0;
    if (landlock > 0) {
      r += expectErrno("create beside the directory",
                       open(top.join("beside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                       EACCES);
      // mkdirat is not in the allowlist either: EPERM when the filter is on.
      r += expectErrno("make a directory beneath it", mkdir((dir + "/sub").c_str(), 0700),
                       filter ? EPERM : EACCES);
      int fd = open((dir + "/.token-1").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      r += expectSuccess("create beneath it", fd);
      if (fd >= 0) {
        r += expectSuccess("write beneath it", static_cast<int>(write(fd, "t", 1)));
        r += expectSuccess("fchmod beneath it", fchmod(fd, 0644));
        close(fd);
      }
      r += expectSuccess("rename beneath it",
                         rename((dir + "/.token-1").c_str(), (dir + "/token").c_str()));
      r += expectSuccess("read the token", open((dir + "/token").c_str(), O_RDONLY | O_CLOEXEC));
      r += expectSuccess("read elsewhere", open("/etc/passwd", O_RDONLY | O_CLOEXEC));
      r += expectErrno("rename out of it",
                       rename((dir + "/token").c_str(), top.join("moved").c_str()), EACCES);
    }
    if (filter) {
      r += expectErrno("netlink socket", socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0), EPERM);
      r += expectErrno("packet socket", socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0), EPERM);
      int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      r += expectSuccess("TCP socket", tcp);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      r += expectErrno("bind", bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof any), EPERM);
      r += expectErrno("listen", listen(tcp, 1), EPERM);
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      r += expectErrno("execve", execve("/bin/true", argv, environ), EPERM);
    }
    // The notify sockets, made and connected before: the path outside the
    // directory is no file system write Landlock refuses, and the abstract
    // peer was reached before the scope.
    r += expectSuccess("send to the notify socket", sendToPeer(notifier, "STATUS=up"));
    r += expectSuccess("send to the abstract notify socket",
                       sendToPeer(abstractNotifier, "STATUS=up"));
    if (filter) {
      // No other UNIX socket, nor an address for a later send.
      r += expectErrno("UNIX socket", socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), EPERM);
      int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      r += expectSuccess("UDP socket", udp);
      sockaddr_in loopback{};
      loopback.sin_family = AF_INET;
      loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      loopback.sin_port = htons(9);
      r += expectErrno(
          "send to an address",
          static_cast<int>(sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&loopback),
                                  sizeof loopback)),
          EPERM);
    } else if (landlock >= 6) {
      int late = connectedDatagramSocket(abstractName);
      bool lateSent = late >= 0 && sendToPeer(late, "STATUS=late") >= 0;
      r += lateSent ? "abstract socket connected after the scope: allowed; " : "";
    }
    return r;
  });
  EXPECT_EQ(report, "");
  char got[16] = {};
  EXPECT_EQ(recv(listener, got, sizeof got, MSG_DONTWAIT), 9) << "nothing reached the socket";
  EXPECT_EQ(abstractSocket.received(), std::vector<std::string>{"STATUS=up"});
  close(listener);
  unlink(socketPath.c_str());
}

// A publication directory that does not exist at start-up: no Landlock,
// the rest as usual, and the first mint fails later as it always did.
TEST(ConfinementTest, MissingDirectoryLeavesLandlockOut) {
  TempDir top;
  std::string report = inChild([&]() -> std::string {
    confine(top.join("missing"));
    // Landlock would refuse a file made outside the missing directory.
    int fd = open(top.join("beside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    return expectSuccess("Landlock with no directory: create beside it", fd);
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace tokenkeeper
