#include "main/refresh_loop.h"

#include "common/log.h"

namespace tokenkeeper {

void RunRefreshLoop(const config&) {
  LogFatal("cannot mint a token: the exchange is not built yet");
}

}  // namespace tokenkeeper
