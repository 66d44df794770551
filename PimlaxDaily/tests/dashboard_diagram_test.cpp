/*
 * Checks the arithmetic behind a dashboard picture in which workload bars are joined to GPU cards
 * by bands, together with the texts, symbols and colours drawn on them. A diagram case fills a
 * DiagramFacts by hand, builds a DashboardDiagram from it and compares the spans, heights and
 * bands that come back; facts changed afterwards go into a new diagram. Sizes are in points, and
 * the capacities are small or round so that the scale can be worked out by hand. The later cases
 * set fields on a GPUCard or DashboardWorkload directly and read the strings back, with a
 * LanguageScope in place where localized text is expected.
 */
#include "pages/dashboard_diagram.h"

#include <gtest/gtest.h>

#include "dashboard_fixtures.h"
#include "language_scope.h"

namespace {

using dashboard_fixtures::GiB;
using pages::DashboardDiagram;
using pages::DashboardWorkload;
using pages::DiagramFacts;
using pages::GPUCard;
using Kind = DashboardWorkload::Kind;

// The prefix in an id such as "◆slot:llm" or "◆editing:x" sets no flag here, so a stub or a
// preview must also pass its bool. Cases that need an image workload overwrite the kind
// afterwards.
DashboardWorkload diagramWork(std::string id, std::vector<DashboardWorkload::Edge> edges,
                              bool editing = false, bool stub = false) {
  DashboardWorkload w;
  w.id = pages::WorkloadId::parse(id);
  w.kind = Kind::llm;
  w.edges = std::move(edges);
  w.editing = editing;
  w.stub = stub;
  return w;
}

// Reduces each start and end pair to its length, so that a case can state card heights without the
// gaps between cards.
std::vector<double> spanLengths(const std::vector<pages::Span>& spans) {
  std::vector<double> out;
  for (const auto& [a, b] : spans) out.push_back(b - a);
  return out;
}

TEST(DashboardDiagram, EmptyDiagram) {
  DashboardDiagram d(DiagramFacts{});
  // Without devices the area keeps the height of one least card, 56, and the scale is 0 because
  // there is no capacity to share the room.
  EXPECT_EQ(d.areaHeight(), 56);
  EXPECT_EQ(d.scale(), 0);
  EXPECT_FALSE(d.controlsRow());
  EXPECT_FALSE(d.collapseControl());
  EXPECT_TRUE(d.bands().empty());
  DiagramFacts f;
  f.addNode = true;
  EXPECT_TRUE(DashboardDiagram(f).controlsRow());
  // The full width holds while toggleCollapse is unset; the cases below that set it expect 152.
  EXPECT_EQ(DashboardDiagram(f).addNodeWidth(), 196);
}

TEST(DashboardDiagram, ScaleAndCardHeights) {
  struct Case {
    double height;
    std::vector<std::optional<double>> capacities;
    // `fit` is the height that the column is laid out for, the given height but at least 112, and
    // `scale` is points per unit of capacity.
    double fit, scale;
    std::vector<double> cards;
    // The card heights plus 12 points between neighbours, for example 3 × 56 + 2 × 12 = 192.
    double area;
  };
  // A card that would be lower than 56 is raised to 56 and its room is taken off before the others
  // are scaled. In the first row that leaves (212 - 12 - 56) / 100 = 1.44. In the fourth the two
  // cards of 10 are raised, leaving 168 - 112 = 56 points for 20 units, so 2.8.
  const std::vector<Case> cases = {
      {212, {1, 100}, 212, 1.44, {56, 144}, 212},
      {80, {1}, 112, 112, {112}, 112},
      // Too little room for three least cards: the column takes 3 × 56 and draws to scale.
      {112, {10, 10, 10}, 112, 5.6, {56, 56, 56}, 192},
      {112, {10, 20, 10}, 112, 2.8, {56, 56, 56}, 192},
      {112, {std::nullopt}, 112, 0, {56}, 56},
      // One without capacity takes 56 off the room: (212 - 12 - 56) / 144.
      {212, {std::nullopt, 144}, 212, 1, {56, 144}, 212},
  };
  for (const auto& c : cases) {
    DiagramFacts f;
    f.height = c.height;
    for (std::size_t i = 0; i < c.capacities.size(); ++i)
      f.devices.push_back(dashboard_fixtures::gpu("pci:" + std::to_string(i), "hip", c.capacities[i]));
    DashboardDiagram d(f);
    EXPECT_EQ(d.fit(), c.fit);
    EXPECT_NEAR(d.scale(), c.scale, 1e-9) << c.height;
    auto cards = spanLengths(d.gpuColumn());
    // Stops the case on a wrong count, since the loop below indexes the expected heights by the
    // same position.
    ASSERT_EQ(cards.size(), c.cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i)
      EXPECT_NEAR(cards[i], c.cards[i], 1e-9) << c.height << " " << i;
    EXPECT_NEAR(d.areaHeight(), c.area, 1e-9);
  }
}

TEST(DashboardDiagram, LaneBudgetIsTheCapacity) {
  DiagramFacts f;
  f.height = 212;
  f.devices = {dashboard_fixtures::gpu("a", "hip", 1), dashboard_fixtures::gpu("b", "hip", 100)};
  // With capacities 1 and 100 alone the scale is 1.44, as in the first row above. The budget of
  // 100 replaces the capacity of 1, so both cards reach 100 points and neither has to be raised.
  f.lanes["a"].budgetBytes = 100;
  DashboardDiagram d(f);
  EXPECT_NEAR(d.scale(), 1.0, 1e-9);  // (212 - 12) / 200
}

TEST(DashboardDiagram, BarHeights) {
  DiagramFacts f;
  f.height = 112;
  // 112 units in 112 points make the scale 1, so byte counts below can be read as points.
  f.devices = {dashboard_fixtures::gpu("g", "hip", 112)};
  auto withMemory = diagramWork("m", {{"g", std::nullopt, std::nullopt}});
  auto small = diagramWork("s", {});
  auto items = diagramWork("i", {});
  items.items = {{"a", "A", false}, {"b", "B", false}, {"c", "C", false}};
  auto stubA = diagramWork("◆slot:llm", {}, false, true);
  auto stubB = diagramWork("◆slot:comfyui", {}, false, true);
  // Only this stub has items; stubA has none and must still come out at the same height.
  stubB.items = items.items;
  f.work = {withMemory, small, items, stubA, stubB};
  f.memory[pages::WorkloadId::parse("m")].totalBytes = 20;
  DashboardDiagram d(f);
  EXPECT_EQ(d.height(f.work[0]), 56);  // 20 points, raised
  // A bar with neither memory figures nor items gets a default of 90, which several band
  // expectations further down build on.
  EXPECT_EQ(d.height(f.work[1]), 90);
  EXPECT_EQ(d.height(f.work[2]), 106);  // 3 × 24 + 34
  EXPECT_EQ(d.height(f.work[3]), 136);  // all stubs as tall as the tallest: 3 × 24 + 64
  EXPECT_EQ(d.height(f.work[4]), 136);
  // No byte figure on the device: the share, else half the bar.
  EXPECT_EQ(d.width(f.work[0], f.work[0].edges[0]), 28);
  // The edge need not belong to the workload's own list: its share is applied to the bar's height,
  // 0.25 × 90 = 22.5. The line above has no share and gives 56 / 2 = 28.
  EXPECT_EQ(d.width(f.work[1], {"g", std::nullopt, 0.25}), 22.5);
}

// One device of 16 GiB scaled into 160 points, and a workload of 16 GiB with 1 GiB of KV on it.
DiagramFacts kvDiagramFacts() {
  DiagramFacts f;
  // This gives 10 points per GiB, so the workload fills both its bar and the card from top to
  // bottom.
  f.height = 160;
  f.devices = {dashboard_fixtures::gpu("g", "hip", 16 * GiB)};
  f.connected = {"g"};
  f.work = {diagramWork("m", {{"g", "全層", 1.0}})};
  pages::DashboardMemory m;
  m.totalBytes = 16 * GiB;
  m.kvBytes = 1 * GiB;
  m.bytesOn = {{"g", 16 * GiB}};
  f.memory[pages::WorkloadId::parse("m")] = m;
  return f;
}

TEST(DashboardDiagram, KVBandLeavesFromTheBarsLowerPart) {
  DashboardDiagram d(kvDiagramFacts());
  ASSERT_EQ(d.height(d.facts().work[0]), 160);
  EXPECT_EQ(d.kvHeight(d.facts().work[0], 160), 18);  // 10 raised to 18
  auto bands = d.bands();
  // One edge yields two bands once KV is known. The 18 points of KV are taken out of the bar's
  // 160, not added to it, which leaves 0 to 142 for the rest.
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0].id, "m→g");
  EXPECT_EQ(bands[0].a, (pages::Span{0, 142}));
  EXPECT_EQ(bands[0].b, (pages::Span{0, 142}));
  EXPECT_EQ(bands[0].label, "全層");
  EXPECT_EQ(bands[0].opacity, 0.4);
  EXPECT_EQ(bands[1].id, "m→g:kv");
  EXPECT_EQ(bands[1].a, (pages::Span{142, 160}));
  EXPECT_EQ(bands[1].b, (pages::Span{142, 160}));
  EXPECT_EQ(bands[1].label, "KV");
  EXPECT_EQ(bands[1].opacity, 0.75);
  // Both bands join the same workload and device, so the key has to tell them apart as well.
  EXPECT_NE(bands[0].key, bands[1].key);
  // Full card: the fill is exactly 1.
  auto cards = d.cards();
  EXPECT_EQ(cards[0].filled, 1.0);
  EXPECT_TRUE(cards[0].occupied);
}

TEST(DashboardDiagram, ThinKVBandHasNoLabel) {
  auto f = kvDiagramFacts();
  f.memory[pages::WorkloadId::parse("m")]
      .bytesOn.clear();  // the thickness comes from the share: half the bar
  f.work[0].edges[0].share = 0.5;
  DashboardDiagram d(f);
  auto bands = d.bands();
  ASSERT_EQ(bands.size(), 2u);
  // The edge is 0.5 × 160 = 80 points thick and KV keeps its proportion of it: 18 × 0.5 = 9. The
  // 18-point band in the previous case carried a label, this one is too thin.
  EXPECT_NEAR(bands[1].b.second - bands[1].b.first, 9, 1e-9);
  EXPECT_FALSE(bands[1].label);
}

TEST(DashboardDiagram, UnknownDeviceDrawsNothingAndMovesNothing) {
  DiagramFacts f;
  f.height = 112;
  f.devices = {dashboard_fixtures::gpu("g", "hip", std::nullopt)};
  // The unmatched edge comes first: if it used up its 45 points, half of the 90-point bar, the
  // band to g would start at 45 instead of 0.
  f.work = {diagramWork("w", {{"nowhere", std::nullopt, 0.5}, {"g", std::nullopt, 0.5}})};
  DashboardDiagram d(f);
  auto bands = d.bands();
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].id, "w→g");
  EXPECT_EQ(bands[0].a, (pages::Span{0, 45}));
  EXPECT_EQ(bands[0].b, (pages::Span{0, 45}));
}

TEST(DashboardDiagram, EdgesFollowDeviceOrderAndRealBandsStack) {
  DiagramFacts f;
  f.height = 112;
  f.devices = {dashboard_fixtures::gpu("a", "hip", std::nullopt),
               dashboard_fixtures::gpu("b", "hip", std::nullopt)};
  // x lists b before a, while its bands are expected in the order of f.devices, which keeps them
  // from crossing.
  f.work = {diagramWork("x", {{"b", std::nullopt, 0.5}, {"a", std::nullopt, 0.5}}),
            diagramWork("y", {{"a", std::nullopt, 0.25}})};
  DashboardDiagram d(f);
  auto bands = d.bands();
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[0].id, "x→a");
  EXPECT_EQ(bands[0].a, (pages::Span{0, 45}));
  EXPECT_EQ(bands[1].id, "x→b");
  EXPECT_EQ(bands[1].a, (pages::Span{45, 90}));
  EXPECT_EQ(bands[1].b, (pages::Span{68, 113}));  // b's card starts at 56 + 12
  EXPECT_EQ(bands[2].id, "y→a");
  // y's bar starts 12 points below x's 90-point bar, at 102, and its band is 0.25 × 90 = 22.5
  // thick.
  EXPECT_EQ(bands[2].a, (pages::Span{102, 124.5}));
  EXPECT_EQ(bands[2].b, (pages::Span{45, 67.5}));  // under x's band
}

TEST(DashboardDiagram, PreviewBandsStartAtTheCardsTop) {
  DiagramFacts f;
  f.height = 112;
  f.devices = {dashboard_fixtures::gpu("u", "hip", std::nullopt),
               dashboard_fixtures::gpu("g", "hip", std::nullopt)};
  f.connected = {"g", "u"};
  f.work = {diagramWork("real", {{"g", std::nullopt, 1.0}}),
            diagramWork("◆editing:x", {{"u", "4 層", 1.0}}, true)};
  DashboardDiagram d(f);
  auto bands = d.bands();
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_TRUE(bands[1].preview);
  EXPECT_EQ(bands[1].opacity, 0.18);
  // Both used: order kept.
  EXPECT_EQ(d.devices()[0].device_id, "u");
  auto cards = d.cards();
  EXPECT_FALSE(cards[0].occupied);
  EXPECT_FALSE(cards[0].compact);
  // The preview affects the order only: its card is neither occupied nor credited with incoming
  // thickness.
  EXPECT_EQ(d.incoming(d.devices()[0]), 0);

  // A preview onto the card that real work already fills starts at its top too.
  f.work[1].edges[0].device = "g";
  DashboardDiagram same(f);
  auto stacked = same.bands();
  // Stacked like real bands, the preview would start 90 points lower, after the full height of the
  // real workload's bar.
  EXPECT_EQ(stacked[0].b.first, stacked[1].b.first);
}

TEST(DashboardDiagram, DeviceOrderAndCollapse) {
  DiagramFacts f;
  f.height = 112;
  f.devices = {dashboard_fixtures::gpu("gone", "hip", 10), dashboard_fixtures::gpu("idle", "hip", 10),
               dashboard_fixtures::gpu("edit", "hip", 10), dashboard_fixtures::gpu("busy", "hip", 10)};
  f.connected = {"idle", "busy", "edit"};
  f.work = {diagramWork("w", {{"busy", std::nullopt, 1.0}}),
            diagramWork("◆editing:x", {{"edit", std::nullopt, 1.0}}, true),
            diagramWork("◆slot:comfyui", {{"gone", std::nullopt, 0.2}}, false, true)};
  f.collapseUnused = true;
  // A flip inverts the collapsing of one unused card. So "gone" opens to 56 again although
  // collapseUnused is set, "busy" is in use and stays at 56 regardless, and "idle", not flipped,
  // shrinks to 26.
  f.flipped = {"gone", "busy"};
  f.toggleGPU = true;
  f.toggleCollapse = true;
  f.addNode = true;
  DashboardDiagram d(f);
  std::vector<std::string> order;
  for (const auto& dev : d.devices()) order.push_back(dev.device_id);
  // Used first (a preview counts, a stub does not), then attached, then the rest.
  EXPECT_EQ(order, (std::vector<std::string>{"edit", "busy", "idle", "gone"}));
  auto cards = d.cards();
  EXPECT_EQ(spanLengths(d.gpuColumn()), (std::vector<double>{56, 56, 26, 56}));
  std::vector<bool> compact, toggles;
  for (const auto& c : cards) {
    compact.push_back(c.compact);
    toggles.push_back(c.toggleSize);
  }
  EXPECT_EQ(compact, (std::vector<bool>{false, false, true, false}));
  // A size toggle appears on the two unused cards, whichever size they have at the moment.
  EXPECT_EQ(toggles, (std::vector<bool>{false, false, true, true}));
  LanguageScope ja("ja");
  auto control = d.collapseControl();
  ASSERT_TRUE(control);
  // Symbol and help name what a press will do, not the present state: expanding while collapsed,
  // and compressing after the flag is cleared.
  EXPECT_EQ(control->symbol, "rectangle.expand.vertical");
  EXPECT_EQ(control->help, "使っていない GPU を広げる");
  f.collapseUnused = false;
  control = DashboardDiagram(f).collapseControl();
  EXPECT_EQ(control->symbol, "rectangle.compress.vertical");
  EXPECT_EQ(control->help, "使っていない GPU をたたむ");
  EXPECT_EQ(d.addNodeWidth(), 152);
  // Stubs and previews get no running line.
  ASSERT_EQ(d.runningLines().size(), 1u);
  EXPECT_EQ(d.runningLines()[0]->id.token(), "w");
}

TEST(DashboardDiagram, EveryGPUUsedHidesTheCollapseControl) {
  DiagramFacts f;
  f.height = 112;
  f.devices = {dashboard_fixtures::gpu("a", "hip", 10)};
  f.work = {diagramWork("w", {{"a", std::nullopt, 1.0}})};
  f.toggleCollapse = true;
  f.addNode = true;
  DashboardDiagram d(f);
  EXPECT_FALSE(d.collapseControl());
  // The width stays at 152 although no collapse control is returned, so it does not depend on the
  // control being shown.
  EXPECT_EQ(d.addNodeWidth(), 152);
}

// Leaves `occupied`, `filled` and `lane` for the case to set. The 32 GiB given here is the size
// behind the budget and figure expectations below.
GPUCard badgeCard(std::string id, std::string backend, std::optional<std::string> transport,
                  std::optional<std::int64_t> generation = std::nullopt) {
  GPUCard c;
  c.device = dashboard_fixtures::gpu(std::move(id), std::move(backend), 32 * GiB);
  c.device.transport = std::move(transport);
  c.device.thunderbolt_generation = generation;
  c.connected = true;
  return c;
}

TEST(GPUCard, Badges) {
  struct Case {
    GPUCard card;
    std::optional<std::string> text, symbol;
  };
  // The backend is decisive first: rpc-hip gives RPC without any transport, and metal gives
  // nothing even over thunderbolt. For hip the transport decides, with a known generation
  // appended, so 4 gives "TB4"; usb4 has no badge.
  const std::vector<Case> cases = {
      {badgeCard("pci:a", "hip", "thunderbolt"), "TB", "bolt.fill"},
      {badgeCard("pci:a", "hip", "thunderbolt", 4), "TB4", "bolt.fill"},
      {badgeCard("pci:a", "hip", "pcie"), "PCIe", "cable.connector"},
      {badgeCard("rpc:n", "rpc-hip", std::nullopt), "RPC", "network"},
      {badgeCard("pci:a", "hip", "usb4"), std::nullopt, std::nullopt},
      {badgeCard("pci:a", "hip", std::nullopt), std::nullopt, std::nullopt},
      {badgeCard("metal:0", "metal", "thunderbolt"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto badge = c.card.badge();
    EXPECT_EQ(badge ? std::optional(badge->text) : std::nullopt, c.text) << c.card.device.device_id;
    EXPECT_EQ(badge ? std::optional(badge->symbol) : std::nullopt, c.symbol) << c.card.device.device_id;
  }
}

TEST(GPUCard, StatusBudgetAndHelp) {
  LanguageScope ja("ja");
  struct Case {
    bool connected, occupied;
    std::optional<double> filled;
    std::optional<pages::DashboardLane> lane;
    std::string status;
    std::optional<double> budget;
    std::string help;
  };
  pages::DashboardLane stated;
  stated.state = "Degraded";
  stated.warn = true;
  pages::DashboardLane costed;
  costed.costBytes = 12 * GiB;
  costed.budgetBytes = 16 * GiB;
  pages::DashboardLane budgetOnly;
  budgetOnly.budgetBytes = 16 * GiB;
  // Disconnection outranks the lane's own state, which outranks occupancy, and a fill alone
  // already counts as in use. The budget is the lane's if it has one; otherwise the device's 32
  // GiB is used, provided there is a fill. Help shows the estimate only when the lane has a cost
  // as well as a budget.
  const std::vector<Case> cases = {
      {false, true, 0.5, stated, "外れています", 32 * GiB, "外れています"},
      {true, true, std::nullopt, stated, "Degraded", std::nullopt, "Degraded"},
      {true, false, std::nullopt, costed, "空き", 16 * GiB, "見込み 12.0 GiB / 予算 16.0 GiB"},
      {true, false, 0.3, budgetOnly, "使用中", 16 * GiB, "使用中"},
      {true, true, std::nullopt, std::nullopt, "使用中", std::nullopt, "使用中"},
      {true, false, 0.3, std::nullopt, "使用中", 32 * GiB, "使用中"},
  };
  for (const auto& c : cases) {
    GPUCard g = badgeCard("pci:a", "hip", "thunderbolt");
    g.connected = c.connected;
    g.occupied = c.occupied;
    g.filled = c.filled;
    g.lane = c.lane;
    EXPECT_EQ(g.statusText(), c.status);
    EXPECT_EQ(g.budget(), c.budget) << c.status;
    EXPECT_EQ(g.helpText(), c.help);
    // The warning follows the lane even on the disconnected row, whose status text no longer shows
    // the lane's state.
    EXPECT_EQ(g.warning(), c.lane && c.lane->warn);
  }
  GPUCard off = badgeCard("pci:a", "hip", "thunderbolt");
  off.connected = false;
  EXPECT_EQ(off.opacity(), 0.4);
  EXPECT_EQ(off.statusLine(), "外れています");
  EXPECT_EQ(badgeCard("pci:a", "hip", "pcie").statusLine(), "空き · 32.0 GiB");
}

TEST(GPUCard, FillAndFigures) {
  GPUCard g = badgeCard("pci:a", "hip", "pcie");
  pages::DashboardLane lane;
  lane.costBytes = 3 * GiB;
  g.lane = lane;
  // A fill slightly past 1 is tolerated: 1.0005 is not over budget, 1.002 is. The drawn fraction
  // is held at 1.0 in both cases.
  g.filled = 1.0005;
  EXPECT_FALSE(g.overBudget());
  EXPECT_EQ(g.fillFraction(), 1.0);
  g.filled = 1.002;
  EXPECT_TRUE(g.overBudget());
  EXPECT_EQ(g.fillFraction(), 1.0);
  EXPECT_EQ(g.bigFigure(), "32.0");
  EXPECT_EQ(g.usedFigure(), "3.0");
  // Bytes in use take precedence over the estimated cost, so the figure moves from 3.0 to 5.0.
  g.lane->usedBytes = 5 * GiB;
  EXPECT_EQ(g.usedFigure(), "5.0");
  // The lane still holds 5 GiB, yet both figures go once the fill is missing.
  g.filled.reset();
  EXPECT_FALSE(g.bigFigure());
  EXPECT_FALSE(g.usedFigure());  // neither occupied nor filled
  LanguageScope en("en");
  g.compact = true;
  EXPECT_EQ(g.tabSymbol(), "chevron.down");
  EXPECT_EQ(g.tabHelp(), "Expand this GPU");
}

TEST(DashboardFigure, PointSize) {
  struct Case {
    double w, h;
    std::string text;
    double size;
  };
  // The size is the smaller of (w - 16) / (0.62 × characters) and 0.42 × h, held between 26 and
  // 72. For "≥12.3" that is 180 / (5 × 0.62), about 58, against 84; "≥" has to count as one
  // character although it takes three bytes in UTF-8. At height 50 the result of 21 is raised to
  // 26.
  const std::vector<Case> cases = {
      {196, 200, "≥12.3", 180 / 3.1},
      {196, 50, "1.0", 26},
      {196, 100, "12.3", 42},  // 0.42 h
      {196, 400, "1", 72},     // one character counts as 1: 180 / 0.62, lowered to 72
      {196, 400, "", 72},
  };
  for (const auto& c : cases) EXPECT_NEAR(pages::figure(c.w, c.h, c.text), c.size, 1e-9) << c.text;
}

TEST(DashboardBar, HelpRoomAndTexts) {
  LanguageScope ja("ja");
  DashboardWorkload w = diagramWork("m", {});
  w.title = "M";
  pages::DashboardMemory m;
  m.totalBytes = 12 * GiB;
  m.lowerBound = true;
  EXPECT_EQ(pages::bar::help(w, &m),
            "少なくとも 12.0 GiB（小さい Context の実測からの下限。この Context は未計測）");
  EXPECT_EQ(pages::bar::figureText(m), "≥12.0");
  m.totalBytes = 16 * GiB;
  m.lowerBound = false;
  m.kvBytes = 1 * GiB;
  EXPECT_EQ(pages::bar::help(w, &m), "合計 16.0 GiB（うち KV 1.0 GiB）");
  // The weights are what remains of the total after KV: 16 - 1 = 15.
  EXPECT_EQ(pages::bar::weightsText(m), "15.0");
  EXPECT_EQ(pages::bar::kvText(m), "1.0");
  EXPECT_EQ(pages::bar::help(w, nullptr), "M");
  // Both heights lose 26 points here, 100 to 74 and 55 to 29, and the limit for showing a figure
  // lies between the two results.
  EXPECT_EQ(pages::bar::room(100, 0), 74);
  EXPECT_TRUE(pages::bar::showsFigure(74));
  EXPECT_EQ(pages::bar::room(55, 0), 29);
  EXPECT_FALSE(pages::bar::showsFigure(29));
}

TEST(DashboardBar, DotAndStatus) {
  LanguageScope ja("ja");
  struct Case {
    Kind kind;
    bool loading, faulted, editing;
    std::optional<std::string> endpoint;
    pages::ColourRole dot;
    double opacity;
    std::optional<std::string> titleStatus;
  };
  using C = pages::ColourRole;
  // Only a language model is judged by its endpoint: without one its dot turns busy and the title
  // says the API is not connected, while an image workload without one counts as running.
  const std::vector<Case> cases = {
      {Kind::llm, false, false, true, std::nullopt, C::inkOnWork, 0.25, std::nullopt},
      {Kind::llm, true, false, false, "e", C::busy, 0.55, "読み込み中"},
      {Kind::llm, false, true, false, "e", C::warning, 0.85, "異常保持中"},
      {Kind::llm, false, false, false, std::nullopt, C::busy, 0.85, "API 未接続"},
      {Kind::llm, false, false, false, "e", C::runningItem, 0.85, "稼働中"},
      {Kind::image, false, false, false, std::nullopt, C::runningItem, 0.85, std::nullopt},
  };
  for (const auto& c : cases) {
    DashboardWorkload w = diagramWork("w", {}, c.editing);
    w.kind = c.kind;
    w.loading = c.loading;
    w.faulted = c.faulted;
    w.endpoint = c.endpoint;
    EXPECT_EQ(pages::bar::dot(w), c.dot);
    EXPECT_EQ(pages::bar::fillOpacity(w), c.opacity);
    EXPECT_EQ(pages::bar::titleStatus(w), c.titleStatus);
    // The state is said once on a bar: on its title line, or else in its middle.
    if (c.titleStatus) {
      EXPECT_FALSE(pages::bar::middleText(w)) << *c.titleStatus;
    }
  }
  DashboardWorkload faulted = diagramWork("f", {});
  faulted.faulted = true;
  EXPECT_FALSE(pages::bar::middleText(faulted));
}

TEST(DashboardRunningRow, Texts) {
  LanguageScope ja("ja");
  DashboardWorkload loading = diagramWork("m", {});
  loading.title = "M";
  loading.loading = true;
  // The endpoint is known here, so its absence from the row below is due to the loading state
  // alone.
  loading.endpoint = "http://x";
  auto line = pages::runningRow(loading, {{pages::WorkloadId::parse("m"), "直近"}});
  EXPECT_EQ(line.symbol, "text.bubble");
  EXPECT_EQ(line.status, "読み込み中 — API はまだ利用できません");
  EXPECT_TRUE(line.statusWarns);
  EXPECT_FALSE(line.endpoint);
  EXPECT_EQ(line.note, "直近");
  DashboardWorkload up = diagramWork("m", {});
  up.endpoint = "http://x";
  line = pages::runningRow(up, {});
  EXPECT_EQ(line.status, "稼働中");
  EXPECT_FALSE(line.statusWarns);
  EXPECT_EQ(line.endpoint, "http://x");
  DashboardWorkload image = diagramWork("◆image:sd", {});
  image.kind = Kind::image;
  line = pages::runningRow(image, {});
  EXPECT_EQ(line.symbol, "photo");
  EXPECT_FALSE(line.status);
  EXPECT_EQ(line.symbolColour, pages::ColourRole::image);
}

TEST(DashboardColours, KindsAndDevices) {
  EXPECT_EQ(pages::kindColour(Kind::i2p), pages::ColourRole::i2p);
  EXPECT_EQ(pages::ink(Kind::image), pages::ColourRole::inkOnImageWork);
  EXPECT_EQ(pages::ink(Kind::i2p), pages::ColourRole::inkOnWork);
  EXPECT_EQ(pages::deviceColour(dashboard_fixtures::gpu("m", "metal", 1)), pages::ColourRole::cardMetal);
  // "rpc-metal" must be told apart from "metal" before any looser match, or a remote node would
  // take the local card's colour.
  EXPECT_EQ(pages::deviceColour(dashboard_fixtures::gpu("r", "rpc-metal", 1)), pages::ColourRole::gpuMacNode);
  EXPECT_EQ(pages::deviceColour(dashboard_fixtures::gpu("i", "intel", 1)), pages::ColourRole::cardIntel);
  EXPECT_EQ(pages::deviceColour(dashboard_fixtures::gpu("r", "rpc-hip", 1)), pages::ColourRole::cardDiscrete);
}

}  // namespace
