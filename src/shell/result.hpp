// Errors are values at every boundary of the shell.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarvex::shell {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

// Holds either a value or an error. The constructors are implicit so that a function can return a
// plain T or make_error(...) directly.
template <class T>
class [[nodiscard]] Result {
 public:
  // Position 0 means success, which ok() relies on.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Check ok() first: std::get throws std::bad_variant_access when an error is held, and error()
  // does the same on a success.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Lets std::move(r).value() move the value out, which move-only types need.
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Success has no value to carry, so an empty optional stands for it and a default-made object is a
// success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Requires !ok(): reading an empty optional is undefined here, not an exception.
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tarvex::shell
