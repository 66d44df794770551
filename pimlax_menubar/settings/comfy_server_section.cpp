#include "settings/comfy_server_section.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "image/image_tool.h"
#include "kit/flow_layout.h"
#include "kit/form_kit.h"
#include "kit/form_styles.h"
#include "kit/launcher.h"
#include "kit/port_field.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "store/image_state.h"
#include "store/image_store.h"

namespace settings {

ComfyServerSection::ComfyServerSection(store::ImageStore& store, kit::Ports& ports, ComfyStatus comfy,
                                       QWidget* parent)
    : QWidget(parent),
      store_(store),
      ports_(ports),
      comfy_(std::move(comfy)),
      state_(new kit::LeadingLabeledContent(QString(), QString())),
      portField_(new kit::PortField),
      saveResult_(new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption)),
      save_(new QPushButton),
      browser_(new QPushButton),
      start_(new QPushButton),
      restart_(new QPushButton) {
  setObjectName(QStringLiteral("ComfyServerSection"));
  auto* section = new kit::form::Section(kit::L("zuNOR ComfyUI サーバー"));
  section->addRow(state_);

  kit::setButtonText(save_, kit::L("保存"));
  auto* portContent = new QWidget;
  auto* portLine = new QHBoxLayout(portContent);
  portLine->setContentsMargins(0, 0, 0, 0);
  portLine->addWidget(portField_);
  portLine->addWidget(save_);
  portLine->addStretch(1);
  section->addRow(new kit::LeadingLabeledContent(kit::L("ポート"), portContent));
  // What became of a port saved here: a refused one is told beside its field.
  saveResult_->setObjectName(QStringLiteral("portSaveResult"));
  saveResult_->setWordWrap(true);
  saveResult_->hide();
  section->addRow(saveResult_);

  auto* note = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  note->setWordWrap(true);
  note->setPlain(kit::qs(pages::comfyServer(comfy_, std::nullopt, std::nullopt, std::nullopt, {}).note));
  section->addRow(note);

  kit::setButtonText(browser_, kit::L("ブラウザで開く"));
  kit::setButtonText(start_, kit::L("起動"));
  kit::setButtonText(restart_, kit::L("再起動"));
  kit::setPlainTooltip(restart_, kit::L("キューが空で、Radeon が切替中・処理中でないときだけ再起動します"));
  auto* refresh = new QPushButton;
  kit::setButtonText(refresh, kit::L("更新"));
  auto* buttons = new QWidget;
  // Four buttons are wider than the image screen's narrow column: what does not fit goes below.
  auto* line = new kit::FlowLayout(buttons);
  for (QPushButton* button : {browser_, start_, restart_, refresh}) line->addWidget(button);
  section->addRow(buttons);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(section);

  // The typed number becomes the port when the field commits (Return or focus loss); text that is
  // not a whole number leaves it as it was.
  connect(portField_, &kit::PortField::committed, this, [this](std::int64_t value) {
    port_ = value;
    shown_.reset();
    redraw();
  });
  connect(save_, &QPushButton::clicked, this, [this] {
    if (!port_ || *port_ == comfy_.port) return;
    sent_ = port_;
    store_.loadComfy(pages::portArguments(*port_), 30);
  });
  connect(browser_, &QPushButton::clicked, this, [this] {
    // Only an http or https address with a host leaves the app; anything else does nothing.
    if (shown_ && shown_->browserURL) ports_.openUrl(QUrl(kit::qs(*shown_->browserURL), QUrl::StrictMode));
  });
  connect(start_, &QPushButton::clicked, this, [this] {
    if (comfy_.launcher && !comfy_.serverRunning) kit::startLauncher(ports_, this, kit::qs(*comfy_.launcher));
  });
  connect(restart_, &QPushButton::clicked, this,
          [this] { store_.imageCommand(l10n::L("ComfyUI を再起動"), image_tool::comfyRestart()); });
  connect(refresh, &QPushButton::clicked, this, [this] { store_.loadComfy({}, 30); });
  store_.onChanged(this, [this] { redraw(); });
  redraw();
}

void ComfyServerSection::refresh(const ComfyStatus& comfy) {
  comfy_ = comfy;
  redraw();
}

void ComfyServerSection::redraw() {
  // The store clears its message when a change starts, so a message now is the change's outcome.
  const auto& message = store_.comfyMessage();
  const bool told = sent_ && message;
  if (told) {
    saveResult_->setRole(comfy_.port == *sent_ ? kit::ColourRole::secondary : kit::ColourRole::error);
    saveResult_->setPlain(kit::qs(*message));
  }
  kit::form::showIf(saveResult_, told);
  pages::ComfyServerView view =
      pages::comfyServer(comfy_, port_, store_.image(), store_.imageAction(),
                         [this](const std::string& path) { return ports_.canStart(kit::qs(path)); });
  if (shown_ == view) return;
  kit::setPlainText(state_->label(), kit::qs(view.urlLabel));
  state_->setText(kit::qs(view.state));
  // A field being edited keeps what is typed until it commits.
  portField_->setPort(port_.value_or(comfy_.port));
  save_->setEnabled(view.saveEnabled);
  browser_->setEnabled(view.browserEnabled);
  start_->setEnabled(view.startEnabled);
  restart_->setEnabled(view.restartEnabled);
  shown_ = std::move(view);
}

// The field loses its focus while the widgets below this one are torn down: its commit must
// not reach a pane that is already half destroyed.
ComfyServerSection::~ComfyServerSection() { portField_->disconnect(this); }

}  // namespace settings
