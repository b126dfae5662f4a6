// Error is the value that a failing operation returns instead of a result:
// a message and, where the error wraps a lower one, that error as its cause.
// The text of a wrapping error is its own format with the cause's text in
// the place of "%w". Errors are immutable once made; copies share the chain
// of causes. Result<T> holds either a T or an Error.
//
// Thread safety: an Error or Result may be read from several threads at
// once; a Result that is being moved from or written to may not.
#ifndef TOKENKEEPER_COMMON_ERROR_H_
#define TOKENKEEPER_COMMON_ERROR_H_

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tokenkeeper {

class Error {
 public:
  // A leaf error. Each "%s" or "%d" in `format` takes the next of `args`;
  // the text is built in one pass, so an argument that holds "%" stays as it is.
  explicit Error(std::string_view format, std::initializer_list<std::string_view> args = {});

  // An error that wraps `cause`: "%w" in `format` stands for the cause's text.
  static Error Wrap(std::string_view format, Error cause,
                    std::initializer_list<std::string_view> args = {});

  const std::string& text() const { return text_; }
  // The wrapped error, or null for a leaf.
  const Error* cause() const { return cause_.get(); }

 private:
  Error() = default;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation with no result of its own.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status Ok() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_ERROR_H_
