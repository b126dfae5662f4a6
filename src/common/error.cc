#include "common/error.h"

#include <cstdio>
#include <cstdlib>

namespace tokenkeeper {
namespace {

// Expands "%s", "%d" (next argument) and "%w" (the cause) in one pass.
std::string expand(std::string_view format, std::initializer_list<std::string_view> args,
                   const Error* cause) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char ch = format[i];
    if (ch == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if ((verb == 's' || verb == 'd') && next != args.end()) {
        out.append(*next++);
        ++i;
        continue;
      }
      if (verb == 'w' && cause != nullptr) {
        out.append(cause->text());
        ++i;
        continue;
      }
    }
    out.push_back(ch);
  }
  return out;
}

}  // namespace

Error::Error(std::string_view format, std::initializer_list<std::string_view> args)
    : text_(expand(format, args, nullptr)) {}

Error Error::wrap(std::string_view format, const Error& cause,
                  std::initializer_list<std::string_view> args) {
  Error e;
  e.text_ = expand(format, args, &cause);
  return e;
}

Error Error::fromErrno(int errnum, std::string_view format,
                       std::initializer_list<std::string_view> args) {
  Error e(format, args);
  e.errnum_ = errnum;
  return e;
}

namespace error_internal {

void abortOnMisuse(const char* misuse) {
  std::fprintf(stderr, "%s\n", misuse);
  std::abort();
}

}  // namespace error_internal

}  // namespace tokenkeeper
