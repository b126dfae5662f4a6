/*
 * Makes keys with OpenSSL, encodes them as DER or PEM, and derives altered or public-only copies,
 * so that tests need no stored key files. Most keys are handed to the caller as a KeyPtr, but
 * rsaKey lends a pointer that its cache keeps. A step that cannot make or encode something throws
 * through fail, while verifyRS256 and decodeBase64URL answer false for bad input. Encoders,
 * contexts and certificates sit in smart pointers, so they are freed when fail throws.
 */
#include "support/test_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tokenkeeper::testing_keys {
namespace {

// Turns a C free function into a deleter type for unique_ptr. The function must return void to
// match, which is why BIOPtr uses BIO_free_all: BIO_free returns an int.
template <typename T, void (*f)(T*)>
struct Free {
  void operator()(T* p) const { f(p); }
};
using BIOPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test keys: " + what); }

// BIO_get_mem_data returns a pointer into the BIO's own buffer, without a terminating NUL, so the
// text is copied by length while the BIO still exists.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

EVP_PKEY* rsaKey(int bits) {
  static std::map<int, KeyPtr> cache;
  // Indexing adds an empty entry for a new size. If making the key then fails, the entry stays
  // empty and the next call tries again.
  KeyPtr& key = cache[bits];
  if (!key) {
    key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) fail("cannot make an RSA key");
  }
  // The caller must neither free nor change this key, since later calls with the same size get the
  // same one.
  return key.get();
}

KeyPtr threePrimeRSAKey() {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // Must start as null, which tells EVP_PKEY_generate to allocate the key. The size and number of
  // primes can be set only after keygen_init, so the order of the conditions matters.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    fail("cannot make a three-prime RSA key");
  }
  return KeyPtr(raw);
}

KeyPtr otherKey(const char* type, const char* curve) {
  // EVP_PKEY_Q_keygen is variadic and reads further arguments according to the type: "EC" needs a
  // curve name, "ED25519" takes nothing more. Type "RSA" would read a size instead, so it must not
  // be asked for here.
  EVP_PKEY* raw = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (raw == nullptr) fail(std::string("cannot make a key of type ") + type);
  return KeyPtr(raw);
}

std::string derOf(EVP_PKEY* key, const char* structure) {
  // Comparing as string_view compares the text; two const char pointers would be compared by
  // address.
  bool pub = std::string_view(structure) == "SubjectPublicKeyInfo";
  bool encrypted = std::string_view(structure) == "EncryptedPrivateKeyInfo";
  std::unique_ptr<OSSL_ENCODER_CTX, Free<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, "DER",
                                    structure, nullptr));
  if (!ctx) fail(std::string("no encoder for ") + structure);
  if (encrypted) {
    static const unsigned char kPass[] = "secret";
    // The cipher is what makes the encoder encrypt. The length leaves out the array's closing NUL,
    // so the pass phrase is 6 bytes, not 7.
    if (OSSL_ENCODER_CTX_set_cipher(ctx.get(), "AES-256-CBC", nullptr) != 1 ||
        OSSL_ENCODER_CTX_set_passphrase(ctx.get(), kPass, sizeof kPass - 1) != 1) {
      fail("cannot set up encryption");
    }
  }
  // A null pointer makes the encoder allocate the buffer, which then belongs to this function: it
  // is copied and released with OPENSSL_free.
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1)
    fail(std::string("cannot encode ") + structure);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::string certificateDER(EVP_PKEY* key) {
  std::unique_ptr<X509, Free<X509, X509_free>> cert(X509_new());
  // Subject and issuer are the same name, and the certificate is valid for 3600 seconds from now.
  // Signing comes last because the signature covers the other fields. X509_sign returns the
  // signature's length, so success is any positive value rather than 1.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("test"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    fail("cannot make a certificate");
  }
  // With a null pointer i2d_X509 allocates the buffer; given a buffer, it would write there and
  // move the pointer past the end.
  unsigned char* data = nullptr;
  int len = i2d_X509(cert.get(), &data);
  if (len <= 0) fail("cannot encode a certificate");
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  return out;
}

std::string encryptedTraditionalPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  static unsigned char kPass[] = "secret";
  // The "traditional" call is needed for this format, since PEM_write_bio_PrivateKey would write
  // PKCS#8 instead.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_128_cbc(), kPass,
                                                   sizeof kPass - 1, nullptr, nullptr) != 1) {
    fail("cannot write an encrypted PEM key");
  }
  return bioText(bio.get());
}

std::string pem(std::string_view label, std::string_view der) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // A string_view need not end in NUL, but PEM_write_bio expects a C string, hence the copy.
  std::string name(label);
  if (!bio ||
      PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    fail("cannot write PEM");
  }
  return bioText(bio.get());
}

KeyPtr alterRSANumber(EVP_PKEY* key, const std::string& param,
                      const std::function<void(BIGNUM*)>& change) {
  std::vector<std::string> names = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E,
                                    OSSL_PKEY_PARAM_RSA_D};
  // OpenSSL numbers these names from 1, up to ten primes. Coefficients stop at 9, because a key
  // with n primes has n - 1 of them.
  for (int i = 1; i <= 10; ++i) {
    names.push_back(OSSL_PKEY_PARAM_RSA_FACTOR + std::to_string(i));
    names.push_back(OSSL_PKEY_PARAM_RSA_EXPONENT + std::to_string(i));
    if (i < 10) names.push_back(OSSL_PKEY_PARAM_RSA_COEFFICIENT + std::to_string(i));
  }
  std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(
      OSSL_PARAM_BLD_new());
  std::vector<BNPtr> values;  // must outlive the build
  bool found = false;
  for (const std::string& name : names) {
    BIGNUM* bn = nullptr;
    // The null bn makes OpenSSL allocate a copy, so changing it leaves `key` as it was. Numbers
    // the key lacks are skipped, such as the third factor of a two-prime key.
    if (EVP_PKEY_get_bn_param(key, name.c_str(), &bn) != 1) continue;
    values.emplace_back(bn);
    if (name == param) {
      change(bn);
      found = true;
    }
    if (OSSL_PARAM_BLD_push_BN(bld.get(), name.c_str(), bn) != 1) fail("cannot push " + name);
  }
  // Catches a misspelt name or one without its number, which would otherwise give back an
  // unaltered copy.
  if (!found) fail("the key has no number " + param);
  std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>> params(
      OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    fail("cannot rebuild the key");
  }
  return KeyPtr(raw);
}

KeyPtr publicKey(EVP_PKEY* key) {
  std::string der = derOf(key, "SubjectPublicKeyInfo");
  // d2i_PUBKEY moves the pointer it is given, so it gets one of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) fail("cannot decode the public key");
  return KeyPtr(raw);
}

bool verifyRS256(EVP_PKEY* pub, std::string_view input, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The init call fills in pctx, which the next condition uses and ctx owns, so it is not freed
  // here. RS256 means PKCS#1 v1.5 padding with SHA-256; a key that is not RSA fails at the padding
  // step. Comparing with 1 also counts OpenSSL's negative error results as "not valid".
  return ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pub) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

bool decodeBase64URL(std::string_view text, std::string* out) {
  std::string std64(text);
  for (char& c : std64) {
    // Must come before the replacements below, which bring '+' and '/' into the text themselves.
    if (c == '+' || c == '/' || c == '=') return false;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Six characters such as "Zm9vYg" get 2 signs of padding, and a multiple of four gets none.
  // Padding of 3 would mean one character left over, whose 6 bits cannot fill a byte.
  size_t pad = (4 - std64.size() % 4) % 4;
  if (pad == 3) return false;
  std64.append(pad, '=');
  std::string raw(std64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(std64.data()),
                          static_cast<int>(std64.size()));
  // Returning here leaves `out` untouched.
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "Zm9vYg==" gives 6, and taking off 2 leaves the
  // 4 bytes of "foob".
  raw.resize(static_cast<size_t>(n) - pad);
  *out = raw;
  return true;
}

}  // namespace tokenkeeper::testing_keys
