#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/node_state.h"
#include "pages/image_engine_page.h"
#include "status/daily_status.h"

// The form that adds a network node and the section of one registered node, decided without a
// screen: what they show, what they enable and which node command each control sends.
namespace pages {

// A confirmation dialog's texts; the action button is destructive where the screen says so.
struct NodeDialog {
  std::string title;
  std::string message;
  std::string action;
  friend bool operator==(const NodeDialog&, const NodeDialog&) = default;
};

// ---- Adding a node.

// The first registered node named exactly `name` or, when `address` is not empty, at `address`
// compared lower-cased (root locale); nothing is trimmed.
const NodeState* registeredNode(const std::vector<NodeState>& nodes, const std::string& name,
                                const std::string& address);

struct NodesPaneView {
  std::optional<TextLine> status;  // orange "already added", else the red node error
  std::string folder;              // the chosen folder, or "未選択"
  bool addEnabled = false;
  friend bool operator==(const NodesPaneView&, const NodesPaneView&) = default;
};

// Why a typed node name would show as something else in the lists and menus
// (`unicode::shownNameFault`), or nothing.
std::optional<std::string> nodeNameRefusal(std::string_view name);

NodesPaneView nodesPane(const std::vector<NodeState>& nodes, const std::optional<std::string>& nodeError,
                        const std::optional<std::string>& command, const std::string& name,
                        const std::string& address, const std::optional<std::string>& bundle);

// "--add", name, "--address", address, "--bundle", folder.
std::vector<std::string> addNodeArguments(const std::string& name, const std::string& address,
                                          const std::string& bundle);
// Where the folder chooser starts: the node program's client folder in the user's home.
std::string bundleStartFolder(const std::string& home);

// ---- One registered node.

struct NodeSectionView {
  struct PendingReturn {
    std::string text;                      // orange
    std::optional<std::string> nodeError;  // red, selectable, beside the recheck button
    friend bool operator==(const PendingReturn&, const PendingReturn&) = default;
  };
  struct CacheRow {
    std::optional<std::string> model;  // none: files of no model
    std::string title;
    std::string size;
    friend bool operator==(const CacheRow&, const CacheRow&) = default;
  };
  std::string header;
  std::string address;
  std::string state;
  std::optional<PendingReturn> pending;
  std::optional<std::string> cacheSummary;
  std::vector<CacheRow> cacheRows;  // only with a summary
  bool actionsEnabled = false;      // recheck, trash and remove; refresh always acts
  std::string footer;
  friend bool operator==(const NodeSectionView&, const NodeSectionView&) = default;
};

NodeSectionView nodeSection(const NodeState& node, const std::optional<DailyStatus>& status,
                            const std::optional<std::string>& nodeError,
                            const std::optional<std::string>& command);

NodeDialog removeNodeDialog(const std::string& node);
// `model` none: the unattributed files.
NodeDialog clearCacheDialog(const std::string& node, const std::optional<std::string>& model);

std::vector<std::string> recheckReleaseArguments();
std::vector<std::string> clearCacheArguments(const std::string& node,
                                             const std::optional<std::string>& model);
std::vector<std::string> removeNodeArguments(const std::string& node);

}  // namespace pages
