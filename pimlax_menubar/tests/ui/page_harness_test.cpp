// The page harness as screen tests use it: the built pimlax_pages on small
// fixtures, its routing, dialogs, recorded calls and traces, its dumps and
// pictures, and every registered page in each language.
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "harness_run.h"
#include "l10n/l10n_table.h"
#include "qt_test_registry.h"

namespace {

using HarnessRun = harness_run::Run;
HarnessRun runPages(const QStringList& args) { return harness_run::run(args); }

QString harnessFixture(const QString& name) { return harness_run::fixturePath(name); }

QStringList linesStartingWith(const QStringList& lines, const QString& prefix) {
  QStringList out;
  for (const auto& line : lines)
    if (line.startsWith(prefix)) out << line;
  return out;
}

// The JSON strings of a dump line's `text=` and `tooltip=` fields.
QStringList dumpedTexts(const QString& line) {
  QStringList out;
  const std::string text = line.toStdString();
  for (const char* field : {" text=\"", " tooltip=\""}) {
    std::size_t at = text.find(field);
    if (at == std::string::npos) continue;
    std::size_t start = at + std::string(field).size() - 1;
    std::size_t end = start + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    auto value = nlohmann::json::parse(text.substr(start, end - start + 1), nullptr, false);
    if (value.is_string()) out << QString::fromStdString(value.get<std::string>());
  }
  return out;
}

}  // namespace

class PageHarnessTest : public QObject {
  Q_OBJECT

 private slots:
  void selectionRoutes_data();
  void selectionRoutes();
  void runnerDecidesTheScreen();
  void loadRequestDialog_data();
  void loadRequestDialog();
  void toolbar();
  void toolbarClicks_data();
  void toolbarClicks();
  void dumpsRepeatByteForByte();
  void usageErrorsExitTwo_data();
  void usageErrorsExitTwo();
  void pictureHasTheWindowSize();
  void trayMenuPage_data();
  void trayMenuPage();
  void trayMenuCopiesTheApi();
  void modelMenuItemIsClicked();
  void loadRunsAndStopsUnderThePage();
  void anImageEngineLoadShowsAsTheEngine();
  void theTrayMenuNamesALoadingEngine();
  void anUneditedPageShowsWhatAnotherWriterSaved_data();
  void anUneditedPageShowsWhatAnotherWriterSaved();
  void everyPageInEveryLanguage();
};

void PageHarnessTest::selectionRoutes_data() {
  QTest::addColumn<QString>("token");
  QTest::addColumn<QString>("panel");  // the page's object name; empty for an empty panel
  QTest::addColumn<bool>("hasPanel");
  QTest::newRow("LLM configuration") << "◆config:c"
                                     << "ConfigDetail:c" << true;
  QTest::newRow("ComfyUI configuration") << "◆config:img"
                                         << "" << true;
  QTest::newRow("unknown GPU") << "◆gpu:pci:nothing"
                               << "" << true;
  QTest::newRow("unregistered model") << "m-new"
                                      << "ModelDetail:m-new" << true;
  QTest::newRow("registered Metal model") << "m-metal"
                                          << "ModelDetail:m-metal" << true;
  QTest::newRow("registered model") << "m-llm"
                                    << "ModelPage:m-llm" << true;
  QTest::newRow("dashboard") << "◆dashboard"
                             << "" << false;
}

void PageHarnessTest::selectionRoutes() {
  QFETCH(QString, token);
  QFETCH(QString, panel);
  QFETCH(bool, hasPanel);
  auto run = runPages({"--fixture", harnessFixture("routing"), "--select", token, "--dump"});
  QCOMPARE(run.code, 0);
  const QString dump = run.lines.join(QLatin1Char('\n'));
  QCOMPARE(dump.contains(QStringLiteral("name=\"BottomPanel\"")), hasPanel);
  if (!panel.isEmpty()) QVERIFY2(dump.contains("name=\"" + panel + "\""), qPrintable(dump));
  for (const char* other : {"ConfigDetail", "ModelDetail", "ModelPage", "GPUPage"}) {
    if (panel.startsWith(QLatin1String(other))) continue;
    QVERIFY2(!dump.contains(QStringLiteral("name=\"") + QLatin1String(other)), other);
  }
}

void PageHarnessTest::runnerDecidesTheScreen() {
  for (auto [name, setup] : {std::pair{"routing", false}, std::pair{"no_runner", true}}) {
    auto run = runPages({"--fixture", harnessFixture(name), "--select", "◆dashboard", "--dump"});
    QCOMPARE(run.code, 0);
    QCOMPARE(run.lines.join(QLatin1Char('\n')).contains(QStringLiteral("name=\"MetalSetupView\"")), setup);
  }
}

// The dashboard reads the running model's plan and ComfyUI's state whenever it is shown; the
// checks below are about what a click or an answer asks for besides those.
static QStringList withoutDashboardReads(QStringList lines) {
  lines.removeIf([](const QString& line) {
    return line.startsWith(QLatin1String("CALL loadPlan=")) ||
           line.startsWith(QLatin1String("CALL loadComfy="));
  });
  return lines;
}

void PageHarnessTest::loadRequestDialog_data() {
  QTest::addColumn<QStringList>("answer");
  QTest::addColumn<QStringList>("calls");
  QTest::newRow("load") << QStringList{"--answer", "Load して入れ替える"}
                        << QStringList{R"(CALL loadConfig=["c",false])"};
  QTest::newRow("cancel") << QStringList{"--answer", "cancel"} << QStringList{};
  QTest::newRow("no answer") << QStringList{} << QStringList{};
}

void PageHarnessTest::loadRequestDialog() {
  QFETCH(QStringList, answer);
  QFETCH(QStringList, calls);
  auto run =
      runPages(QStringList{"--fixture", harnessFixture("load_request"), "--select", "◆dashboard"} + answer);
  QCOMPARE(run.code, 0);
  QCOMPARE(linesStartingWith(run.lines, "DIALOG "),
           QStringList{
               "DIALOG API から構成「c」が要求されました | 要求元: <b>x</b>\\n今の LLM を止めて「c」を Load "
               "します。読み込みが終わってから、アプリでもう一度送ってください。 | Load して入れ替える, "
               "キャンセル"});
  QCOMPARE(withoutDashboardReads(linesStartingWith(run.lines, "CALL ")), calls);
  QCOMPARE(linesStartingWith(run.lines, "TRACE loadRequest="), QStringList{"TRACE loadRequest=null"});
}

void PageHarnessTest::toolbar() {
  struct Case {
    const char* fixture;
    bool picker;
  };
  // "comfyEnabled" stored false in the user defaults, as the store reads it at start.
  for (Case c : {Case{"routing", true}, Case{"comfy_disabled", false}}) {
    auto run = runPages({"--fixture", harnessFixture(c.fixture), "--select", "◆dashboard", "--dump"});
    QCOMPARE(run.code, 0);
    const QString dump = run.lines.join(QLatin1Char('\n'));
    for (const char* tip : {"構成", "モデルライブラリ", "更新（モデル・構成・GPU）", "設定"})
      QVERIFY2(dump.contains(QStringLiteral("tooltip=\"%1\"").arg(QString::fromUtf8(tip))), tip);
    // The picker's segments (the View menu's items are not checkable).
    QCOMPARE(dump.contains(QStringLiteral("text=\"ダッシュボード\" checked=")), c.picker);
    QCOMPARE(dump.contains(QStringLiteral("text=\"画像生成\" checked=")), c.picker);
  }
}

void PageHarnessTest::trayMenuPage_data() {
  QTest::addColumn<QString>("language");
  QTest::addColumn<QStringList>("texts");  // the items' texts, in order ("-" for a separator)
  QTest::addColumn<QStringList>("disabled");
  const QStringList statusLines{"—", "—", "—", "—"};
  QTest::newRow("ja") << "ja"
                      << QStringList{"Radeon: … · Metal: unknown", "問題なし"} + statusLines +
                             QStringList{"API —",
                                         "-",
                                         "Load",
                                         "接続中の GPU で使える構成はありません",
                                         "-",
                                         "画像生成",
                                         "SD1.5",
                                         "Qwen-Image-2.1",
                                         "標準ノード（PyTorch）",
                                         "画像→プロンプト（Mac GPU）",
                                         "Eject",
                                         "-",
                                         "zuNOR を開く",
                                         "設定…",
                                         "-",
                                         "終了（モデルは維持）"}
                      << QStringList{"API —", "Eject"};
  QTest::newRow("en") << "en"
                      << QStringList{"Radeon: … · Metal: unknown", "No problems"} + statusLines +
                             QStringList{"API —",
                                         "-",
                                         "Load",
                                         "No configuration can run on the connected GPUs",
                                         "-",
                                         "Image generation",
                                         "SD1.5",
                                         "Qwen-Image-2.1",
                                         "Standard nodes (PyTorch)",
                                         "Image→prompt (Mac GPU)",
                                         "Eject",
                                         "-",
                                         "Open zuNOR",
                                         "Settings…",
                                         "-",
                                         "Quit (keep the model)"}
                      << QStringList{"API —", "Eject"};
}

// Before any status: the tray menu as pimlax_pages dumps it.
void PageHarnessTest::trayMenuPage() {
  QFETCH(QString, language);
  QFETCH(QStringList, texts);
  QFETCH(QStringList, disabled);
  auto run = runPages(
      {"--fixture", harnessFixture("tray_empty"), "--page", "tray-menu", "--lang", language, "--dump"});
  QCOMPARE(run.code, 0);
  QStringList shown;
  for (const QString& line : linesStartingWith(run.lines, "  ")) {
    const QString item = line.trimmed();
    if (!item.startsWith(QLatin1String("QAction"))) continue;
    if (item == QLatin1String("QAction separator")) {
      shown << "-";
      continue;
    }
    const QStringList read = dumpedTexts(line);
    QVERIFY2(!read.isEmpty(), qPrintable(line));
    shown << read.first();
    // Only the two buttons with nothing to do are marked disabled among the buttons.
    if (disabled.contains(read.first()))
      QVERIFY2(item.contains(QLatin1String("enabled=false")), qPrintable(line));
  }
  QCOMPARE(shown, texts);
}

void PageHarnessTest::trayMenuCopiesTheApi() {
  auto run = runPages({"--fixture", harnessFixture("tray_healthy"), "--page", "tray-menu", "--click",
                       "API http://127.0.0.1:8080（コピー）"});
  QCOMPARE(run.code, 0);
  QCOMPARE(run.lines, QStringList{"CLIPBOARD \"http://127.0.0.1:8080\""});
}

// The main window's Model menu is filled as it opens: its Load items are reached as if it were.
void PageHarnessTest::modelMenuItemIsClicked() {
  auto run =
      runPages({"--fixture", harnessFixture("tray_healthy"), "--select", "◆dashboard", "--click", "d & e"});
  QCOMPARE(run.code, 0);
  QVERIFY2(run.lines.contains(R"(CALL loadConfig=["d & e",false])"), qPrintable(run.lines.join('\n')));
}

// A configuration's page through a Load from its own button: the reports that follow are set on
// the store step by step (the load, the configuration running, its stop), the page the same one.
void PageHarnessTest::loadRunsAndStopsUnderThePage() {
  auto run = runPages({"--fixture", harnessFixture("config_load"), "--page", "ConfigDetail:c", "--dump",
                       "--click", "load", "--apply", harnessFixture("config_load_loading"), "--dump",
                       "--apply", harnessFixture("config_load_running"), "--dump", "--apply",
                       harnessFixture("config_load_stopped"), "--dump"});
  QCOMPARE(run.code, 0);
  QStringList buttons;
  for (const QString& line : run.lines)
    if (line.contains(QLatin1String("QPushButton name=\"load\""))) buttons << line.trimmed();
  QCOMPARE(
      buttons,
      (QStringList{
          R"(QPushButton name="load" text="Load")",
          R"(QPushButton name="load" text="読み込み中" tooltip="このモデルは読み込み中です。Load は送信していません。" enabled=false)",
          R"(QPushButton name="load" text="稼働中" tooltip="この構成は稼働中です。Load は送信していません。" enabled=false)",
          R"(QPushButton name="load" text="Load")"}));
  QCOMPARE(linesStartingWith(run.lines, "CALL loadConfig="), QStringList{R"(CALL loadConfig=["c",false])"});
  // The chip above the grid keeps its symbol through it, off while the configuration loads.
  const QString chip = QStringLiteral(R"(placement::GPULabel text="R9700 30 層")");
  QStringList chips;
  for (const QString& line : run.lines)
    if (line.trimmed().startsWith(chip)) chips << line.trimmed().mid(chip.size());
  QCOMPARE(chips, (QStringList{R"( symbol="memorychip" role="gpuRadeon")",
                               R"( enabled=false symbol="memorychip" role="gpuRadeon")",
                               R"( symbol="memorychip" role="gpuRadeon")",
                               R"( symbol="memorychip" role="gpuRadeon")"}));
}

// Model › Load switching the GPU from a language model to SD1.5: the dashboard shows the engine's
// bar, loading, from the first report of its load (which names the engine's model on the language
// model's lane), then running; never a language model's bar named after the engine.
void PageHarnessTest::anImageEngineLoadShowsAsTheEngine() {
  auto run = runPages({"--fixture", harnessFixture("dash_sd_switch"), "--select", "◆dashboard", "--dump",
                       "--apply", harnessFixture("dash_sd_switch_loading"), "--dump", "--apply",
                       harnessFixture("dash_sd_switch_running"), "--dump"});
  QCOMPARE(run.code, 0);
  QStringList bars;  // the named bars of each dump, one entry a dump
  for (const QString& line : run.lines) {
    if (line.startsWith(QLatin1String("MainWindow "))) bars << QString();
    const QString bar = line.trimmed();
    if (!bars.isEmpty() && bar.startsWith(QLatin1String("dashboard::WorkBar text=")))
      bars.last() += (bars.last().isEmpty() ? QString() : QStringLiteral(" | ")) +
                     bar.mid(QStringLiteral("dashboard::WorkBar ").size());
  }
  QCOMPARE(
      bars,
      (QStringList{
          R"(text="M" tooltip="M" paint="fill=0.85 dashed=false dot=runningItem status=稼働中@inkOnWork")",
          R"(text="SD1.5" tooltip="SD1.5" paint="fill=0.55 dashed=false dot=busy")",
          R"(text="SD1.5" tooltip="SD1.5" paint="fill=0.85 dashed=false dot=runningItem")"}));
  // No plan is asked for the engine as if it were a language model.
  QCOMPARE(linesStartingWith(run.lines, "CALL loadPlan="),
           QStringList{R"(CALL loadPlan=["m",false,false,60])"});
}

// The same switch in the tray menu: its status line and its Eject item name the engine from the
// first report of its load, never a language model called "sd".
void PageHarnessTest::theTrayMenuNamesALoadingEngine() {
  auto run = runPages({"--fixture", harnessFixture("dash_sd_switch"), "--page", "tray-menu", "--apply",
                       harnessFixture("dash_sd_switch_loading"), "--dump"});
  QCOMPARE(run.code, 0);
  QStringList shown;
  for (const QString& line : linesStartingWith(run.lines, "  ")) {
    const QString item = line.trimmed();
    if (item.startsWith(QLatin1String("QAction")) && item != QLatin1String("QAction separator"))
      shown << dumpedTexts(line).value(0);
  }
  const QString all = shown.join(QLatin1Char('\n'));
  QVERIFY2(shown.filter(QRegularExpression(QStringLiteral("^Radeon: Loading… — SD1\\.5（"))).size() == 1,
           qPrintable(all));
  QVERIFY2(shown.contains(QStringLiteral("Eject（SD1.5）")), qPrintable(all));
  QVERIFY2(!all.contains(QStringLiteral("— sd")) && !all.contains(QStringLiteral("（sd）")), qPrintable(all));
}

// Another writer changes a configuration whose page is open without edits: once the store holds the
// new file, the page shows what a page opened on it now shows, field for field, each value alone
// and with the Context one the plan cannot fit (whose refused Load says why).
void PageHarnessTest::anUneditedPageShowsWhatAnotherWriterSaved_data() {
  QTest::addColumn<QString>("settings");  // the members laid over configuration c's settings
  QTest::newRow("output limit") << R"({"default_max_tokens": 8192})";
  QTest::newRow("context") << R"({"context_tokens": 65536})";
  QTest::newRow("layers") << R"({"amd_layers": 20})";
  QTest::newRow("all") << R"({"default_max_tokens": 1024, "context_tokens": 65536, "amd_layers": 20})";
}

void PageHarnessTest::anUneditedPageShowsWhatAnotherWriterSaved() {
  QFETCH(QString, settings);
  nlohmann::json fixture = harness_run::readFixture(QStringLiteral("config_load"));
  nlohmann::json configs = fixture["configs"];
  configs["configurations"]["c"]["settings"].update(nlohmann::json::parse(settings.toStdString()));
  QTemporaryDir dir;
  const QString changed = dir.filePath(QStringLiteral("changed.json"));
  QFile out(changed);
  QVERIFY(out.open(QIODevice::WriteOnly));
  out.write(QByteArray::fromStdString(nlohmann::json{{"configs", configs}}.dump()));
  out.close();
  const auto dumped = [](const HarnessRun& run) {
    QStringList lines;
    for (const QString& line : run.lines)
      if (!line.startsWith(QLatin1String("CALL ")) && !line.startsWith(QLatin1String("TRACE ")))
        lines << line;
    return lines;
  };

  const auto open = runPages(
      {"--fixture", harnessFixture("config_load"), "--page", "ConfigDetail:c", "--apply", changed, "--dump"});
  QCOMPARE(open.code, 0);
  fixture["configs"] = configs;
  const auto fresh = harness_run::runFixture(fixture, {"--page", "ConfigDetail:c", "--dump"});
  QCOMPARE(fresh.code, 0);
  QCOMPARE(dumped(open), dumped(fresh));
  // A Load turned off says why on the page, in a notice beside its tooltip.
  for (const QString& line : dumped(fresh)) {
    if (!line.contains(QLatin1String("QPushButton name=\"load\"")) ||
        !line.contains(QLatin1String("enabled=false")))
      continue;
    const QStringList texts = dumpedTexts(line);
    QVERIFY2(texts.size() == 2 && !texts[1].isEmpty(), qPrintable(line));
    bool said = false;
    for (const QString& other : dumped(fresh))
      said = said || (other != line && dumpedTexts(other).value(0) == texts[1]);
    QVERIFY2(said, qPrintable(texts[1]));
  }
}

void PageHarnessTest::toolbarClicks_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<QStringList>("lines");  // everything printed after the fixture
  QTest::newRow("configurations") << "構成" << QStringList{R"(TRACE selection="◆configs")"};
  QTest::newRow("library") << "モデルライブラリ" << QStringList{R"(TRACE selection="◆library")"};
  QTest::newRow("refresh") << "更新（モデル・構成・GPU）"
                           << QStringList{"CALL relocateIfChanged=[]", "CALL refresh=[30]",
                                          "CALL reloadModels=[true,60]"};
  QTest::newRow("settings") << "設定" << QStringList{"SETTINGS -"};
  // The image screen comes into view and asks for its states.
  QTest::newRow("image picker") << "画像生成"
                                << QStringList{"TRACE showImages=true", "CALL loadImage=[30]",
                                               "CALL loadUnregistered=[120]"};
}

void PageHarnessTest::toolbarClicks() {
  QFETCH(QString, button);
  QFETCH(QStringList, lines);
  auto run = runPages({"--fixture", harnessFixture("routing"), "--select", "◆dashboard", "--click", button});
  QCOMPARE(run.code, 0);
  QCOMPARE(withoutDashboardReads(run.lines), lines);
}

void PageHarnessTest::dumpsRepeatByteForByte() {
  const QStringList args{"--fixture", harnessFixture("routing"), "--select", "◆config:c", "--dump"};
  auto first = runPages(args);
  auto second = runPages(args);
  QCOMPARE(first.code, 0);
  QVERIFY(first.lines.size() > 10);
  QCOMPARE(first.lines, second.lines);
}

void PageHarnessTest::usageErrorsExitTwo_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<QString>("message");
  auto on = [](const char* fixture, QStringList more) {
    return QStringList{"--fixture", harnessFixture(fixture), "--select", "◆dashboard"} + more;
  };
  QTest::newRow("GPUs that are not a list")
      << on("bad_gpus", {"--dump"}) << "fixture member gpus: cannot read";
  QTest::newRow("a folder list that is not a list")
      << on("bad_folders", {"--dump"}) << "fixture member folders: cannot read";
  QTest::newRow("a runner without a script") << on("bad_cli", {"--dump"}) << "fixture member cli: needs";
  QTest::newRow("a member of no one") << on("bad_unknown", {"--dump"}) << "fixture member nonsense: no store";
  QTest::newRow("a button no one shows")
      << on("routing", {"--click", "nothing", "--dump"}) << "--click: no enabled button reads nothing";
  QTest::newRow("an answer no dialog offers")
      << on("load_request", {"--answer", "Nope"}) << "--answer Nope: the dialog has no such button";
  QTest::newRow("a page never registered")
      << QStringList{"--fixture", harnessFixture("routing"), "--page", "nowhere"}
      << "--page: no page nowhere";
}

void PageHarnessTest::usageErrorsExitTwo() {
  QFETCH(QStringList, args);
  QFETCH(QString, message);
  auto run = runPages(args);
  QCOMPARE(run.code, 2);
  QVERIFY2(run.errors.contains("pimlax_pages: " + message), qPrintable(run.errors));
  QVERIFY(linesStartingWith(run.lines, "  ").isEmpty());  // no dump
}

void PageHarnessTest::pictureHasTheWindowSize() {
  // CJK glyphs need a font that writes them.
  QVERIFY(!QFontDatabase::families(QFontDatabase::Japanese).isEmpty());
  QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
  QTemporaryDir dir;
  for (const char* lang : {"ja", "zh"}) {
    const QString file = dir.filePath(QStringLiteral("main-%1.png").arg(lang));
    auto run = runPages(
        {"--fixture", harnessFixture("routing"), "--lang", lang, "--select", "◆dashboard", "--png", file});
    QCOMPARE(run.code, 0);
    QImage image(file);
    QCOMPARE(image.size(), QSize(1440, 920));
  }
}

void PageHarnessTest::everyPageInEveryLanguage() {
  std::set<QString> translated;
  for (const auto& [key, texts] : l10n::l10nTable()) {
    if (texts.first != key) translated.insert(QString::fromUtf8(key.data(), qsizetype(key.size())));
  }
  for (const char* lang : {"ja", "en", "zh"}) {
    QTemporaryDir dir;
    auto run =
        runPages({"--fixture", harnessFixture("smoke"), "--lang", lang, "--all-pages", dir.path(), "--dump"});
    QVERIFY2(run.code == 0, qPrintable(run.errors));
    const QStringList titles = linesStartingWith(run.lines, "PAGE ");
    QVERIFY(!titles.isEmpty());
    // A page this fixture cannot make (a node it does not hold) is skipped with its reason.
    const QStringList skipped = linesStartingWith(run.lines, "SKIP ");
    QVERIFY2(skipped.size() < titles.size() / 4, qPrintable(skipped.join('\n')));
    QCOMPARE(QDir(dir.path()).entryList({"*.png"}).size(), titles.size() - skipped.size());
    if (QLatin1String(lang) != QLatin1String("en")) continue;
    QString page;
    for (const auto& line : run.lines) {
      if (line.startsWith("PAGE ")) page = line.mid(5);
      for (const auto& text : dumpedTexts(line)) {
        for (const auto& part : text.split(QLatin1Char('\n')))
          QVERIFY2(!translated.contains(part), qPrintable(page + ": " + part));
      }
    }
  }
}

ZUNOR_QT_TEST(PageHarnessTest);

#include "page_harness_test.moc"
