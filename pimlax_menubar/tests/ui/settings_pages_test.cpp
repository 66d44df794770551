// The settings window through pimlax_pages: the window on its stored tab,
// and the folders, external APIs, general and clients panes on small
// fixtures (dumps, recorded calls and desktop requests).
#include <QTemporaryDir>
#include <QtTest>

#include "image_harness.h"
#include "placement/native_runtime_target.h"
#include "qt_test_registry.h"
#include "store/daily_model.h"
#include "store/status_state.h"

namespace {

using image_pages_test::harness;
using image_pages_test::inOrder;
using nlohmann::json;

// One preset folder that exists and one the user added that is missing, so a single fixture covers
// both kinds of row. The array order is the row order the dumps are checked against: lmstudio
// first, then a.
const json folderList = json::array({
    {{"name", "lmstudio"}, {"path", "/m/lm"}, {"enabled", true}, {"preset", true}, {"exists", true}},
    {{"name", "a"}, {"path", "/x/a"}, {"enabled", true}, {"preset", false}, {"exists", false}},
});

const json apiList =
    json::array({{{"name", "ai-gpu"}, {"address", "192.168.1.20:8080"}, {"models", {"qwen"}}}});

// A dump line's start for the widget named `name` showing `text`.
QString namedText(const QString& name, const QString& text) {
  // 0x22 is the double quote, kept as a character so that the pieces below need no escaping.
  const QChar quote(0x22);
  // For foldersError and the text "x" this gives name="foldersError" text="x". Name and text are
  // matched together, so the right text on another widget does not pass.
  return QStringLiteral("name=") + quote + name + quote + QStringLiteral(" text=") + quote + text + quote;
}

// Client settings in which base_url, env and port all name 8080. Rows that need the typed or the
// running port to differ choose another number, 9090 or 8081, against this one.
json clients() {
  return {{"base_url", "http://127.0.0.1:8080/v1"},
          {"port", 8080},
          {"model", "zunor"},
          {"env", {{"OPENAI_BASE_URL", "http://127.0.0.1:8080/v1"}}},
          {"opencode", json::object()}};
}

}  // namespace

// Qt Test runs each private slot as a test. A slot with a partner ending in _data runs once for
// each row that the partner adds, and reads the row's columns with QFETCH under the same names and
// types.
class SettingsPagesTest : public QObject {
  Q_OBJECT
 private slots:
  // An empty stored value stands for no stored tab at all. The wanted lines check two things for
  // most rows: the title the window shows and the pane that is really built under it.
  void windowOnTheStoredTab_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QStringList>("wanted");
    QTest::newRow("retired nodes") << "nodes"
                                   << "ja"
                                   << QStringList{
                                          R"(AppSettingsView name="AppSettingsView" text="モデルフォルダ")",
                                          R"(name="FoldersPane")"};
    QTest::newRow("none") << ""
                          << "ja" << QStringList{R"(text="モデルフォルダ")", R"(name="FoldersPane")"};
    QTest::newRow("agents") << "agents"
                            << "ja" << QStringList{R"(text="エージェント")", R"(name="AgentPane")"};
    // An unknown tab name falls back to the folders pane, the same as no name.
    QTest::newRow("unknown") << "x"
                             << "ja" << QStringList{R"(text="モデルフォルダ")", R"(name="FoldersPane")"};
    QTest::newRow("English") << "apis"
                             << "en" << QStringList{R"(text="External APIs")", R"(name="ExternalAPIsPane")"};
    // Only the title is checked here: ComfyUI is a product name and stays the same in Chinese,
    // while the other titles are translated.
    QTest::newRow("ComfyUI in every language") << "comfyui"
                                               << "zh" << QStringList{R"(text="ComfyUI")"};
  }
  void windowOnTheStoredTab() {
    QFETCH(QString, stored);
    QFETCH(QString, lang);
    QFETCH(QStringList, wanted);
    json fixture = json::object();
    // The key is left out for the "none" row instead of being stored as an empty string, so that
    // row covers a first start.
    if (!stored.isEmpty()) fixture["settings"] = {{"settingsTab", stored.toStdString()}};
    const auto run = harness(fixture, {"--page", "settings", "--lang", lang, "--dump"});
    QCOMPARE(run.code, 0);
    QString why;
    // inOrder writes the reason for a mismatch into why. The harness's error output is added to
    // it, so that a failed row can be understood from the test log alone.
    QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why + run.errors));
  }

  void windowSize_data() {
    QTest::addColumn<QStringList>("size");
    QTest::addColumn<QString>("png");
    QTest::newRow("default") << QStringList{} << "";
    QTest::newRow("larger") << QStringList{"--size", "900x700"} << "";
  }
  // Renders the window to a PNG and measures the picture, which covers the size the window really
  // gets and not just the one asked for.
  void windowSize() {
    QFETCH(QStringList, size);
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("settings.png"));
    // The list is built explicitly because operator+ needs a QStringList on the left. With an
    // empty size the --size option is not passed at all and the default applies.
    const auto run =
        harness(json::object(), QStringList{"--page", "settings"} + size + QStringList{"--png", png});
    QCOMPARE(run.code, 0);
    const QImage image(png);
    // 680 by 560 is the window's default size, and settings_window_test.cpp checks the same
    // numbers as its minimum. The two must change together.
    const QSize expected = size.isEmpty() ? QSize(680, 560) : QSize(900, 700);
    // The PNG is counted in device pixels. Dividing by the pixel ratio gives the logical size, so
    // a picture of 1360 by 1120 at ratio 2 still counts as 680 by 560.
    QCOMPARE(image.size() / image.devicePixelRatio(), expected);
  }

  // Rows with --dump check what is shown, rows without it only the calls that a click records.
  // Buttons and switches are clicked by their label, which is why the steps carry Japanese text
  // unless --lang says otherwise.
  void folders_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("wanted");
    // folderSwitch is listed twice, once for each row of the fixture. The missing folder carries
    // its mark after the path.
    QTest::newRow("rows") << QStringList{"--dump"}
                          << QStringList{R"(text="lmstudio")",
                                         R"(text="/m/lm")",
                                         R"(name="folderSwitch" checked=true)",
                                         R"(text="a")",
                                         R"(text="/x/a（見つかりません）")",
                                         R"(name="folderSwitch" checked=true)",
                                         R"(name="removeFolder")",
                                         R"(text="フォルダを追加…")"};
    // The click asks the service to disable the folder, but the fixture still has it enabled. The
    // dump after the click must show the switch on again: it follows the stored list and not the
    // click.
    QTest::newRow("switch off springs back")
        << QStringList{"--click", "a", "--dump"}
        << QStringList{R"(CALL folder=[["--disable","a"]])", R"(text="a")",
                       R"(name="folderSwitch" checked=true)"};
    QTest::newRow("remove") << QStringList{"--click", "remove a"}
                            << QStringList{R"(CALL folder=[["--remove","a"]])"};
    QTest::newRow("add") << QStringList{"--click", "フォルダを追加…"} << QStringList{"CALL addFolder=[]"};
    // The raw string needs the delimiter x, because the text itself holds a closing parenthesis
    // followed by a quote, which would end a plain R"( )" string early.
    QTest::newRow("the mark in English")
        << QStringList{"--lang", "en", "--dump"} << QStringList{R"x(text="/x/a (not found)")x"};
  }
  void folders() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, wanted);
    // The page argument "settings:folders" opens the window on the pane directly, so these rows do
    // not depend on a stored tab.
    const auto run = harness({{"folders", folderList}}, QStringList{"--page", "settings:folders"} + steps);
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why + run.errors));
    // The preset row has no remove button: one for the one folder the user added.
    if (steps == QStringList{"--dump"}) QCOMPARE(run.lines.filter(R"(name="removeFolder")").size(), 1);
  }

  // A list file that cannot be read is said on its pane, above the entries last read.
  void unreadableListFiles_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<json>("members");
    QTest::addColumn<QStringList>("wanted");
    const QString folders =
        "モデルフォルダの一覧を読めません：/h/model-folders.json: holds no JSON array at top level";
    const QString apis =
        "外部 API の一覧を読めません：/h/external-apis.json: is not UTF-8 at line 1, column 1";
    // The error comes before lmstudio in the wanted list, so this row also checks that the entries
    // stay and that the reason stands above them.
    QTest::newRow("folders") << "settings:folders"
                             << json{{"folders", folderList}, {"foldersError", folders.toStdString()}}
                             << QStringList{namedText("foldersError", folders), QStringLiteral("lmstudio")};
    // With no entries at all the pane could take the list for an empty one. The test body checks
    // that only the reason is shown.
    QTest::newRow("no folders read") << "settings:folders" << json{{"foldersError", folders.toStdString()}}
                                     << QStringList{namedText("foldersError", folders)};
    // The same rule on the other pane: the reason first, then the entry read before.
    QTest::newRow("apis") << "settings:apis"
                          << json{{"externalAPIs", apiList}, {"apisError", apis.toStdString()}}
                          << QStringList{namedText("apisError", apis),
                                         QStringLiteral("ai-gpu — http://192.168.1.20:8080/v1")};
  }
  void unreadableListFiles() {
    QFETCH(QString, page);
    QFETCH(json, members);
    QFETCH(QStringList, wanted);
    const auto run = harness(members, {"--page", page, "--dump"});
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why + run.errors));
    // No empty-list text beside the reason.
    QVERIFY(run.lines.filter("noFolders").isEmpty());
  }

  void externalAPIs_data() {
    QTest::addColumn<json>("members");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("wanted");
    // Shared by most rows below. The rows for an error and for a running command bring their own
    // members.
    const json listed{{"externalAPIs", apiList}};
    // The dump is taken before the click, so the clipboard line is expected after the dumped
    // texts.
    QTest::newRow("header and copy") << listed << QStringList{"--dump", "--click", "ID をコピー"}
                                     << QStringList{R"(text="ai-gpu — http://192.168.1.20:8080/v1")",
                                                    R"(text="ai-gpu/qwen")", R"(CLIPBOARD "ai-gpu/qwen")"};
    // The registered entries sit in a panel, as the form to add one does.
    QTest::newRow("entries in a panel") << listed << QStringList{"--dump"}
                                        << QStringList{R"(name="formSectionPanel")", R"(name="externalAPIs")",
                                                       R"(name="formSectionPanel")", R"(name="name")"};
    // The address is filled in and valid, so the name already in the list is the one thing that
    // keeps the button disabled.
    QTest::newRow("a registered name")
        << listed << QStringList{"--type", "name=ai-gpu", "--type", "address=h:1", "--dump"}
        << QStringList{R"(text="接続を確認して追加" enabled=false)"};
    // Names are compared with their case: AI-GPU is not ai-gpu, so the button can be clicked, and
    // the name is sent just as it was typed.
    QTest::newRow("another case") << listed << QStringList{"--type",      "name=AI-GPU", "--type",
                                                           "address=h:1", "--click",     "接続を確認して追加"}
                                  << QStringList{
                                         R"(CALL externalAPI=[["--add","AI-GPU","--address","h:1"]])"};
    // Names the service refuses (blanks, other than ASCII) are refused where typed, and kept.
    const QString plainOnly =
        "名前に使えるのは半角英数字と . _ - : だけです（「-」で始めず、255 文字まで）。";
    // Three blanks, full-width characters and a leading hyphen, one for each way to break the
    // rule. The address is valid in each row, and the name field must still show what was typed,
    // so the user can correct it.
    for (const char* refused : {"   ", "ＧＰＵ箱", "-x"})
      QTest::newRow(qPrintable(QStringLiteral("refused: ") + QString::fromUtf8(refused)))
          << listed
          << QStringList{"--type", QStringLiteral("name=") + QString::fromUtf8(refused), "--type",
                         "address=h:1", "--dump"}
          << QStringList{QStringLiteral(R"(name="name" text="%1")").arg(QString::fromUtf8(refused)),
                         QStringLiteral(R"(name="nameRefusal" text="%1")").arg(plainOnly),
                         R"(text="接続を確認して追加" enabled=false)"};
    QTest::newRow("error in red") << json{{"apiError", "no route"}} << QStringList{"--dump"}
                                  << QStringList{R"(name="apiError" text="no route")"};
    // While a command runs, checking, removing and adding are disabled even though name and
    // address are filled in. Copying an ID changes nothing in the service and still works, which
    // the click after the dump shows.
    QTest::newRow("busy") << json{{"externalAPIs", apiList}, {"command", "Load"}}
                          << QStringList{"--type", "name=n",  "--type",     "address=h:1",
                                         "--dump", "--click", "ID をコピー"}
                          << QStringList{R"(text="接続を確認" enabled=false)", R"(text="削除" enabled=false)",
                                         R"(text="接続を確認して追加" enabled=false)",
                                         R"(CLIPBOARD "ai-gpu/qwen")"};
  }
  void externalAPIs() {
    QFETCH(json, members);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, wanted);
    const auto run = harness(members, QStringList{"--page", "settings:apis"} + steps);
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why + run.errors));
    // first() needs a line to exist. The inOrder check above has already found one with this name,
    // since the row with apiError wants it.
    if (members.contains("apiError"))
      QVERIFY(run.lines.filter(R"(name="apiError")").first().contains("role=\"error\""));
  }

  void general() {
    // "fr" is not a language the picker offers, so it shows the entry for following the system.
    // The texts stay Japanese here, which is why the button is clicked by its Japanese label.
    auto run = harness({{"settings", {{"uiLanguage", "fr"}}}},
                       {"--page", "settings:general", "--dump", "--click", "ファイルマネージャーで表示"});
    QCOMPARE(run.code, 0);
    QString why;
    // The revealed path is asked from DailyModel::home() because it depends on the account that
    // runs the test.
    QVERIFY2(inOrder(run.lines,
                     {R"(name="language" text="システムに合わせる")",
                      "REVEAL " + QString::fromStdString(store::DailyModel::home())},
                     why),
             qPrintable(why + run.errors));
    // The wanted text is one string made of joined literals, so it must stand on a single dump
    // line. The dump writes a quote inside a text as backslash and quote, hence the three
    // backslashes in the source.
    run = harness(json::object(), {"--page", "settings:general", "--lang", "en", "--dump"});
    QVERIFY2(
        inOrder(
            run.lines,
            {"settings.json (per-model settings), model-folders.json and models.json are JSON files in the "
             "daily home. Codex / Claude and others can read and edit them. The service checks them as it "
             "reads them (pimlax-service call settings.get '{\\\"model\\\":\\\"MODEL\\\"}' shows what it "
             "reads). Changes apply from the next Load."},
            why),
        qPrintable(why + run.errors));
  }

  void clientsPane_data() {
    QTest::addColumn<json>("members");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("wanted");
    // A target with only its bundle set is enough to count as a selected native runtime. The
    // fixture carries it in encoded form.
    NativeRuntimeTarget target;
    target.bundle = "/b";
    QTest::newRow("native runtime")
        << json{{"clients", clients()}, {"nativeRuntime", target.encoded()}}
        << QStringList{"--lang", "en", "--dump"}
        << QStringList{R"(name="port" text="8080" enabled=false)", R"(text="Save" enabled=false)",
                       "The selected runtime does not support a port change. Port 8080 is used."};
    // The dump comes before the click, so the button is found first and the call after it.
    QTest::newRow("typed port saved")
        << json{{"clients", clients()}} << QStringList{"--type", "port=9090", "--dump", "--click", "保存"}
        << QStringList{R"(QPushButton text="保存")", "CALL setPort=[9090,30]"};
    // 8080 is already the port in use, so there is nothing to save and the button stays disabled.
    QTest::newRow("the same port") << json{{"clients", clients()}}
                                   << QStringList{"--type", "port=8080", "--dump"}
                                   << QStringList{R"(text="保存" enabled=false)"};
    QTest::newRow("saving") << json{{"clients", clients()}, {"savingPort", true}} << QStringList{"--dump"}
                            << QStringList{R"(name="port" text="8080" enabled=false)",
                                           R"(text="保存" enabled=false)"};
    // The client settings say 8080 while the running API answers on 8081. The note names the
    // running one, since the stored port takes effect at the next Load.
    QTest::newRow("running API elsewhere")
        << json{{"clients", clients()},
                {"status",
                 {{"health", "ready"}, {"problems", json::array()}, {"api", "http://127.0.0.1:8081"}}}}
        << QStringList{"--dump"}
        << QStringList{"稼働中の API は http://127.0.0.1:8081。新しいポートは次の Load から使われます。"};
    // Without client settings the pane shows the loading text.
    QTest::newRow("loading") << json::object() << QStringList{"--dump"}
                             << QStringList{"接続情報を読み込み中…"};
    QTest::newRow("only the port error") << json{{"portError", "保存できません"}} << QStringList{"--dump"}
                                         << QStringList{R"(name="portError" text="保存できません")"};
  }
  void clientsPane() {
    QFETCH(json, members);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, wanted);
    // en_US groups thousands, so a port formatted with the locale would read 8,080. Running under
    // it makes the rows above catch that.
    const auto run = harness(members, QStringList{"--page", "settings:clients"} + steps,
                             {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"});
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why + run.errors));
    // The note about a running API may appear only when the status names one. The row with it
    // checks its text, and the others check that it stays away.
    if (!members.contains("status") || !members["status"].contains("api"))
      QVERIFY(run.lines.filter("稼働中の API").isEmpty());
    // A failed read has ended the loading: the pane shows the reason alone, without the loading
    // text and without a port field that has no port to show.
    if (members.contains("portError")) {
      QVERIFY(run.lines.filter("接続情報を読み込み中").isEmpty());
      QVERIFY(run.lines.filter(R"(name="port")").isEmpty());
    }
  }
};

// The class is declared in a .cpp file, so the moc output has to be included at the end of the
// same file for Q_OBJECT to link.
ZUNOR_QT_TEST(SettingsPagesTest);
#include "settings_pages_test.moc"
