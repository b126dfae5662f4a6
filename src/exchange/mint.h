// mintAndWrite is one mint cycle: read the key file, sign an assertion for
// the current time, post it to the token endpoint, check and decode the
// answer, publish the access token at outPath, and return the token's
// lifetime. The first failure ends the cycle with its error; nothing is sent
// when the key or the assertion fails. Whatever the way out, the temporary
// token file is removed before the answer is released. The cycle writes no
// log line.
//
// Thread safety: uses the process's HTTP client; call from one thread.
#ifndef TOKENKEEPER_EXCHANGE_MINT_H_
#define TOKENKEEPER_EXCHANGE_MINT_H_

#include <chrono>
#include <cstddef>

#include "common/error.h"
#include "exchange/config.h"
#include "http/http_client.h"

namespace tokenkeeper {

// At most this many bytes of the answer's body are ever read, after the
// removal of a gzip coding: real answers with a JWT access token and an
// id_token run to several KiB.
inline constexpr size_t kMaxResponseBody = 1048576;

Result<std::chrono::nanoseconds> mintAndWrite(config c);

// The same cycle through a given client (tests give it shorter bounds).
Result<std::chrono::nanoseconds> mintAndWrite(config c, HTTPClient& client);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_MINT_H_
