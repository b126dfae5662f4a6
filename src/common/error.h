// Error is the value that a failing operation returns instead of a result:
// its message, and for a failed system call its errno value. An error that
// wraps a lower one has for its text its own format with the lower error's
// text in the place of "%w"; the lower error itself is not kept, since
// nothing asks an error for more than its text and whether there is one.
// Errors are immutable once made.
//
// The one way to report a failure: an operation that can fail returns
// Result<T>, a T or an Error, or Status, ok or an Error, when it has no value
// of its own; the caller tests ok() and passes the error up, wrapped with its
// own context. A question that cannot fail stays a bool.
//
// Asking for what is not there (value() of a Result that holds an error,
// error() of one that holds a value, error() of an ok Status) is a
// programming error: the process aborts with a message saying which,
// through assert in debug builds and std::abort in release builds.
//
// An argument made by the gate for outside bytes (common/outside_text.h)
// marks where the error's own words end, for a reader that must see none
// of it (the service manager's status). The words are taken from the
// error's structure, so that they read as a whole: a format's text up to
// the literal that leads into its first outside argument ("Post \"%s\"",
// "returned %d: %s" keeps "returned 500"), and for a wrap the context, then
// the cause's words after the join ": " (the context alone, without the
// join, when the cause has none).
//
// Thread safety: an Error, Result or Status may be read from several threads
// at once; one that is being moved from or written to may not.
#ifndef TOKENKEEPER_COMMON_ERROR_H_
#define TOKENKEEPER_COMMON_ERROR_H_

#include <cassert>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/outside_text.h"

namespace tokenkeeper {

class Error {
 public:
  // One argument of a format: the program's own text, or outside text as
  // the gate shows it.
  class Arg {
   public:
    Arg(std::string_view text) : text_(text) {}    // NOLINT: implicit by design
    Arg(const std::string& text) : text_(text) {}  // NOLINT
    Arg(const char* text) : text_(text) {}         // NOLINT
    Arg(const OutsideText& shown) : text_(shown.text()), outside_(true) {}  // NOLINT

    std::string_view text() const { return text_; }
    bool outside() const { return outside_; }

   private:
    std::string_view text_;
    bool outside_ = false;
  };

  // A leaf error. Each "%s" or "%d" in `format` takes the next of `args`;
  // the text is built in one pass, so an argument that holds "%" stays as it is.
  explicit Error(std::string_view format, std::initializer_list<Arg> args = {});

  // An error that wraps `cause`: "%w" in `format` stands for the cause's text.
  static Error wrap(std::string_view format, const Error& cause,
                    std::initializer_list<Arg> args = {});

  // The error of a failed system call, keeping its errno value
  // (systemError in common/system_error_text.h builds the usual one).
  static Error fromErrno(int errnum, std::string_view format, std::initializer_list<Arg> args = {});

  const std::string& text() const { return text_; }
  // The error's own words (see above): a prefix of text() that holds no
  // byte from outside; all of it when none came from outside.
  std::string_view ownText() const { return std::string_view(text_).substr(0, ownSize_); }
  // The errno value of the failed system call this error reports, or 0: for
  // the few callers that go on after an interrupted call or a name that
  // exists. Nothing else looks at more than an error's presence and text.
  int errnum() const { return errnum_; }

 private:
  Error() = default;
  void expand(std::string_view format, std::initializer_list<Arg> args, const Error* cause);

  std::string text_;
  size_t ownSize_ = std::string::npos;
  int errnum_ = 0;
};

namespace error_internal {
// Writes `misuse` on standard error and aborts: the release builds' end for
// what assert stops in debug builds.
[[noreturn]] void abortOnMisuse(const char* misuse);
}  // namespace error_internal

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & {
    requireValue();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    requireValue();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    requireValue();
    return std::move(*std::get_if<0>(&v_));
  }
  const Error& error() const {
    assert(!ok() && "Result::error() on a Result that holds a value");
    if (ok()) error_internal::abortOnMisuse("Result::error() on a Result that holds a value");
    return *std::get_if<1>(&v_);
  }

 private:
  void requireValue() const {
    assert(ok() && "Result::value() on a Result that holds an error");
    if (!ok()) error_internal::abortOnMisuse("Result::value() on a Result that holds an error");
  }

  std::variant<T, Error> v_;
};

// The outcome of an operation with no result of its own.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status success() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  const Error& error() const {
    assert(!ok() && "Status::error() on an ok Status");
    if (ok()) error_internal::abortOnMisuse("Status::error() on an ok Status");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_ERROR_H_
