#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodes/node_state.h"
#include "pages/node_panes.h"
#include "store/settings_state.h"

class QHBoxLayout;
class QPushButton;

namespace store {
class SettingsStore;
}  // namespace store

namespace kit {
class Ports;
class LeadingLabeledContent;
class RowListView;
}  // namespace kit
namespace kit::form {
class Section;
class RoleLabel;
}  // namespace kit::form

namespace settings {

// One registered network node: its address and state, an unconfirmed return with its recheck,
// the model cache with a delete per entry, a refresh and the removal. Built from a copy of the
// node's state; the GPU page hands it the node's state again when the nodes are read again.
class NodeSection : public QWidget {
  Q_OBJECT
 public:
  NodeSection(store::SettingsStore& store, kit::Ports& ports, NodeState node, QWidget* parent = nullptr);

  // Shows `node` (and the store's status, node error and command as they are now) on the widgets
  // it has: only the cache entries that came or went are made or removed.
  void setNode(NodeState node);
  const std::string& nodeName() const { return node_.name; }

  // The confirmations on screen: the removal, and the cache entry (present with no model for the
  // files of no model).
  bool removing() const { return removing_; }

 private:
  void build();
  void apply(pages::NodeSectionView view);
  void askRemove();
  void askClear(const std::optional<std::string>& model);

  store::SettingsStore& store_;
  kit::Ports& ports_;
  NodeState node_;
  bool removing_ = false;
  std::optional<std::optional<std::string>> clearing_;
  // The view shown, but for its cache entries: cached_ holds those.
  std::optional<pages::NodeSectionView> shown_;
  kit::form::Section* section_ = nullptr;
  kit::LeadingLabeledContent* address_ = nullptr;
  kit::LeadingLabeledContent* state_ = nullptr;
  kit::LeadingLabeledContent* pending_ = nullptr;
  kit::form::RoleLabel* pendingText_ = nullptr;
  QWidget* recheckRow_ = nullptr;
  QHBoxLayout* recheckLine_ = nullptr;
  kit::form::RoleLabel* nodeError_ = nullptr;
  QPushButton* recheck_ = nullptr;
  kit::form::RoleLabel* summary_ = nullptr;
  // The cache entries in one item view (a node may hold thousands of models), and the entries it
  // shows, by position.
  kit::RowListView* cache_ = nullptr;
  std::shared_ptr<const std::vector<pages::NodeSectionView::CacheRow>> cached_ =
      std::make_shared<const std::vector<pages::NodeSectionView::CacheRow>>();
  QPushButton* remove_ = nullptr;
  kit::form::RoleLabel* footer_ = nullptr;
};

}  // namespace settings
