#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

// Why reading or rewriting the lane-owner file failed: the file's content,
// a writer name, or a file operation (kept with its path and errno).
struct LaneOwnersError {
  enum class Case { malformed, invalidName, file };

  Case kind = Case::malformed;
  std::string operation;  // file errors only: "open", "read", "mkdir", ...
  std::string path;
  int number = 0;  // errno

  static LaneOwnersError malformed() { return {Case::malformed, {}, {}, 0}; }
  static LaneOwnersError invalidName() { return {Case::invalidName, {}, {}, 0}; }
  static LaneOwnersError file(std::string operation, std::string path, int number) {
    return {Case::file, std::move(operation), std::move(path), number};
  }

  // "malformed", "invalidName", or "<operation> <path>: <strerror text>".
  std::string text() const;

  friend bool operator==(const LaneOwnersError&, const LaneOwnersError&) = default;
};

// Each key of owners.json (a lane, or another key the service reads such as
// "external_diagnostics") with its writers in file order.
using LaneOwnersMap = std::map<std::string, std::vector<std::string>>;

// The service's owners.json as the application edits it. No instances.
namespace LaneOwners {

// The lanes and writer names the editor offers, in order.
const std::vector<std::string>& lanes();
const std::vector<std::string>& knownWriters();

// <default data root of the account's home>/daemon/owners.json.
const std::string& path();
// "owners.json" beside the control socket; the default path without one.
std::string path(const std::optional<std::string>& forDaemonSocket);

// A missing file is the empty map; a file that exists but cannot be read is
// that file error (never an empty map, so nothing is written over it).
Expected<LaneOwnersMap, LaneOwnersError> load(const std::string& at);

// One to 64 of ASCII letters, digits, ".", "_" and "-", not beginning with "-".
bool isValidName(std::string_view name);

// True when the removal leaves the lane without the operator or without any
// writer at all.
bool removalLocksLane(const std::vector<std::string>& writers, std::string_view removing);

// Adds (without duplicates) or removes one writer of one lane, keeps every
// other key, and rewrites the file; gives the map as written.
Expected<LaneOwnersMap, LaneOwnersError> edit(const std::string& lane, const std::string& writer, bool add,
                                              const std::string& at);

// Replaces the file atomically: owner-only temporary sibling, flushed, then
// renamed over the target. Missing folders are created owner-only.
std::optional<LaneOwnersError> write(const LaneOwnersMap& owners, const std::string& to);

}  // namespace LaneOwners
