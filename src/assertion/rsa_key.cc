#include "assertion/rsa_key.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "assertion/openssl_error_mark.h"
#include "assertion/pem_block.h"
#include "assertion/rsa_check.h"

namespace tokenkeeper {

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct PKCS8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p8) const { PKCS8_PRIV_KEY_INFO_free(p8); }
};

// Refuses every request, so that OpenSSL never prompts on a terminal.
int RefusePassphrase(char*, size_t, size_t*, const OSSL_PARAM*, void*) { return 0; }

struct SequenceFree {
  void operator()(ASN1_SEQUENCE_ANY* seq) const { sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free); }
};
struct BNFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The common case, a two-prime PKCS#1 RSAPrivateKey, read with OpenSSL's
// ASN.1 parser and built with EVP_PKEY_fromdata. Setting up a decoder
// context costs more than the rest of an assertion's making apart from the
// signature, and a key is decoded at every mint. Anything else, multi-prime
// keys included, returns null and takes the decoder's way.
KeyPtr ParseTwoPrimePKCS1(std::string_view der) {
  if (der.size() > LONG_MAX) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree> seq(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &data, static_cast<long>(der.size())));
  if (!seq || data != reinterpret_cast<const unsigned char*>(der.data()) + der.size() ||
      sk_ASN1_TYPE_num(seq.get()) != 9) {
    return nullptr;
  }
  std::unique_ptr<BIGNUM, BNFree> numbers[9];
  for (int i = 0; i < 9; ++i) {
    const ASN1_TYPE* item = sk_ASN1_TYPE_value(seq.get(), i);
    if (ASN1_TYPE_get(item) != V_ASN1_INTEGER) return nullptr;
    numbers[i].reset(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
    if (!numbers[i]) return nullptr;
  }
  if (!BN_is_zero(numbers[0].get())) return nullptr;  // version 0: two primes
  static const char* const kNames[8] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  for (int i = 0; i < 8; ++i) {
    if (OSSL_PARAM_BLD_push_BN(bld.get(), kNames[i], numbers[i + 1].get()) != 1) return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  KeyPtr key(raw);
  if (!CheckRSAKey(key.get()).ok()) return nullptr;
  return key;
}

// The same for an unencrypted PKCS#8 PrivateKeyInfo of algorithm
// rsaEncryption, whose key is a PKCS#1 RSAPrivateKey.
KeyPtr ParseTwoPrimePKCS8(std::string_view der) {
  if (der.size() > LONG_MAX) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, PKCS8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(der.size())));
  if (!p8 || data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return nullptr;
  }
  const ASN1_OBJECT* alg = nullptr;
  const unsigned char* inner = nullptr;
  int innerLen = 0;
  if (PKCS8_pkey_get0(&alg, &inner, &innerLen, nullptr, p8.get()) != 1 ||
      OBJ_obj2nid(alg) != NID_rsaEncryption || innerLen < 0) {
    return nullptr;
  }
  return ParseTwoPrimePKCS1(
      std::string_view(reinterpret_cast<const char*>(inner), static_cast<size_t>(innerLen)));
}

// A PKCS#1 RSAPrivateKey with consistent numbers and nothing after it, or
// null. OpenSSL 3.0's type-specific RSA decoder also takes a PKCS#8 RSA key,
// which gives the same key.
KeyPtr ParsePKCS1(std::string_view der) {
  ErrorMark mark;
  if (KeyPtr key = ParseTwoPrimePKCS1(der)) return key;
  if (KeyPtr key = ParseTwoPrimePKCS8(der)) return key;
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), RefusePassphrase, nullptr) != 1) {
    return nullptr;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  bool ok = OSSL_DECODER_from_data(ctx.get(), &data, &left) == 1;
  KeyPtr key(raw);
  if (!ok || !key || left != 0 || !EVP_PKEY_is_a(key.get(), "RSA") ||
      !CheckRSAKey(key.get()).ok()) {
    return nullptr;
  }
  return key;
}

std::string AlgorithmName(const PKCS8_PRIV_KEY_INFO* p8) {
  const ASN1_OBJECT* alg = nullptr;
  char buf[128];
  if (PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, p8) != 1 || alg == nullptr ||
      OBJ_obj2txt(buf, sizeof buf, alg, 0) <= 0) {
    return "?";
  }
  return buf;
}

// A PKCS#8 PrivateKeyInfo, unencrypted, of any algorithm OpenSSL knows. The
// structure is checked by the strict ASN.1 parser first, since OpenSSL 3.0's
// PrivateKeyInfo decoders also take a key in its algorithm's own form.
Result<KeyPtr> ParsePKCS8(std::string_view der) {
  ErrorMark mark;
  if (der.size() > LONG_MAX) return Error("the data is too long for a PKCS#8 structure");
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, PKCS8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &data, static_cast<long>(der.size())));
  if (!p8) return Error("the data is not a PKCS#8 PrivateKeyInfo structure");
  if (data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("trailing data after the PKCS#8 structure");
  }
  KeyPtr key(EVP_PKCS82PKEY_ex(p8.get(), nullptr, nullptr));
  if (!key) return Error("cannot decode the PKCS#8 key of algorithm %s", {AlgorithmName(p8.get())});
  return key;
}

// The "%T" of "the key holds %T, not RSA": one readable name per kind of key.
std::string KindName(const EVP_PKEY* key) {
  struct Kind {
    const char* type;
    const char* name;
  };
  static constexpr Kind kKinds[] = {
      {"EC", "an ECDSA private key"},        {"SM2", "an SM2 private key"},
      {"ED25519", "an Ed25519 private key"}, {"ED448", "an Ed448 private key"},
      {"X25519", "an X25519 private key"},   {"X448", "an X448 private key"},
      {"DSA", "a DSA private key"},          {"DH", "a DH private key"},
      {"DHX", "a DH private key"},           {"RSA-PSS", "an RSA-PSS private key"},
  };
  for (const Kind& k : kKinds) {
    if (EVP_PKEY_is_a(key, k.type)) return k.name;
  }
  const char* type = EVP_PKEY_get0_type_name(key);
  return std::string("a ") + (type != nullptr ? type : "unknown") + " private key";
}

}  // namespace

Result<KeyPtr> decodeRSAKey(std::string_view pemBytes) {
  std::optional<std::string> content = FirstPEMBlock(pemBytes);
  if (!content) return Error("the key file is not PEM");
  if (KeyPtr key = ParsePKCS1(*content)) return key;
  Result<KeyPtr> parsed = ParsePKCS8(*content);
  if (!parsed.ok()) return Error::Wrap("the key is not an RSA private key: %w", parsed.error());
  if (!EVP_PKEY_is_a(parsed.value().get(), "RSA")) {
    return Error("the key holds %s, not RSA", {KindName(parsed.value().get())});
  }
  if (Status s = CheckRSAKey(parsed.value().get()); !s.ok()) {
    return Error::Wrap("the key is not an RSA private key: %w", s.error());
  }
  return std::move(parsed).value();
}

}  // namespace tokenkeeper
