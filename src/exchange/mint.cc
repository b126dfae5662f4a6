#include "exchange/mint.h"

#include <array>
#include <string>

#include "assertion/assertion.h"
#include "common/outside_text.h"
#include "exchange/form.h"
#include "exchange/key_file.h"
#include "exchange/lifetime.h"
#include "exchange/signing_key.h"
#include "exchange/token_response.h"
#include "token_file/token_file.h"

namespace tokenkeeper {
namespace {

constexpr char kGrantType[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// The signed assertion stays valid for minutes: no message may show it, nor
// any of its three segments, whatever an endpoint echoes.
std::array<std::string_view, 4> assertionSecrets(std::string_view jws) {
  std::array<std::string_view, 4> secrets = {jws};
  std::string_view rest = jws;
  for (size_t k = 1; k < secrets.size(); ++k) {
    size_t dot = rest.find('.');
    secrets[k] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return secrets;
}

}  // namespace

Result<std::chrono::nanoseconds> mintAndWrite(config c) {
  return mintAndWrite(std::move(c), processHTTPClient());
}

Result<std::chrono::nanoseconds> mintAndWrite(config c, HTTPClient& client) {
  Result<KeyBytes> key = readKeyFile(c.keyPath);
  if (!key.ok()) return Error::wrap("cannot read the key %s: %w", key.error(), {c.keyPath});

  Result<SigningKey> signing = signingKey(std::move(key).value(), c.keyID, c.userID);
  if (!signing.ok()) return signing.error();

  Result<std::string> signedAssertion =
      assertion(c.issuer, c.userID, signing.value().keyID(), std::chrono::system_clock::now(),
                signing.value().pem());
  if (!signedAssertion.ok()) return signedAssertion.error();

  std::string form = encodeForm(
      {{"grant_type", kGrantType}, {"assertion", signedAssertion.value()}, {"scope", c.scope}});
  const std::array<std::string_view, 4> secrets = assertionSecrets(signedAssertion.value());
  // The answer, and with it its body, is held until the cycle ends.
  Result<HTTPAnswer> answer = client.postForm(c.tokenURL, form, kMaxResponseBody, secrets);
  if (!answer.ok()) return Error::wrap("token request failed: %w", answer.error());
  const HTTPAnswer& response = answer.value();

  if (response.status != 200) {
    // A refusal is shown, but never a token (the gate hides them) or the
    // assertion that it holds.
    return Error(
        "token endpoint returned %d: %s",
        {std::to_string(response.status), outsideText(response.body, kRefusalShown, secrets)});
  }
  BodyEnding ending{response.pastLimit, kMaxResponseBody, response.cutShort};
  Result<TokenResponse> decoded = decodeTokenResponse(response.body, ending);
  if (!decoded.ok()) return Error::wrap("cannot decode the token response: %w", decoded.error());
  const TokenResponse& out = decoded.value();
  // Before the token file is touched: a token that cannot go into a
  // reader's HTTP header as it is must not replace a good one.
  if (Status usable = checkAccessToken(out.AccessToken); !usable.ok()) return usable.error();

  // Its temporary file is gone when it returns, before the answer goes.
  if (Status published = publishToken(c.outPath, out.AccessToken, c.keyPath); !published.ok()) {
    return published.error();
  }
  return std::chrono::nanoseconds(lifetimeNanos(out.ExpiresIn));
}

}  // namespace tokenkeeper
