// config is the service's settings record: seven byte strings, built once at
// start-up from the environment and the command line and never changed
// afterwards. Every mint cycle gets its own copy. It lives with the mint
// cycle, the lowest layer that takes it whole; the layers below are given
// only the fields they use.
#ifndef TOKENKEEPER_EXCHANGE_CONFIG_H_
#define TOKENKEEPER_EXCHANGE_CONFIG_H_

#include <string>

namespace tokenkeeper {

struct config {
  std::string tokenURL;  // where the form is posted
  std::string issuer;    // the assertion's audience
  std::string userID;    // the assertion's issuer and subject
  std::string keyID;     // "kid" in the header; empty: the JSON key file's, or none
  std::string keyPath;   // PEM or JSON key file, read at every mint
  std::string scope;     // form field
  std::string outPath;   // the token file
};

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_EXCHANGE_CONFIG_H_
