// Test support, preloaded into the binary under test with LD_PRELOAD: makes
// libcurl refuse one setting, or refuse to make a handle, as an older or
// smaller libcurl, or one short of memory, would.
//
// TOKENKEEPER_REFUSE_CURLOPT=N: curl_easy_setopt with the option numbered N
// returns CURLE_UNKNOWN_OPTION and changes nothing; every other call goes
// on to libcurl. TOKENKEEPER_REFUSE_CURLOPT=init: curl_easy_init returns
// null. When TOKENKEEPER_REFUSE_CURLOPT_MARK names a file, it is created
// at the first call that reaches this library, so that a test can tell a
// binary whose libcurl is linked in (the lean build) from one that ignored
// the refusal.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const char* refused() {
  const char* v = std::getenv("TOKENKEEPER_REFUSE_CURLOPT");
  return v != nullptr ? v : "";
}

void markReached() {
  static bool marked = false;
  const char* mark = std::getenv("TOKENKEEPER_REFUSE_CURLOPT_MARK");
  if (marked || mark == nullptr) return;
  marked = true;
  int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" {

CURL* curl_easy_init() {
  using Init = CURL* (*)();
  static Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_easy_init"));
  markReached();
  if (std::strcmp(refused(), "init") == 0) return nullptr;
  return real();
}

// Every option the service sets takes a long, a pointer or a curl_off_t:
// on the 64-bit Linux targets all three are passed alike, in one general
// register, so the argument is taken and handed on as a pointer.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using SetOpt = CURLcode (*)(CURL*, CURLoption, ...);
  static SetOpt real = reinterpret_cast<SetOpt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  markReached();
  va_list args;
  // The signature is curl.h's; CURLoption is an int-sized enum, which the
  // promotion leaves as it is.
  va_start(args, option);  // NOLINT(clang-diagnostic-varargs)
  void* value = va_arg(args, void*);
  va_end(args);
  const char* which = refused();
  if (*which != '\0' && std::atol(which) == static_cast<long>(option)) return CURLE_UNKNOWN_OPTION;
  return real(handle, option, value);
}

}  // extern "C"
