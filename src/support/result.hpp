#pragma once
// A value or the one-line error text the player will see. Named like
// std::expected so it can become an alias once the toolchain has one.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

struct Failure {
  std::string message;
  // The system's errno behind it, for a caller that decides by the number
  // rather than by the text; 0 when the failure is not the system's.
  int error_number = 0;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& { return std::get<1>(state_).message; }
  std::string&& error() && { return std::move(std::get<1>(state_).message); }
  int error_number() const { return std::get<1>(state_).error_number; }
  // Passes a failure on: `if (!r) return r.failure();`. Takes it out.
  Failure failure() { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure)), failed_(true) {}  // NOLINT

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  void operator*() const {}

  const std::string& error() const& { return error_.message; }
  std::string&& error() && { return std::move(error_.message); }
  int error_number() const { return error_.error_number; }
  Failure failure() { return std::move(error_); }

 private:
  Failure error_;
  bool failed_ = false;
};

}  // namespace support
