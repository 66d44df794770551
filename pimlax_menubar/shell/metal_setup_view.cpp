/*
 * Builds a form for a new home and a bundle, then has the store initialise that home. The
 * constructor makes the widgets once; after that redraw() copies the state (bundle_, working_,
 * message_ and the store's status error) into them, while tint() sets the colours that depend only
 * on the theme. Edits, the folder chooser, store changes and start() all end in redraw(). The
 * result of start() comes back through a callback, which records it, redraws and, on success,
 * emits started().
 */
#include "shell/metal_setup_view.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "runtime/zunor_paths.h"
#include "store/models_state.h"
#include "store/shell_store.h"
#include "store/status_state.h"

namespace shell {

namespace {

constexpr int formMaxWidth = 720;

// One group of the form: a rounded box under an optional header.
class FormGroup : public QWidget {
 public:
  explicit FormGroup(QWidget* parent = nullptr) : QWidget(parent) {
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(14, 10, 14, 10);
    rows_->setSpacing(6);
  }
  QVBoxLayout* rows() const { return rows_; }

 protected:
  // The rectangle is drawn in by half a pixel on each side so that the one-pixel outline falls on
  // pixel centres and isn't cut off at the widget's edge. The painter has no brush set, so
  // drawPath() adds the outline alone over the fill.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    const QColor window = palette().color(QPalette::Window);
    painter.fillPath(box, kit::isDark(palette()) ? window.lighter(125) : window.lighter(104));
    painter.setPen(kit::colour(kit::ColourRole::separator, this));
    painter.drawPath(box);
  }

 private:
  // Owned by the widget, being its layout. Callers add their rows to it directly.
  QVBoxLayout* rows_;
};

// Colours come from the view's palette, never from the label's own tinted one.
void setColour(QWidget* widget, kit::ColourRole role, const QWidget* view) {
  kit::setTextColour(widget, role, kit::colour(role, view), kit::TextParts::windowAndFieldText);
}

QLabel* caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  kit::setPlainText(label, text);
  label->setWordWrap(true);
  label->setFont(kit::font(kit::FontRole::caption));
  return label;
}

#if defined(__linux__)
// The demo.env the demo writes (scripts/demo.sh): in fake-gpu/ of its data folder on the fake
// machine, in the folder itself on a machine's own GPU; the one present, else the fake machine's.
// Under the home folder it is written from "~", as a terminal takes it.
QString demoEnvFile(const Environment& environment) {
  // A missing variable reads as an empty string, so an unset and an empty one are treated alike
  // below.
  const auto named = [&](const char* name) {
    const auto found = environment.find(name);
    return found == environment.end() ? QString() : kit::qs(found->second);
  };
  const QString home = named("HOME");
  QString data = named("XDG_DATA_HOME");
  // With HOME=/home/u and no XDG_DATA_HOME, this gives /home/u/.local/share, and the label ends up
  // showing ~/.local/share/zunor-demo/fake-gpu/demo.env.
  if (data.isEmpty()) data = (home.isEmpty() ? QStringLiteral("~") : home) + QStringLiteral("/.local/share");
  const QString demo = data + QStringLiteral("/zunor-demo");
  QString file = demo + QStringLiteral("/fake-gpu/demo.env");
  if (!QFileInfo::exists(file) && QFileInfo::exists(demo + QStringLiteral("/demo.env")))
    file = demo + QStringLiteral("/demo.env");
  // The slash belongs to the test: without it a home of /home/u would also match /home/user2 and
  // cut that path in the wrong place.
  if (!home.isEmpty() && file.startsWith(home + QLatin1Char('/')))
    file = QStringLiteral("~") + file.mid(home.size());
  return file;
}
#endif

QLabel* header(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  kit::setPlainText(label, text);
  label->setFont(kit::font(kit::FontRole::headline));
  label->setContentsMargins(4, 8, 0, 0);
  return label;
}

}  // namespace

MetalSetupView::MetalSetupView(store::ShellStore& store, kit::Ports& ports, QWidget* parent)
    : QWidget(parent), store_(store), ports_(ports) {
  setObjectName(QStringLiteral("MetalSetupView"));
  // Made without a parent; the layout of the scrolled page adopts it further down.
  auto* form = new QWidget;
  form->setObjectName(QStringLiteral("form"));
  form->setMaximumWidth(formMaxWidth);
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(0, 24, 0, 24);
  column->setSpacing(6);

  auto* intro = new FormGroup(form);
  auto* title = new QLabel(intro);
  kit::setPlainText(title, kit::L("zuNOR を Mac の GPU（Metal）だけで始めます。eGPU は使いません。"));
  title->setWordWrap(true);
  title->setFont(kit::font(kit::FontRole::title3, QFont::Bold));
  intro->rows()->addWidget(title);
#if defined(__linux__)
  // The Mac wording alone would promise a Metal GPU this machine has not: say what happens here,
  // and where the demo's service is reached instead.
  auto* here =
      caption(kit::L("この Linux では：選んだ bundle（native-hip/pimlax_daily.py を含むフォルダ。zuNOR "
                     "のソースの runtime/ はモデルを動かさない代替ランタイムです）から新しい daily home "
                     "を作り、Mac の GPU だけの home として使います。GPU "
                     "を管理するサービスは起動しません。デモ（./run.sh）のサービスを使うには、zuNOR "
                     "を終了し、デモが書いた %@ を読み込んだ端末から起動してください。",
                     demoEnvFile(store.environment()).toStdString()),
              intro);
  here->setObjectName(QStringLiteral("linuxNote"));
  // Labels in secondary_ get their colour from tint(), at the end of the constructor and again on
  // a theme change. A label left out of the list keeps its default colour.
  secondary_.push_back(here);
  intro->rows()->addWidget(here);
#endif
  statusError_ = caption(QString(), intro);
  statusError_->setObjectName(QStringLiteral("statusError"));
  // Selectable, so that the error can be copied.
  statusError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  secondary_.push_back(statusError_);
  intro->rows()->addWidget(statusError_);
  column->addWidget(intro);

  column->addWidget(header(kit::L("新しい home"), form));
  auto* homeGroup = new FormGroup(form);
  homeField_ = new QLineEdit(homeGroup);
  homeField_->setObjectName(QStringLiteral("home"));
  homeField_->setPlaceholderText(kit::L("home のパス"));
  homeField_->setText(kit::qs(store::ShellStore::suggestedHome()));
  homeField_->setClearButtonEnabled(false);
  // Connected after setText(): a redraw() at that point would reach bundlePath_ and the widgets
  // below it, which are still null.
  connect(homeField_, &QLineEdit::textChanged, this, &MetalSetupView::redraw);
  homeGroup->rows()->addWidget(homeField_);
  secondary_.push_back(
      caption(kit::L("まだないフォルダを指定します（親フォルダはあること）。既にある home は変更しません。"),
              homeGroup));
  homeGroup->rows()->addWidget(secondary_.back());
  column->addWidget(homeGroup);

  column->addWidget(header(kit::L("bundle"), form));
  auto* bundleGroup = new FormGroup(form);
  auto* bundleRow = new QHBoxLayout;
  bundlePath_ = new kit::ElidedLabel(bundleGroup);
  bundlePath_->setObjectName(QStringLiteral("bundle"));
  // A path's two ends tell folders apart.
  bundlePath_->setElideMode(Qt::ElideMiddle);
  // The path takes the spare width and the button keeps its own.
  bundleRow->addWidget(bundlePath_, 1);
  auto* choose = new QPushButton(kit::forMnemonic(kit::L("選ぶ…")), bundleGroup);
  choose->setObjectName(QStringLiteral("chooseBundle"));
  connect(choose, &QPushButton::clicked, this, &MetalSetupView::pickBundle);
  bundleRow->addWidget(choose);
  bundleGroup->rows()->addLayout(bundleRow);
  secondary_.push_back(
      caption(kit::L("native-hip/pimlax_daily.py を含む zuNOR の bundle フォルダです。"), bundleGroup));
  bundleGroup->rows()->addWidget(secondary_.back());
  column->addWidget(bundleGroup);

  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(4, 10, 0, 0);
  message_label_ = caption(QString(), form);
  message_label_->setObjectName(QStringLiteral("message"));
  message_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  actions->addWidget(message_label_, 1);
  // Takes the spare width while the message is hidden, which keeps the progress bar and the button
  // at the right edge. A visible message has a stretch of 1 and takes that width instead.
  actions->addStretch(0);
  progress_ = new QProgressBar(form);
  progress_->setObjectName(QStringLiteral("working"));
  progress_->setRange(0, 0);  // indeterminate
  progress_->setTextVisible(false);
  progress_->setFixedSize(64, 8);
  actions->addWidget(progress_);
  start_ = new QPushButton(kit::forMnemonic(kit::L("初期化して始める")), form);
  start_->setObjectName(QStringLiteral("start"));
  start_->setDefault(true);
  connect(start_, &QPushButton::clicked, this, &MetalSetupView::start);
  actions->addWidget(start_);
  column->addLayout(actions);
  column->addStretch(1);

  // Centred, at most the form's width; scrolls when the window is low.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* page = new QWidget;
  auto* centred = new QHBoxLayout(page);
  centred->setContentsMargins(24, 0, 24, 0);
  centred->addStretch(1);
  // A weight of 100 against 1 on each side gives the form nearly all the width until it reaches
  // formMaxWidth; the two stretches then share the rest equally. With 1020 pixels to share, the
  // form stops at 720 and about 150 remain on each side.
  centred->addWidget(form, 100);
  centred->addStretch(1);
  scroll->setWidget(page);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  store_.onChanged(this, [this] { redraw(); });
  tint();
  // Sets the first visibility too: until this runs, the progress bar and the empty message would
  // count as shown.
  redraw();
}

QString MetalSetupView::home() const { return homeField_->text(); }

// Only the account's own home is expanded. With a home of /home/u, "~/x" becomes /home/u/x, as
// substr(1) keeps the slash; "~bob/x" and a "~" further inside a path come back unchanged.
std::string MetalSetupView::expandTilde(const std::string& path) {
  if (path == "~") return ZunorPaths::accountHome();
  if (path.starts_with("~/")) return ZunorPaths::accountHome() + path.substr(1);
  return path;
}

// A message from an earlier failure stays on screen after a new choice; the next start() clears
// it.
void MetalSetupView::pickBundle() {
  std::optional<QString> folder = ports_.chooseFolder(window(), QString(), kit::L("選択"));
  if (!folder) return;
  bundle_ = *folder;
  redraw();
}

void MetalSetupView::start() {
  // The same conditions as the button's in redraw(), tested again because start() is public and
  // can be called without the button. working_ keeps a second initialisation from beginning while
  // one runs.
  if (working_ || home().isEmpty() || bundle_.isEmpty()) return;
  // Set and drawn before the store is called, so that the callback's own values are the last ones
  // written, however soon it runs.
  working_ = true;
  message_.reset();
  redraw();
  QPointer<MetalSetupView> view(this);
  // Only the home is typed by hand, so only it may hold a "~"; the bundle path comes from the
  // folder chooser.
  store_.initMetalHome(expandTilde(kit::utf8(home())), kit::utf8(bundle_),
                       [view](std::optional<std::string> failure) {
                         // On success the main window may already have replaced this view.
                         if (!view) return;
                         view->working_ = false;
                         // No failure means success: message_ is then empty and its label hidden.
                         view->message_ = failure ? std::optional<QString>(kit::qs(*failure)) : std::nullopt;
                         view->redraw();
                         // Emitted last, with the state already settled: a slot may remove this
                         // view, and nothing here touches it afterwards.
                         if (!failure) emit view->started();
                       });
}

// Can be called at any time once the constructor has built the widgets, and as often as needed. It
// doesn't write to homeField_, whose textChanged signal calls it, so it neither calls itself again
// nor disturbs what is being typed.
void MetalSetupView::redraw() {
  const std::optional<std::string>& error = store_.statusError();
  statusError_->setVisible(error.has_value());
  kit::setPlainText(statusError_, error ? kit::qs(*error) : QString());
  const bool chosen = !bundle_.isEmpty();
  bundlePath_->setFullText(chosen ? bundle_ : kit::L("未選択"));
  // Coloured here and not in tint(), because the role depends on whether a bundle has been chosen.
  setColour(bundlePath_, chosen ? kit::ColourRole::primary : kit::ColourRole::secondary, this);
  message_label_->setVisible(message_.has_value());
  kit::setPlainText(message_label_, message_.value_or(QString()));
  progress_->setVisible(working_);
  // Keep in step with the guard in start(): a button enabled under looser conditions would do
  // nothing when clicked.
  start_->setEnabled(!working_ && !home().isEmpty() && !bundle_.isEmpty());
}

void MetalSetupView::tint() {
  for (QLabel* label : secondary_) setColour(label, kit::ColourRole::secondary, this);
  setColour(message_label_, kit::ColourRole::warning, this);
}

void MetalSetupView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The tinted labels hold colours of the old theme.
  if (event->type() == QEvent::PaletteChange) {
    tint();
    // tint() leaves out the bundle path, whose colour is set in redraw(), so both are needed.
    redraw();
  }
}

}  // namespace shell
