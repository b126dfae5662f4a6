// ErrorMark removes, when it goes out of scope, what OpenSSL added to the
// thread's error queue since it was made. Failed parses and signatures leave
// entries there, where a later, unrelated caller (libcurl, for one) would find
// them and take them for its own. Not copyable; one thread.
#ifndef TOKENKEEPER_ASSERTION_OPENSSL_ERROR_MARK_H_
#define TOKENKEEPER_ASSERTION_OPENSSL_ERROR_MARK_H_

#include <openssl/err.h>

namespace tokenkeeper {

class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_OPENSSL_ERROR_MARK_H_
