#include "assertion/rsa_key.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "assertion/bignum.h"
#include "assertion/openssl_error_mark.h"
#include "assertion/pem_block.h"
#include "assertion/rsa_check.h"
#include "common/unique_handle.h"

namespace tokenkeeper {

namespace {

// Refuses every request, so that OpenSSL never prompts on a terminal.
int refusePassphrase(char*, size_t, size_t*, const OSSL_PARAM*, void*) { return 0; }

// Frees a parsed SEQUENCE whose items are parts of a private key: each
// item's bytes are wiped first, since ASN1_TYPE_free does not.
void freeWipedSequence(ASN1_SEQUENCE_ANY* seq) {
  for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
    const ASN1_TYPE* item = sk_ASN1_TYPE_value(seq, i);
    int type = ASN1_TYPE_get(item);
    if (type != V_ASN1_BOOLEAN && type != V_ASN1_NULL && type != V_ASN1_OBJECT &&
        item->value.asn1_string != nullptr) {
      ASN1_STRING* bytes = item->value.asn1_string;
      OPENSSL_cleanse(bytes->data, static_cast<size_t>(bytes->length));
    }
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
}
using SequencePtr = UniqueHandle<ASN1_SEQUENCE_ANY, freeWipedSequence>;

// The parameters hold the key's numbers, which OSSL_PARAM_free leaves in
// place (OpenSSL 3.0 has no OSSL_PARAM_clear_free).
void freeWipedParams(OSSL_PARAM* params) {
  for (OSSL_PARAM* p = params; p->key != nullptr; ++p) {
    if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
  }
  OSSL_PARAM_free(params);
}

// A DER SEQUENCE that fills all of `der`, or null. Here and below, null
// (false, empty) is an ordinary answer: the data is not in this form, and
// the caller tries the next one.
SequencePtr parseSequence(std::string_view der) {
  if (der.size() > LONG_MAX) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &data, static_cast<long>(der.size())));
  if (!seq || data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return nullptr;
  }
  return seq;
}

// Appends the items `from` to `to` - 1 of `seq`, each an INTEGER, to
// `numbers`; false if one is not.
bool appendIntegers(const ASN1_SEQUENCE_ANY* seq, int from, int to, std::vector<BNPtr>* numbers) {
  for (int i = from; i < to; ++i) {
    const ASN1_TYPE* item = sk_ASN1_TYPE_value(seq, i);
    if (ASN1_TYPE_get(item) != V_ASN1_INTEGER) return false;
    BNPtr n(ASN1_INTEGER_to_BN(item->value.integer, nullptr));
    if (!n) return false;
    numbers->push_back(std::move(n));
  }
  return true;
}

// The numbers of a PKCS#1 RSAPrivateKey, without its version, in the order
// n, e, d, then for each prime its factor, exponent and coefficient (none
// for the first prime); empty when `der` is not such a key. A key of more
// than two primes (version 1) lists the others in a SEQUENCE of
// OtherPrimeInfo, each the SEQUENCE prime, exponent, coefficient.
std::vector<BNPtr> rsaPrivateKeyNumbers(std::string_view der) {
  std::vector<BNPtr> numbers;
  SequencePtr seq = parseSequence(der);
  if (!seq) return {};
  int items = sk_ASN1_TYPE_num(seq.get());
  if (items != 9 && items != 10) return {};
  if (!appendIntegers(seq.get(), 0, 9, &numbers)) return {};
  if (BN_is_word(numbers[0].get(), items == 9 ? 0 : 1) == 0) return {};
  numbers.erase(numbers.begin());
  if (items == 9) return numbers;

  const ASN1_TYPE* others = sk_ASN1_TYPE_value(seq.get(), 9);
  if (ASN1_TYPE_get(others) != V_ASN1_SEQUENCE) return {};
  const ASN1_STRING* othersDER = others->value.sequence;
  SequencePtr infos = parseSequence(
      std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(othersDER)),
                       static_cast<size_t>(ASN1_STRING_length(othersDER))));
  if (!infos) return {};
  int count = sk_ASN1_TYPE_num(infos.get());
  if (count < 1 || static_cast<size_t>(count) > kMaxPrimes - 2) return {};
  for (int i = 0; i < count; ++i) {
    const ASN1_TYPE* info = sk_ASN1_TYPE_value(infos.get(), i);
    if (ASN1_TYPE_get(info) != V_ASN1_SEQUENCE) return {};
    const ASN1_STRING* infoDER = info->value.sequence;
    SequencePtr triple = parseSequence(
        std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(infoDER)),
                         static_cast<size_t>(ASN1_STRING_length(infoDER))));
    if (!triple || sk_ASN1_TYPE_num(triple.get()) != 3 ||
        !appendIntegers(triple.get(), 0, 3, &numbers)) {
      return {};
    }
  }
  return numbers;
}

// A PKCS#1 RSAPrivateKey, read with OpenSSL's ASN.1 parser and built with
// EVP_PKEY_fromdata. Setting up a decoder context costs more than the rest
// of an assertion's making apart from the signature, and a key is decoded
// at every mint; the decoder also lets go of its copies of the key without
// wiping them. Anything else returns null and takes the decoder's way.
KeyPtr parseRSAPrivateKey(std::string_view der) {
  std::vector<BNPtr> numbers = rsaPrivateKeyNumbers(der);
  if (numbers.empty()) return nullptr;
  // n, e, d, p, q, dp, dq, qinv, then a triple for each further prime.
  std::vector<std::string> names = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (size_t prime = 3; names.size() < numbers.size(); ++prime) {
    names.push_back(OSSL_PKEY_PARAM_RSA_FACTOR + std::to_string(prime));
    names.push_back(OSSL_PKEY_PARAM_RSA_EXPONENT + std::to_string(prime));
    names.push_back(OSSL_PKEY_PARAM_RSA_COEFFICIENT + std::to_string(prime - 1));
  }
  UniqueHandle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (OSSL_PARAM_BLD_push_BN(bld.get(), names[i].c_str(), numbers[i].get()) != 1) return nullptr;
  }
  UniqueHandle<OSSL_PARAM, freeWipedParams> params(OSSL_PARAM_BLD_to_param(bld.get()));
  UniqueHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  KeyPtr key(raw);
  if (!checkRSAKey(key.get()).ok()) return nullptr;
  return key;
}

// The same for an unencrypted PKCS#8 PrivateKeyInfo of algorithm
// rsaEncryption, whose key is a PKCS#1 RSAPrivateKey. Freeing the structure
// wipes the key it holds.
KeyPtr parseRSAPKCS8(std::string_view der) {
  if (der.size() > LONG_MAX) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  UniqueHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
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
  return parseRSAPrivateKey(
      std::string_view(reinterpret_cast<const char*>(inner), static_cast<size_t>(innerLen)));
}

// An RSA private key in DER, as a PKCS#1 RSAPrivateKey or an unencrypted
// PKCS#8 PrivateKeyInfo of algorithm rsaEncryption, with consistent numbers
// and nothing after it. The two forms are read by parseRSAPrivateKey and
// parseRSAPKCS8; OpenSSL's type-specific RSA decoder, which in 3.0 takes
// both, reads what they leave (keys of more primes). Null when none takes
// it: decodeRSAKey then reports the general PKCS#8 parser's reason.
KeyPtr parseRSAPrivateKeyDER(std::string_view der) {
  ErrorMark mark;
  if (KeyPtr key = parseRSAPrivateKey(der)) return key;
  if (KeyPtr key = parseRSAPKCS8(der)) return key;
  EVP_PKEY* raw = nullptr;
  UniqueHandle<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), refusePassphrase, nullptr) != 1) {
    return nullptr;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  bool ok = OSSL_DECODER_from_data(ctx.get(), &data, &left) == 1;
  KeyPtr key(raw);
  if (!ok || !key || left != 0 || !EVP_PKEY_is_a(key.get(), "RSA") ||
      !checkRSAKey(key.get()).ok()) {
    return nullptr;
  }
  return key;
}

std::string algorithmName(const PKCS8_PRIV_KEY_INFO* p8) {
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
// Past LONG_MAX bytes, which d2i cannot be given, the rest is trailing data.
Result<KeyPtr> parsePKCS8(std::string_view der) {
  ErrorMark mark;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  UniqueHandle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(d2i_PKCS8_PRIV_KEY_INFO(
      nullptr, &data, static_cast<long>(std::min<size_t>(der.size(), LONG_MAX))));
  if (!p8) return Error("the data is not a PKCS#8 PrivateKeyInfo structure");
  if (data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("trailing data after the PKCS#8 structure");
  }
  KeyPtr key(EVP_PKCS82PKEY_ex(p8.get(), nullptr, nullptr));
  if (!key) return Error("cannot decode the PKCS#8 key of algorithm %s", {algorithmName(p8.get())});
  return key;
}

// The "%T" of "the key holds %T, not RSA": one readable name per kind of key.
std::string kindName(const EVP_PKEY* key) {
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
  Result<SecretBytes> content = firstPEMBlock(pemBytes);
  if (!content.ok()) return content.error();
  if (KeyPtr rsa = parseRSAPrivateKeyDER(content.value())) return rsa;
  Result<KeyPtr> parsed = parsePKCS8(content.value());
  if (!parsed.ok()) return Error::wrap("the key is not an RSA private key: %w", parsed.error());
  if (!EVP_PKEY_is_a(parsed.value().get(), "RSA")) {
    return Error("the key holds %s, not RSA", {kindName(parsed.value().get())});
  }
  if (Status s = checkRSAKey(parsed.value().get()); !s.ok()) {
    return Error::wrap("the key is not an RSA private key: %w", s.error());
  }
  return std::move(parsed).value();
}

}  // namespace tokenkeeper
