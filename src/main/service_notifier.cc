#include "main/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "common/environment.h"
#include "common/outside_text.h"
#include "common/system_error_text.h"
#include "common/unique_fd.h"

namespace tokenkeeper {
namespace {

// Room for the head and the longest status, far below a datagram's limit.
constexpr size_t kDatagramRoom = 512;

}  // namespace

ServiceNotifier::ServiceNotifier(std::string_view name) : name_(name) {
  if (active()) connected_ = connect();
}

// The environment's bytes, through the gate: no name that fits an address
// is longer than sun_path.
OutsideText ServiceNotifier::shownName() const {
  return outsideText(name_, sizeof(sockaddr_un::sun_path));
}

ServiceNotifier ServiceNotifier::fromEnvironment() {
  return ServiceNotifier(environmentValue("NOTIFY_SOCKET"));
}

Status ServiceNotifier::ready(std::string_view text) const { return send("READY=1\n", text); }

Status ServiceNotifier::status(std::string_view text) const { return send("", text); }

// A full queue answers a send that must not wait with EAGAIN.
static_assert(EAGAIN == EWOULDBLOCK, "one value for a full queue");

bool ServiceNotifier::dropped(const Error& error) { return error.errnum() == EAGAIN; }

Status ServiceNotifier::connect() {
  // An absolute path, or '@' and an abstract name whose first byte the
  // address holds as a NUL; the path's own NUL is not part of the address.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((name_[0] != '/' && name_[0] != '@') || name_.size() < 2) {
    return Error("NOTIFY_SOCKET %s: neither an absolute path nor an abstract name", {shownName()});
  }
  if (name_.size() > sizeof address.sun_path) {
    return Error("NOTIFY_SOCKET %s: name too long", {shownName()});
  }
  std::memcpy(address.sun_path, name_.data(), name_.size());
  if (name_[0] == '@') address.sun_path[0] = '\0';
  auto addressSize = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket", errno);
  socket_.emplace(fd);
  // A datagram socket's connect only records the peer: it never waits.
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), addressSize) != 0) {
    if (errno != EINTR) return systemError("connect", shownName().text(), errno);
  }
  return Status::success();
}

Status ServiceNotifier::send(std::string_view head, std::string_view text) const {
  if (!active()) return Status::success();
  if (!connected_.ok()) return connected_;

  char datagram[kDatagramRoom];
  size_t size = head.copy(datagram, sizeof datagram);
  std::string_view field = "STATUS=";
  size += field.copy(datagram + size, sizeof datagram - size);
  // Escaped as a log line is, so that the status is one line of valid
  // UTF-8 (systemd ignores one that is not), and cut between characters.
  size += putShown(text, {datagram + size, kMaxStatus}, SIZE_MAX, false);

  for (;;) {
    // A manager that does not read must not stop the service. No address:
    // the peer connected to.
    ssize_t sent =
        ::sendto(socket_->get(), datagram, size, MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0);
    if (sent >= 0) return Status::success();
    if (errno != EINTR) return systemError("sendto", shownName().text(), errno);
  }
}

}  // namespace tokenkeeper
