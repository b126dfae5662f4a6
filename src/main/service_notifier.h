// Readiness and status for the service manager, by the sd_notify(3)
// protocol: one datagram of "NAME=value" lines to the Unix socket that the
// environment variable NOTIFY_SOCKET names, a path or, when the name begins
// with '@', an abstract address. systemd documents the protocol as stable,
// so the service speaks it itself and needs no libsystemd.
//
// The socket is made and connected when the notifier is made, before the
// process confines itself: afterwards it may make no UNIX socket and send
// to no address but a connected socket's peer. A name that is no address,
// or a socket that cannot be made or connected, fails every send with that
// error. A notifier made without a socket name does nothing and always
// succeeds.
// Sending allocates no memory unless it fails, so the status for a fatal
// line about memory running out still goes. A status is one line of valid
// UTF-8, escaped as a log line is (a line feed would start a new
// assignment), and at most kMaxStatus bytes, cut between characters.
//
// Sending never waits: when the manager's queue is full (a socket bound but
// never read), the datagram is dropped and the send fails with an error for
// which dropped() is true, so that the caller can go on.
//
// Thread safety: immutable once made; send from any thread. Not copyable:
// it owns the socket.
#ifndef TOKENKEEPER_MAIN_SERVICE_NOTIFIER_H_
#define TOKENKEEPER_MAIN_SERVICE_NOTIFIER_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/outside_text.h"
#include "common/unique_fd.h"

namespace tokenkeeper {

inline constexpr size_t kMaxStatus = 256;

class ServiceNotifier {
 public:
  // One that does nothing.
  ServiceNotifier() = default;
  // One for the socket `name`, as NOTIFY_SOCKET gives it; empty for none.
  explicit ServiceNotifier(std::string_view name);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // From NOTIFY_SOCKET; an unset or empty variable gives one that does
  // nothing.
  static ServiceNotifier fromEnvironment();

  // Whether a socket was named.
  bool active() const { return !name_.empty(); }

  // "READY=1" and the status `text`: the service is up.
  Status ready(std::string_view text) const;
  // The status `text` alone.
  Status status(std::string_view text) const;

  // Whether `error`, from ready() or status(), says that the datagram was
  // dropped because the manager's queue was full.
  static bool dropped(const Error& error);

 private:
  Status connect();
  Status send(std::string_view head, std::string_view text) const;
  OutsideText shownName() const;

  std::string name_;
  std::optional<UniqueFD> socket_;
  Status connected_ = Status::success();
};

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_SERVICE_NOTIFIER_H_
