#include "http/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "common/unique_handle.h"

namespace tokenkeeper {
namespace {

// "3513523f.0": eight lower-case hex digits, a dot, one or more digits.
bool isHashLinkName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok =
        i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool holdsHashLinks(const std::string& dir) {
  UniqueHandle<DIR, closedir> d(opendir(dir.c_str()));
  if (d == nullptr) return false;
  while (const dirent* e = readdir(d.get())) {
    if (!isHashLinkName(e->d_name)) continue;
    struct stat st {};
    // A dangling link serves no certificate.
    if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const std::vector<std::string>& knownHashedCertDirs() {
  static const std::vector<std::string> kDirs = {
      "/etc/ssl/certs",
      "/etc/pki/ca-trust/extracted/pem/directory-hash",
  };
  return kDirs;
}

const std::vector<std::string>& knownCABundles() {
  static const std::vector<std::string> kBundles = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  return kBundles;
}

TrustStore chooseTrustStore(const std::vector<std::string>& hashedDirs,
                            const std::vector<std::string>& bundles) {
  for (const std::string& dir : hashedDirs) {
    if (holdsHashLinks(dir)) return {"", dir};
  }
  for (const std::string& bundle : bundles) {
    if (isRegularFile(bundle)) return {bundle, ""};
  }
  // Nothing better: verification then fails with the library's own reason.
  return {"", hashedDirs.front()};
}

TrustStore systemTrustStore() { return chooseTrustStore(knownHashedCertDirs(), knownCABundles()); }

}  // namespace tokenkeeper
