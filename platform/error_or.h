#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace platform {

// A DOS error number, as the file and console services report failures.
struct DosError {
  int number;
};

// The number the console reports when the operator asked to break off the run.
inline constexpr DosError break_request{255};

// A value or the error that prevented it.
template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool is_error() const { return std::holds_alternative<E>(state_); }
  // Callers look at is_error first; get_if keeps the C++ runtime's exceptions out of the program.
  const E& error() const { return *std::get_if<E>(&state_); }
  T release_value() { return std::move(*std::get_if<T>(&state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool is_error() const { return error_.has_value(); }
  const E& error() const { return *error_; }
  void release_value() {}

 private:
  std::optional<E> error_;
};

template <typename T>
using ErrorOr = Result<T, DosError>;

}  // namespace platform

// Evaluates to the value of expression, or returns its error from the calling function.
#define TRY(expression)          \
  ({                             \
    auto _result = (expression); \
    if (_result.is_error()) {    \
      return _result.error();    \
    }                            \
    _result.release_value();     \
  })
