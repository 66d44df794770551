// pimlax_pages: renders a page of the application offscreen over the real
// store, filled from a fixture of store state; the store's actions and the
// desktop requests are printed, not carried out.
//
//   pimlax_pages --fixture F.json (--select TOKEN | --page NAME[:ARG] | --all-pages OUT_DIR)
//       [--lang ja|en|zh] [--theme light|dark] [--size WxH] [--resources R]
//       [--choose-folder PATH] [--answer BUTTON]... STEP...
//   pimlax_pages --check-layout --fixture F.json... --size WxH... (--page NAME[:ARG] | --all-pages [OUT_DIR])
//       [--lang ja|en|zh] [--theme light|dark] [--skip NAME[:ARG]]...
//
// --check-layout lays each page out at each size from each fixture and prints
// "LAYOUT FIXTURE WxH PAGE: PROBLEM" for each problem the layout check finds
// (a control out of reach, text cut without "…", a widget squeezed below its
// least size, controls over each other, a page wider than its window, glyphs
// drawn past their widget's edge, texts drawn over each other, a part drawn
// past the window's bottom edge), and
// "SKIP" as below; nothing else. The exit code is 1 when any was found. The
// page's own minimum size does not hold there: it is laid out at the window's;
// the least sizes inside it do, and may make it taller than the window.
// With OUT_DIR each layout's picture is written as FIXTURE-WxH-PAGE.png.
// --skip leaves out a page of --all-pages (as --all-pages names it).
// --check-contrast in place of (or beside) --check-layout measures each visible text's drawn ink against the
// background drawn behind it, labels and the texts widgets paint themselves, and prints
// "CONTRAST FIXTURE WxH PAGE: low-contrast ..." for each text below its goal (4.5:1 for body text,
// coloured state words and links, 3:1 for secondary texts and large bold figures); with
// --contrast-all also a "contrast" line for every text it measured. The exit code is as above. With
// both, each page is laid out once and judged by both checks.
//
// Text prompts print PROMPT and are typed the --answer-text options in order.
// --complete: recorded actions run their completions at once, as after
// success, and change no state.
// Steps, in order: --click TEXT | --double-click NAME | --context NAME |
// --key Return|Escape | --type NAME=TEXT |
// --choose NAME=VALUE | --drag NAME=DX,DY | --drop NAME=TEXT | --wait MS |
// --apply F.json | --appearance light|dark | --dump | --png OUT.png. --apply sets the members of
// another fixture on the store, as the service's next reports would (a
// Load's run, then its stop). --click NAME/TEXT clicks within the widget named
// NAME only; --drop prints "DROP taken" or "DROP refused". After each, the
// event loop runs until the store has no change pending. --all-pages prints
// "PAGE title" before each page, and "SKIP why" for one the fixture cannot make.
//
// Output, one line each: "CALL name=<json arguments>" for each store action
// (the form `pimlax-store-bench call` takes), "TRACE name=<json>" for each
// write of a published property, the desktop requests (CLIPBOARD, OPEN,
// START, REVEAL, SETTINGS, WINDOW main, CHOOSE, DIALOG; "-" for an empty tab
// or start folder, a dialog's line breaks as \n) and the dumps.
// Dialogs take the --answer options in order (a button's text, or "cancel");
// with none left they are cancelled. Nothing is printed while the fixture is
// applied. Usage errors go to standard error with exit code 2.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QScrollArea>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <deque>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/store_ui_adapter.h"
#include "app_identity.h"
#include "bench_records.h"
#include "contrast_check.h"
#include "fixture.h"
#include "interactions.h"
#include "kit/button_style.h"
#include "kit/dark_palette.h"
#include "kit/wheel_guard.h"
#include "l10n/language_preferences.h"
#include "layout_check.h"
#include "page_registry.h"
#include "recording_ports.h"
#include "status/digit_grouping.h"
#include "store/agent_jobs.h"
#include "store/daily_model.h"
#include "text_ink.h"
#include "widget_dump.h"

namespace {

using page_harness::UsageError;

// The pictures are many and read once: zlib's fastest level (Qt maps quality 80 to it) writes
// them in a fraction of the default's time, for files about a third larger.
constexpr int pictureQuality = 80;

struct Step {
  QString kind;  // "click", "type", "choose", "drag", "drop", "wait", "apply", "dump" or "png"
  QString name;
  QString value;
};

struct Options {
  std::vector<std::string> fixtures;
  bool checkLayout = false;    // --check-layout or --check-contrast: a check over pages and sizes
  bool checkContrast = false;  // the check is the contrast one
  bool layoutToo = false;      // --check-layout beside --check-contrast: both checks on each layout
  bool contrastAll = false;    // every measured text is printed, not only those below their goal
  std::vector<QSize> sizes;    // every --size, in order; the check lays each page out at each
  QStringList skipped;         // pages the check leaves out
  QString page;                // "main" for --select
  QString arg;
  bool hasArg = false;
  std::optional<QString> allPages;
  QString lang = QStringLiteral("ja");
  QString theme = QStringLiteral("light");
  std::optional<QSize> size;
  std::optional<std::string> resources;
  std::optional<QString> folder;
  std::deque<QString> answers;
  std::deque<QString> answerTexts;  // typed into text prompts, in order
  std::vector<Step> steps;
  bool complete = false;  // recorded actions run their completions at once
};

std::optional<int> integer(const QString& text) {
  std::string s = text.toStdString();
  int value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "NAME=VALUE" split at the first "=".
std::pair<QString, QString> assignment(const QString& option, const QString& text) {
  qsizetype at = text.indexOf(QLatin1Char('='));
  if (at <= 0) throw UsageError(option.toStdString() + " needs NAME=VALUE, not " + text.toStdString());
  return {text.left(at), text.mid(at + 1)};
}

Options parse(const QStringList& args) {
  Options o;
  bool chosePage = false;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString option = args[i];
    auto value = [&] {
      if (i + 1 >= args.size()) throw UsageError(option.toStdString() + " needs a value");
      return args[++i];
    };
    auto page = [&](QString name, std::optional<QString> arg) {
      if (chosePage) throw UsageError("give one of --select, --page and --all-pages");
      chosePage = true;
      o.page = std::move(name);
      o.hasArg = arg.has_value();
      o.arg = arg.value_or(QString());
    };
    if (option == QLatin1String("--fixture")) {
      o.fixtures.push_back(value().toStdString());
    } else if (option == QLatin1String("--check-layout")) {
      o.checkLayout = true;
      o.layoutToo = true;
    } else if (option == QLatin1String("--check-contrast")) {
      o.checkLayout = true;
      o.checkContrast = true;
    } else if (option == QLatin1String("--contrast-all")) {
      o.contrastAll = true;
    } else if (option == QLatin1String("--skip")) {
      o.skipped << value();
    } else if (option == QLatin1String("--select")) {
      page(QStringLiteral("main"), value());
    } else if (option == QLatin1String("--page")) {
      QString text = value();
      qsizetype colon = text.indexOf(QLatin1Char(':'));
      if (colon < 0) {
        page(text, std::nullopt);
      } else {
        page(text.left(colon), text.mid(colon + 1));
      }
    } else if (option == QLatin1String("--all-pages")) {
      // The check writes pictures only when given a folder.
      QString dir = i + 1 < args.size() && !args[i + 1].startsWith(QLatin1Char('-')) ? args[++i] : QString();
      page(QString(), std::nullopt);
      o.allPages = dir;
    } else if (option == QLatin1String("--lang")) {
      o.lang = value();
      if (o.lang != QLatin1String("ja") && o.lang != QLatin1String("en") && o.lang != QLatin1String("zh"))
        throw UsageError("--lang is ja, en or zh");
    } else if (option == QLatin1String("--theme")) {
      o.theme = value();
      if (o.theme != QLatin1String("light") && o.theme != QLatin1String("dark"))
        throw UsageError("--theme is light or dark");
    } else if (option == QLatin1String("--size")) {
      QStringList parts = value().split(QLatin1Char('x'));
      auto w = parts.size() == 2 ? integer(parts[0]) : std::nullopt;
      auto h = parts.size() == 2 ? integer(parts[1]) : std::nullopt;
      if (!w || !h || *w <= 0 || *h <= 0) throw UsageError("--size needs WxH");
      o.size = QSize(*w, *h);
      o.sizes.push_back(*o.size);
    } else if (option == QLatin1String("--resources")) {
      o.resources = value().toStdString();
    } else if (option == QLatin1String("--choose-folder")) {
      o.folder = value();
    } else if (option == QLatin1String("--answer")) {
      o.answers.push_back(value());
    } else if (option == QLatin1String("--answer-text")) {
      o.answerTexts.push_back(value());
    } else if (option == QLatin1String("--context")) {
      o.steps.push_back({QStringLiteral("context"), QString(), value()});
    } else if (option == QLatin1String("--key")) {
      o.steps.push_back({QStringLiteral("key"), QString(), value()});
    } else if (option == QLatin1String("--complete")) {
      o.complete = true;
    } else if (option == QLatin1String("--double-click")) {
      o.steps.push_back({QStringLiteral("double-click"), QString(), value()});
    } else if (option == QLatin1String("--click")) {
      o.steps.push_back({QStringLiteral("click"), QString(), value()});
    } else if (option == QLatin1String("--type") || option == QLatin1String("--choose") ||
               option == QLatin1String("--drag") || option == QLatin1String("--drop")) {
      auto [name, text] = assignment(option, value());
      o.steps.push_back({option.mid(2), name, text});
    } else if (option == QLatin1String("--wait")) {
      QString ms = value();
      if (!integer(ms) || *integer(ms) < 0) throw UsageError("--wait needs milliseconds");
      o.steps.push_back({QStringLiteral("wait"), QString(), ms});
    } else if (option == QLatin1String("--apply")) {
      o.steps.push_back({QStringLiteral("apply"), QString(), value()});
    } else if (option == QLatin1String("--appearance")) {
      // The desktop's appearance changing while the page is open, as the application follows it.
      QString theme = value();
      if (theme != QLatin1String("light") && theme != QLatin1String("dark"))
        throw UsageError("--appearance is light or dark");
      o.steps.push_back({QStringLiteral("appearance"), QString(), theme});
    } else if (option == QLatin1String("--dump")) {
      o.steps.push_back({QStringLiteral("dump"), QString(), QString()});
    } else if (option == QLatin1String("--png")) {
      o.steps.push_back({QStringLiteral("png"), QString(), value()});
    } else {
      throw UsageError("unknown option " + option.toStdString());
    }
  }
  if (o.fixtures.empty()) throw UsageError("--fixture is required");
  if (o.checkLayout) {
    if (o.sizes.empty()) throw UsageError("--check-layout needs --size");
    if (!o.steps.empty()) throw UsageError("--check-layout takes no steps");
  } else {
    if (o.fixtures.size() > 1) throw UsageError("--fixture once, but with --check-layout");
    if (o.allPages && o.allPages->isEmpty()) throw UsageError("--all-pages needs OUT_DIR");
  }
  if (!chosePage) throw UsageError("give one of --select, --page and --all-pages");
  if (o.allPages) {
    for (const auto& step : o.steps) {
      if (step.kind != QLatin1String("dump")) throw UsageError("--all-pages takes no steps but --dump");
    }
  } else if (!page_harness::findPage(o.page)) {
    throw UsageError("--page: no page " + o.page.toStdString());
  }
  return o;
}

// The language shown, as the application publishes it at start: the stored
// choice, Qt's default locale and its digit-group separator.
void publishLanguage(const QString& lang) {
  // --lang is the application's setting; the system's preferred languages stay those of the
  // environment (LANGUAGE, LC_ALL, ...), as a screen that follows the system reads them.
  l10n::clearLanguagePreferences();
  l10n::publishLanguagePreferences(
      {lang.toStdString(), l10n::currentLanguagePreferences().preferredLanguages});
  QLocale locale(lang == QLatin1String("ja")   ? QStringLiteral("ja_JP")
                 : lang == QLatin1String("en") ? QStringLiteral("en_US")
                                               : QStringLiteral("zh_CN"));
  QLocale::setDefault(locale);
  digit_grouping::publish(locale.groupSeparator().toStdString());
}

// One style on every machine, with a light or a dark palette.
void applyPalette(const QString& theme) {
  // As the application sets it at start.
  QPalette palette = kit::withReadableDisabledText(QApplication::style()->standardPalette());
  if (theme == QLatin1String("dark")) palette = kit::darkPalette(palette);
  QApplication::setPalette(palette);
}

void applyTheme(const QString& theme) {
  QApplication::setStyle(new kit::ButtonStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
  applyPalette(theme);
}

// Until every queued change of the store has reached the pages, and the
// agent screens' own background results (at most 10 s) have come back.
void settle(const store::DailyModel& store) {
  QElapsedTimer waited;
  waited.start();
  auto agentJobsPending = [&] { return agents::AgentJobs::inFlight() > 0 && waited.elapsed() < 10000; };
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (agentJobsPending()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  } while (store.changePending() || agentJobsPending());
  // What a page put off to the next turns (a rebuild, the layouts it asks for, a label put on its
  // field's baseline and the layouts around it grown to that) runs before the page is judged or
  // drawn, as the application's own event loop would run it.
  for (int turn = 0; turn < 12; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

class Harness {
 public:
  Harness(Options options, QSettings& settings, const QString& scratch, QString fixtureName)
      : o_(std::move(options)),
        fixtureName_(std::move(fixtureName)),
        ports_(out_, o_.folder, o_.answers),
        ui_(ports_, [this] { return window_.data(); }) {
    ports_.setAnswerTexts(o_.answerTexts);
    store::DailyModel::Dependencies deps;
    deps.settings = &settings;
    deps.resources = o_.resources;
    deps.ui = &ui_;
    deps.tickIntervalMs = 0;
    deps.completeRecorded = o_.complete;
    deps.changeHook = [this](const store::DailyModel& store, store::DailyModel::Property changed) {
      std::string name = bench::propertyName(changed);
      out_.line("TRACE " + name + "=" + bench::property(store, name)->dump());
    };
    deps.actionHook = [this](const std::string& name, const nlohmann::json& arguments) {
      out_.line("CALL " + name + "=" + arguments.dump());
    };
    // The image home only inside the scratch folder: nothing outside it is read.
    store_ = std::make_unique<store::DailyModel>(
        std::move(deps), false, QDir(scratch).filePath(QStringLiteral("image-home")).toStdString());
  }

  ~Harness() {
    delete window_.data();
    store_.reset();
  }

  int run(const nlohmann::json& fixture) {
    out_.setQuiet(true);
    fixture::apply(fixture, *store_);
    settle(*store_);
    if (o_.checkLayout) return checkLayout();
    if (o_.allPages) return renderAll();
    show(*page_harness::findPage(o_.page), o_.hasArg, o_.arg);
    for (const auto& step : o_.steps) {
      perform(step);
      settle(*store_);
      checkAnswers();
    }
    return 0;
  }

 private:
  // Makes the page and shows it as a window of its own.
  void show(const page_harness::Page& page, bool hasArg, const QString& arg,
            std::optional<QSize> size = std::nullopt) {
    out_.setQuiet(true);
    if (page.argIsSelection && hasArg) {
      const auto selection = pages::Selection::parse(arg.toStdString());
      if (!selection) throw UsageError("not a selection: " + arg.toStdString());
      store_->setSelection(selection);
    }
    settle(*store_);
    out_.setQuiet(o_.checkLayout);
    QWidget* widget = page.make(*store_, ports_, arg);
    if (size && page.hostScrolls) {
      widget->setMinimumSize(0, 0);
      widget = scrollingColumn(widget);
    }
    window_ = widget;
    if (size) {
      // The asked size is the window's, menu bar included. What the page's least sizes make of it
      // is the page's: a page that grows taller than its window is drawn past its bottom edge.
      widget->setMinimumSize(0, 0);
      widget->resize(*size);
    } else if (o_.size) {
      widget->resize(*o_.size);
    } else if (page.argIsSelection) {
      widget->resize(app_identity::main_window_width, app_identity::main_window_height);
    } else {
      widget->adjustSize();
    }
    widget->show();
    settle(*store_);
    checkAnswers();
  }

  void perform(const Step& step) {
    QWidget* top = window_.data();
    if (!top) throw UsageError("the page closed before " + step.kind.toStdString());
    if (step.kind == QLatin1String("click")) {
      interactions::click(top, step.value);
    } else if (step.kind == QLatin1String("type")) {
      interactions::type(top, step.name, step.value);
    } else if (step.kind == QLatin1String("double-click")) {
      interactions::doubleClick(top, step.value);
    } else if (step.kind == QLatin1String("context")) {
      interactions::contextMenu(top, step.value);
    } else if (step.kind == QLatin1String("key")) {
      interactions::key(step.value);
    } else if (step.kind == QLatin1String("choose")) {
      interactions::choose(top, step.name, step.value);
    } else if (step.kind == QLatin1String("drag")) {
      QStringList d = step.value.split(QLatin1Char(','));
      auto dx = d.size() == 2 ? integer(d[0]) : std::nullopt;
      auto dy = d.size() == 2 ? integer(d[1]) : std::nullopt;
      if (!dx || !dy) throw UsageError("--drag needs NAME=DX,DY");
      interactions::drag(top, step.name, *dx, *dy);
    } else if (step.kind == QLatin1String("drop")) {
      out_.line(interactions::drop(top, step.name, step.value) ? "DROP taken" : "DROP refused");
    } else if (step.kind == QLatin1String("wait")) {
      spin(*integer(step.value));
    } else if (step.kind == QLatin1String("apply")) {
      fixture::apply(fixture::read(step.value.toStdString()), *store_);
    } else if (step.kind == QLatin1String("appearance")) {
      applyPalette(step.value);
    } else if (step.kind == QLatin1String("dump")) {
      for (const auto& line : dumpWidgets(top)) out_.line(line);
    } else if (step.kind == QLatin1String("png")) {
      // An open popup (a popover) is a window of its own: drawn over the page where it stands.
      QImage shot = top->grab().toImage();
      QPainter onShot(&shot);
      for (QWidget* popup : QApplication::topLevelWidgets()) {
        if (!popup->isVisible() || popup->windowType() != Qt::Popup) continue;
        QWidget* owner = popup->parentWidget();
        while (owner != nullptr && owner != top) owner = owner->parentWidget();
        if (owner == top)
          onShot.drawPixmap(popup->mapToGlobal(QPoint()) - top->mapToGlobal(QPoint()), popup->grab());
      }
      onShot.end();
      if (!shot.save(step.value, "PNG", pictureQuality))
        throw UsageError("--png: cannot write " + step.value.toStdString());
    }
  }

  int renderAll() {
    QDir dir(*o_.allPages);
    if (!dir.mkpath(QStringLiteral(".")))
      throw UsageError("--all-pages: cannot make " + o_.allPages->toStdString());
    for (const auto& page : page_harness::registeredPages()) {
      for (const auto& arg : page.samples) {
        QString title = arg.isEmpty() ? page.name : page.name + QLatin1Char(':') + arg;
        out_.setQuiet(false);
        out_.line("PAGE " + title.toStdString());
        // A page this fixture cannot make (a sample without its data) is
        // skipped, so that one such page does not leave the rest unrendered.
        try {
          show(page, !arg.isEmpty(), arg);
        } catch (const UsageError& error) {
          out_.setQuiet(false);
          out_.line(std::string("SKIP ") + error.what());
          settle(*store_);
          continue;
        }
        for (const auto& step : o_.steps) perform(step);
        QString file = dir.filePath(fileName(title) + QStringLiteral(".png"));
        if (!window_->grab().save(file, "PNG", pictureQuality))
          throw UsageError("--all-pages: cannot write " + file.toStdString());
        delete window_.data();
        settle(*store_);
      }
    }
    return 0;
  }

  // A column as wide as the window that scrolls vertically, holding `page`.
  static QWidget* scrollingColumn(QWidget* page) {
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(page);
    return area;
  }

  // Each page at each size; the problems the check finds, one line each.
  int checkLayout() {
    std::vector<std::pair<page_harness::Page, QString>> runs;
    if (o_.allPages) {
      for (const auto& page : page_harness::registeredPages())
        for (const auto& arg : page.samples) runs.emplace_back(page, arg);
    } else {
      runs.emplace_back(*page_harness::findPage(o_.page), o_.hasArg ? o_.arg : QString());
    }
    int found = 0;
    auto print = [this](const std::string& text) {
      out_.setQuiet(false);
      out_.line(text);
      out_.setQuiet(true);
    };
    for (const auto& [page, arg] : runs) {
      QString title = arg.isEmpty() ? page.name : page.name + QLatin1Char(':') + arg;
      if (o_.skipped.contains(title)) continue;
      for (QSize size : o_.sizes) {
        const QString sizeName = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        const std::string at =
            (fixtureName_ + QLatin1Char(' ') + sizeName + QLatin1Char(' ') + title).toStdString();
        try {
          show(page, !arg.isEmpty(), arg, size);
        } catch (const UsageError& error) {
          print("SKIP " + at + ": " + error.what());
          settle(*store_);
          break;
        }
        // Both checks read the texts the page draws: it is drawn for them once.
        const std::vector<text_ink::Run> texts = text_ink::drawnTexts(window_.data());
        if (o_.layoutToo) {
          for (const QString& problem : layout_check::check(window_.data(), size, texts)) {
            print("LAYOUT " + at + ": " + problem.toStdString());
            ++found;
          }
        }
        if (o_.checkContrast) {
          for (const QString& line : contrast_check::check(window_.data(), o_.contrastAll, texts)) {
            print("CONTRAST " + at + ": " + line.toStdString());
            if (line.startsWith(QLatin1String("low-contrast"))) ++found;
          }
        }
        if (o_.allPages && !o_.allPages->isEmpty()) {
          QString file =
              QDir(*o_.allPages)
                  .filePath(fileName(fixtureName_ + QLatin1Char('-') + sizeName + QLatin1Char('-') + title) +
                            QStringLiteral(".png"));
          if (!QDir(*o_.allPages).mkpath(QStringLiteral(".")) ||
              !window_->grab().save(file, "PNG", pictureQuality))
            throw UsageError("--all-pages: cannot write " + file.toStdString());
        }
        delete window_.data();
        settle(*store_);
      }
    }
    return found > 0 ? 1 : 0;
  }

  // A page's title as a file name: letters, digits, "-" and "_" only.
  static QString fileName(const QString& title) {
    QString out;
    for (QChar c : title) {
      if (c == QChar(0x25C6)) continue;  // the selection mark
      out += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') ? c : QLatin1Char('_');
    }
    return out;
  }

  void checkAnswers() const {
    if (ports_.answerError()) throw UsageError(*ports_.answerError());
  }

  Options o_;
  QString fixtureName_;
  HarnessOutput out_;
  RecordingPorts ports_;
  app::StoreUiAdapter ui_;
  QPointer<QWidget> window_;
  std::unique_ptr<store::DailyModel> store_;
};

}  // namespace

int main(int argc, char** argv) {
  // Every page is drawn into pictures the size of its window, made and freed hundreds of times (its
  // window, each grab): the freed memory is kept for the next instead of handed back to the system,
  // whose pages would be faulted in again at each drawing, most of a check's time.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Always offscreen: pages are rendered, never put on a screen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // As in the application: the wheel scrolls columns past unfocused settings.
  kit::guardWheel();
  try {
    Options options = parse(QApplication::arguments());
    publishLanguage(options.lang);
    applyTheme(options.theme);
    // Each fixture over a store and settings of its own.
    int status = 0;
    for (const auto& path : options.fixtures) {
      nlohmann::json fixture = fixture::read(path);
      QTemporaryDir scratch;
      QSettings settings(scratch.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
      settings.setValue(QStringLiteral("uiLanguage"), options.lang);
      fixture::writeSettings(fixture, settings);
      Harness harness(options, settings, scratch.path(),
                      QFileInfo(QString::fromStdString(path)).completeBaseName());
      status = std::max(status, harness.run(fixture));
    }
    return status;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "pimlax_pages: %s\n", error.what());
    return 2;
  }
}
