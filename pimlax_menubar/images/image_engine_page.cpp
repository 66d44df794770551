/*
 * Builds the page's widgets once and afterwards only changes their contents. Each store change
 * runs refresh, which turns the store's facts into one page value, stops if it equals the value
 * last shown, and otherwise writes it to the widgets. Clicks go the other way: they send a request
 * to the store or the ports and leave the widgets alone, so a new state appears through the next
 * refresh. The launcher path and link addresses are members because the click handlers read them
 * at click time. Coming into view asks the store to load.
 */
#include "images/image_engine_page.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "image/image_tool.h"
#include "images/engine_facts.h"
#include "images/sd_file_pickers.h"
#include "kit/flow_layout.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/icons.h"
#include "kit/launcher.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"

namespace images {
namespace {

// The least width the engine's title and purpose keep beside its buttons.
constexpr int headTextWidth = 200;

// A whole-row plain button: the engine's title, "使用中" in green while it runs, a chevron. Made
// once per engine and updated in place.
class OtherEngineRow : public QPushButton {
 public:
  explicit OtherEngineRow(const std::string& id)
      : title_(new kit::form::RoleLabel(kit::ColourRole::primary)),
        inUse_(new kit::form::RoleLabel(kit::ColourRole::ready)) {
    // Built from the id, so the name holds when setEngine changes the title.
    setObjectName(QStringLiteral("other:") + kit::qs(id));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // No style sheet: it would reach the labels inside and take their colours.
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 2, 0, 2);
    line->addWidget(title_);
    line->addStretch(1);
    inUse_->setPlain(kit::L("使用中"));
    line->addWidget(inUse_);
    auto* chevron = new QLabel;
    // The chevron scales with the title's font: a font height of 20 gives a symbol size of 16.
    const int size = QFontMetrics(title_->font()).height() - 4;
    chevron->setPixmap(kit::symbolPixmap(QStringLiteral("chevron.right"),
                                         kit::colour(kit::ColourRole::secondary, this), size));
    kit::setDumpProperties(chevron, QStringLiteral("chevron.right"),
                           kit::roleName(kit::ColourRole::secondary));
    line->addWidget(chevron);
    // A push button takes its size hint from its own text and icon, not from a layout inside it.
    // This one has no text, so without the minimum height the labels could be cut off.
    setMinimumHeight(line->sizeHint().height());
  }

  // Called for new and kept rows alike, so it sets everything that can change. The accessible name
  // is needed because the title sits in a child label and the button's own text is empty.
  void setEngine(const pages::ImageEnginePage::OtherEngine& engine) {
    setAccessibleName(kit::qs(engine.title));
    title_->setPlain(kit::qs(engine.title));
    kit::form::showIf(inUse_, engine.running);
  }

 private:
  kit::form::RoleLabel* title_;
  kit::form::RoleLabel* inUse_;
};

}  // namespace

// The store and the ports are held by reference and must outlive the page. The id is moved into
// id_, so the body has to read id_, not the emptied parameter.
ImageEnginePage::ImageEnginePage(store::ImageStore& store, kit::Ports& ports, QString id, QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      id_(std::move(id)),
      title_(new kit::form::RoleLabel(kit::ColourRole::primary)),
      purpose_(new kit::form::RoleLabel(kit::ColourRole::secondary)),
      state_(new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      eject_(new QPushButton),
      load_(new QPushButton),
      detail_(new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      refusal_(new kit::form::WarningLabel(kit::FontRole::body)),
      waiting_(new kit::form::RoleLabel(kit::ColourRole::secondary)),
      comfy_(new kit::form::Section(QStringLiteral("ComfyUI"))),
      launcher_(new QPushButton),
      comfyLink_(new kit::form::LinkButton),
      torchLink_(new kit::form::LinkButton),
      sdSection_(new kit::form::Section(kit::L("SD1.5 のファイル"))),
      macSection_(new kit::form::Section(kit::L("モデル"))),
      macFile_(new kit::LeadingLabeledContent(kit::L("ファイル"), QString(), nullptr, 1)),
      macAutostart_(new kit::LeadingLabeledContent(kit::L("自動起動"), QString())),
      macNote_(new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      othersSection_(new kit::form::Section(kit::L("ほかのエンジン"))) {
  title_->setFont(kit::font(kit::FontRole::title2, QFont::Bold));
  // Named as the main window names its pages: the page and its argument.
  setObjectName(QStringLiteral("ImageEnginePage:") + id_);
  // Every text of the head may wrap, so that the buttons always keep their place in a narrow column.
  title_->setWordWrap(true);
  state_->setWordWrap(true);
  purpose_->setWordWrap(true);
  detail_->setWordWrap(true);
  waiting_->setWordWrap(true);
  macNote_->setWordWrap(true);
  eject_->setObjectName(QStringLiteral("eject"));
  load_->setObjectName(QStringLiteral("load"));
  kit::form::makeProminent(load_);

  // The left column: the engine, then ComfyUI.
  auto* head = new kit::form::Section(QString());
  auto* texts = new QWidget;
  auto* lines = new QVBoxLayout(texts);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(3);
  lines->addWidget(title_);
  lines->addWidget(purpose_);
  lines->addWidget(state_);
  auto* buttons = new QWidget;
  auto* buttonLine = new QHBoxLayout(buttons);
  buttonLine->setContentsMargins(0, 0, 0, 0);
  buttonLine->addWidget(eject_);
  buttonLine->addWidget(load_);
  // The buttons stand beside the texts while these keep a readable width, else below them.
  auto* top = new QWidget;
  new kit::ReflowRow(texts, buttons, headTextWidth, top);
  head->addRow(top);
  head->addRow(detail_);
  head->addRow(refusal_);
  head->addRow(waiting_);

  // Maximum makes the size hint the button's greatest width, so it doesn't stretch across the
  // section.
  launcher_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  kit::setButtonText(launcher_, kit::L("ComfyUI を起動"));
  comfy_->addRow(launcher_);
  comfy_->addRow(comfyLink_);
  comfy_->addRow(torchLink_);
  auto* note = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  note->setWordWrap(true);
  comfy_->addRow(note);
  note->setPlain(
      kit::L("ワークフローが別のエンジンを必要とするときは、ComfyUI 側に切り替えボタンが出ます。"));

  // The right column: the SD1.5 files, the Mac model or the other engines.
  macSection_->addRow(macFile_);
  macSection_->addRow(macAutostart_);
  macSection_->addRow(macNote_);

  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  // The stretch factors 2 and 3 share the width: of 1000 pixels about 400 go to the left and 600
  // to the right, as far as the minimum sizes allow.
  columns->addWidget(kit::form::topScroll(kit::form::formColumn({head, comfy_})), 2);
  columns->addWidget(kit::form::topScroll(kit::form::formColumn({sdSection_, macSection_, othersSection_})),
                     3);

  connect(eject_, &QPushButton::clicked, this, [this] { store_.ejectEngine(kit::utf8(id_)); });
  connect(load_, &QPushButton::clicked, this, [this] { store_.loadEngine(kit::utf8(id_)); });
  connect(launcher_, &QPushButton::clicked, this,
          [this] { kit::startLauncher(ports_, this, launcherPath_); });
  // StrictMode makes a malformed address an invalid QUrl instead of having Qt correct it.
  connect(comfyLink_, &QPushButton::clicked, this,
          [this] { ports_.openUrl(QUrl(comfyUrl_, QUrl::StrictMode)); });
  connect(torchLink_, &QPushButton::clicked, this,
          [this] { ports_.openUrl(QUrl(torchUrl_, QUrl::StrictMode)); });
  // Registered after the widgets and layouts exist, because refresh writes to them. The direct
  // call below fills the page without waiting for a store change.
  store_.onChanged(this, [this] { refresh(); });
  refresh();
}

void ImageEnginePage::refresh() {
  const pages::ImageEnginePage page = pages::imageEnginePage(kit::utf8(id_), engineFacts(store_, &ports_));
  // The pickers start fresh when the status becomes present, and live while it stays.
  placePickers(pickers_, sdSection_, page.sdFiles, store_, storeImageStatus(store_));
  // The pickers are placed before this return, so they get the current status even when the page
  // value is unchanged. On the first call shown_ is empty and equals no page, so everything below
  // is filled in.
  if (shown_ == page) return;
  shown_ = page;

  title_->setPlain(kit::qs(page.title));
  purpose_->setPlain(kit::qs(page.purpose));
  state_->setPlain(kit::qs(page.stateText));
  // The label is reused, so the role is set in both cases; otherwise the running colour would stay
  // after the engine stops.
  state_->setRole(page.running ? kit::ColourRole::ready : kit::ColourRole::secondary);
  kit::setButtonText(eject_, kit::qs(page.ejectLabel));
  eject_->setEnabled(page.ejectEnabled);
  kit::setButtonText(load_, kit::qs(page.loadLabel));
  load_->setEnabled(page.loadEnabled);
  // An absent value only hides its label. The old text stays in it, but it is written anew before
  // the label matters again.
  detail_->setVisible(page.detail.has_value());
  if (page.detail) {
    detail_->setPlain(kit::qs(page.detail->text));
    detail_->setRole(page.detail->tone);
  }
  refusal_->setVisible(page.refusal.has_value());
  if (page.refusal) refusal_->setText(kit::qs(*page.refusal));
  waiting_->setVisible(page.waiting.has_value());
  if (page.waiting) waiting_->setPlain(kit::qs(*page.waiting));

  comfy_->setVisible(page.comfySection);
  launcher_->setVisible(page.launcher.has_value());
  // Emptied when there is no launcher, so that no earlier path stays behind. The two link
  // addresses below follow the same rule.
  launcherPath_ = page.launcher ? kit::qs(page.launcher->path) : QString();
  // The first test guards the second: reading enabled from an empty optional would be undefined.
  launcher_->setEnabled(page.launcher && page.launcher->enabled);
  comfyLink_->setVisible(page.comfyLink.has_value());
  comfyUrl_ = page.comfyLink ? kit::qs(page.comfyLink->url) : QString();
  if (page.comfyLink) {
    kit::setButtonText(comfyLink_, kit::qs(page.comfyLink->label));
    comfyLink_->setEnabled(page.comfyLink->enabled);
  }
  torchLink_->setVisible(page.torchLink.has_value());
  torchUrl_ = page.torchLink ? kit::qs(page.torchLink->url) : QString();
  if (page.torchLink) kit::setButtonText(torchLink_, kit::qs(page.torchLink->label));

  macSection_->setVisible(page.macModel.has_value());
  if (page.macModel) {
    macFile_->setText(kit::qs(page.macModel->file));
    macAutostart_->setText(kit::qs(page.macModel->autostart));
    macNote_->setPlain(kit::qs(page.macModel->note));
  }
  // The Mac model and the other engines exclude each other in the right column. The rows are still
  // updated while hidden, so they are current when the section returns.
  othersSection_->setVisible(!page.macModel);
  showOthers(page.others);
}

// If only the running flag of "qwen" changes, the ids still match and the rows are kept. If "sd,
// qwen" becomes "qwen, sd", the first ids differ and all rows are made again, since a row's click
// handler is tied to its id.
void ImageEnginePage::showOthers(const std::vector<pages::ImageEnginePage::OtherEngine>& others) {
  if (others == others_) return;
  // The rows are kept by engine: made again only when the engines listed change, else updated.
  bool same = others.size() == others_.size();
  // Testing same first keeps the index within others_: with three engines against two, same is
  // already false and the body never runs.
  for (std::size_t i = 0; same && i < others.size(); ++i) same = others[i].id == others_[i].id;
  if (!same) {
    // otherRows_ holds plain pointers to the section's rows, so both must be emptied together.
    othersSection_->clearRows();
    otherRows_.clear();
    for (const auto& engine : others) {
      auto* row = new OtherEngineRow(engine.id);
      // The id is copied into the handler, because engine refers to an element of refresh's local
      // page, which is gone by the time of a click.
      connect(row, &QPushButton::clicked, this,
              [this, id = engine.id] { store_.setSelection(pages::Selection::image(id)); });
      othersSection_->addRow(row);
      otherRows_.push_back(row);
    }
  }
  // Both lists have the same length and order here. The cast holds because otherRows_ is filled
  // only above, with OtherEngineRow objects; the header can't name that type, as it is local to
  // this file.
  for (std::size_t i = 0; i < others.size(); ++i)
    static_cast<OtherEngineRow*>(otherRows_[i])->setEngine(others[i]);
  // Stored last, since the comparisons above need the previous list.
  others_ = others;
}

void ImageEnginePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, such as restoring a minimised window, and
  // start no loading.
  if (event->spontaneous()) return;
  // ComfyUI's state is asked for only while the store has none; the image status is asked for at
  // each showing.
  if (!store_.comfy()) store_.loadComfy({}, 30);
  store_.loadImage(image_tool::statusTimeout);
}

}  // namespace images
