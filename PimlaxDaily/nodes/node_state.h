#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "placement/decode_error.h"

// The model cache of a network node. Every field is optional.
struct NodeCache {
  // Cached files of one model, or of no known model (`unattributed`).
  struct Use {
    std::optional<std::string> model;
    std::int64_t files = 0;
    double bytes = 0;

    static Decoded<Use> decode(const nlohmann::json& value, const std::string& path = "");
    nlohmann::json encoded() const;
    friend bool operator==(const Use&, const Use&) = default;
  };

  std::optional<double> bytes;
  std::optional<double> limit_bytes;  // absent: no limit
  std::optional<std::vector<Use>> models;
  std::optional<Use> unattributed;

  static Decoded<NodeCache> decode(const nlohmann::json& value, const std::string& path = "");
  nlohmann::json encoded() const;

  // "キャッシュ 1.0 GiB / 上限 2.0 GiB" (localised); none without `bytes`.
  std::optional<std::string> summary() const;
  // The per-model uses, then the unattributed one when it holds files.
  std::vector<Use> uses() const;
  // Calls `each` with every use uses() holds, in its order, without copying them.
  template <class Each>
  void eachUse(Each&& each) const {
    if (models)
      for (const Use& use : *models) each(use);
    if (unattributed && unattributed->files > 0) each(*unattributed);
  }

  friend bool operator==(const NodeCache&, const NodeCache&) = default;
};

// One network node offering GPUs over RPC, from the "nodes" of the tool's GPU
// list. Decoding is strict: a member of the wrong type fails the whole list.
struct NodeState {
  std::string name;
  std::string address;
  std::string state;  // "ok", or an error word such as "tls", "timeout", "invalid"
  std::optional<std::string> error;
  std::optional<std::int64_t> gpus;
  std::optional<NodeCache> cache;

  static Decoded<NodeState> decode(const nlohmann::json& value, const std::string& path = "");
  static Decoded<std::vector<NodeState>> decodeList(const nlohmann::json& value,
                                                    const std::string& path = "");
  nlohmann::json encoded() const;

  // The localised state text ("2 台の GPU", "応答なし", …).
  std::string label() const;

  friend bool operator==(const NodeState&, const NodeState&) = default;
};
