// Test support: a service manager's notification socket, a datagram socket
// bound at a path or, for a name beginning with '@', an abstract address,
// as NOTIFY_SOCKET names it.
//
// Thread safety: owned by one thread.
#ifndef TOKENKEEPER_TESTS_SUPPORT_NOTIFY_SOCKET_H_
#define TOKENKEEPER_TESTS_SUPPORT_NOTIFY_SOCKET_H_

#include <chrono>
#include <string>
#include <vector>

namespace tokenkeeper::testing {

class NotifySocket {
 public:
  explicit NotifySocket(std::string name);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // A fresh abstract name of this process.
  static std::string abstractName();

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // Every datagram that has arrived, in order, without waiting.
  std::vector<std::string> received() const;
  // Waits up to `timeout` for one datagram; empty on timeout.
  std::string next(std::chrono::milliseconds timeout) const;
  // Sends datagrams to this socket from another one until its queue is
  // full, as a manager that never reads leaves it; returns how many went.
  int fill() const;

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace tokenkeeper::testing

#endif  // TOKENKEEPER_TESTS_SUPPORT_NOTIFY_SOCKET_H_
