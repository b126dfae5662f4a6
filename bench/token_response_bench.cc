// The cost of decoding a typical token answer of 4 KiB: a JWT access token,
// its type and lifetime, a scope and an ID token, which the reader skips;
// of the largest answer read, 1 MiB; and of hiding the tokens in a refusal
// of the typical size.
#include <benchmark/benchmark.h>

#include <string>

#include "exchange/token_response.h"

namespace tokenkeeper {
namespace {

// `n` bytes of base64url text with the dots of a JWT.
std::string jwtLike(size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(i % 700 == 699 ? '.' : kAlphabet[(i * 37) % 64]);
  return s;
}

std::string typicalAnswer() {
  std::string body = R"({"access_token":")" + jwtLike(2900) +
                     R"(","token_type":"Bearer","expires_in":43199,)"
                     R"("scope":"openid profile urn:zitadel:iam:org:project:id:zitadel:aud",)"
                     R"("id_token":")";
  body += jwtLike(4096 - body.size() - 2) + R"("})";
  return body;
}

// Decodes `body` once an iteration, reporting its size and the throughput.
void decodeEachIteration(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    Result<TokenResponse> r = decodeTokenResponse(body);
    benchmark::DoNotOptimize(r);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_DecodeTypicalAnswer(benchmark::State& state) {
  decodeEachIteration(state, typicalAnswer());
}
BENCHMARK(BM_DecodeTypicalAnswer);

void BM_DecodeLargestAnswer(benchmark::State& state) {
  std::string body = R"({"access_token":")" + jwtLike(1000) + R"(","id_token":")";
  body += jwtLike(1048576 - body.size() - 2) + R"("})";
  decodeEachIteration(state, body);
}
BENCHMARK(BM_DecodeLargestAnswer);

void BM_RedactTypicalRefusal(benchmark::State& state) {
  const std::string body = typicalAnswer();
  for (auto _ : state) {
    std::string shown = redactTokenMembers(body);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RedactTypicalRefusal);

}  // namespace
}  // namespace tokenkeeper

BENCHMARK_MAIN();
