#include "common/error.h"

#include <cstdio>
#include <cstdlib>

namespace tokenkeeper {

// Expands "%s", "%d" (next argument) and "%w" (the cause) in one pass, and
// notes where the first outside byte lands.
void Error::expand(std::string_view format, std::initializer_list<Arg> args, const Error* cause) {
  text_.reserve(format.size() + 32);
  auto noteOutsideAt = [this](size_t at) {
    if (ownSize_ == std::string::npos) ownSize_ = at;
  };
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char ch = format[i];
    if (ch == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if ((verb == 's' || verb == 'd') && next != args.end()) {
        if (next->outside()) noteOutsideAt(text_.size());
        text_.append(next->text());
        ++next;
        ++i;
        continue;
      }
      if (verb == 'w' && cause != nullptr) {
        if (cause->ownSize_ != std::string::npos) noteOutsideAt(text_.size() + cause->ownSize_);
        text_.append(cause->text());
        ++i;
        continue;
      }
    }
    text_.push_back(ch);
  }
}

Error::Error(std::string_view format, std::initializer_list<Arg> args) {
  expand(format, args, nullptr);
}

Error Error::wrap(std::string_view format, const Error& cause, std::initializer_list<Arg> args) {
  Error e;
  e.expand(format, args, &cause);
  return e;
}

Error Error::fromErrno(int errnum, std::string_view format, std::initializer_list<Arg> args) {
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
