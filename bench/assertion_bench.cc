// The cost of one assertion with a 2048-bit key, next to its floor: one RSA
// signature over a 32-byte digest with a key that is already decoded. The gap
// is what decoding, checking the key, JSON and base64 add.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>

#include "assertion/assertion.h"
#include "assertion/rsa_check.h"
#include "assertion/rsa_key.h"
#include "support/test_keys.h"

namespace tokenkeeper {
namespace {

const std::string& keyFile() {
  static const std::string kFile = testing_keys::pem(
      "RSA PRIVATE KEY", testing_keys::derOf(testing_keys::rsaKey(2048), "type-specific"));
  return kFile;
}

void BM_Assertion(benchmark::State& state) {
  const std::string& file = keyFile();
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    Result<std::string> jwt =
        assertion("https://id.example.com", "281234567890", "281234567891", now, file);
    if (!jwt.ok()) state.SkipWithError(jwt.error().text().c_str());
    benchmark::DoNotOptimize(jwt);
  }
}
BENCHMARK(BM_Assertion)->Unit(benchmark::kMicrosecond);

// One PKCS#1 v1.5 signature with SHA-256 over a 32-byte digest, as the
// service makes it.
void signDigest(benchmark::State& state, EVP_PKEY* key) {
  unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[512];
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  size_t len = sizeof sig;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig, &len, digest, sizeof digest) != 1) {
    state.SkipWithError("signing failed");
  }
  benchmark::DoNotOptimize(sig);
}

void BM_SignatureFloor(benchmark::State& state) {
  EVP_PKEY* key = testing_keys::rsaKey(2048);
  for (auto _ : state) signDigest(state, key);
}
BENCHMARK(BM_SignatureFloor)->Unit(benchmark::kMicrosecond);

// The same signature with a key that has never signed, as every assertion's
// key is: OpenSSL sets up the key's blinding and Montgomery values on first
// use, and that set-up is a fixed cost of decoding the key afresh.
void BM_SignatureFreshKey(benchmark::State& state) {
  EVP_PKEY* key = testing_keys::rsaKey(2048);
  for (auto _ : state) {
    state.PauseTiming();
    KeyPtr fresh(EVP_PKEY_dup(key));
    state.ResumeTiming();
    signDigest(state, fresh.get());
  }
}
BENCHMARK(BM_SignatureFreshKey)->Unit(benchmark::kMicrosecond);

// The parts of the gap, to see where it goes.
void BM_DecodeKey(benchmark::State& state) {
  const std::string& file = keyFile();
  for (auto _ : state) {
    Result<KeyPtr> key = decodeRSAKey(file);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DecodeKey)->Unit(benchmark::kMicrosecond);

void BM_CheckKey(benchmark::State& state) {
  EVP_PKEY* key = testing_keys::rsaKey(2048);
  for (auto _ : state) {
    Status s = checkRSAKey(key);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CheckKey)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tokenkeeper

BENCHMARK_MAIN();
