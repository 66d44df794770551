/*
 * Keeps a value or a DailyError in one variant, with implicit constructors so that a function can
 * return either directly. Reading the alternative that is not held throws std::bad_variant_access,
 * so test ok() first.
 */
#pragma once

#include <utility>
#include <variant>

#include "runtime/daily_error.h"

// A value or the DailyError that prevented it; checked before use.
template <class T>
class [[nodiscard]] DailyResult {
 public:
  DailyResult(T value) : state_(std::move(value)) {}
  DailyResult(DailyError error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<T>(state_); }
  // On a temporary the value is moved out, not copied.
  T&& value() && { return std::get<T>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  const DailyError& error() const { return std::get<DailyError>(state_); }

 private:
  std::variant<T, DailyError> state_;
};
