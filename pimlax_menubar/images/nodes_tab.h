#pragma once

#include <QWidget>

#include "pages/nodes_tab.h"

namespace store {
class ImageStore;
}  // namespace store

namespace kit {
class Ports;
}

namespace settings {
class ComfyNodesSection;
}

namespace images {

class CustomNodePacksSection;
class RecommendedPackagesSection;

// The image screen's "nodes" tab: the installer of the system's nodes into ComfyUI installs (while
// there is a ComfyUI status), the custom node packs' verdicts and the recommended packages (while
// the daily home has a torch lane). Each section is made when its condition starts to hold, kept
// while it holds and removed when it ends; while none holds, a note says what is missing.
class NodesTab : public QWidget {
  Q_OBJECT
 public:
  NodesTab(store::ImageStore& store, kit::Ports& ports, QWidget* parent = nullptr);
  // Brings the sections up to date; the daily home's files are read again only when they changed.
  void refresh();
  const pages::NodesTabFiles& files() const { return files_; }

 private:
  store::ImageStore& store_;
  kit::Ports& ports_;
  pages::NodesTabFiles files_;
  settings::ComfyNodesSection* comfyNodes_ = nullptr;
  CustomNodePacksSection* packs_ = nullptr;
  RecommendedPackagesSection* packages_ = nullptr;
  QWidget* none_ = nullptr;
};

}  // namespace images
