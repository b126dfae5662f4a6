// UniqueHandle<T, release> owns a pointer that a C library hands out and that
// `release` frees: BN_clear_free, curl_url_cleanup, closedir and the like.
// It is a std::unique_ptr, so the release runs once, only for a non-null
// pointer, when the owner goes out of scope.
//
// Thread safety: as std::unique_ptr.
#ifndef TOKENKEEPER_COMMON_UNIQUE_HANDLE_H_
#define TOKENKEEPER_COMMON_UNIQUE_HANDLE_H_

#include <memory>

namespace tokenkeeper {

template <auto release>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    release(p);
  }
};

template <typename T, auto release>
using UniqueHandle = std::unique_ptr<T, FreeWith<release>>;

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_UNIQUE_HANDLE_H_
