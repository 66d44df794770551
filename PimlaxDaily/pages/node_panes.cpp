/*
 * Builds the texts, enabled flags and command arguments for adding a network node and for the
 * section of one registered node. nodesPane folds the duplicate lookup and the name check into one
 * status line and the state of the add button, while nodeSection draws on the node, its cache and
 * the daily status. The argument builders return separate words, so a name with a space stays one
 * argument. Nothing is stored between calls.
 */
#include "pages/node_panes.h"

#include "l10n/localized.h"
#include "placement/placement_plan.h"
#include "unicode/lower_case.h"
#include "unicode/shown_names.h"

namespace pages {

// Both tests run node by node, so an earlier node that shares only the address wins over a later
// one with the same name. The result points into nodes and is valid only while that vector lives
// unchanged.
const NodeState* registeredNode(const std::vector<NodeState>& nodes, const std::string& name,
                                const std::string& address) {
  const std::string typed = address.empty() ? std::string() : unicode::lowerCased(address);
  for (const auto& node : nodes) {
    if (node.name == name) return &node;
    if (!address.empty() && unicode::lowerCased(node.address) == typed) return &node;
  }
  return nullptr;
}

std::optional<std::string> nodeNameRefusal(std::string_view name) {
  switch (unicode::shownNameFault(name)) {
    case unicode::ShownNameFault::none:
      return std::nullopt;
    case unicode::ShownNameFault::bidiControl:
      return l10n::L("名前に、表示の向きを変える制御文字（U+202E など）は使えません。");
    case unicode::ShownNameFault::lineBreak:
      return l10n::L("名前に改行や段落区切りは使えません。");
    case unicode::ShownNameFault::invisible:
      // An empty field gets no complaint here, since nothing has been typed yet; nodesPane keeps
      // the add button off for it with its own test.
      return name.empty() ? std::nullopt
                          : std::optional<std::string>(l10n::L("名前には見える文字が必要です。"));
  }
  return std::nullopt;
}

NodesPaneView nodesPane(const std::vector<NodeState>& nodes, const std::optional<std::string>& nodeError,
                        const std::optional<std::string>& command, const std::string& name,
                        const std::string& address, const std::optional<std::string>& bundle) {
  NodesPaneView view;
  const NodeState* known = registeredNode(nodes, name, address);
  const auto refusal = nodeNameRefusal(name);
  // At most one status is shown, in this priority: already added, then a fault in the name, then
  // the node error. A name that is both registered and faulty is therefore reported as already
  // added.
  if (known)
    view.status = TextLine{l10n::L("%@ として追加済みです", known->name), ColourRole::warning};
  else if (refusal)
    view.status = TextLine{*refusal, ColourRole::error};
  else if (nodeError)
    view.status = TextLine{*nodeError, ColourRole::error};
  view.folder = bundle ? *bundle : l10n::L("未選択");
  view.addEnabled = !name.empty() && !address.empty() && bundle && !known && !refusal && !command;
  return view;
}

std::vector<std::string> addNodeArguments(const std::string& name, const std::string& address,
                                          const std::string& bundle) {
  return {"--add", name, "--address", address, "--bundle", bundle};
}

std::string bundleStartFolder(const std::string& home) { return home + "/.config/zunor-rpc-node/client"; }

NodeSectionView nodeSection(const NodeState& node, const std::optional<DailyStatus>& status,
                            const std::optional<std::string>& nodeError,
                            const std::optional<std::string>& command) {
  NodeSectionView view;
  view.header = l10n::L("ネットワークノード %@", node.name);
  view.address = node.address;
  view.state = node.label();
  if (node.error) view.state += "：" + *node.error;
  if (status)
    for (const auto& release : status->pendingReleases) {
      // Only the node's first pending release is shown. Without one, view.pending stays empty and
      // nodeError does not appear in this section at all.
      if (release.node != node.name) continue;
      NodeSectionView::PendingReturn pending;
      pending.text = l10n::L("未確認（そのノードへの Load は再確認まで止まります）");
      if (release.reason) pending.text += "：" + *release.reason;
      pending.nodeError = nodeError;
      view.pending = std::move(pending);
      break;
    }
  if (node.cache) view.cacheSummary = node.cache->summary();
  if (view.cacheSummary) {
    // Thousands on a large node: made straight from the node's uses.
    view.cacheRows.reserve(node.cache->models ? node.cache->models->size() + 1 : 1);
    node.cache->eachUse([&view](const NodeCache::Use& use) {
      view.cacheRows.push_back(
          {use.model, use.model ? *use.model : l10n::L("モデル不明"), PlacementPlan::gib(use.bytes)});
    });
  }
  view.actionsEnabled = !command;
  view.footer = l10n::L(
      "上限はノードの config.json の cache_max_bytes で決めます（貸出の終わりに古いものから消します）。");
  return view;
}

NodeDialog removeNodeDialog(const std::string& node) {
  return {
      l10n::L("%@ を削除しますか？", node),
      l10n::L(
          "この Mac にコピーした証明書も消えます。ノード側に client の鍵が残っていない場合は、ノードで init "
          "をやり直して配り直す必要があります。"),
      l10n::L("削除")};
}

NodeDialog clearCacheDialog(const std::string& node, const std::optional<std::string>& model) {
  const std::string subject = node + ": " + (model ? *model : l10n::L("モデル不明"));
  return {l10n::L("%@ のキャッシュを削除しますか？", subject),
          l10n::L("ノードの rpc-server "
                  "が保存した重みのファイルを消します（他のモデルも使うファイルは残します）。次に読み込む"
                  "ときは重みをネットワークで送り直します。貸出中は削除できません。"),
          l10n::L("キャッシュを削除")};
}

std::vector<std::string> recheckReleaseArguments() { return {"--recheck-release"}; }

std::vector<std::string> clearCacheArguments(const std::string& node,
                                             const std::optional<std::string>& model) {
  // A missing model must not be sent as an empty name, so the files of no model are addressed by a
  // scope argument instead of --cache-model.
  if (model) return {"--cache-delete", node, "--cache-model", *model};
  return {"--cache-delete", node, "--cache-scope", "unattributed"};
}

std::vector<std::string> removeNodeArguments(const std::string& node) { return {"--remove", node}; }

}  // namespace pages
