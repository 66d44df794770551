/*
 * Lays out the ComfyUI settings and keeps them in step with the store. Each store change runs
 * refresh, which updates the remote section, builds a view of the rest and redraws only if that
 * view differs from shown_. The two switches send their new value to the store, then clear shown_
 * and refresh, so that they end up showing what the store holds. Coming on screen starts a fresh
 * read of the local and remote servers.
 */
#include "settings/comfy_pane.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "image/image_tool.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "settings/comfy_remote_section.h"
#include "store/image_state.h"
#include "store/settings_state.h"
#include "store/settings_store.h"
#include "store/status_state.h"

namespace settings {
namespace {

// Wrapping text in the secondary colour, for the explanations in the sections.
kit::form::RoleLabel* paneText(kit::FontRole font) {
  auto* label = new kit::form::RoleLabel(kit::ColourRole::secondary, font);
  label->setWordWrap(true);
  return label;
}

}  // namespace

ComfyPane::ComfyPane(store::SettingsStore& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      enabled_(new kit::TrailingSwitch(kit::L("有効"))),
      remote_(new RemoteComfySection(store)),
      images_(new kit::form::Section(QString())),
      imageToPrompt_(new kit::form::Section(kit::L("画像→プロンプト（Mac GPU の LLM）"))),
      openSettings_(new QPushButton),
      autostart_(new kit::TrailingSwitch(kit::L("画像→プロンプト実行時に自動起動"))),
      imageToPromptText_(paneText(kit::FontRole::body)) {
  setObjectName(QStringLiteral("ComfyPane"));
  auto* first = new kit::form::Section(QString());
  enabled_->toggle()->setObjectName(QStringLiteral("comfyEnabled"));
  first->addRow(enabled_);
  auto* explanation = paneText(kit::FontRole::caption);
  explanation->setPlain(
      kit::L("使わない場合はオフにすると、ダッシュボードの ComfyUI と、画像生成への切り替えを出しません。"));
  first->addRow(explanation);

  auto* where = paneText(kit::FontRole::body);
  where->setPlain(
      kit::L("ComfyUI のサーバー、画像エンジン、SD1.5 "
             "のファイル、ノードの導入は、メイン画面の「画像生成」にあります。"));
  images_->addRow(where);
  auto* openImages = new QPushButton;
  kit::setButtonText(openImages, kit::L("画像生成を開く"));
  auto* openRow = new QWidget;
  auto* line = new QHBoxLayout(openRow);
  line->setContentsMargins(0, 0, 0, 0);
  line->addStretch(1);
  line->addWidget(openImages);
  images_->addRow(openRow);

  kit::setButtonText(openSettings_, kit::L("状態・Load 設定を開く"));
  auto* settingsRow = new QWidget;
  auto* settingsLine = new QHBoxLayout(settingsRow);
  settingsLine->setContentsMargins(0, 0, 0, 0);
  settingsLine->addWidget(openSettings_);
  settingsLine->addStretch(1);
  imageToPrompt_->addRow(settingsRow);
  autostart_->toggle()->setObjectName(QStringLiteral("autostart"));
  imageToPrompt_->addRow(autostart_);
  imageToPrompt_->addRow(imageToPromptText_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(18);
  column->addWidget(first);
  column->addWidget(remote_);
  column->addWidget(images_);
  column->addWidget(imageToPrompt_);
  column->addStretch(1);

  // shown_ is cleared because the click has already moved the switch. If the store kept its old
  // value, the view would equal the one last drawn, and refresh would return before setting the
  // switch back.
  connect(enabled_, &kit::TrailingSwitch::toggled, this, [this](bool on) {
    store_.setComfyEnabled(on);
    shown_.reset();
    refresh();
  });
  connect(openImages, &QPushButton::clicked, this, [this] {
    // The store is told which screen to show before the window is opened.
    store_.setShowImages(true);
    ports_.openMainWindow();
  });
  connect(openSettings_, &QPushButton::clicked, this, [this] {
    // Picks the image-to-prompt entry and leaves the image screen, so the main window opens on
    // that entry's settings.
    store_.setSelection(pages::Selection::image("i2p"));
    store_.setShowImages(false);
    ports_.openMainWindow();
  });
  // The switch holds no value: it sends the command and shows the image status's value again.
  connect(autostart_, &kit::TrailingSwitch::toggled, this, [this](bool on) {
    store_.imageCommand(pages::autostartTitle(on), image_tool::metalAutostart(on));
    shown_.reset();
    refresh();
  });
  store_.onChanged(this, [this] { refresh(); });
  refresh();
}

// Can be called at any time and as often as wanted: it reads everything from the store and sends
// no commands.
void ComfyPane::refresh() {
  pages::ComfyPaneView view =
      pages::comfyPane(store_.comfyEnabled(), store_.image(), store_.comfy(), store_.imageMessage(),
                       store_.imageTool().has_value(), store_.imageAction(), store_.command());
  // Has to come before the comparison: the remote servers are not part of this view, so a change
  // in them alone would be missed after the early return. That section does its own comparison.
  remote_->refresh();
  if (shown_ == view) return;
  {
    // setChecked would otherwise emit toggled, and the handler would write to the store and
    // refresh again in the middle of this one. The block ends with the braces, so clicks are still
    // heard.
    const QSignalBlocker quiet(enabled_);
    enabled_->setChecked(store_.comfyEnabled());
  }
  kit::form::showIf(remote_, view.sections);
  kit::form::showIf(images_, view.sections);
  using Form = pages::ComfyPaneView::ImageToPrompt;
  // One of three forms: none hides the whole section, controls shows the button and the switch,
  // and text shows only the explanation.
  kit::form::showIf(imageToPrompt_, view.imageToPrompt != Form::none);
  // Hides the row widget around the button, not just the button, so that no empty row is left.
  kit::form::showIf(openSettings_->parentWidget(), view.imageToPrompt == Form::controls);
  kit::form::showIf(autostart_, view.imageToPrompt == Form::controls);
  {
    // Without this, showing the status would send an autostart command as if the user had clicked.
    const QSignalBlocker quiet(autostart_);
    autostart_->setChecked(view.autostartOn);
  }
  autostart_->setEnabled(view.autostartEnabled);
  kit::form::showIf(imageToPromptText_, view.imageToPrompt == Form::text);
  imageToPromptText_->setPlain(kit::qs(view.text));
  shown_ = std::move(view);
}

void ComfyPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous event comes from the window system, such as a window restored after being
  // minimised; the pane was not newly opened, so nothing is read again.
  if (event->spontaneous()) return;
  if (!store_.comfyEnabled()) return;
  store_.loadComfy({}, 30);
  store_.loadRemoteComfy();
}

}  // namespace settings
