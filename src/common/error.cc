#include "common/error.h"

#include <cstdio>
#include <cstdlib>

namespace tokenkeeper {

// Expands "%s", "%d" (next argument) and "%w" (the cause) in one pass, and
// notes where the own words end: at the start of the literal that leads
// into the first outside argument, or inside the cause where its own words
// end.
void Error::expand(std::string_view format, std::initializer_list<Arg> args, const Error* cause) {
  static constexpr std::string_view kJoin = ": ";
  text_.reserve(format.size() + 32);
  auto endWordsAt = [this](size_t at) {
    if (ownSize_ == std::string::npos) ownSize_ = at;
  };
  size_t lead = 0;  // where the literal now being copied began
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char ch = format[i];
    if (ch == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if ((verb == 's' || verb == 'd') && next != args.end()) {
        if (next->outside()) endWordsAt(lead);
        text_.append(next->text());
        ++next;
        ++i;
        lead = text_.size();
        continue;
      }
      if (verb == 'w' && cause != nullptr) {
        if (cause->ownSize_ != std::string::npos) {
          if (cause->ownSize_ > 0) {
            endWordsAt(text_.size() + cause->ownSize_);
          } else if (format.substr(0, i).ends_with(kJoin) && text_.size() - lead >= kJoin.size()) {
            endWordsAt(text_.size() - kJoin.size());
          } else {
            endWordsAt(lead);
          }
        }
        text_.append(cause->text());
        ++i;
        lead = text_.size();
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
