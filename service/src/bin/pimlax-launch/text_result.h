#pragma once
// A value or the one-line refusal text that explains why there is none.
// Refusals travel up unchanged, so the type only carries them; it never
// formats or wraps them.

#include <optional>
#include <string>
#include <utility>

namespace text_result {

struct Failure {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : error_(std::move(failure.text)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

  const std::string& error() const { return error_; }
  Failure failure() const { return Failure{error_}; }

 private:
  std::optional<T> value_;
  std::string error_;
};

}  // namespace text_result
