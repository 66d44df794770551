/*
 * Lays out the image screen in two scrolling columns and keeps it in step with the store. The
 * user's choices of tab, engine and GPU are held as members, and each change of them ends in
 * refresh, as does each store change. There they are resolved against the current status and GPUs,
 * and the one result feeds both the engine list on the left and the tab content on the right. Only
 * the tab is written to the settings here. Coming into view starts the loads.
 */
#include "images/image_screen.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include "image/image_tool.h"
#include "images/engine_detail.h"
#include "images/engine_list.h"
#include "images/nodes_tab.h"
#include "images/use_guide.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/segmented_picker.h"
#include "kit/text.h"
#include "settings/comfy_server_section.h"
#include "store/image_state.h"
#include "store/image_store.h"
#include "store/status_state.h"

namespace images {
namespace {

// Both the settings key of the chosen tab and the picker's object name; with another text the tab
// stored so far would no longer be found.
const QString pageKey = QStringLiteral("imagePage");

}  // namespace

ImageScreen::ImageScreen(store::ImageStore& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      page_(kit::utf8(store.settings().value(pageKey, QStringLiteral("engine")).toString())),
      comfySlot_(new QVBoxLayout),
      comfyWaiting_(new kit::form::Section(QStringLiteral("ComfyUI"))),
      comfyWaitingText_(new kit::form::RoleLabel(kit::ColourRole::secondary)),
      now_(new kit::form::Section(kit::L("いまの状態"))),
      waiting_(new kit::form::RoleLabel(kit::ColourRole::secondary)),
      state_(new kit::LeadingLabeledContent(kit::L("画像生成"), QString())),
      caption_(new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      message_(new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      list_(new EngineList(store)),
      tabs_(new kit::SegmentedPicker(kit::form::qstrings(pages::imageTabLabels()))) {
  setObjectName(QStringLiteral("ImageScreen"));
  // The left column: ComfyUI, the state now, the engines per GPU.
  comfyWaitingText_->setWordWrap(true);
  comfyWaiting_->addRow(comfyWaitingText_);
  comfySlot_->setContentsMargins(0, 0, 0, 0);
  comfySlot_->addWidget(comfyWaiting_);
  waiting_->setWordWrap(true);
  caption_->setWordWrap(true);
  message_->setWordWrap(true);
  now_->addRow(waiting_);
  now_->addRow(state_);
  now_->addRow(caption_);
  now_->addRow(message_);
  connect(list_, &EngineList::picked, this, [this](const std::string& id) { pick(id); });
  // Unlike an engine pick, choosing a GPU keeps the current tab and stores nothing in the
  // settings.
  connect(list_, &EngineList::gpuChosen, this, [this](const std::string& id) {
    gpuID_ = id;
    refresh();
  });
  auto* left = new QWidget;
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(20, 16, 20, 16);
  leftColumn->setSpacing(18);
  leftColumn->addLayout(comfySlot_);
  leftColumn->addWidget(now_);
  leftColumn->addWidget(list_);
  leftColumn->addStretch(1);

  // The right column: the tab picker over the tab's content.
  tabs_->setObjectName(pageKey);
  tabs_->setMaximumWidth(520);
  // A stored value that names no tab opens the engine tab, checked as what is shown; the value
  // stays stored until the user picks.
  int segment = pages::segmentOf(pages::imageTabValues(), page_);
  if (segment < 0) {
    // Corrected in memory too, because updateContent derives the tab from page_. The front value
    // and segment 0 stand for the same tab.
    page_ = pages::imageTabValues().front();
    segment = 0;
  }
  tabs_->setCurrent(segment);
  auto* right = new QWidget;
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(0);
  auto* pickerRow = new QHBoxLayout;
  pickerRow->setContentsMargins(20, 14, 20, 0);
  pickerRow->addWidget(tabs_, 1, Qt::AlignHCenter);
  rightColumn->addLayout(pickerRow);
  // Made here and not in the initialiser list, so refresh must not run before this point:
  // updateContent adds its widget to this layout.
  contentSlot_ = new QVBoxLayout;
  contentSlot_->setContentsMargins(20, 16, 20, 16);
  rightColumn->addLayout(contentSlot_);
  rightColumn->addStretch(1);

  auto* leftArea = kit::form::topScroll(left);
  // The minimum overrides the 2 to 3 split in a narrow window: of 800 pixels the left would get
  // 320, but it keeps 340.
  leftArea->setMinimumWidth(340);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  columns->addWidget(leftArea, 2);
  columns->addWidget(kit::form::topScroll(right), 3);

  // Connected after the initial setCurrent, so opening the screen can't overwrite the stored tab.
  connect(tabs_, &kit::SegmentedPicker::picked, this, [this](int index) { pickTab(index); });
  // The tab picker takes the keys of the platform's tab widgets: Ctrl+Tab and Ctrl+Shift+Tab step
  // through the tabs, wherever the focus is in the window.
  const auto step = [this](int by) {
    const int count = tabs_->count();
    // Adding count keeps the sum from going negative. With three tabs, stepping back from 0 gives
    // (0 - 1 + 3) % 3 = 2, and stepping on from 2 gives (2 + 1 + 3) % 3 = 0. With no current tab
    // either key goes to the first.
    const int next = tabs_->current() < 0 ? 0 : (tabs_->current() + by + count) % count;
    tabs_->setCurrent(next);
    pickTab(next);
  };
  auto* nextTab = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
  connect(nextTab, &QShortcut::activated, this, [step] { step(1); });
  // Qt reports Tab with Shift as Key_Backtab, so Key_Tab would not match here.
  auto* previousTab = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), this);
  connect(previousTab, &QShortcut::activated, this, [step] { step(-1); });
  store_.onChanged(this, [this] { refresh(); });
  refresh();
}

// Brings the engine tab forward as well, so the picked engine is visible even if another tab was
// open.
void ImageScreen::pick(const std::string& id) {
  picked_ = id;
  page_ = "engine";
  store_.settings().setValue(pageKey, kit::qs(page_));
  // Index 0 must remain the place of "engine" in imageTabValues, or the picker would mark a
  // different tab from the one shown.
  tabs_->setCurrent(0);
  refresh();
}

void ImageScreen::pickTab(int index) {
  // at() throws for an index outside the tabs; a negative one becomes a huge unsigned number and
  // throws too.
  page_ = pages::imageTabValues().at(static_cast<std::size_t>(index));
  store_.settings().setValue(pageKey, kit::qs(page_));
  refresh();
}

void ImageScreen::refresh() {
  const ImageStatus* status = store_.image() ? &*store_.image() : nullptr;
  // picked_ and gpuID_ stay as the user left them; what is really shown is worked out anew at each
  // refresh, also while the status is null.
  const pages::ImageScreenResolution resolved =
      pages::resolveImageScreen(picked_, gpuID_, status, store_.gpus());
  updateComfy();
  updateNow(pages::nowSection(status, store_.imageAction(), store_.imageMessage()));
  kit::form::showIf(list_, status != nullptr);
  if (status) list_->refresh(*status, resolved.device, resolved.hosts, resolved.shown);
  updateContent(resolved);
}

void ImageScreen::updateComfy() {
  // The server section holds what the user types: made when the status comes, kept while it stays.
  const auto waiting = pages::comfyWaiting(store_.comfy(), store_.comfyMessage());
  // An empty waiting text must mean that the store has a ComfyUI state, because both branches
  // without it dereference store_.comfy().
  if (!waiting && !comfyServer_) {
    comfyServer_ = new settings::ComfyServerSection(store_, ports_, *store_.comfy());
    comfySlot_->insertWidget(0, comfyServer_);
  } else if (!waiting && comfyServer_) {
    comfyServer_->refresh(*store_.comfy());
  } else if (waiting && comfyServer_) {
    // Deleting the widget also takes it out of comfySlot_. The null pointer lets the next state
    // build a new section; anything typed in the old one is gone.
    delete comfyServer_;
    comfyServer_ = nullptr;
  }
  kit::form::showIf(comfyWaiting_, waiting.has_value());
  if (waiting) comfyWaitingText_->setPlain(kit::qs(*waiting));
}

void ImageScreen::updateNow(const pages::NowSection& now) {
  kit::form::showIf(waiting_, now.waiting.has_value());
  if (now.waiting) waiting_->setPlain(kit::qs(*now.waiting));
  // The state row and the waiting text replace each other, so exactly one of them is shown.
  kit::form::showIf(state_, !now.waiting);
  state_->setText(kit::qs(now.title));
  kit::form::showIf(caption_, now.caption.has_value());
  if (now.caption) {
    caption_->setPlain(kit::qs(now.caption->text));
    caption_->setRole(now.caption->tone);
  }
  kit::form::showIf(message_, now.message.has_value());
  if (now.message) {
    message_->setPlain(kit::qs(now.message->text));
    message_->setRole(now.message->tone);
  }
}

void ImageScreen::updateContent(const pages::ImageScreenResolution& resolved) {
  // The key names what the content was built for. When the engine shown goes from "sd" to "qwen",
  // the engine tab's key changes and its content is rebuilt; on the other tabs these fields keep
  // their defaults, so the same change only refreshes.
  ContentKey key;
  key.tab = pages::imageTab(page_);
  // Only the engine tab depends on the engine and the status; the others update in place.
  if (key.tab == pages::ImageTab::engine) {
    key.status = store_.image().has_value();
    key.shown = resolved.shown;
  }
  if (!built_ || *built_ != key) {
    built_ = key;
    // Deleting null does nothing, so the first build needs no check. The reset matters for the
    // engine tab without a status, which creates no widget and would otherwise keep a dangling
    // pointer.
    delete content_;
    content_ = nullptr;
    switch (key.tab) {
      case pages::ImageTab::engine:
        if (key.status) content_ = new EngineDetail(store_, ports_, kit::qs(key.shown));
        break;
      case pages::ImageTab::use:
        content_ = new UseGuide(store_);
        break;
      case pages::ImageTab::nodes:
        content_ = new NodesTab(store_, ports_);
        break;
    }
    if (content_) contentSlot_->addWidget(content_);
    return;
  }
  // The cast gives null for another type or for no content, so at most one of these two calls
  // runs, and an EngineDetail gets none from here.
  if (auto* guide = qobject_cast<UseGuide*>(content_)) guide->refresh();
  if (auto* nodes = qobject_cast<NodesTab*>(content_)) nodes->refresh();
}

void ImageScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  // Asked for at each showing, even when the store already has a ComfyUI state.
  store_.loadComfy({}, 30);
  store_.loadImage(image_tool::statusTimeout);
  store_.loadUnregistered(image_tool::unregisteredTimeout);
}

}  // namespace images
