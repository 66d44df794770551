#pragma once

#include <string>

#include "runtime/expected.h"

// The error of the shared records: a case and its payload. Its description is
// the localised text in the language shown when it is asked for.
class DailyError {
 public:
  enum Case { invalidStatus, missingConfig, conflictingOverride, unreadableConfig };

  static DailyError makeInvalidStatus(std::string text) { return {invalidStatus, std::move(text)}; }
  static DailyError makeMissingConfig(std::string path) { return {missingConfig, std::move(path)}; }
  // The file exists but cannot be read: "<path>: <reason>".
  static DailyError makeUnreadableConfig(std::string pathAndReason) {
    return {unreadableConfig, std::move(pathAndReason)};
  }
  static DailyError makeConflictingOverride(std::string name) {
    return {conflictingOverride, std::move(name)};
  }

  Case kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  std::string description() const;

  friend bool operator==(const DailyError&, const DailyError&) = default;

 private:
  DailyError(Case kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Case kind_;
  std::string payload_;
};

// A value or the DailyError that prevented it.
template <class T>
using DailyResult = Expected<T, DailyError>;
