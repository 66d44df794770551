#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "nodes/node_state.h"
#include "pages/node_panes.h"

class DailyModel;

namespace kit {
class Ports;
}

namespace settings {

// One registered network node: its address and state, an unconfirmed return with its recheck,
// the model cache with a delete per entry, a refresh and the removal. Built from a copy of the
// node's state; the GPU page builds it again when the nodes are read again.
class NodeSection : public QWidget {
  Q_OBJECT
 public:
  NodeSection(DailyModel& store, kit::Ports& ports, NodeState node, QWidget* parent = nullptr);

  // The confirmations on screen: the removal, and the cache entry (present with no model for the
  // files of no model).
  bool removing() const { return removing_; }
  const std::optional<std::optional<std::string>>& clearing() const { return clearing_; }

 private:
  void build();
  void askRemove();
  void askClear(const std::optional<std::string>& model);

  DailyModel& store_;
  kit::Ports& ports_;
  NodeState node_;
  bool removing_ = false;
  std::optional<std::optional<std::string>> clearing_;
};

}  // namespace settings
