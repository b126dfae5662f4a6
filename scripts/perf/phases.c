/* phases: times, in one fresh process, the library steps a mint cycle is
 * made of, first use (cold) and steady state (warm): curl_global_init, the
 * decoding of an RSA key from PEM with an OpenSSL 3 decoder, one RS256
 * signature (SHA-256 + PKCS#1 v1.5 by EVP_PKEY_sign) and the creation of a
 * curl easy handle. Wall time and process CPU time, in microseconds.
 *
 * Usage: phases KEY.pem [WARM_ROUNDS]
 * Built by the perf scripts with: cc -O2 phases.c -lcrypto -lcurl */
#include <curl/curl.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_us(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static char pem[16384];
static size_t pem_len;

static EVP_PKEY* decode(void) {
  EVP_PKEY* key = NULL;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", NULL, "RSA", EVP_PKEY_KEYPAIR, NULL, NULL);
  const unsigned char* data = (const unsigned char*)pem;
  size_t left = pem_len;
  if (!ctx || OSSL_DECODER_from_data(ctx, &data, &left) != 1) {
    fprintf(stderr, "phases: cannot decode the key\n");
    exit(1);
  }
  OSSL_DECODER_CTX_free(ctx);
  return key;
}

static void sign(EVP_PKEY* key) {
  static const char input[] =
      "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJhdWQiOiJodHRwczovL2lkcC50ZXN0In0";
  unsigned char digest[32], sig[512];
  unsigned int dlen = 0;
  size_t slen = sizeof sig;
  EVP_Digest(input, sizeof input - 1, digest, &dlen, EVP_sha256(), NULL);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
  if (!ctx || EVP_PKEY_sign_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx, sig, &slen, digest, dlen) != 1) {
    fprintf(stderr, "phases: cannot sign\n");
    exit(1);
  }
  EVP_PKEY_CTX_free(ctx);
}

#define STEP(label, stmt)                                                              \
  do {                                                                                 \
    double w0 = now_us(CLOCK_MONOTONIC), c0 = now_us(CLOCK_PROCESS_CPUTIME_ID);        \
    stmt;                                                                              \
    printf("%-28s wall %8.1f us  cpu %8.1f us\n", label, now_us(CLOCK_MONOTONIC) - w0, \
           now_us(CLOCK_PROCESS_CPUTIME_ID) - c0);                                     \
  } while (0)

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: phases KEY.pem [WARM_ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? atoi(argv[2]) : 200;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  pem_len = fread(pem, 1, sizeof pem, f);
  fclose(f);

  EVP_PKEY* key = NULL;
  CURL* h = NULL;
  STEP("cold curl_global_init", curl_global_init(CURL_GLOBAL_DEFAULT));
  STEP("cold key decode", key = decode());
  STEP("cold RS256 sign", sign(key));
  STEP("cold curl_easy_init", h = curl_easy_init());
  curl_easy_cleanup(h);

  double w0 = now_us(CLOCK_MONOTONIC), c0 = now_us(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < rounds; i++) EVP_PKEY_free(decode());
  printf("%-28s wall %8.1f us  cpu %8.1f us\n", "warm key decode",
         (now_us(CLOCK_MONOTONIC) - w0) / rounds, (now_us(CLOCK_PROCESS_CPUTIME_ID) - c0) / rounds);
  w0 = now_us(CLOCK_MONOTONIC), c0 = now_us(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < rounds; i++) sign(key);
  printf("%-28s wall %8.1f us  cpu %8.1f us\n", "warm RS256 sign",
         (now_us(CLOCK_MONOTONIC) - w0) / rounds, (now_us(CLOCK_PROCESS_CPUTIME_ID) - c0) / rounds);
  w0 = now_us(CLOCK_MONOTONIC), c0 = now_us(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < rounds; i++) {
    EVP_PKEY* fresh = decode();
    sign(fresh);
    EVP_PKEY_free(fresh);
  }
  printf("%-28s wall %8.1f us  cpu %8.1f us\n", "warm decode + sign, new key",
         (now_us(CLOCK_MONOTONIC) - w0) / rounds, (now_us(CLOCK_PROCESS_CPUTIME_ID) - c0) / rounds);
  EVP_PKEY_free(key);
  curl_global_cleanup();
  return 0;
}
