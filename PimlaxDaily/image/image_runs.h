#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/command_result.h"
#include "runtime/daily_cli.h"

// Whether this process may read a file: a regular file (after following
// links) that access(R_OK) allows. Tests replace it where running as root
// would read a mode-000 file anyway.
using ReadableCheck = std::function<bool(const std::string& path)>;
bool mayReadFile(const std::string& path);

// The active SD bundle that "sd-config.json" in the image home names under
// "bundle"; nothing when the file or the member cannot be read.
std::optional<std::string> activeSDBundle(const std::string& home);

// The runner of the image tool inside an SD bundle, when its script is readable.
std::optional<DailyCLI> imageCLI(const std::optional<std::string>& sdBundle,
                                 const ReadableCheck& readable = mayReadFile);

// The reading of one image-tool run.
struct ImageCLIResult {
  bool ok = false;
  std::string message;
  friend bool operator==(const ImageCLIResult&, const ImageCLIResult&) = default;
};
// From the last non-empty line: a JSON object's "message", or the line, or
// "exit N" for no line. Exit code 0 succeeds unless the object says "ok":
// false; code 3 is "cannot do it now" and gets its prefix.
ImageCLIResult imageCLIResult(const CommandResult& result);

// The last line feed-separated piece that is not empty, untrimmed; "" when none.
std::string lastNonEmptyLine(std::string_view output);

// A model file in the model folders that is not registered yet.
struct UnregisteredFile {
  std::string kind;
  std::string name;
  std::string path;
  std::optional<double> bytes;

  const std::string& id() const { return path; }

  struct Listing {
    std::optional<std::vector<UnregisteredFile>> files;  // exactly one of the two
    std::optional<std::string> message;
    friend bool operator==(const Listing&, const Listing&) = default;
  };
  // The files of "unregistered --json", or the message of the run.
  static Listing parse(const CommandResult& result);

  friend bool operator==(const UnregisteredFile&, const UnregisteredFile&) = default;
};
