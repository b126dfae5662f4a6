// The cost of decoding a typical token answer of 4 KiB: a JWT access token,
// its type and lifetime, a scope and an ID token, which the reader skips;
// of the largest answer read, 1 MiB; of finding the tokens in a refusal of
// the typical size; and of showing a refusal through the gate.
#include <benchmark/benchmark.h>

#include <string>

#include "common/outside_text.h"
#include "common/token_values.h"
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

void BM_FindTokensInTypicalRefusal(benchmark::State& state) {
  const std::string body = typicalAnswer();
  for (auto _ : state) {
    std::vector<TextSpan> found = tokenValues(body);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FindTokensInTypicalRefusal);

// What a refusal costs to show through the gate (the assertion and its
// segments, the token values, the cut, the escapes), for a refusal of 4 KiB
// and one of the largest body read, 1 MiB.
void showRefusalEachIteration(benchmark::State& state, const std::string& body) {
  std::string assertion = jwtLike(701).substr(1);
  const std::string_view secrets[] = {assertion, std::string_view(assertion).substr(0, 200),
                                      std::string_view(assertion).substr(200, 200),
                                      std::string_view(assertion).substr(400)};
  for (auto _ : state) {
    OutsideText shown = outsideText(body, kRefusalShown, secrets);
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ShowRefusal4KiB(benchmark::State& state) {
  showRefusalEachIteration(state, typicalAnswer());
}
BENCHMARK(BM_ShowRefusal4KiB);

// The worst case: a body that holds the assertion's first bytes at every
// 64th byte.
void BM_ShowRefusal1MiB(benchmark::State& state) {
  std::string body = R"({"error":"invalid_grant","error_description":")";
  body += jwtLike(1048576 - body.size() - 2) + R"("})";
  showRefusalEachIteration(state, body);
}
BENCHMARK(BM_ShowRefusal1MiB);

// A megabyte of nothing but token names and values that never close, in
// every spelling the rule reads: the search ahead must not grow with it.
void BM_ShowRefusal1MiBOfTokenNames(benchmark::State& state) {
  const std::string piece =
      "access_token=\"acc\\u0065ss_token:'access%5Ftoken=[<input name=id_token value=\"Bearer ";
  std::string body;
  while (body.size() + piece.size() < 1048576) body += piece;
  showRefusalEachIteration(state, body);
}
BENCHMARK(BM_ShowRefusal1MiBOfTokenNames);

}  // namespace
}  // namespace tokenkeeper

BENCHMARK_MAIN();
