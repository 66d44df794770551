#pragma once

#include <filesystem>
#include <optional>
#include <string>

// A request from a client outside the application to load a named
// configuration, left as `load-request.json` in the daily home.
struct LoadRequest {
  std::string id;
  std::string name;  // the configuration to load
  std::optional<std::string> client;

  // The home's current request: schema 1, a text id and configuration, and
  // a "requested_at" (seconds since 1970) less than `maxAge` seconds before
  // `now` (one dated later than `now` is current). Anything else, and a file
  // that is not a regular file of at most 64 KiB, is no request. Never
  // blocks: the store asks once a second on its main thread.
  static std::optional<LoadRequest> pending(const std::filesystem::path& home, double now, double maxAge);

  friend bool operator==(const LoadRequest&, const LoadRequest&) = default;
};
