/* floor: the least a mint can do, as the reference for the service's start-up.
 * Reads the key file, signs one RS256 assertion, POSTs it in one write over
 * a plain socket (or TLS through libssl, trusting SSL_CERT_FILE), reads the
 * answer, writes the access token to a temporary file and renames it over
 * OUT. No settings, no checks beyond what the exchange needs, no retries.
 *
 * Usage: floor URL KEY.pem OUT ISSUER USER_ID
 *        URL is http://HOST:PORT/PATH or https://HOST:PORT/PATH
 * Built by figures.py with: cc -O2 floor.c -lssl -lcrypto */
#define _GNU_SOURCE /* strcasestr */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
  fprintf(stderr, "floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  exit(1);
}

static size_t b64url(const unsigned char* in, size_t n, char* out) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
    out[o++] = abc[v >> 18 & 63];
    out[o++] = abc[v >> 12 & 63];
    if (i + 1 < n) out[o++] = abc[v >> 6 & 63];
    if (i + 2 < n) out[o++] = abc[v & 63];
  }
  out[o] = '\0';
  return o;
}

/* An unencrypted PKCS#8 RSA key in PEM, decoded the cheapest way OpenSSL 3
 * offers: the ASN.1 parser and EVP_PKEY_fromdata, no decoder context. */
static EVP_PKEY* decode_pkcs8(const char* pem, size_t len) {
  static unsigned char b64[16384], der[12288];
  size_t n = 0;
  const char* p = strstr(pem, "-----BEGIN PRIVATE KEY-----");
  const char* end = strstr(pem, "-----END PRIVATE KEY-----");
  if (!p || !end || end > pem + len) return NULL;
  for (p += 27; p < end; ++p)
    if (*p != '\n' && *p != '\r') b64[n++] = (unsigned char)*p;
  int dn = EVP_DecodeBlock(der, b64, (int)n);
  if (dn < 0) return NULL;
  while (n > 0 && b64[n - 1] == '=') --n, --dn;
  const unsigned char* d = der;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(NULL, &d, dn);
  const unsigned char* inner;
  int inner_len;
  if (!p8 || PKCS8_pkey_get0(NULL, &inner, &inner_len, NULL, p8) != 1) return NULL;
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(NULL, &inner, inner_len);
  if (!seq || sk_ASN1_TYPE_num(seq) != 9) return NULL;
  static const char* const names[8] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn[8];
  for (int i = 0; i < 8; ++i) {
    bn[i] = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i + 1)->value.integer, NULL);
    OSSL_PARAM_BLD_push_BN(bld, names[i], bn[i]);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, "RSA", NULL);
  EVP_PKEY* key = NULL;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
    key = NULL;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (int i = 0; i < 8; ++i) BN_free(bn[i]);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

int main(int argc, char** argv) {
  if (argc != 6) die("usage: floor URL KEY.pem OUT ISSUER USER_ID");
  const char *url = argv[1], *key_path = argv[2], *out = argv[3];
  int tls = strncmp(url, "https://", 8) == 0;
  const char* hostport = url + (tls ? 8 : 7);
  const char* path = strchr(hostport, '/');
  const char* colon = strchr(hostport, ':');
  if (!path || !colon || colon > path) die("URL needs HOST:PORT/PATH");
  char host[256], port[16];
  snprintf(host, sizeof host, "%.*s", (int)(colon - hostport), hostport);
  snprintf(port, sizeof port, "%.*s", (int)(path - colon - 1), colon + 1);

  /* Read and sign. */
  static char pem[16384];
  FILE* kf = fopen(key_path, "rb");
  if (!kf) die("cannot open the key");
  size_t pem_len = fread(pem, 1, sizeof pem, kf);
  fclose(kf);
  EVP_PKEY* key = decode_pkcs8(pem, pem_len);
  if (!key) die("cannot decode the key");
  char json[1024], input[2048], sig64[1024];
  long now = (long)time(NULL);
  char* p = input;
  p += b64url((const unsigned char*)"{\"alg\":\"RS256\",\"typ\":\"JWT\"}", 27, p);
  *p++ = '.';
  int jn = snprintf(json, sizeof json,
                    "{\"aud\":\"%s\",\"exp\":%ld,\"iat\":%ld,\"iss\":\"%s\",\"sub\":\"%s\"}",
                    argv[4], now + 300, now - 5, argv[5], argv[5]);
  p += b64url((const unsigned char*)json, (size_t)jn, p);
  unsigned char sig[512];
  size_t sig_len = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(md, NULL, EVP_sha256(), NULL, key) != 1 ||
      EVP_DigestSign(md, sig, &sig_len, (unsigned char*)input, (size_t)(p - input)) != 1)
    die("cannot sign");
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  b64url(sig, sig_len, sig64);

  /* One POST, in one write. */
  static char req[8192];
  char body[4096];
  int bn = snprintf(body, sizeof body,
                    "grant_type=urn%%3Aietf%%3Aparams%%3Aoauth%%3Agrant-type%%3Ajwt-bearer"
                    "&assertion=%s.%s&scope=openid",
                    input, sig64);
  int rn = snprintf(req, sizeof req,
                    "POST %s HTTP/1.1\r\nHost: %s:%s\r\nUser-Agent: floor\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                    path, host, port, bn, body);
  struct addrinfo hints = {0}, *ai;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &ai) != 0) die("cannot resolve the host");
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) die("cannot connect");
  freeaddrinfo(ai);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = NULL;
  SSL* ssl = NULL;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    const char* ca = getenv("SSL_CERT_FILE");
    if (!ctx || !ca || SSL_CTX_load_verify_locations(ctx, ca, NULL) != 1)
      die("cannot load SSL_CERT_FILE");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    ssl = SSL_new(ctx);
    SSL_set1_host(ssl, host);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die("TLS handshake failed");
  }
  if ((tls ? SSL_write(ssl, req, rn) : write(fd, req, (size_t)rn)) != rn) die("cannot send");

  /* Read until the body announced by Content-Length is complete. */
  static char ans[65536];
  size_t got = 0;
  char* body_at = NULL;
  long want = -1;
  for (;;) {
    int n = tls ? SSL_read(ssl, ans + got, (int)(sizeof ans - 1 - got))
                : (int)read(fd, ans + got, sizeof ans - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
    ans[got] = '\0';
    if (!body_at && (body_at = strstr(ans, "\r\n\r\n"))) {
      body_at += 4;
      const char* cl = strcasestr(ans, "\r\nContent-Length:");
      if (cl) want = atol(cl + 17);
    }
    if (body_at && want >= 0 && (long)(ans + got - body_at) >= want) break;
  }
  if (tls) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  close(fd);
  if (strncmp(ans, "HTTP/1.1 200", 12) != 0 || !body_at) die("no 200 answer");
  const char* t = strstr(body_at, "\"access_token\"");
  if (!t || !(t = strchr(t + 14, '"'))) die("no access_token");
  const char* end = strchr(++t, '"');
  if (!end) die("no access_token");

  /* Write the token beside OUT and rename it over OUT. */
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", out);
  int of = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (of < 0 || write(of, t, (size_t)(end - t)) != end - t || close(of) != 0) die("cannot write");
  if (rename(tmp, out) != 0) die("cannot rename");
  return 0;
}
