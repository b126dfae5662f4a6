// BNPtr owns an OpenSSL BIGNUM that may hold part of a private key, so it
// is released with BN_clear_free, which wipes the number before freeing it.
//
// Thread safety: as std::unique_ptr.
#ifndef TOKENKEEPER_ASSERTION_BIGNUM_H_
#define TOKENKEEPER_ASSERTION_BIGNUM_H_

#include <openssl/bn.h>

#include "common/unique_handle.h"

namespace tokenkeeper {

using BNPtr = UniqueHandle<BIGNUM, BN_clear_free>;

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_ASSERTION_BIGNUM_H_
