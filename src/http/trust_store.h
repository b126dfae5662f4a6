// The system's trust store for server certificates when SSL_CERT_FILE and
// SSL_CERT_DIR are both unset. A hashed directory (OpenSSL's c_rehash
// layout) is preferred: OpenSSL then loads only the certificates a chain
// needs, instead of holding a whole bundle in memory between mints. Minimal
// container images often ship only a bundle file, so without hash links the
// first bundle that exists in the usual places serves instead.
//
// Thread safety: the functions read the file system and keep no state.
#ifndef TOKENKEEPER_HTTP_TRUST_STORE_H_
#define TOKENKEEPER_HTTP_TRUST_STORE_H_

#include <string>
#include <vector>

namespace tokenkeeper {

// Exactly one of the two is set.
struct TrustStore {
  std::string caFile;  // a PEM bundle
  std::string caDir;   // a hashed directory
};

inline constexpr char kHashedCertDir[] = "/etc/ssl/certs";

// Debian and Ubuntu, Fedora and RHEL (two places), openSUSE, Alpine.
const std::vector<std::string>& knownCABundles();

// `hashedDir` when it holds at least one hash link (a name of eight hex
// digits, a dot and a digit, that resolves); otherwise the first of
// `bundles` that is a regular file; otherwise `hashedDir` all the same.
TrustStore chooseTrustStore(const std::string& hashedDir, const std::vector<std::string>& bundles);

// chooseTrustStore(kHashedCertDir, knownCABundles()).
TrustStore systemTrustStore();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_HTTP_TRUST_STORE_H_
