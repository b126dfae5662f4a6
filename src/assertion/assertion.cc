#include "assertion/assertion.h"

#include <cstdint>

#include "assertion/base64.h"
#include "assertion/json_writer.h"
#include "assertion/rsa_key.h"
#include "assertion/signer.h"

namespace tokenkeeper {
namespace {

// How long the assertion is valid, and how far "iat" is set back so that an
// endpoint whose clock runs a little behind still accepts it.
constexpr int64_t kValiditySeconds = 300;
constexpr int64_t kClockSkewSeconds = 5;

// The base64url text, without padding, of the JSON of `v`.
Result<std::string> encodeSegment(const JSONObject& v) {
  Result<std::string> raw = writeJSONObject(v);
  if (!raw.ok()) return raw.error();
  return encodeBase64URL(raw.value());
}

}  // namespace

Result<std::string> assertion(std::string_view issuer, std::string_view userID,
                              std::string_view keyID, std::chrono::system_clock::time_point now,
                              std::string_view pemBytes) {
  Result<KeyPtr> key = decodeRSAKey(pemBytes);
  if (!key.ok()) return key.error();

  JSONObject header = {{"alg", std::string("RS256")}, {"typ", std::string("JWT")}};
  if (!keyID.empty()) header.push_back({"kid", std::string(keyID)});

  // The earlier whole second; adding after flooring cannot overflow.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string user(userID);
  JSONObject claims = {
      {"aud", std::string(issuer)},
      {"exp", secs + kValiditySeconds},
      {"iat", secs - kClockSkewSeconds},
      {"iss", user},
      {"sub", user},
  };

  Result<std::string> h = encodeSegment(header);
  if (!h.ok()) return h.error();
  Result<std::string> cl = encodeSegment(claims);
  if (!cl.ok()) return cl.error();

  std::string signing = std::move(h).value();
  signing.push_back('.');
  signing.append(cl.value());
  Result<std::string> sig = signRS256(key.value().get(), signing);
  if (!sig.ok()) return Error::wrap("cannot sign the assertion: %w", sig.error());
  signing.push_back('.');
  signing.append(encodeBase64URL(sig.value()));
  return signing;
}

}  // namespace tokenkeeper
