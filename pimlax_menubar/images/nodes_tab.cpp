/*
 * Keeps a column of widgets in step with the store's ComfyUI status and the files of the CLI's
 * home. NodesTab::refresh() first updates files_, then walks the sections in display order, and
 * keep() creates, keeps or deletes each one. A running index gives a new section its position, and
 * its final value decides whether the note stands in their stead.
 */
#include "images/nodes_tab.h"

#include <QVBoxLayout>

#include "images/custom_node_packs_section.h"
#include "images/recommended_packages_section.h"
#include "kit/form_kit.h"
#include "kit/text.h"
#include "settings/comfy_nodes_section.h"
#include "store/image_state.h"
#include "store/image_store.h"
#include "store/status_state.h"

namespace images {
namespace {

// Makes the section when `wanted` starts to hold, at its place among the others; deletes it when
// it ends.
template <class Section, class Make>
Section* keep(Section*& section, bool wanted, QVBoxLayout* column, int place, Make make) {
  // The pointer is taken by reference, so deleting the widget also resets the member, and the next
  // call with wanted true makes a new one.
  if (!wanted) {
    delete section;
    section = nullptr;
    return nullptr;
  }
  if (!section) {
    section = make();
    column->insertWidget(place, section);
  }
  return section;
}

}  // namespace

NodesTab::NodesTab(store::ImageStore& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  // Comes after the layout is set, since refresh() casts layout() and inserts into it.
  refresh();
}

void NodesTab::refresh() {
  // The runner is not published: its home is read again at each change.
  const auto& cli = store_.cli();
  files_.refresh(cli ? cli->home : std::nullopt);
  auto* column = static_cast<QVBoxLayout*>(layout());
  // Counts the sections present so far: without a ComfyUI status but with packs and a lane, packs
  // go in at 0 and packages at 1.
  int place = 0;
  if (auto* comfyNodes = keep(comfyNodes_, store_.comfy().has_value(), column, place, [this] {
        return new settings::ComfyNodesSection(store_, ports_, *store_.comfy());
      })) {
    comfyNodes->refresh(*store_.comfy());
    ++place;
  }
  if (auto* packs = keep(packs_, files_.packs().has_value(), column, place,
                         [] { return new CustomNodePacksSection; })) {
    packs->refresh(*files_.packs());
    ++place;
  }
  if (auto* packages = keep(packages_, files_.lane().has_value(), column, place,
                            [this] { return new RecommendedPackagesSection(store_); })) {
    packages->refresh(files_.pipScript());
    ++place;
  }
  // Runs last, when place is final. A note left from before is pushed down by the sections
  // inserted above it and deleted here.
  keep(none_, place == 0, column, 0, [] {
    auto* note = new kit::form::RoleLabel(kit::ColourRole::secondary);
    note->setObjectName(QStringLiteral("noNodes"));
    note->setWordWrap(true);
    note->setPlain(kit::L(
        "ノードの情報はまだありません。ComfyUI の状態を読めると、ここでカスタムノードを導入できます（状態は"
        "左の ComfyUI 欄に出ます）。"));
    return note;
  });
}

}  // namespace images
