#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The PyTorch lane's configuration, "torch-config.json" in the daily home.
struct TorchLane {
  std::string bundle;                    // the torch bundle's folder
  std::optional<std::string> comfyData;  // ComfyUI's data folder

  // Nothing when the file cannot be read or "bundle" is not a string.
  static std::optional<TorchLane> load(const std::string& home);
  // The package tool in the bundle, when something exists at its path.
  std::optional<std::string> pipScript() const;

  friend bool operator==(const TorchLane&, const TorchLane&) = default;
};

// The verdicts on the custom-node packs in the lane's ComfyUI data folder.
struct CustomNodesStatus {
  struct Reason {
    std::string code;
    std::optional<std::string> detail;
    friend bool operator==(const Reason&, const Reason&) = default;
  };
  struct Pack {
    std::string name;
    std::string verdict;  // "ok", "check", "unsupported" or another word
    bool load = false;
    std::optional<std::vector<Reason>> reasons;
    std::optional<std::vector<Reason>> notes;
    friend bool operator==(const Pack&, const Pack&) = default;
  };

  std::optional<double> time;  // seconds since 1970
  std::vector<Pack> packs;

  // "custom_nodes_status.json" of the lane's data folder; nothing without a
  // lane, without a data folder, or when the file cannot be decoded.
  static std::optional<CustomNodesStatus> load(const std::string& home);
  static std::optional<CustomNodesStatus> decode(std::string_view json);
  // Texts in the language shown now; an unknown word comes back unchanged.
  static std::string verdictText(std::string_view verdict);
  static std::string reasonText(std::string_view code);

  friend bool operator==(const CustomNodesStatus&, const CustomNodesStatus&) = default;
};

// The package tool's answer, its last non-empty output line.
struct PipResult {
  struct Refused {
    std::string name;
    std::optional<std::string> reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Substituted {
    std::string name;
    std::string by;
    friend bool operator==(const Substituted&, const Substituted&) = default;
  };

  std::string status;  // "ok", "uv-missing", "resolve-failed", "install-failed", "bundle-site-missing", ...
  std::vector<std::string> installed;
  std::vector<std::string> present;
  std::vector<Refused> refused;
  std::vector<Substituted> substituted;
  bool restartRequired = false;
  std::optional<std::string> message;

  // Nothing when the last non-empty line is not a result; the exit code plays no part.
  static std::optional<PipResult> parse(std::string_view output);
  // The text for the status in the language shown now.
  std::string statusText() const;

  friend bool operator==(const PipResult&, const PipResult&) = default;
};
