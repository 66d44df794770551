// The settings window's node and ComfyUI views on their own: nodes (the form that adds a node),
// node-section:<node name> (one node of the fixture's nodeStates), comfy-server and comfy-nodes
// (with the fixture's ComfyUI status; empty without one).
#include <QWidget>

#include "page_registry.h"
#include "settings/comfy_nodes_section.h"
#include "settings/comfy_server_section.h"
#include "settings/node_pane.h"
#include "settings/node_section.h"
#include "store/daily_model.h"
#include "store/image_state.h"
#include "store/settings_model.h"
#include "store/settings_state.h"

namespace {

QWidget* sized(QWidget* page, int width, int height) {
  page->resize(width, height);
  return page;
}

const page_harness::PageRegistration nodesPage{{
    QStringLiteral("nodes"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      return sized(new settings::NodesPane(store, ports), 560, 420);
    },
    {QString()},
    false,
    true,
}};

const page_harness::PageRegistration nodeSectionPage{{
    QStringLiteral("node-section"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString& arg) -> QWidget* {
      for (const auto& node : store.nodeStates())
        if (node.name == arg.toStdString())
          return sized(new settings::NodeSection(store, ports, node), 560, 360);
      throw page_harness::UsageError("--page node-section:" + arg.toStdString() +
                                     ": the fixture's nodeStates hold no node of that name");
    },
    // A node of the screenshots' four-GPU fixture.
    {QStringLiteral("studio")},
    false,
    true,
}};

const page_harness::PageRegistration comfyServerPage{{
    QStringLiteral("comfy-server"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      if (!store.comfy()) return new QWidget;
      return sized(new settings::ComfyServerSection(store, ports, *store.comfy()), 560, 260);
    },
    {QString()},
    false,
    true,
}};

const page_harness::PageRegistration comfyNodesPage{{
    QStringLiteral("comfy-nodes"),
    [](page_harness::StoreParts& store, kit::Ports& ports, const QString&) -> QWidget* {
      if (!store.comfy()) return new QWidget;
      return sized(new settings::ComfyNodesSection(store, ports, *store.comfy()), 560, 360);
    },
    {QString()},
    false,
    true,
}};

}  // namespace
