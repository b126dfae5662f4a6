#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

namespace tokenkeeper::testing {

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name_.empty() || name_.size() > sizeof address.sun_path) return;
  std::memcpy(address.sun_path, name_.data(), name_.size());
  if (name_[0] == '@') address.sun_path[0] = '\0';
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  if (bound_ && name_[0] == '/') unlink(name_.c_str());
}

std::string NotifySocket::abstractName() {
  static std::atomic<int> count{0};
  return "@tokenkeeper-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

std::vector<std::string> NotifySocket::received() const {
  std::vector<std::string> all;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return all;
    all.emplace_back(buf, static_cast<size_t>(n));
  }
}

std::string NotifySocket::next(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buf[8192];
  ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

int NotifySocket::fill() const {
  if (!bound_) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name_.data(), name_.size());
  if (name_[0] == '@') address.sun_path[0] = '\0';
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return 0;
  int sent = 0;
  // Ends: the queue holds net.unix.max_dgram_qlen datagrams (10 by default).
  for (; sent < 100000; ++sent) {
    if (sendto(sender, "filler", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), size) <
        0) {
      break;
    }
  }
  close(sender);
  return sent;
}

}  // namespace tokenkeeper::testing
