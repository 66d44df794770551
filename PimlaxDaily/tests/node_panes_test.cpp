/*
 * Checks the texts, button states and command-line arguments that the node pages derive from plain
 * values, with no window or running tool involved. The first half covers adding a node: a typed
 * name and address are matched against the registered nodes, and the result decides the status
 * line and whether the add button is enabled. The second half covers the section of one registered
 * node: its state, an unconfirmed release, its cache rows, and the dialogs and arguments behind
 * its actions. Expected texts are literal, so tests that compare translated text set a
 * LanguageScope before they build the view.
 */
#include "pages/node_panes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "language_scope.h"

namespace {

using pages::ColourRole;

// A reachable node with one GPU; tests overwrite the members they are about.
NodeState nodeAt(const std::string& name, const std::string& address) {
  NodeState node;
  node.name = name;
  node.address = address;
  node.state = "ok";
  node.gpus = 1;
  return node;
}

struct AddCase {
  const char* why;
  std::string name;
  std::string address;
  std::optional<std::string> bundle;
  std::optional<std::string> command;
  std::optional<std::string> nodeError;
  std::optional<pages::TextLine> status;
  bool enabled;
};

// The table fixes which message wins: a registered node or a refused name is shown ahead of the
// store's node error, which appears only when neither applies. The button needs a name, an
// address, a chosen folder, no running command and no match or refusal; a node error by itself
// does not disable it.
TEST(NodesPane, DuplicateChecksStatusAndAddButton) {
  LanguageScope japanese("ja");
  const std::vector<NodeState> nodes{nodeAt("n1", "Host:50443"), nodeAt("n2", "10.0.0.2:50443")};
  const pages::TextLine added{"n1 として追加済みです", ColourRole::warning};
  // Addresses compare without regard to case, names exactly: "host:50443" finds n1 at
  // "Host:50443", but "N1" is a new name. In that second row the button is off only because the
  // address is empty. The zero-width joiner inside the emoji is accepted, while a name made up of
  // nothing but invisible characters is refused.
  const AddCase cases[] = {
      {"address in another case is the same node", "x", "host:50443", "/b", {}, {}, added, false},
      {"name differing only in case is another node", "N1", "", "/b", {}, {}, {}, false},
      {"name equal, address empty", "n1", "", "/b", {}, {}, added, false},
      {"all filled, new node", "n3", "h:1", "/b", {}, {}, {}, true},
      {"no folder chosen", "n3", "h:1", {}, {}, {}, {}, false},
      {"busy store", "n3", "h:1", "/b", "Load", {}, {}, false},
      {"blanks are not trimmed: a new name", " n1", "h:1", "/b", {}, {}, {}, true},
      {"node error shown red when nothing is found",
       "n3",
       "h:1",
       "/b",
       {},
       "保存できません",
       pages::TextLine{"保存できません", ColourRole::error},
       true},
      {"a right-to-left override is refused with why",
       "n\u202e3",
       "h:1",
       "/b",
       {},
       "boom",
       pages::TextLine{"名前に、表示の向きを変える制御文字（U+202E など）は使えません。", ColourRole::error},
       false},
      {"a line separator is refused with why",
       "n\u20283",
       "h:1",
       "/b",
       {},
       {},
       pages::TextLine{"名前に改行や段落区切りは使えません。", ColourRole::error},
       false},
      {"nothing visible is refused with why",
       "\u200b\u2060",
       "h:1",
       "/b",
       {},
       {},
       pages::TextLine{"名前には見える文字が必要です。", ColourRole::error},
       false},
      {"joined emoji and other scripts are names",
       "\U0001F469\u200D\U0001F4BB \u0e44\u0e17\u0e22 \u05e9\u05dc\u05d5\u05dd",
       "h:1",
       "/b",
       {},
       {},
       {},
       true},
      {"found node wins over the node error",
       "n3",
       "10.0.0.2:50443",
       "/b",
       {},
       "boom",
       pages::TextLine{"n2 として追加済みです", ColourRole::warning},
       false},
  };
  for (const auto& c : cases) {
    const auto view = pages::nodesPane(nodes, c.nodeError, c.command, c.name, c.address, c.bundle);
    EXPECT_EQ(view.status, c.status) << c.why;
    EXPECT_EQ(view.addEnabled, c.enabled) << c.why;
    // With no folder chosen the pane shows the placeholder for "not selected".
    EXPECT_EQ(view.folder, c.bundle ? *c.bundle : "未選択") << c.why;
  }
}

// The search walks the list once and asks of each node whether its name or its address matches; it
// does not look for names first and addresses second.
TEST(NodesPane, FirstMatchInListOrderAndArguments) {
  const std::vector<NodeState> nodes{nodeAt("a", "h:1"), nodeAt("b", "x:2"), nodeAt("x", "h:3")};
  // "b" matches by address before "x" matches by name: each element is tested whole in turn.
  const NodeState* found = pages::registeredNode(nodes, "x", "X:2");
  // Stops the test here on null, since the next line reads through the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "b");
  // An empty address matches no node, so an unfinished form does not report a duplicate.
  EXPECT_EQ(pages::registeredNode(nodes, "z", ""), nullptr);
  EXPECT_EQ(pages::addNodeArguments("n2", "h:1", "/b"),
            (std::vector<std::string>{"--add", "n2", "--address", "h:1", "--bundle", "/b"}));
  EXPECT_EQ(pages::bundleStartFolder("/home/u"), "/home/u/.config/zunor-rpc-node/client");
}

TEST(NodeSection, StateReturnAndCacheRows) {
  LanguageScope japanese("ja");
  NodeState node = nodeAt("n1", "h:50443");
  node.state = "tls";
  node.error = "bad cert";
  NodeCache cache;
  // The leading 3.0 makes the product a double; 3 * (1 << 30) in int would overflow.
  cache.bytes = 3.0 * (1 << 30);
  cache.models = std::vector<NodeCache::Use>{{"m1", 2, 1.5 * (1 << 30)}};
  cache.unattributed = NodeCache::Use{std::nullopt, 3, 0.5 * (1 << 30)};
  node.cache = cache;
  DailyStatus status{};
  // Two entries name n1 and the first one, "r", is the one shown; the entry for n0 is passed over.
  status.pendingReleases = {{"n0", "other"}, {"n1", "r"}, {"n1", "second"}};

  const auto view = pages::nodeSection(node, status, std::string("保存できません"), std::nullopt);
  EXPECT_EQ(view.header, "ネットワークノード n1");
  // The node's error text is appended to the label of its state.
  EXPECT_EQ(view.state, "証明書を確認できません：bad cert");
  ASSERT_TRUE(view.pending);
  EXPECT_EQ(view.pending->text, "未確認（そのノードへの Load は再確認まで止まります）：r");
  EXPECT_EQ(view.pending->nodeError, "保存できません");
  // The total comes from the cache's own bytes, not from adding up the rows, which here come to
  // only 2.0 GiB.
  EXPECT_EQ(view.cacheSummary, "キャッシュ 3.0 GiB（上限なし）");
  // The unattributed files come last, with no model id and a translated label in its place. The
  // same empty id is what the dialog and argument functions take to mean unattributed.
  const std::vector<pages::NodeSectionView::CacheRow> rows{{"m1", "m1", "1.5 GiB"},
                                                           {std::nullopt, "モデル不明", "0.5 GiB"}};
  EXPECT_EQ(view.cacheRows, rows);
  EXPECT_TRUE(view.actionsEnabled);
}

// Only a running command disables the actions; a pending release shows its notice and leaves them
// enabled. Cache rows need the cache's total size, and unattributed data needs at least one file.
TEST(NodeSection, WhatHidesTheRowsAndDisablesTheActions) {
  LanguageScope japanese("ja");
  struct Case {
    const char* why;
    std::optional<NodeCache> cache;
    std::optional<DailyStatus> status;
    std::optional<std::string> command;
    bool pending;
    std::size_t rows;
    bool enabled;
  };
  DailyStatus other{};
  other.pendingReleases = {{"N1", std::nullopt}};  // names compare exactly
  DailyStatus mine{};
  mine.pendingReleases = {{"n1", std::nullopt}};
  NodeCache sizeless;
  // Has a model but no total, so its one use must not become a row.
  sizeless.models = std::vector<NodeCache::Use>{{"m1", 1, 10}};
  NodeCache emptyUnattributed;
  emptyUnattributed.bytes = 1;
  emptyUnattributed.unattributed = NodeCache::Use{std::nullopt, 0, 0};
  const Case cases[] = {
      {"no cache, no status", {}, {}, {}, false, 0, true},
      {"a cache without its size shows no rows", sizeless, {}, {}, false, 0, true},
      {"unattributed without files is not listed", emptyUnattributed, {}, {}, false, 0, true},
      {"pending release of another node", {}, other, {}, false, 0, true},
      {"pending release without a reason", {}, mine, {}, true, 0, true},
      {"busy store", {}, {}, "Load", false, 0, false},
  };
  for (const auto& c : cases) {
    NodeState node = nodeAt("n1", "h:1");
    node.cache = c.cache;
    const auto view = pages::nodeSection(node, c.status, std::nullopt, c.command);
    EXPECT_EQ(view.pending.has_value(), c.pending) << c.why;
    if (view.pending) {
      // Without a reason the sentence ends at the bracket, with no colon left hanging.
      EXPECT_EQ(view.pending->text, "未確認（そのノードへの Load は再確認まで止まります）") << c.why;
    }
    EXPECT_EQ(view.cacheRows.size(), c.rows) << c.why;
    EXPECT_EQ(view.actionsEnabled, c.enabled) << c.why;
  }
}

TEST(NodeSection, DialogsAndCommands) {
  LanguageScope japanese("ja");
  EXPECT_EQ(pages::removeNodeDialog("n1").title, "n1 を削除しますか？");
  EXPECT_EQ(pages::removeNodeDialog("n1").action, "削除");
  EXPECT_EQ(pages::clearCacheDialog("n1", std::nullopt).title, "n1: モデル不明 のキャッシュを削除しますか？");
  EXPECT_EQ(pages::clearCacheDialog("n1", "m1").title, "n1: m1 のキャッシュを削除しますか？");
  EXPECT_EQ(pages::clearCacheDialog("n1", "m1").action, "キャッシュを削除");
  // The scope flag stands in for a model name when there is none, so unattributed files cannot be
  // confused with a model that happens to be called that.
  EXPECT_EQ(pages::clearCacheArguments("n1", std::nullopt),
            (std::vector<std::string>{"--cache-delete", "n1", "--cache-scope", "unattributed"}));
  EXPECT_EQ(pages::clearCacheArguments("n1", "m1"),
            (std::vector<std::string>{"--cache-delete", "n1", "--cache-model", "m1"}));
  EXPECT_EQ(pages::removeNodeArguments("n1"), (std::vector<std::string>{"--remove", "n1"}));
  EXPECT_EQ(pages::recheckReleaseArguments(), (std::vector<std::string>{"--recheck-release"}));
}

TEST(NodeSection, EnglishTexts) {
  LanguageScope english("en");
  EXPECT_EQ(pages::clearCacheDialog("n1", std::nullopt).title, "Delete the cache of n1: Unknown model?");
  // The name alone matches n1, so there is a status to read even though the address is empty.
  EXPECT_EQ(pages::nodesPane({nodeAt("n1", "h:1")}, std::nullopt, std::nullopt, "n1", "", "/b").status->text,
            "Already added as n1");
}

}  // namespace
