// The system's trust store for server certificates when SSL_CERT_FILE and
// SSL_CERT_DIR are both unset. A hashed directory (OpenSSL's c_rehash
// layout) is preferred wherever the host has one: OpenSSL then loads only
// the certificates a chain needs, instead of holding a whole bundle in
// memory between mints. Distributions keep theirs in different places, so
// each known one is tried in turn before any bundle. Minimal container
// images often ship only a bundle file, so without hash links in any of
// them the first bundle that exists in the usual places serves instead.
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

// Debian and Ubuntu's /etc/ssl/certs first, then RHEL 9's and Fedora's
// directory-hash (on those /etc/ssl/certs leads to the bundles alone).
const std::vector<std::string>& knownHashedCertDirs();

// Debian and Ubuntu, Fedora and RHEL (two places), openSUSE, Alpine.
const std::vector<std::string>& knownCABundles();

// The first of `hashedDirs` that holds at least one hash link (a name of
// eight hex digits, a dot and a digit, that resolves to a regular file);
// otherwise the first of `bundles` that is a regular file; otherwise the
// first of `hashedDirs` all the same. `hashedDirs` must not be empty.
TrustStore chooseTrustStore(const std::vector<std::string>& hashedDirs,
                            const std::vector<std::string>& bundles);

// chooseTrustStore(knownHashedCertDirs(), knownCABundles()).
TrustStore systemTrustStore();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_HTTP_TRUST_STORE_H_
