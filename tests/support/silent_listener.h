// Test support: a TCP listener on 127.0.0.1 that never accepts. The kernel
// completes each client's connect from the backlog, so a client sees an
// established connection that never answers: what a TLS handshake that
// hangs looks like from the client's side.
//
// Thread safety: owned by one thread.
#ifndef TOKENKEEPER_TESTS_SUPPORT_SILENT_LISTENER_H_
#define TOKENKEEPER_TESTS_SUPPORT_SILENT_LISTENER_H_

#include <string>

namespace tokenkeeper::testing {

class SilentListener {
 public:
  SilentListener();  // throws std::runtime_error when it cannot listen
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT/oauth/v2/token"
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tokenkeeper::testing

#endif  // TOKENKEEPER_TESTS_SUPPORT_SILENT_LISTENER_H_
