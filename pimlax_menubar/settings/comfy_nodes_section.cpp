/*
 * Shows a row for each ComfyUI install and sends the commands that install or remove the node in
 * it. A new status from the embedder or a change in the store leads to redraw, which builds a view
 * and compares it with the one last drawn; if the rows differ, updateRows brings the widgets in
 * line, reusing them by key. A click goes the other way, from key to index to install, through a
 * dialog where one is needed, and ends in the store's loadComfy. View rows and installs are paired
 * by index, so both must keep the same order.
 */
#include "settings/comfy_nodes_section.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "kit/form_kit.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"

namespace settings {
namespace {

kit::form::RoleLabel* nodesCaption(kit::ColourRole role) {
  auto* label = new kit::form::RoleLabel(role, kit::FontRole::caption);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// The status is moved into comfy_, so the body must read the member and not the parameter. rows_
// has to stay declared before rowLines_ in the class, because the layout is built on that widget.
ComfyNodesSection::ComfyNodesSection(store::ImageStore& store, kit::Ports& ports, ComfyStatus comfy,
                                     QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      comfy_(std::move(comfy)),
      section_(new kit::form::Section(kit::L("zuNOR ノード（pimlax_sd）"))),
      rows_(new QWidget),
      rowLines_(new QVBoxLayout(rows_)),
      none_(nodesCaption(kit::ColourRole::secondary)),
      message_(nodesCaption(kit::ColourRole::warning)) {
  setObjectName(QStringLiteral("ComfyNodesSection"));
  rowLines_->setContentsMargins(0, 0, 0, 0);
  rowLines_->setSpacing(10);
  none_->setObjectName(QStringLiteral("noComfyInstall"));
  section_->addRow(rows_);
  section_->addRow(none_);
  section_->addRow(message_);
  auto* footer = nodesCaption(kit::ColourRole::secondary);
  // The footer is taken once, from a view built without a message; redraw never touches it.
  footer->setPlain(kit::qs(pages::comfyNodes(comfy_, std::nullopt).footer));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(section_);
  column->addWidget(footer);
  store_.onChanged(this, [this] { redraw(); });
  redraw();
}

void ComfyNodesSection::refresh(const ComfyStatus& comfy) {
  comfy_ = comfy;
  redraw();
}

void ComfyNodesSection::redraw() {
  pages::ComfyNodesView view = pages::comfyNodes(comfy_, store_.comfyMessage());
  // Store changes that leave the view as it was end here, without touching a widget.
  if (shown_ == view) return;
  // A change in the message or the empty text alone leaves the row widgets as they are.
  if (!shown_ || shown_->rows != view.rows) updateRows(view);
  kit::form::showIf(rows_, !view.rows.empty());
  kit::form::showIf(none_, view.none.has_value());
  if (view.none) none_->setPlain(kit::qs(*view.none));
  kit::form::showIf(message_, view.message.has_value());
  if (view.message) message_->setPlain(kit::qs(*view.message));
  // Stored last, because the comparisons above need the old view. From here on shownAt resolves
  // clicks against the new one.
  shown_ = std::move(view);
}

namespace {

// The rows' keys: the install's custom_nodes folder, told apart by its occurrence should one repeat.
std::vector<std::string> comfyRowKeys(const pages::ComfyNodesView& view, std::size_t count) {
  std::vector<std::string> keys;
  std::map<std::string, int> seen;
  // count is the number of installs, so an index into the keys is valid both in the view's rows
  // and in comfy_.installs.
  for (std::size_t i = 0; i < view.rows.size() && i < count; ++i) {
    const std::string& folder = view.rows[i].customNodes;
    // The first use of a folder gives 0 and keeps the plain key. If "/a" is listed three times,
    // the keys are "/a", then "/a" with the separator and 1, then with the separator and 2.
    const int n = seen[folder]++;
    keys.push_back(n ? folder + '\x1f' + std::to_string(n) : folder);
  }
  return keys;
}

}  // namespace

// Rebuilds the keys from the view last drawn and returns the position of this one. The result
// indexes both shown_->rows and comfy_.installs, and holds only until the next refresh.
std::optional<std::size_t> ComfyNodesSection::shownAt(const std::string& key) const {
  if (!shown_) return std::nullopt;
  const auto keys = comfyRowKeys(*shown_, comfy_.installs.size());
  const auto found = std::find(keys.begin(), keys.end(), key);
  if (found == keys.end()) return std::nullopt;
  return std::size_t(found - keys.begin());
}

// Builds the widgets and click handlers only; updateRows fills in the texts, object names and
// visibility, for a new row and a kept one alike. The key is fixed for the row's life and is
// copied into the handlers.
ComfyNodesSection::Row ComfyNodesSection::makeRow(const std::string& key) {
  Row row{key, new QWidget, nullptr, nullptr, nullptr, nullptr, new QPushButton, new QPushButton};
  auto* line = new QHBoxLayout(row.block);
  line->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // An install's name and folder are cut with "…" (the folder in the middle), so the buttons stay.
  row.name = new kit::form::ElidedRoleLabel(kit::ColourRole::primary);
  texts->addWidget(row.name);
  row.detail = new kit::form::ElidedRoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  row.detail->setElideMode(Qt::ElideMiddle);
  texts->addWidget(row.detail);
  row.state = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  texts->addWidget(row.state);
  row.warning = nodesCaption(kit::ColourRole::warning);
  texts->addWidget(row.warning);
  line->addLayout(texts, 1);
  kit::setButtonText(row.remove, kit::L("外す"));
  kit::keepWidth(row.remove);
  kit::keepWidth(row.install);
  // The buttons look the install up when clicked: the row shows whichever install has its key now.
  connect(row.remove, &QPushButton::clicked, this, [this, key] {
    // The install is copied because comfy_ can be replaced while the dialog is open; the temporary
    // lives until the call returns.
    if (const auto at = shownAt(key)) remove(ComfyStatus::Install(comfy_.installs[*at]));
  });
  line->addWidget(row.remove, 0, Qt::AlignTop);
  connect(row.install, &QPushButton::clicked, this, [this, key] {
    if (const auto at = shownAt(key))
      install(ComfyStatus::Install(comfy_.installs[*at]), shown_->rows[*at].installAsks);
  });
  line->addWidget(row.install, 0, Qt::AlignTop);
  return row;
}

// First drops the rows whose key is gone, then walks the keys so that after step i the first i + 1
// rows are in their final order. With rows A, B, C and keys C, A, D, B is dropped, C is moved
// before A, A is found in place and D is added at the end.
void ComfyNodesSection::updateRows(const pages::ComfyNodesView& view) {
  const auto keys = comfyRowKeys(view, comfy_.installs.size());
  for (auto it = shownRows_.begin(); it != shownRows_.end();) {
    if (std::find(keys.begin(), keys.end(), it->key) != keys.end()) {
      ++it;
      continue;
    }
    rowLines_->removeWidget(it->block);
    // Later: a press on one of its buttons may still be on its way out.
    it->block->hide();
    it->block->deleteLater();
    it = shownRows_.erase(it);
  }
  bool arranged = false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Taken anew in each pass, since an insert or erase invalidates iterators into the vector.
    const auto at = shownRows_.begin() + std::ptrdiff_t(i);
    const auto found = std::find_if(at, shownRows_.end(), [&](const Row& row) { return row.key == keys[i]; });
    // A new row at the very end does not count: both iterators are then end(), and its block is
    // already the last child.
    arranged = arranged || found != at;
    if (found == shownRows_.end()) {
      shownRows_.insert(at, makeRow(keys[i]));
      rowLines_->insertWidget(int(i), shownRows_[i].block);
      // Shown with this change when the section is on screen already, not a turn later.
      if (rows_->isVisible()) shownRows_[i].block->show();
    } else if (found != at) {
      // The rows before i are settled, so i is the right index in the layout as well as in the
      // vector.
      rowLines_->removeWidget(found->block);
      rowLines_->insertWidget(int(i), found->block);
      // Moves the one found row to place i and shifts those between down by one, keeping their
      // order.
      std::rotate(at, found, found + 1);
    }
    const pages::ComfyNodeRow& shown = view.rows[i];
    // Bound only after the insert or rotate above, which would leave an earlier reference invalid
    // or on another row.
    Row& row = shownRows_[i];
    row.name->setFullText(kit::qs(shown.name));
    row.detail->setFullText(kit::qs(shown.detail));
    row.state->setRole(shown.stateTone);
    row.state->setPlain(kit::qs(shown.state));
    row.warning->setPlain(kit::qs(shown.versionWarning.value_or(std::string())));
    row.warning->setVisible(shown.versionWarning.has_value());
    row.remove->setObjectName(kit::qs("remove:" + shown.customNodes));
    row.remove->setVisible(shown.remove);
    row.install->setObjectName(kit::qs("install:" + shown.customNodes));
    kit::setButtonText(row.install, kit::qs(shown.install.value_or(std::string())));
    row.install->setEnabled(shown.installEnabled);
    row.install->setVisible(shown.install.has_value());
  }
  // The children in the order of the rows, as a walk over the widgets (a dump) reads them.
  if (arranged)
    for (const Row& row : shownRows_) row.block->raise();
}

// Sends the command at once when no confirmation is needed. Otherwise installing_ holds the target
// while the dialog is open, and the arguments are worked out before it opens.
void ComfyNodesSection::install(const ComfyStatus::Install& target, bool asks) {
  if (!asks) {
    store_.loadComfy(pages::installNodeArguments(target), 30);
    return;
  }
  installing_ = target;
  const pages::ComfyDialog dialog = pages::installNodeDialog(installing_->name);
  const std::vector<std::string> arguments = pages::installNodeArguments(target);
  // Only copies are used once the dialog returns: the embedder may have rebuilt the section.
  store::ImageStore& store = store_;
  const QPointer<ComfyNodesSection> alive(this);
  const int chosen = ports_.ask(window(), kit::qs(dialog.title), kit::qs(dialog.message),
                                {{kit::qs(dialog.action), kit::DialogButton::Role::Default},
                                 {kit::L("キャンセル"), kit::DialogButton::Role::Cancel}});
  // The member may be touched only if the section outlived the dialog.
  if (alive) installing_.reset();
  // Choice 0 is the action, listed first above; any other result sends nothing.
  if (chosen == 0) store.loadComfy(arguments, 30);
}

// Follows the same steps as install, but has no path around the dialog: a removal is always
// confirmed.
void ComfyNodesSection::remove(const ComfyStatus::Install& target) {
  removing_ = target;
  const pages::ComfyDialog dialog = pages::removeNodeFromInstallDialog(removing_->name);
  const std::vector<std::string> arguments = pages::removeNodeFromInstallArguments(target);
  store::ImageStore& store = store_;
  const QPointer<ComfyNodesSection> alive(this);
  const int chosen = ports_.ask(window(), kit::qs(dialog.title), kit::qs(dialog.message),
                                {{kit::qs(dialog.action), kit::DialogButton::Role::Destructive},
                                 {kit::L("キャンセル"), kit::DialogButton::Role::Cancel}});
  if (alive) removing_.reset();
  if (chosen == 0) store.loadComfy(arguments, 30);
}

}  // namespace settings
