// SecretBytes holds private key material: a string whose allocator wipes
// every block before it gives it back, so that neither the final buffer nor
// the smaller ones left behind as it grows keep the key in freed memory.
// A string short enough to live inside the object itself (15 bytes in
// libstdc++) is not wiped; callers reserve key-sized buffers up front.
// The wipe is OPENSSL_cleanse, which the compiler may not drop, so whoever
// uses SecretBytes links libcrypto (the assertion and the key file do).
//
// Thread safety: as std::string.
#ifndef TOKENKEEPER_COMMON_SECRET_BYTES_H_
#define TOKENKEEPER_COMMON_SECRET_BYTES_H_

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tokenkeeper {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_SECRET_BYTES_H_
