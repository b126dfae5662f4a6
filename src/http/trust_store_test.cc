#include "http/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace tokenkeeper {
namespace {

using testing::TempDir;

// Makes `entries` under `root`: "a/" a directory, "a->b" a symbolic link
// to b, anything else a regular file.
void make(const TempDir& root, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    size_t arrow = e.find("->");
    if (e.back() == '/') {
      ASSERT_EQ(mkdir(root.join(e).c_str(), 0755), 0) << e;
    } else if (arrow != std::string::npos) {
      ASSERT_EQ(symlink(e.substr(arrow + 2).c_str(), root.join(e.substr(0, arrow)).c_str()), 0)
          << e;
    } else {
      testing::writeFileOrDie(root.join(e), "pem");
    }
  }
}

TEST(TrustStoreTest, FirstHashedDirectoryWithHashLinksElseTheFirstBundle) {
  struct Case {
    std::string name;
    // Under a fresh root; "certs" and "pki" are the hashed directories, in
    // that order.
    std::vector<std::string> entries;
    std::vector<std::string> bundles;  // relative to the root
    TrustStore want;                   // relative to the root
  } cases[] = {
      {"hash link",
       {"certs/", "certs/ca.pem", "certs/3513523f.0->ca.pem", "certs/bundle.crt"},
       {"certs/bundle.crt"},
       {"", "certs"}},
      {"second hash of a name",
       {"certs/", "certs/ca.pem", "certs/3513523f.1->ca.pem"},
       {},
       {"", "certs"}},
      {"bundle alone",
       {"certs/", "certs/ca-certificates.crt"},
       {"certs/ca-certificates.crt"},
       {"certs/ca-certificates.crt", ""}},
      {"first bundle that is a file",
       {"certs/", "other/", "other/dir.pem/", "other/b.pem", "other/c.pem"},
       {"other/missing.pem", "other/dir.pem", "other/b.pem", "other/c.pem"},
       {"other/b.pem", ""}},
      {"names that are no hash links",
       {"certs/", "certs/3513523f.pem", "certs/3513523F.0", "certs/3513523f.", "certs/513523f.0",
        "certs/3513523f.0x", "certs/bundle.crt"},
       {"certs/bundle.crt"},
       {"certs/bundle.crt", ""}},
      {"dangling hash link",
       {"certs/", "certs/3513523f.0->gone.pem", "certs/bundle.crt"},
       {"certs/bundle.crt"},
       {"certs/bundle.crt", ""}},
      {"hash link to a directory",
       {"certs/", "certs/sub/", "certs/3513523f.0->sub", "b.crt"},
       {"b.crt"},
       {"b.crt", ""}},
      {"no directory", {"b.crt"}, {"b.crt"}, {"b.crt", ""}},
      {"nothing at all", {"certs/"}, {"missing.crt"}, {"", "certs"}},
      // As RHEL 9 lays it out: /etc/ssl/certs holds bundles, the hash
      // links are elsewhere.
      {"hash links in the second directory only",
       {"certs/", "certs/ca-bundle.crt", "pki/", "pki/ca.pem", "pki/3513523f.0->ca.pem"},
       {"certs/ca-bundle.crt"},
       {"", "pki"}},
      {"no first directory",
       {"pki/", "pki/ca.pem", "pki/3513523f.0->ca.pem", "b.crt"},
       {"b.crt"},
       {"", "pki"}},
      {"hash links in both",
       {"certs/", "certs/ca.pem", "certs/3513523f.0->ca.pem", "pki/", "pki/ca.pem",
        "pki/3513523f.0->ca.pem"},
       {},
       {"", "certs"}},
      {"dangling hash link in the second directory",
       {"certs/", "pki/", "pki/3513523f.0->gone.pem", "b.crt"},
       {"b.crt"},
       {"b.crt", ""}},
      {"nothing at all in either", {"certs/", "pki/"}, {"missing.crt"}, {"", "certs"}},
  };
  for (const Case& c : cases) {
    TempDir root;
    make(root, c.entries);
    std::vector<std::string> bundles;
    for (const std::string& b : c.bundles) bundles.push_back(root.join(b));
    TrustStore got = chooseTrustStore({root.join("certs"), root.join("pki")}, bundles);
    EXPECT_EQ(got.caFile, c.want.caFile.empty() ? "" : root.join(c.want.caFile)) << c.name;
    EXPECT_EQ(got.caDir, c.want.caDir.empty() ? "" : root.join(c.want.caDir)) << c.name;
  }
}

TEST(TrustStoreTest, KnownStoresStartWithDebiansAndCoverTheCommonDistributions) {
  const std::vector<std::string>& d = knownHashedCertDirs();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.front(), "/etc/ssl/certs");
  for (const char* path : {"/etc/pki/ca-trust/extracted/pem/directory-hash"}) {
    EXPECT_NE(std::find(d.begin(), d.end(), path), d.end()) << path;
  }
  const std::vector<std::string>& b = knownCABundles();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.front(), "/etc/ssl/certs/ca-certificates.crt");
  for (const char* path :
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    EXPECT_NE(std::find(b.begin(), b.end(), path), b.end()) << path;
  }
}

}  // namespace
}  // namespace tokenkeeper
