#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image/image_runs.h"
#include "runtime/command_result.h"
#include "runtime/daily_cli.h"

// One remote ComfyUI server as the image tool reports it.
struct RemoteComfyServer {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> authEnv;
  std::string state;  // "ready", "busy", "unreachable", "auth_failed", "timeout" or another word
  std::vector<std::string> running;
  std::vector<std::string> pending;
  std::optional<std::string> error;

  // The state's text in the language shown now; any other word is "エラー".
  std::string stateLabel() const;
  bool isHealthy() const { return state == "ready" || state == "busy"; }

  friend bool operator==(const RemoteComfyServer&, const RemoteComfyServer&) = default;
};

// The reply of "remote status".
struct RemoteComfyStatusResponse {
  struct Parsed {
    std::optional<std::vector<RemoteComfyServer>> servers;  // exactly one of the two
    std::optional<std::string> error;
    friend bool operator==(const Parsed&, const Parsed&) = default;
  };
  // Exit codes 0 and 3 are read as the whole trimmed output, then as its last
  // line; anything else, or a reply that cannot be read, gives the message of
  // imageCLIResult.
  static Parsed parse(const CommandResult& result);
};

// The tool for the "remote" commands: the SD bundle's own, else the one that
// lies beside the runtime tool in its bundle, run with the runtime tool's
// interpreter and daily home.
std::optional<DailyCLI> remoteComfyCLI(const std::optional<DailyCLI>& daily,
                                       const std::optional<std::string>& sdBundle,
                                       const ReadableCheck& readable = mayReadFile);

// The text without Unicode white space (line breaks included) at either end.
std::string trimmedWhiteSpace(std::string_view text);
