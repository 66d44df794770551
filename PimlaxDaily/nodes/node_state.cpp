/*
 * Converts the node list and its cache figures between JSON and records, and words them for
 * display. Decoding nests: a node reads its cache, which reads its per-model uses, and the
 * encoders write the same keys back. The texts are computed from the decoded members on each call,
 * so nothing is cached between calls.
 */
#include "nodes/node_state.h"

#include <nlohmann/json.hpp>

#include "l10n/localized.h"
#include "placement/keyed_record.h"
#include "records/texts.h"

Decoded<NodeCache::Use> NodeCache::Use::decode(const nlohmann::json& value, const std::string& path) {
  // The strict rule and `path` go to the reader once, before any member is read; `finish` comes
  // last because it takes the filled record over.
  keyed::Reader r(value, path, keyed::Rule::strict);
  Use u;
  r.optional("model", u.model);
  r.required("files", u.files);
  r.required("bytes", u.bytes);
  return r.finish(std::move(u));
}

nlohmann::json NodeCache::Use::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "model", model);
  keyed::put(out, "files", files);
  keyed::put(out, "bytes", bytes);
  return out;
}

Decoded<NodeCache> NodeCache::decode(const nlohmann::json& value, const std::string& path) {
  keyed::Reader r(value, path, keyed::Rule::strict);
  NodeCache c;
  r.optional("bytes", c.bytes);
  r.optional("limit_bytes", c.limit_bytes);
  r.optional("models", c.models);
  r.optional("unattributed", c.unattributed);
  return r.finish(std::move(c));
}

nlohmann::json NodeCache::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "bytes", bytes);
  keyed::put(out, "limit_bytes", limit_bytes);
  keyed::put(out, "models", models);
  keyed::put(out, "unattributed", unattributed);
  return out;
}

std::optional<std::string> NodeCache::summary() const {
  // Without a used size there is no text at all, even when a limit is known.
  if (!bytes) return std::nullopt;
  if (!limit_bytes) return l10n::L("キャッシュ %@（上限なし）", records::gib(*bytes));
  return l10n::L("キャッシュ %@ / 上限 %@", records::gib(*bytes), records::gib(*limit_bytes));
}

std::vector<NodeCache::Use> NodeCache::uses() const {
  std::vector<Use> out;
  // The extra place is for the unattributed use, so the appends below never reallocate. It may
  // stay empty, since `eachUse` skips an unattributed use with zero files.
  out.reserve(models ? models->size() + 1 : 1);
  eachUse([&out](const Use& use) { out.push_back(use); });
  return out;
}

Decoded<NodeState> NodeState::decode(const nlohmann::json& value, const std::string& path) {
  keyed::Reader r(value, path, keyed::Rule::strict);
  NodeState n;
  r.required("name", n.name);
  r.required("address", n.address);
  r.required("state", n.state);
  r.optional("error", n.error);
  r.optional("gpus", n.gpus);
  r.optional("cache", n.cache);
  return r.finish(std::move(n));
}

Decoded<std::vector<NodeState>> NodeState::decodeList(const nlohmann::json& value, const std::string& path) {
  return keyed::decodeList<NodeState>(value, path);
}

nlohmann::json NodeState::encoded() const {
  nlohmann::json out = nlohmann::json::object();
  keyed::put(out, "name", name);
  keyed::put(out, "address", address);
  keyed::put(out, "state", state);
  keyed::put(out, "error", error);
  keyed::put(out, "gpus", gpus);
  keyed::put(out, "cache", cache);
  return out;
}

std::string NodeState::label() const {
  // An "ok" node that reports no GPU count is shown with 0.
  if (state == "ok") return l10n::L("%@ 台の GPU", records::decimal(gpus.value_or(0)));
  if (state == "tls") return l10n::L("証明書を確認できません");
  if (state == "timeout") return l10n::L("応答なし（時間切れ）");
  if (state == "invalid") return l10n::L("ノードの応答を使えません");
  // Every state word not matched above ends here, so a new or unknown word reads as no answer. The
  // `error` member plays no part in the label.
  return l10n::L("応答なし");
}
