// The model library page: its columns, counts, search and picks through the
// page harness on a small fixture, and on a store in process the search
// field kept across store changes.
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <map>

#include <nlohmann/json.hpp>

#include "image_harness.h"
#include "kit/font_roles.h"
#include "kit/row_list.h"
#include "l10n/language_preferences.h"
#include "models/model_library.h"
#include "qt_test_registry.h"
#include "store/models_model.h"
#include "store_test_access.h"
#include "text_ink.h"
#include "ui_fixtures.h"

namespace {

using image_pages_test::harness;
using image_pages_test::inOrder;
using nlohmann::json;

// The script and home lie under /nonexistent, so a run cannot pick up an installed script or its
// data.
const json libraryRunner{{"python", "/usr/bin/python3"},
                         {"script", "/nonexistent/native-hip/pimlax_daily.py"},
                         {"home", "/nonexistent/daily"},
                         {"metalOnly", false}};

// The id is "file:" plus the path, the same string a pick reports as the selection. There is no
// "registered" member, which is what marks the one row below that must stay out of the library.
json libraryFile(const std::string& path, const std::string& title, const std::string& folder, bool supported,
                 const std::string& subtitle = "GGUF") {
  return {{"id", "file:" + path},   {"title", title},   {"subtitle", subtitle},
          {"supported", supported}, {"source", folder}, {"path", path}};
}

// FolderA holds three files, two of them supported, hence its "2 / 3". alpha comes first here but
// is expected last in its column, being unsupported. "zeta" occurs in a subtitle and in no title,
// for the search that must not find it.
json libraryFixture() {
  return {{"cli", libraryRunner},
          {"rows",
           {libraryFile("/m/a/a.gguf", "alpha", "FolderA", false),
            libraryFile("/m/a/b.gguf", "beta", "FolderA", true),
            libraryFile("/m/b/g.gguf", "gamma", "FolderB", true),
            libraryFile("/m/a/d.gguf", "Delta", "FolderA", true, "Q4 zeta 7B"),
            {{"id", "reg"}, {"title", "Registered"}, {"registered", true}}}}};
}

// The in-process counterpart of the fixture: one file in each of two folders, so a column that
// disappears or is added is easy to tell.
std::vector<ModelRow> libraryRows() {
  std::vector<ModelRow> rows;
  for (auto [path, title, folder] :
       {std::tuple{"/m/a/b.gguf", "beta", "FolderA"}, std::tuple{"/m/b/g.gguf", "gamma", "FolderB"}}) {
    ModelRow row;
    row.id = std::string("file:") + path;
    row.title = title;
    row.source = folder;
    rows.push_back(row);
  }
  return rows;
}

// The library page in Japanese over `libraryRows()`, shown, its search field focused.
struct SearchedLibrary {
  // This body runs after all member initialisers, so the store is filled and the page built by the
  // time it is resized and shown.
  SearchedLibrary() {
    page.resize(800, 500);
    page.show();
    // A missing field stays null for the tests' own `QVERIFY(search)`: a failed check in here
    // would leave the constructor but not stop the test.
    search = page.findChild<QLineEdit*>(QStringLiteral("search"));
    if (search) search->setFocus();
  }
  // `std::tie` gives references, so the names a test unpacks are the fixture's own members and not
  // copies.
  auto parts() { return std::tie(store, ports, page, search); }

  // The two bool members exist for their side effects. Declaration order is the order of steps:
  // language, store, rows, then the page, which therefore finds its language and its rows in place
  // when it is built. Moving a member changes that order.
  bool language = (l10n::publishLanguagePreferences({std::string("ja"), {"ja"}}), true);
  TestStore store;
  RecordingPorts ports;
  bool rows = (StoreTestAccess(*store).setRows(libraryRows()), store.settle(), true);
  models::ModelLibrary page{store->modelsModel(), ports};
  QLineEdit* search = nullptr;
};

}  // namespace

class ModelLibraryTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls this after each test function and each data row, failed ones included. The
  // published language belongs to the process and would otherwise reach later tests.
  void cleanup() { l10n::clearLanguagePreferences(); }

  void columnsCountsAndSearch_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("wanted");    // in order
    QTest::addColumn<QStringList>("unwanted");  // anywhere
    const QString count = "tooltip=\"対応モデル数 / GGUF 数\"";
    QTest::newRow("all") << QStringList{"--select", "◆library", "--dump"}
                         << QStringList{"text=\"FolderA\"",
                                        "text=\"2 / 3\" " + count,
                                        "text=\"beta\"",
                                        "text=\"登録…\" role=\"link\"",
                                        "text=\"Delta\"",
                                        "text=\"登録…\"",
                                        "enabled=false opacity=0.5",
                                        "text=\"alpha\"",
                                        "text=\"非対応\"",
                                        "text=\"FolderB\"",
                                        "text=\"1 / 1\"",
                                        "text=\"gamma\""}
                         << QStringList{"モデルフォルダがありません", "Registered"};
    // Search ignores case. Folders without a match keep their column, with "0 / 0" and a text in
    // place of the files, and the counts cover the matches only: FolderA falls from "2 / 3" to "1
    // / 1".
    QTest::newRow("capitals") << QStringList{"--page", "ModelLibrary", "--type", "search=DELTA", "--dump"}
                              << QStringList{"text=\"FolderA\"", "text=\"1 / 1\"",
                                             "text=\"Delta\"",   "text=\"FolderB\"",
                                             "text=\"0 / 0\"",   "text=\"未登録のモデルはありません\""}
                              << QStringList{"text=\"beta\"", "text=\"alpha\"", "text=\"gamma\""};
    // The blank is part of the query and is not trimmed: no title holds a blank followed by
    // "delta", so both columns count nothing.
    QTest::newRow("leading blank") << QStringList{"--page", "ModelLibrary", "--type", "search= delta",
                                                  "--dump"}
                                   << QStringList{"text=\"FolderA\"", "text=\"0 / 0\"", "text=\"FolderB\"",
                                                  "text=\"0 / 0\""}
                                   << QStringList{"text=\"Delta\""};
    // Only titles are searched: "zeta" is in Delta's subtitle, "Q4 zeta 7B", and still finds
    // nothing.
    QTest::newRow("subtitle only") << QStringList{"--page", "ModelLibrary", "--type", "search=zeta", "--dump"}
                                   << QStringList{"text=\"0 / 0\"", "text=\"0 / 0\""}
                                   << QStringList{"text=\"Delta\""};
    QTest::newRow("pick") << QStringList{"--page", "ModelLibrary", "--click", "beta"}
                          << QStringList{"TRACE selection=\"file:/m/a/b.gguf\""} << QStringList{};
    QTest::newRow("unsupported cannot be picked")
        << QStringList{"--page", "ModelLibrary", "--click", "alpha"} << QStringList{} << QStringList{"TRACE"};
  }
  void columnsCountsAndSearch() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, wanted);
    QFETCH(QStringList, unwanted);
    const auto run = harness(libraryFixture(), steps);
    // Nothing wanted together with an unwanted "TRACE" marks the row where the click itself has to
    // fail; there the harness's exit code is the result, and the dump checks below do not apply.
    if (wanted.isEmpty() && unwanted.contains("TRACE")) {
      QVERIFY2(run.code != 0, qPrintable(run.lines.join('\n')));  // no enabled button reads alpha
      return;
    }
    QCOMPARE(run.code, 0);
    QString why;
    QVERIFY2(inOrder(run.lines, wanted, why), qPrintable(why + "\n" + run.errors));
    // Unwanted texts are checked after the ordered ones, which by then have shown that the page
    // was really drawn.
    for (const auto& text : unwanted)
      for (const auto& line : run.lines) QVERIFY2(!line.contains(text), qPrintable(text + " in " + line));
  }

  void onlyRegisteredRowsLeadToSettings() {
    json fixture = libraryFixture();
    // Drops all files and keeps the registered model, so the list is not empty and yet has nothing
    // for the library to show.
    fixture["rows"] = json::array({{{"id", "reg"}, {"title", "Registered"}, {"registered", true}}});
    fixture["folders"] = json::array({{{"name", "Models"}, {"path", "/Volumes/Models"}}});
    // No GGUF file gives a column: the text says why, "no model folders" only when there are none.
    const QString unreadable =
        "モデルフォルダの一覧を読めません：/h/model-folders.json: is not UTF-8 at line 1, column 1";
    // The third case has both a folder and an error, and expects the error: a list that could not
    // be read must not be reported as folders without files.
    const std::vector<std::pair<json, QString>> cases = {
        {{{"folders", fixture["folders"]}}, "モデルフォルダに GGUF ファイルがありません。"},
        {{{"folders", json::array()}}, "モデルフォルダがありません。設定で追加します。"},
        {{{"folders", fixture["folders"]}, {"foldersError", unreadable.toStdString()}}, unreadable}};
    for (const auto& [members, text] : cases) {
      json shownFixture = fixture;
      // Members are merged into a fresh copy each time, so the error of one case cannot leak into
      // another or into the click below.
      shownFixture.update(members);
      const auto shown = harness(shownFixture, {"--page", "ModelLibrary", "--dump"});
      QCOMPARE(shown.code, 0);
      const QString dump = shown.lines.join('\n');
      QVERIFY2(dump.contains("text=\"" + text + "\""), qPrintable(dump));
      QVERIFY(!dump.contains("symbol=\"folder\""));
    }
    const auto clicked = harness(fixture, {"--page", "ModelLibrary", "--click", "モデルフォルダを設定…"});
    QCOMPARE(clicked.code, 0);
    // No pane is chosen: the window shows the one it showed last.
    QVERIFY2(clicked.lines.contains(QStringLiteral("SETTINGS -")), qPrintable(clicked.lines.join('\n')));
  }

  void searchSurvivesStoreChanges() {
    SearchedLibrary library;
    auto [store, ports, page, search] = library.parts();
    QVERIFY(search);
    QTest::keyClicks(search, "gam");
    // Position 1 is neither end of "gam". A field that was rebuilt, or had its text set again,
    // would put the cursor elsewhere and be noticed.
    search->setCursorPosition(1);
    // A change of the list redraws the columns but leaves the field alone.
    auto rows = libraryRows();
    // The new title still matches "gam", so the column shows both that the change arrived and that
    // the filter still holds.
    rows[1].title = "gamma 2";
    StoreTestAccess(*store).setRows(rows);
    store.settle();
    QCOMPARE(search->text(), QStringLiteral("gam"));
    QCOMPARE(search->cursorPosition(), 1);
    // Compares the very widget: a new field with the same text and cursor would still fail here.
    QCOMPARE(QApplication::focusWidget(), search);
    QStringList shown;
    kit::RowListView* picked = nullptr;
    for (auto* list : page.findChildren<kit::RowListView*>()) {
      // A column can be hidden and still be among the page's children, so its rows must not be
      // counted as shown.
      if (!list->isVisibleTo(&page)) continue;
      for (const auto& row : list->rowModel()->rows()) shown << row.title;
      picked = list;
    }
    QCOMPARE(shown, QStringList{"gamma 2"});
    // Picking selects the file; settings open without a pane chosen.
    QVERIFY(picked);
    // Item views take mouse events on their viewport, and `visualRect` gives the row in the
    // viewport's coordinates, so the two have to be used together.
    QTest::mouseClick(picked->viewport(), Qt::LeftButton, {},
                      picked->visualRect(picked->rowModel()->index(0)).center());
    QCOMPARE(store->selection(), std::optional(pages::Selection::model("file:/m/b/g.gguf")));
    page.findChild<QPushButton*>(QStringLiteral("folderSettings"))->click();
    // The list holds this one call, so picking the file asked nothing of the ports; the name after
    // "SETTINGS " is empty because no pane was chosen.
    QCOMPARE(ports.calls, QStringList{"SETTINGS "});
  }

  // A key filters the files last drawn; after a change of the list (a file renamed, a folder
  // added) the keys show the changed list, its new folder a column of its own.
  void keysAfterListChanges() {
    SearchedLibrary library;
    auto [store, ports, page, search] = library.parts();
    QVERIFY(search);
    auto shown = [&page] {
      QStringList titles;
      for (auto* list : page.findChildren<kit::RowListView*>()) {
        QStringList column;
        for (const auto& row : list->rowModel()->rows()) column << row.title;
        // A visible list without rows would add an empty string, so the comparisons below also
        // prove that columns without a match are hidden.
        if (list->isVisibleTo(&page)) titles << column.join(',');
      }
      return titles;
    };
    // Both titles contain "a", so nothing drops out, but a filter is now active when the list
    // changes. "epsilon" has no "a" and first appears once the key is taken back.
    QTest::keyClicks(search, "a");
    QCOMPARE(shown(), (QStringList{"beta", "gamma"}));
    auto rows = libraryRows();
    // The id stays the same, so this is the same file under a new name; a filter still working on
    // the rows drawn earlier would bring back "beta".
    rows[0].title = "delta";
    ModelRow added;
    added.id = "file:/m/c/e.gguf";
    added.title = "epsilon";
    added.source = "FolderC";
    rows.push_back(added);
    StoreTestAccess(*store).setRows(rows);
    store.settle();
    QTest::keyClick(search, Qt::Key_Backspace);
    QCOMPARE(shown(), (QStringList{"delta", "gamma", "epsilon"}));
    QTest::keyClicks(search, "ps");
    QCOMPARE(shown(), QStringList{"epsilon"});
    // Counts hidden lists too: one for each of the three folders, so no list from an earlier
    // drawing is left behind.
    QCOMPARE(page.findChildren<kit::RowListView*>().size(), 3);
  }

  // A folder's files whose names share a long head are cut as the configurations' cards cut
  // theirs: one cut of the shared head for all, each keeping its own end whole, so "… 70B 7",
  // "… 19" and "… 31" read as one family told apart by what differs, at every width that cuts them.
  void siblingFilesCutAlike_data() {
    // The ends differ in length, one to six characters, so cutting each name by itself would leave
    // heads of different lengths. The scripts add mixed direction, stacked marks and text without
    // spaces to break at.
    QTest::addColumn<QString>("common");
    QTest::addColumn<QStringList>("ends");
    QTest::newRow("arabic and latin with numbers")
        << QStringLiteral("Llama 3.1 عربي 70B Instruct Q4_K_M ") << QStringList{"7", "19", "31"};
    QTest::newRow("vietnamese with stacked marks")
        << QStringLiteral("Mô hình Tiếng Việt Nghiễm Quyết ") << QStringList{"7B", "13B", "70B Q4"};
    QTest::newRow("japanese without spaces") << QStringLiteral("日本語の大きな言語モデルとその長い名前の第")
                                             << QStringList{"1版", "27版", "300版"};
  }
  void siblingFilesCutAlike() {
    QFETCH(QString, common);
    QFETCH(QStringList, ends);
    // This test does not use SearchedLibrary, so it publishes the language itself, before the page
    // is built.
    l10n::publishLanguagePreferences({std::string("ja"), {"ja"}});
    TestStore store;
    RecordingPorts ports;
    std::vector<ModelRow> rows;
    for (const QString& end : ends) {
      ModelRow row;
      row.id = "file:/m/a/" + end.toStdString() + ".gguf";
      row.title = (common + end).toStdString();
      row.source = "FolderA";
      rows.push_back(row);
    }
    // A file of another family in the same folder: its title shares no head with the others and
    // must not disturb their common cut.
    ModelRow other;
    other.id = "file:/m/a/q.gguf";
    other.title = "Qwen2.5 Coder 32B";
    other.source = "FolderA";
    rows.push_back(other);
    StoreTestAccess(*store).setRows(rows);
    store.settle();
    models::ModelLibrary page{store->modelsModel(), ports};
    page.show();
    int cutWidths = 0;
    for (const int width : {240, 280, 330, 380}) {
      page.resize(width, 500);
      QVERIFY(QTest::qWaitForWindowExposed(&page));
      // From the second width on the window is already exposed and the wait returns at once; this
      // is what lets the new size be laid out before the drawn text is read.
      QApplication::processEvents();
      auto* list = page.findChild<kit::RowListView*>(QStringLiteral("files"));
      QVERIFY(list);
      // Each row's title as drawn, by the row it lies in.
      std::map<QString, QString> shown;
      const auto drawn = text_ink::drawnTexts(&page);
      for (int at = 0; at < list->rowModel()->rowCount(); ++at) {
        const kit::ListRow& row = list->rowModel()->row(at);
        const QRect rect = list->visualRect(list->rowModel()->index(at));
        // A title may be drawn in several pieces, which are joined in the order they were drawn.
        // The body font size and the comparison with `row.mark` keep the row's other texts out.
        for (const auto& run : drawn)
          if (run.widget == list->viewport() && rect.contains(run.box.center().toPoint()) &&
              run.font.pointSizeF() == kit::font(kit::FontRole::body).pointSizeF() && run.text != row.mark)
            shown[row.title] += run.text;
      }
      QString head;
      bool cut = false;
      for (qsizetype i = 0; i < ends.size(); ++i) {
        const QString name = common + ends[i];
        const QString seen = shown[name];
        const QString what = QStringLiteral("\"%1\" at %2 px: \"%3\"").arg(name).arg(width).arg(seen);
        // U+2026 is the ellipsis. A name that fits has none and is left out of the comparison, as
        // is one for which no text was found.
        if (!seen.contains(QChar(0x2026))) continue;
        cut = true;
        QVERIFY2(seen.endsWith(ends[i]), qPrintable(what + " loses its end"));
        // The end was just found in place, so this removes exactly that: a name drawn as "Llama…
        // 19" leaves "Llama… ". What is left holds at least the ellipsis, so `head` is null only
        // before the first cut name.
        const QString itsHead = seen.chopped(ends[i].size());
        if (head.isNull()) head = itsHead;
        QVERIFY2(itsHead == head, qPrintable(what + " is cut unlike its siblings (\"" + head + "\")"));
      }
      cutWidths += cut;
    }
    // Uncut names are skipped, so without this count the test would pass at widths where
    // everything fits; at least two of the four have to cut.
    QVERIFY2(cutWidths >= 2, "the names were not cut");
  }
};

ZUNOR_QT_TEST(ModelLibraryTest);
#include "model_library_test.moc"
