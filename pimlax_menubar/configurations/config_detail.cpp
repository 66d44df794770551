/*
 * Builds the page of one named configuration and keeps it in step with the store. The constructor
 * makes the widgets and subscribes to the store; after that refresh() gathers the store's state
 * into one set of facts, lets the pages functions turn them into a view, and pushes that view into
 * the existing widgets. User actions go the other way, into the store, and Save and Load first
 * settle a pending name through commitName(). The sections sit in one to three columns chosen by
 * the page's width, and arrange() moves them as it changes.
 */
#include "configurations/config_detail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <functional>

#include "agents/agent_calibration_entry.h"
#include "catalog/model_folder.h"
#include "client/daemon_client.h"
#include "configurations/config_name_title.h"
#include "configurations/purple_capsule.h"
#include "forms/calibration_section.h"
#include "forms/load_progress_view.h"
#include "forms/load_settings_sections.h"
#include "kit/colour_roles.h"
#include "kit/elided_label.h"
#include "kit/font_roles.h"
#include "kit/form_kit.h"
#include "kit/icons.h"
#include "kit/ports.h"
#include "kit/text.h"
#include "kit/text_drawing.h"
#include "models/model_notices.h"
#include "models/plan_facts.h"
#include "pages/config_detail.h"
#include "pages/model_detail.h"
#include "placement/settings_binding.h"
#include "status/draft_summary.h"
#include "store/configs_state.h"
#include "store/configs_store.h"
#include "store/models_state.h"
#include "store/settings_state.h"
#include "store/status_state.h"
#include "unicode/shown_names.h"

namespace configurations {

namespace {

constexpr int cfgSideColumnWidth = 300;
// Counted in laid-out lines, after wrapping: one long paragraph can use up all 12.
constexpr int cfgLogLines = 12;

kit::form::RoleLabel* configCaption(kit::ColourRole role, const QString& text) {
  auto* label = new kit::form::RoleLabel(role, kit::FontRole::caption);
  label->setPlain(text);
  label->setWordWrap(true);
  return label;
}

QWidget* configWarning(const QString& text) {
  auto* warning = new kit::form::WarningLabel(kit::FontRole::caption);
  warning->setText(text);
  return warning;
}

// Returns the scroll area and hands back, through `rows`, the layout inside it that takes the
// sections. The area is made without a parent; the layout it is added to gives it one.
QScrollArea* configColumn(const QString& name, QVBoxLayout*& rows) {
  auto* inner = new QWidget;
  rows = new QVBoxLayout(inner);
  rows->setContentsMargins(12, 12, 12, 12);
  rows->setSpacing(12);
  // The stretch must stay the last item: arrange() inserts sections from index 0, so they end up
  // above it and are packed to the top.
  rows->addStretch(1);
  auto* area = new QScrollArea;
  area->setObjectName(name);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(inner);
  return area;
}

}  // namespace

// Wraps `text` as it would be laid out at `width` and keeps at most `maxLines` lines, ending in an
// ellipsis only if something was left out. With maxLines 2 and room to spare, "a\nb\nc" fills the
// two lines with a and b, finds a third line and gives "a\nb…", while "a\nb" comes back unchanged.
QString cutToLines(const QString& text, const QFont& font, int width, int maxLines) {
  const QFontMetrics metrics(font);
  // A width of zero or less, as a widget may report before it is laid out, becomes 1 so that the
  // layout has a usable line width.
  const int lineWidth = std::max(1, width);
  QStringList lines;
  bool cut = false;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (qsizetype p = 0; p < paragraphs.size() && !cut; ++p) {
    const QString& paragraph = paragraphs[p];
    // A blank line of the text takes one of the allowed lines as well, and counts as a cut when
    // none is left.
    if (paragraph.isEmpty()) {
      if (lines.size() == maxLines) {
        cut = true;
        break;
      }
      lines << QString();
      continue;
    }
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(kit::lineWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(lineWidth);
      // Tested after the line is made: a valid line beyond the limit proves that more text
      // follows, so text that ends exactly at the limit gets no ellipsis. The break leaves only
      // this paragraph; `cut` ends the outer loop.
      if (lines.size() == maxLines) {
        cut = true;
        break;
      }
      // The text is taken out by the positions the layout chose, so the breaks it found become
      // real newlines in the result.
      lines << paragraph.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
  }
  // With maxLines 0 the text can be cut with no line to carry the ellipsis; the result is then
  // empty.
  if (cut && !lines.isEmpty()) {
    // The last line may already fill the width, so it is shortened from its end until it fits
    // together with the ellipsis. In a width too narrow even for that, the ellipsis stands alone.
    QString last = lines.last();
    while (!last.isEmpty() && metrics.horizontalAdvance(last + QStringLiteral("…")) > lineWidth) last.chop(1);
    lines.last() = last + QStringLiteral("…");
  }
  return lines.join(QLatin1Char('\n'));
}

ConfigLogText::ConfigLogText(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  label_ = new QLabel;
  label_->setObjectName(QStringLiteral("log"));
  QFont mono = kit::font(kit::FontRole::monospaced);
  mono.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
  label_->setFont(mono);
  // Output may contain anything that looks like markup; as plain text it is shown literally.
  label_->setTextFormat(Qt::PlainText);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  // The text's own width must not count in the layout. Otherwise a long line could widen the
  // column, and with it the width that the cut is measured against.
  label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  column->addWidget(label_);
}

void ConfigLogText::setOutput(const QString& text) {
  // The second test is for the first call: output_ starts empty, so an empty text would look
  // unchanged and the dash would never be set.
  if (text == output_ && !label_->text().isEmpty()) return;
  output_ = text;
  relayout();
}

// Each resize cuts again from the whole output_, not from the label's shortened text, so a wider
// pane brings back what a narrow one had dropped.
void ConfigLogText::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void ConfigLogText::relayout() {
  if (output_.isEmpty()) {
    label_->setText(QStringLiteral("—"));
    return;
  }
  // A label of 20 pixels or less is taken as not laid out yet. The widget's own width then stands
  // in, but at least 240, until a resize cuts the text again.
  const int lineWidth = label_->width() > 20 ? label_->width() : std::max(QWidget::width(), 240);
  label_->setText(cutToLines(output_, label_->font(), lineWidth, cfgLogLines));
}

// The notices under the header, one widget for each kind, made when the kind first shows and then
// kept: a change shows, hides or updates them in place, in the order of the kinds.
class ConfigNoticeRows {
 public:
  // `takeCurrent` drops the edits that another writer's save has overtaken.
  ConfigNoticeRows(QVBoxLayout* rows, std::function<void()> takeCurrent)
      : rows_(rows), takeCurrent_(std::move(takeCurrent)) {}

  // Shows exactly `notices`; whether any of them shows anything.
  bool show(const std::vector<pages::ConfigNotice>& notices, const std::optional<PlacementPlan>& plan,
            const DailyStatus* status) {
    bool any = false;
    // Walks the kinds in the order of the enumeration, not of the list, and takes the first notice
    // of each kind; a second one of the same kind would not show.
    for (std::size_t k = 0; k < kinds; ++k) {
      const auto kind = static_cast<Kind>(k);
      const auto it = std::find_if(notices.begin(), notices.end(),
                                   [kind](const pages::ConfigNotice& n) { return n.kind == kind; });
      // place() and make() dereference the plan and the status's load without testing them. This
      // condition is what guarantees that they are there.
      const bool wanted = it != notices.end() && (kind != Kind::planFacts || plan) &&
                          (kind != Kind::progress || (status && status->load));
      if (!wanted) {
        // Hidden, not deleted: the widget keeps its place among the rows and is updated when its
        // kind comes back.
        if (widgets_[k]) widgets_[k]->hide();
        continue;
      }
      place(k, *it, plan, status);
      // Plan facts that say nothing take no room.
      const bool shows = kind != Kind::planFacts || !static_cast<models::PlanFacts*>(widgets_[k])->isEmpty();
      widgets_[k]->setVisible(shows);
      any = any || shows;
    }
    return any;
  }

 private:
  using Kind = pages::ConfigNotice::Kind;
  // Relies on progress being the last enumerator. A kind added after it would be left out of the
  // loop and of the arrays.
  static constexpr std::size_t kinds = static_cast<std::size_t>(Kind::progress) + 1;

  // Makes or updates the widget of kind `k` for `notice`.
  void place(std::size_t k, const pages::ConfigNotice& notice, const std::optional<PlacementPlan>& plan,
             const DailyStatus* status) {
    // Three cases: a kind with no widget gets one, a block of lines that has changed is replaced,
    // and the others are updated through the type that make() gave them. A kind that gets another
    // widget type in make() needs its own branch here, as the casts are unchecked.
    const Kind kind = notice.kind;
    // The review and conflict notices are blocks of lines: made again when they change (rarely).
    if (widgets_[k] && (kind == Kind::review || kind == Kind::conflict) && shown_[k] != notice) {
      delete widgets_[k];
      // Cleared so that the next test makes the widget again, at the same position.
      widgets_[k] = nullptr;
    }
    if (!widgets_[k]) {
      widgets_[k] = make(notice, plan, status);
      // The position is the number of earlier kinds that already have a widget, hidden ones
      // included, since those are in the layout too. With widgets for kinds 0 and 3, kind 5 goes
      // in at index 2.
      int at = 0;
      for (std::size_t before = 0; before < k; ++before) at += widgets_[before] ? 1 : 0;
      rows_->insertWidget(at, widgets_[k]);
    } else if (kind == Kind::planFacts) {
      // The plan is handed over only when it differs from the one shown last, so an ordinary
      // refresh leaves the facts alone.
      if (factsPlan_ != plan) static_cast<models::PlanFacts*>(widgets_[k])->setPlan(*plan);
    } else if (kind == Kind::progress) {
      static_cast<forms::LoadProgressView*>(widgets_[k])->setLoad(*status->load);
    } else if (kind == Kind::versionUnchecked) {
      static_cast<kit::form::RoleLabel*>(widgets_[k])->setPlain(kit::qs(notice.text));
    } else if (kind != Kind::review && kind != Kind::conflict) {
      static_cast<kit::form::WarningLabel*>(widgets_[k])->setText(kit::qs(notice.text));
    }
    // Recorded after making as well as after updating, so that the next call compares with what
    // the widget really shows.
    if (kind == Kind::planFacts) factsPlan_ = plan;
    shown_[k] = notice;
  }

  // A notice's warning over the changed values it lists, one a line in a monospaced caption.
  static QVBoxLayout* changedValues(QWidget* box, const pages::ConfigNotice& notice) {
    auto* lines = new QVBoxLayout(box);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    lines->addWidget(configWarning(kit::qs(notice.text)));
    QFont mono = kit::font(kit::FontRole::monospaced);
    mono.setPointSizeF(kit::font(kit::FontRole::caption).pointSizeF());
    for (const auto& change : notice.lines) {
      auto* line = configCaption(kit::ColourRole::primary, kit::qs(change));
      // Set after configCaption(), whose label starts out in the plain caption font.
      line->setFont(mono);
      lines->addWidget(line);
    }
    return lines;
  }

  // Makes the widget without a parent; place() gives it one by inserting it in the rows. A
  // planFacts notice needs a plan and a progress notice needs a status with a load, as show() has
  // checked.
  QWidget* make(const pages::ConfigNotice& notice, const std::optional<PlacementPlan>& plan,
                const DailyStatus* status) const {
    switch (notice.kind) {
      case Kind::conflict: {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("conflict"));
        auto* lines = changedValues(box, notice);
        auto* take = new QPushButton(kit::L("編集を破棄して現在の値を表示"));
        take->setObjectName(QStringLiteral("takeCurrent"));
        // The callback is copied into the connection, and `box` as the context ends the connection
        // when the box is replaced.
        QObject::connect(take, &QPushButton::clicked, box, [takeCurrent = takeCurrent_] { takeCurrent(); });
        lines->addWidget(take, 0, Qt::AlignLeft);
        return box;
      }
      case Kind::review: {
        auto* box = new QWidget;
        auto* lines = changedValues(box, notice);
        lines->addWidget(configCaption(
            kit::ColourRole::secondary,
            kit::L(
                "「現在の版で保存して Load」で、今の会話・API設定をこの版用として保存し直して Load "
                "します。以前の版の設定も残ります。内容はモデルの「会話・API設定」で確認・編集できます。")));
        return box;
      }
      case Kind::versionUnchecked:
        return configCaption(kit::ColourRole::secondary, kit::qs(notice.text));
      case Kind::planFacts:
        return new models::PlanFacts(*plan);
      case Kind::progress:
        return new forms::LoadProgressView(*status->load);
      default:
        return configWarning(kit::qs(notice.text));
    }
  }

  QVBoxLayout* rows_;
  std::function<void()> takeCurrent_;
  // Indexed by kind, and null until the kind first shows. The widgets belong to the parent of the
  // rows, not to this class.
  std::array<QWidget*, kinds> widgets_{};
  // The notice each widget was last given, which decides whether a block of lines must be made
  // again. It stays set while the widget is hidden.
  std::array<std::optional<pages::ConfigNotice>, kinds> shown_;
  std::optional<PlacementPlan> factsPlan_;
};

// Most closures made here copy the name, so the binding, the menu and the calibration actions stay
// tied to the name given now. Changing name_ later would not reach them.
ConfigDetail::ConfigDetail(store::ConfigsStore& store, store::ModelsStore& models, store::AgentsStore& agents,
                           kit::Ports& ports, std::string name, QWidget* parent)
    : QWidget(parent), store_(store), agents_(agents), ports_(ports), name_(std::move(name)) {
  setObjectName(kit::qs("ConfigDetail:" + name_));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // All three columns are made at once, and arrange() shows as many as fit. The first takes the
  // free width; the others are fixed.
  for (int i = 0; i < 3; ++i) {
    columnAreas_[i] = configColumn(QStringLiteral("column%1").arg(i + 1), columnRows_[i]);
    row->addWidget(columnAreas_[i], i == 0 ? 1 : 0);
    if (i > 0) columnAreas_[i]->setFixedWidth(cfgSideColumnWidth);
  }

  // The three parts edit one draft, under the configuration's key.
  store::ConfigsStore* storeHandle = &store_;
  const std::string configName = name_;
  binding_ = new placement::DraftSettingsBinding(
      models, store::ConfigsStore::configKey(name_),
      [storeHandle, configName] {
        // The binding's reader has to return settings even when the store has no draft under this
        // name, so these defaults stand in.
        return storeHandle->configDraft(configName)
            .value_or(ModelSettings(0, std::nullopt, std::nullopt, -1, 300));
      },
      this);

  // Header.
  auto* headerSection = new kit::form::Section(QString());
  header_ = headerSection;
  auto* headerRow = new QWidget;
  auto* headerLine = new QHBoxLayout(headerRow);
  headerLine->setContentsMargins(0, 0, 0, 0);
  auto* left = new QVBoxLayout;
  left->setSpacing(3);
  title_ = new ConfigNameTitle(kit::qs(name_));
  left->addWidget(title_);
  auto* kindRow = new QHBoxLayout;
  kindRow->setSpacing(6);
  kindRow->addWidget(new PurpleCapsule(QStringLiteral("LLM"), 0.2, 5, 1, QStringLiteral("kind")));
  // The model's title may be long: cut in the middle, so 保存, Load and the menu stay in reach.
  auto* modelLine = new kit::form::ElidedRoleLabel(kit::ColourRole::secondary);
  modelLine->setElideMode(Qt::ElideMiddle);
  model_ = modelLine;
  model_->setObjectName(QStringLiteral("model"));
  kindRow->addWidget(model_, 1);
  left->addLayout(kindRow);
  status_ = new kit::form::RoleLabel(kit::ColourRole::secondary, kit::FontRole::caption);
  status_->setObjectName(QStringLiteral("status"));
  left->addWidget(status_);
  summary_ = configCaption(kit::ColourRole::secondary, QString());
  summary_->setObjectName(QStringLiteral("summary"));
  left->addWidget(summary_);
  headerLine->addLayout(left, 1);
  auto* buttons = new QHBoxLayout;
  save_ = new QPushButton;
  save_->setObjectName(QStringLiteral("save"));
  kit::setButtonText(save_, kit::L("保存"));
  save_->setDefault(true);
  load_ = new QPushButton;
  load_->setObjectName(QStringLiteral("load"));
  load_->setAutoDefault(false);
  menu_ = new QToolButton;
  menu_->setObjectName(QStringLiteral("menu"));
  menu_->setIcon(
      kit::symbolIcon(QStringLiteral("ellipsis.circle"), kit::colour(kit::ColourRole::primary, this), 16));
  menu_->setPopupMode(QToolButton::InstantPopup);
  menu_->setAutoRaise(true);
  auto* menu = new QMenu(menu_);
  menu->addAction(kit::forMnemonic(kit::L("複製")), this,
                  [storeHandle, configName] { storeHandle->duplicateConfig(configName); });
  makeDefault_ = menu->addAction(kit::forMnemonic(kit::L("このモデルの既定にする")), this,
                                 [storeHandle, configName] { storeHandle->setDefaultConfig(configName); });
  menu->addSeparator();
  // Unlike the two actions above, which go straight to the store, deleting asks first.
  QAction* remove = menu->addAction(kit::forMnemonic(kit::L("削除")), this, [this] { askDelete(); });
  remove->setProperty("role", QStringLiteral("destructive"));
  menu_->setMenu(menu);
  for (QWidget* button :
       {static_cast<QWidget*>(save_), static_cast<QWidget*>(load_), static_cast<QWidget*>(menu_)}) {
    kit::keepWidth(button);
    buttons->addWidget(button, 0, Qt::AlignTop);
  }
  headerLine->addLayout(buttons);
  headerSection->addRow(headerRow);
  notices_ = new QWidget;
  notices_->setObjectName(QStringLiteral("notices"));
  auto* noticeRows = new QVBoxLayout(notices_);
  noticeRows->setContentsMargins(0, 0, 0, 0);
  noticeRows->setSpacing(6);
  noticeRows_ = std::make_unique<ConfigNoticeRows>(
      noticeRows, [this, storeHandle] { storeHandle->takeCurrentConfig(name_); });
  headerSection->addRow(notices_);

  // The name is settled first and the save runs under the resulting one. If the store then holds
  // that configuration and reports no change in it, as after a bare rename, there is nothing left
  // to save.
  connect(save_, &QPushButton::clicked, this, [this, storeHandle] {
    commitName([storeHandle](const std::string& resulting) {
      if (storeHandle->configs().configurations.count(resulting) == 0 ||
          storeHandle->configChanged(resulting))
        storeHandle->saveConfig(resulting);
    });
  });
  connect(load_, &QPushButton::clicked, this, [this, storeHandle] {
    // Read at the click, not in the follow-up: a rename may finish later, and by then refresh()
    // may have set the property anew for another state.
    const bool rebind = load_->property("rebind").toBool();
    commitName(
        [storeHandle, rebind](const std::string& resulting) { storeHandle->loadConfig(resulting, rebind); });
  });

  // The title and its popover.
  title_->setRefusal(
      [this](const QString& text) { return kit::qs(nameRefusal(kit::utf8(text)).value_or("")); });
  connect(title_, &ConfigNameTitle::doubleClicked, this, [this] { setEditingName(true); });
  connect(title_, &ConfigNameTitle::edited, this,
          [this](const QString& text) { setNameText(kit::utf8(text)); });
  connect(title_, &ConfigNameTitle::committed, this, [this] {
    // Cleared before commitName(), which sets it again when the name is refused and the popover
    // has to reopen.
    editingName_ = false;
    commitName();
  });
  connect(title_, &ConfigNameTitle::cancelled, this, [this] {
    // Drops the typed text: the name, the title and the buttons go back to the stored name.
    setNameText(name_);
    editingName_ = false;
  });
  // A click outside keeps an edited name for the next commit; a name that cannot be given goes,
  // and the title and Save show the current name again.
  connect(title_, &ConfigNameTitle::dismissed, this, [this] {
    editingName_ = false;
    if (nameRefusal(nameText_)) setNameText(name_);
  });

  // The load settings.
  const auto plan = store_.plan(name_);
  const std::string model = store_.configModel(name_).value_or("");
  std::optional<std::string> planError;
  if (const auto it = store_.planErrors().find(model); it != store_.planErrors().end())
    planError = it->second;
  // Reads the GPUs and then the plan again for the model this configuration had when the page was
  // made.
  auto refreshGPUs = [storeHandle, model] {
    storeHandle->loadGPUs(false, 30);
    storeHandle->loadPlan(model, true, true, DaemonClient::now() + 60);
  };
  using Part = forms::LoadSettingsSections::Part;
  // One form in three widgets, because arrange() puts its parts into different columns. They share
  // the binding, so they must all be given the same plan, as refresh() does.
  placement_ =
      new forms::LoadSettingsSections(plan, *binding_, planError, refreshGPUs, false, Part::placement);
  launch_ = new forms::LoadSettingsSections(plan, *binding_, planError, refreshGPUs, false, Part::launch);
  power_ = new forms::LoadSettingsSections(plan, *binding_, planError, refreshGPUs, false, Part::power);
  placement_->setObjectName(QStringLiteral("placement"));
  launch_->setObjectName(QStringLiteral("launch"));
  power_->setObjectName(QStringLiteral("power"));

  // Calibration.
  calibration_ = new QWidget;
  calibration_->setObjectName(QStringLiteral("calibration"));
  auto* calibrationRows = new QVBoxLayout(calibration_);
  calibrationRows->setContentsMargins(0, 0, 0, 0);
  // Stands in for the calibration section until the configuration is stored; refresh() shows
  // exactly one of the two.
  auto* placeholder = new kit::form::Section({}, nullptr, kit::form::Section::Look::panel);
  placeholder->setHeader(kit::L("このMacとGPUでの推奨"));
  auto* measureHint = kit::form::makeCaption(placeholder);
  kit::setPlainText(measureHint, kit::L("測定するには構成を保存してください。"));
  placeholder->rows()->addWidget(measureHint);
  calibrationPlaceholder_ = placeholder;
  calibrationRows->addWidget(placeholder);
  forms::CalibrationSection::Actions actions;
  // Does nothing on this page: a recommendation is adopted as a pick, through onAdoptPick.
  actions.onAdopt = [](const std::string&) {};
  actions.onMeasure = [storeHandle, configName] { storeHandle->measureConfig(configName); };
  actions.onAdoptPick = [storeHandle, configName](const Calibration::Pick& pick) {
    storeHandle->adoptConfig(configName, pick);
  };
  calibrationSection_ = new forms::CalibrationSection(std::nullopt, false, false, std::move(actions), ports_);
  calibrationRows->addWidget(calibrationSection_);
  measureRefusal_ = configCaption(kit::ColourRole::secondary, QString());
  calibrationRows->addWidget(measureRefusal_);

  // An empty holder, so that arrange() has a fixed section to place although the agent entry
  // itself is made only when refresh() first needs it.
  agentHolder_ = new QWidget;
  agentHolder_->setObjectName(QStringLiteral("agentEntry"));
  auto* agentRows = new QVBoxLayout(agentHolder_);
  agentRows->setContentsMargins(0, 0, 0, 0);

  // Log.
  auto* logSection = new kit::form::Section({}, nullptr, kit::form::Section::Look::panel);
  logSection->setHeader(kit::L("ログ"));
  log_ = logSection;
  logNotices_ = new QWidget;
  auto* logNoticeRows = new QVBoxLayout(logNotices_);
  logNoticeRows->setContentsMargins(0, 0, 0, 0);
  logSection->rows()->addWidget(logNotices_);
  logText_ = new ConfigLogText;
  logSection->rows()->addWidget(logText_);

  // Up to here the sections have no parent; this puts them into the columns, which take ownership.
  // The width may still be provisional, and resizeEvent() corrects the choice.
  arrange(pages::configDetailColumns(width()));
  // The store already gathers a burst of changes into one signal: the page follows it in the same
  // turn, so a notice never shows a turn after the state it explains.
  store_.onChanged(this, [this] { refresh(); });
  // Fills the page before it is shown. With shown_ still false this neither opens the name popover
  // nor reads a calibration; the first show does that.
  refresh();
}

ConfigDetail::~ConfigDetail() {
  // The sections hold the binding; they go before it does.
  for (auto* part : {placement_, launch_, power_}) delete part;
}

// Distributes the sections by column count. Three columns give main, launch, then power with the
// log; two put launch, power and the log together on the right; one appends these three below the
// main sections.
void ConfigDetail::arrange(int columns) {
  // Every resize calls this, so an unchanged count must leave the layouts alone.
  if (columns == columns_) return;
  columns_ = columns;
  setProperty("columns", columns);
  const std::vector<QWidget*> main{header_, placement_, calibration_, agentHolder_};
  std::vector<QWidget*> placed[3];
  placed[0] = main;
  if (columns == 3) {
    placed[1] = {launch_};
    placed[2] = {power_, log_};
  } else if (columns == 2) {
    placed[1] = {launch_, power_, log_};
  } else {
    placed[0].insert(placed[0].end(), {launch_, power_, log_});
  }
  // Moved, never rebuilt: the sections hold input and the split editor its drag state.
  for (QWidget* section : {header_, static_cast<QWidget*>(placement_), calibration_, agentHolder_,
                           static_cast<QWidget*>(launch_), static_cast<QWidget*>(power_), log_})
    for (QVBoxLayout* rows : columnRows_) rows->removeWidget(section);
  for (int i = 0; i < 3; ++i) {
    int at = 0;
    // Counting from 0 keeps the order of the list and leaves the stretch at the bottom.
    for (QWidget* section : placed[i]) columnRows_[i]->insertWidget(at++, section);
    columnAreas_[i]->setVisible(i < columns);
  }
  for (int i = 0; i < 3; ++i) columnAreas_[i]->setFixedWidth(i == 0 ? QWIDGETSIZE_MAX : cfgSideColumnWidth);
  // setFixedWidth() raised this column's minimum to QWIDGETSIZE_MAX along with its maximum. Back
  // at 0, the column can take whatever width the others leave.
  columnAreas_[0]->setMinimumWidth(0);
}

void ConfigDetail::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(pages::configDetailColumns(width()));
}

void ConfigDetail::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  // Set before the calls below: refresh(), which setNameText() runs, handles rename requests and
  // calibration reads only on a page that has been shown.
  shown_ = true;
  setNameText(name_);
  store_.loadPlan(store_.configModel(name_).value_or(""), false, false, DaemonClient::now() + 60);
  seenRenaming_ = store_.renaming();
  focusIfAsked();
  readCalibrationIfNew();
}

// Changes the typed name only; the store hears of it in commitName(). The text is set before
// refresh(), which builds the view from it.
void ConfigDetail::setNameText(const std::string& text) {
  nameText_ = text;
  title_->setEditedText(kit::qs(text));
  refresh();
}

void ConfigDetail::setEditingName(bool on) {
  editingName_ = on;
  if (on)
    title_->openPopover(kit::qs(nameText_));
  else
    title_->closePopover();
}

bool ConfigDetail::renamed() const { return pages::configRenamed(name_, nameText_); }

// Settles the typed name, then runs `then` with the name that results. A blank or unchanged name
// is reset and `then` runs at once with the current one. With name_ "a" and "b" typed, the store
// is asked to rename and gets `then` as a follow-up that will pass on "b".
void ConfigDetail::commitName(std::function<void(const std::string&)> then) {
  const std::string trimmed = pages::trimmedConfigName(nameText_);
  if (trimmed.empty() || trimmed == name_) {
    setNameText(name_);
    if (then) then(name_);
    return;
  }
  // A name that cannot be given is neither sent nor followed by the waiting save or load: the
  // popover opens again on it with the reason.
  if (nameRefusal(nameText_)) {
    setEditingName(true);
    return;
  }
  std::function<void()> followUp;
  // Wrapped only if there is something to run. A wrapper around an empty `then` would look
  // callable to the store and throw when called.
  if (then) followUp = [then = std::move(then), trimmed] { then(trimmed); };
  // A configuration not yet stored is renamed among the new ones; a stored one needs a rename
  // command.
  if (store_.configs().configurations.count(name_) == 0)
    store_.renameNew(name_, trimmed, std::move(followUp));
  else {
    store_.renameConfig(name_, trimmed, std::move(followUp));
    // Set only if a command is under way right after the call. refresh() takes its disappearance
    // as the end of the rename and then looks for a refusal.
    renameSent_ = store_.command().has_value();
  }
}

// Gives the reason why `text` cannot be the name, or nothing if it can. Stored and not yet stored
// configurations both take up names; this page's own is left out, so that it does not collide with
// itself.
std::optional<std::string> ConfigDetail::nameRefusal(const std::string& text) const {
  std::vector<std::string> taken;
  for (const auto& [other, config] : store_.configs().configurations)
    if (other != name_) taken.push_back(other);
  for (const auto& [other, model] : store_.newConfigs())
    if (other != name_) taken.push_back(other);
  return pages::configNameRefusal(name_, text, taken);
}

void ConfigDetail::focusIfAsked() {
  if (store_.renaming() != name_) return;
  // The request is withdrawn before the popover opens, so it is answered once and later refreshes
  // do not open it again.
  store_.setRenaming(std::nullopt);
  setEditingName(true);
}

void ConfigDetail::askDelete() {
  // Copied before the question: if the page goes away while the question is open, what follows
  // touches only these locals.
  store::ConfigsStore* storeHandle = &store_;
  const std::string configName = name_;
  const int chosen = ports_.ask(this, kit::L("構成「%@」を削除しますか？", unicode::shownAsHeld(configName)),
                                kit::L("モデルとその設定ファイルは削除されません。"),
                                {{kit::L("削除"), kit::DialogButton::Role::Destructive},
                                 {kit::L("キャンセル"), kit::DialogButton::Role::Cancel}});
  // 0 is the position of 削除 in the list; any other answer leaves the configuration alone.
  if (chosen == 0) storeHandle->deleteConfig(configName);
}

// Reads the calibration once for each change of its source. It waits until the page has been shown
// and the configuration is stored, so refresh() can call it freely.
void ConfigDetail::readCalibrationIfNew() {
  if (!shown_ || store_.configs().configurations.count(name_) == 0) return;
  auto source = store_.calibrationSource(name_);
  if (seenSource_ && *seenSource_ == source) return;
  // Recorded before the read: a store signal that the read causes leads back here through
  // refresh(), and would otherwise start the same read again.
  seenSource_ = std::move(source);
  store_.loadConfigCalibration(name_);
}

void ConfigDetail::showLogNotices(const std::optional<ModelFolder>& denied,
                                  const std::optional<std::string>& hint) {
  auto* rows = static_cast<QVBoxLayout*>(logNotices_->layout());
  // The disk notice is replaced when the denied folder changes. On the first one diskNotice_ is
  // null, and deleting null does nothing.
  if (denied != diskShown_) {
    delete diskNotice_;
    diskNotice_ = denied ? new models::DiskAccessNotice(*denied) : nullptr;
    // Index 0 keeps it above the competing-process notice, whichever of the two appeared first.
    if (diskNotice_) rows->insertWidget(0, diskNotice_);
    diskShown_ = denied;
  }
  // Made at the first hint and then kept: later hints change its text, and without a hint it is
  // only hidden.
  if (hint && !competingNotice_) {
    competingNotice_ = new models::CompetingProcessNotice(kit::qs(*hint));
    rows->addWidget(competingNotice_);
  } else if (hint) {
    competingNotice_->setHint(kit::qs(*hint));
  }
  if (competingNotice_) competingNotice_->setVisible(hint.has_value());
  logNotices_->setVisible(diskNotice_ || hint);
}

void ConfigDetail::refresh() {
  // A refused rename leaves the page as it was: the stored name, beside the refusal.
  if (renameSent_ && !store_.command()) {
    // Cleared before setNameText(), which calls refresh() again. With the flag still set, a
    // refused rename would recurse without end.
    renameSent_ = false;
    if (store_.configRefusals().contains(name_)) {
      setNameText(name_);
      // setNameText() has just run a complete refresh with the stored name, so nothing remains to
      // be done here.
      return;
    }
  }
  if (shown_ && store_.renaming() != seenRenaming_) {
    // Remembered before focusIfAsked(), which withdraws the request. The next refresh sees that as
    // one more change, and focusIfAsked() then returns at once because no name is asked for.
    seenRenaming_ = store_.renaming();
    focusIfAsked();
  }
  readCalibrationIfNew();

  // A snapshot of all that the view depends on. The pages functions decide from it what shows and
  // what is enabled, so a new condition belongs in these facts and not in the widget code below.
  pages::ConfigDetailFacts facts;
  const std::string model = store_.configModel(name_).value_or("");
  facts.name = name_;
  facts.nameText = nameText_;
  if (const auto it = store_.configs().configurations.find(name_);
      it != store_.configs().configurations.end())
    facts.stored = it->second;
  facts.plan = store_.plan(name_);
  facts.settings = store_.configDraft(name_);
  facts.gpus = store_.gpus();
  store::ConfigsStore* storeHandle = &store_;
  facts.canLoadOwner = [storeHandle](bool metal, const std::optional<NativeRuntimeTarget>& target) {
    return storeHandle->canLoadOwner(metal, target, std::nullopt);
  };
  // Running and loading are asked for the model, the next fact for this configuration: they can
  // differ when several configurations share one model.
  facts.running = store_.isRunning(model);
  facts.loading = store_.isLoading(model);
  facts.configRunning = store_.configRunning(name_);
  facts.changed = store_.configChanged(name_);
  facts.busy = store_.command().has_value();
  // The defaults map a model to the name of its default configuration, so the entry has to exist
  // and name this one.
  const auto byDefault = store_.configs().defaults.find(model);
  facts.isDefault = byDefault != store_.configs().defaults.end() && byDefault->second == name_;
  facts.progress = store_.status() && store_.status()->load.has_value();
  facts.refusal = store_.configLoadRefusal(name_);
  if (const auto it = store_.configRefusals().find(name_); it != store_.configRefusals().end())
    facts.changeRefusal = it->second;
  if (auto conflict = store_.configConflict(name_)) {
    // The conflict's own notice says it, with the button that takes the values now saved.
    if (facts.refusal == conflict->message()) facts.refusal.reset();
    facts.conflictDeleted = conflict->deleted;
    // Text and lines are moved out last, after message() has been compared, since the conflict is
    // not usable as a whole afterwards.
    facts.conflict = std::move(conflict->text);
    facts.conflictLines = std::move(conflict->lines);
  }
  if (const auto it = store_.configOutcomes().find(name_); it != store_.configOutcomes().end())
    facts.saveOutcome = it->second;
  if (const auto it = store_.loadFailures().find(name_); it != store_.loadFailures().end())
    facts.loadFailure = it->second;
  const auto values = pages::configDetailValues(facts);
  const auto view = pages::configDetailView(facts, values);
  const bool saved = facts.stored.has_value();

  // Header.
  const auto row = store_.row(model);
  kit::setPlainText(model_,
                    row ? kit::qs(row->title + " · " + row->subtitle) : kit::qs(unicode::shownAsHeld(model)));
  auto* status = static_cast<kit::form::RoleLabel*>(status_);
  status->setRole(view.statusTone);
  status->setPlain(kit::qs(view.status));
  // A plan for Metal takes its owner state from metalState(); any other takes it from the daemon
  // status, and has none until a status has arrived.
  const auto ownerState = facts.plan && facts.plan->metal
                              ? std::optional<std::string>(store_.metalState())
                              : (store_.status() ? store_.status()->ownerState : std::nullopt);
  static_cast<kit::form::RoleLabel*>(summary_)->setPlain(kit::qs(
      speculationSummary(facts.settings, store_.ownsModel(model), facts.plan && facts.plan->metal,
                         store_.status() ? store_.status()->speculativeMode : std::nullopt, ownerState)));
  save_->setEnabled(view.saveEnabled);
  kit::setButtonText(load_, kit::qs(view.loadLabel));
  load_->setEnabled(view.loadEnabled);
  // The click handler of Load reads this back, so the button does what its label said when it was
  // pressed.
  load_->setProperty("rebind", view.rebind);
  kit::setPlainTooltip(load_, kit::qs(view.loadTooltip));
  menu_->setEnabled(view.menuEnabled);
  makeDefault_->setEnabled(view.makeDefaultEnabled);

  // Notices: kept by kind and updated in place, so they show in this very turn and never flicker.
  notices_->setVisible(
      noticeRows_->show(view.notices, facts.plan, store_.status() ? &*store_.status() : nullptr));

  // The load settings.
  std::optional<std::string> planError;
  if (const auto it = store_.planErrors().find(model); it != store_.planErrors().end())
    planError = it->second;
  // refresh() also runs on every edit of the name, so the sections get setPlan() only when the
  // plan or the error differs from what they hold.
  for (auto* part : {placement_, launch_, power_}) {
    // A failed read changes no plan, only its reason: shown in place of "computing".
    if (part->plan() != facts.plan || part->planError() != planError) part->setPlan(facts.plan, planError);
    part->setEnabled(!facts.busy);
  }

  // Calibration.
  calibrationPlaceholder_->setVisible(!saved);
  calibrationSection_->setVisible(saved);
  const std::optional<Calibration> calibration = store_.configCalibration(name_);
  const auto measureRefusal = store_.configMeasureRefusal(name_);
  if (saved) {
    calibrationSection_->setCalibration(calibration);
    // The first permission needs a configuration without unsaved changes and no command under way;
    // the second needs the store to have no reason against measuring.
    calibrationSection_->setPermissions(!facts.busy && !facts.changed, !measureRefusal.has_value());
  }
  // The reason shows only beside a calibration that is known and supported. Without one, or for a
  // configuration not yet stored, the line stays hidden.
  const bool refusalShown = saved && measureRefusal && calibration && calibration->supported;
  measureRefusal_->setVisible(refusalShown);
  if (refusalShown) static_cast<kit::form::RoleLabel*>(measureRefusal_)->setPlain(kit::qs(*measureRefusal));

  // The agent entry, made once and then given what it shows in place: an edit of the settings
  // rewrites its prompt alone.
  std::optional<std::pair<std::optional<PlacementPlan>, ModelSettings>> agentInputs;
  // Settings are dereferenced here, so view.agentEntry may be true only when there is a draft.
  if (view.agentEntry) agentInputs.emplace(facts.plan, *facts.settings);
  // The second test catches a change of model under equal plan and settings. When the inputs
  // vanish, neither branch below runs: the entry is kept as it was, and only its holder is hidden.
  if (agentInputs != agentInputs_ || (agent_ && model != agentModel_)) {
    agentInputs_ = agentInputs;
    agentModel_ = model;
    if (agentInputs && agent_) {
      static_cast<agents::AgentCalibrationEntry*>(agent_)->setInputs(model, agentInputs->first,
                                                                     agentInputs->second);
    } else if (agentInputs) {
      agent_ =
          new agents::AgentCalibrationEntry(agents_, ports_, model, agentInputs->first, agentInputs->second);
      agentHolder_->layout()->addWidget(agent_);
    }
  }
  agentHolder_->setVisible(agentInputs_.has_value());

  // Log: its notices are made again only when what they say changes.
  showLogNotices(ModelFolder::denied(store_.output(), store_.folders()),
                 competingProcessHint(store_.output()));
  // Cleaned and bounded first: laying out megabytes of a tool's output would stall the window.
  const std::string output = store_.output();
  logText_->setOutput(output.empty() ? QString() : kit::qs(pages::outputPaneText(output)));
}

}  // namespace configurations
