/*
 * Tests the functions that build the dashboard's records. dashboardWorkloads turns WorkloadFacts
 * into running workloads with edges to devices, and dashboardSlots then arranges such workloads,
 * adds stub slots for what is not running and attaches items and links. The remaining tests cover
 * the status label, the kind names, the preview, the plan device and the column layout. Labels
 * depend on the language, so tests that compare them open a LanguageScope first.
 */
#include "pages/dashboard_records.h"

#include <gtest/gtest.h>

#include "dashboard_fixtures.h"
#include "image/image_status.h"
#include "language_scope.h"

namespace {

using dashboard_fixtures::gpu;
using pages::DashboardWorkload;
using Edge = DashboardWorkload::Edge;
using Kind = DashboardWorkload::Kind;

// Lower case and with a suffix, while splitFacts gives the address as 0000:0A:00.0: the lookup has
// to ignore case and accept a longer id.
const std::string recordsHip = "pci:0000:0a:00.0-x";
const std::string recordsMac = "metal:0";

// Facts for one language model "m" on a hip and a metal device. The Mac's own model state is
// "stopped", so the list holds just this one workload.
pages::WorkloadFacts splitFacts(std::optional<std::int64_t> amd, std::optional<std::int64_t> total) {
  pages::WorkloadFacts f;
  f.devices = {gpu(recordsHip, "hip"), gpu(recordsMac, "metal")};
  f.egpuPCI = "0000:0A:00.0";
  f.llmModel = "m";
  f.amdLayers = amd;
  f.totalLayers = total;
  f.metalState = "stopped";
  return f;
}

TEST(DashboardWorkloads, LayerSplitsGiveTheEdgesInOrder) {
  LanguageScope ja("ja");
  struct Case {
    std::optional<std::int64_t> amd, total;
    std::vector<Edge> edges;
  };
  // With 20 of 48 layers the hip edge gets 20/48 and the Mac the other 28 as 1 - 20/48. A missing
  // or zero layer count means all layers on the hip device. 60 of 48 keeps its label but the share
  // is capped at 1.0, and no Mac edge is left. Without a total the shares are unknown, yet the Mac
  // still gets an edge for the rest.
  const std::vector<Case> cases = {
      {20, 48, {{recordsHip, "20 層", 20.0 / 48}, {recordsMac, "28 層", 1.0 - 20.0 / 48}}},
      {std::nullopt, 48, {{recordsHip, "全層", 1.0}}},
      {0, 48, {{recordsHip, "全層", 1.0}}},
      {60, 48, {{recordsHip, "60 層", 1.0}}},
      {48, 48, {{recordsHip, "48 層", 1.0}}},
      {20, std::nullopt, {{recordsHip, "20 層", std::nullopt}, {recordsMac, "残りの層", std::nullopt}}},
      // A total below 1 counts as missing for the share but leaves no rest for the Mac.
      {20, 0, {{recordsHip, "20 層", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto list = pages::dashboardWorkloads(splitFacts(c.amd, c.total));
    ASSERT_EQ(list.size(), 1u);
    // A missing count prints as -1, which tells it apart from the real 0 in the table.
    EXPECT_EQ(list[0].edges, c.edges) << c.amd.value_or(-1) << " of " << c.total.value_or(-1);
    EXPECT_EQ(list[0].title, "m");
    // Links are not set at this stage; dashboardSlots adds them.
    EXPECT_FALSE(list[0].link);
  }
}

TEST(DashboardWorkloads, EnglishLabels) {
  LanguageScope en("en");
  auto list = pages::dashboardWorkloads(splitFacts(20, std::nullopt));
  EXPECT_EQ(list[0].edges, (std::vector<Edge>{{recordsHip, "20 layers", std::nullopt},
                                              {recordsMac, "Remaining layers", std::nullopt}}));
  // No layer count here, so the single edge takes the label for all layers.
  EXPECT_EQ(pages::dashboardWorkloads(splitFacts(std::nullopt, 48))[0].edges[0].label, "All layers");
}

TEST(DashboardWorkloads, ExternalGPULookup) {
  LanguageScope ja("ja");
  struct Case {
    std::vector<GPUDevice> devices;
    std::optional<std::string> pci;
    std::vector<std::string> targets;
  };
  // The split stays at 20 of 48, so both a hip and a Mac edge are wanted, and an edge is left out
  // when its device is not found. The last row has neither backend and ends with no edges.
  const std::vector<Case> cases = {
      // Upper case address, longer id: matched before the first recordsHip device.
      {{gpu("pci:other", "hip"), gpu(recordsHip, "hip"), gpu(recordsMac, "metal")},
       "0000:0A:00.0",
       {recordsHip, recordsMac}},
      // Nothing matches: the first recordsHip device.
      {{gpu("pci:other", "hip"), gpu(recordsHip, "hip"), gpu(recordsMac, "metal")},
       "ffff",
       {"pci:other", recordsMac}},
      // No recordsHip and no match: only the Mac edge.
      {{gpu(recordsMac, "metal")}, "0000:0A:00.0", {recordsMac}},
      {{gpu("pci:x", "intel")}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto f = splitFacts(20, 48);
    f.devices = c.devices;
    f.egpuPCI = c.pci;
    std::vector<std::string> targets;
    auto list = pages::dashboardWorkloads(f);
    // The workload itself stays in the list even when it has no edges, so list[0] exists in the
    // last row too.
    for (const auto& e : list[0].edges) targets.push_back(e.device);
    EXPECT_EQ(targets, c.targets) << c.pci.value_or("-");
  }
}

TEST(DashboardWorkloads, ImageAndMacWorkloads) {
  LanguageScope ja("ja");
  struct Case {
    std::string phase;
    std::optional<ImageStatus::MetalLLM> metalLlm;
    std::optional<std::string> metalModel;
    std::string metalState;
    std::vector<std::string> ids;
    std::vector<bool> loading;
  };
  ImageStatus::MetalLLM up;
  up.up = true;
  ImageStatus::MetalLLM starting;
  starting.loading = true;
  // The phases switching, idle and error give no image workload; torch and sd do. A Mac model that
  // is named and not stopped is listed under its own name, and then ◆image:i2p is absent even with
  // metalLlm up. Without such a model, a metalLlm that is up or loading gives ◆image:i2p, and its
  // loading flag follows metalLlm, not metalState.
  const std::vector<Case> cases = {
      {"switching", std::nullopt, std::nullopt, "stopped", {}, {}},
      {"idle", std::nullopt, std::nullopt, "stopped", {}, {}},
      {"error", std::nullopt, std::nullopt, "stopped", {}, {}},
      {"torch", std::nullopt, std::nullopt, "stopped", {"◆image:torch"}, {false}},
      {"sd", up, "mm", "ready", {"◆image:sd", "mm"}, {false, false}},
      {"idle", up, "mm", "loading", {"mm"}, {true}},
      {"idle", starting, "mm", "stopped", {"◆image:i2p"}, {true}},
      {"idle", up, std::nullopt, "ready", {"◆image:i2p"}, {false}},
  };
  for (const auto& c : cases) {
    pages::WorkloadFacts f;
    f.devices = {gpu(recordsHip, "hip"), gpu(recordsMac, "metal")};
    ImageStatus image;
    image.phase = c.phase;
    image.comfyUrl = "http://127.0.0.1:8188";
    image.metalLlm = c.metalLlm;
    // The facts hold a pointer, so image must outlive the dashboardWorkloads call below.
    f.image = &image;
    f.metalModel = c.metalModel;
    f.metalState = c.metalState;
    f.metalAPI = "http://127.0.0.1:8081/v1";
    auto list = pages::dashboardWorkloads(f);
    std::vector<std::string> ids;
    std::vector<bool> loading;
    for (const auto& w : list) {
      ids.push_back(w.id.token());
      loading.push_back(w.loading);
    }
    EXPECT_EQ(ids, c.ids) << c.phase << " " << c.metalState;
    EXPECT_EQ(loading, c.loading) << c.phase << " " << c.metalState;
  }
}

TEST(DashboardWorkloads, ImageEngineFieldsAndEdges) {
  LanguageScope ja("ja");
  pages::WorkloadFacts f;
  // The metal device comes first on purpose: the image edge must go to the hip device by backend,
  // not by position. No egpuPCI is set, so the lookup falls back to the first hip device.
  f.devices = {gpu(recordsMac, "metal"), gpu(recordsHip, "hip")};
  ImageStatus image;
  image.phase = "torch";
  image.comfyUrl = "http://127.0.0.1:8188";
  f.image = &image;
  f.metalState = "stopped";
  auto list = pages::dashboardWorkloads(f);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, Kind::image);
  EXPECT_EQ(list[0].endpoint, "http://127.0.0.1:8188");
  // An image engine has no layers to split, so the edge has no label and takes the full share.
  EXPECT_EQ(list[0].edges, (std::vector<Edge>{{recordsHip, std::nullopt, 1.0}}));
  EXPECT_EQ(list[0].title, "標準ノード（PyTorch）");
  // No external GPU: no edge.
  f.devices = {gpu(recordsMac, "metal")};
  EXPECT_TRUE(pages::dashboardWorkloads(f)[0].edges.empty());
}

TEST(DashboardWorkload, StatusLabelAndEndpoint) {
  LanguageScope ja("ja");
  struct Case {
    Kind kind;
    bool loading, faulted, editing;
    std::optional<std::string> endpoint;
    std::string label;
    std::optional<std::string> available;
  };
  // The rows fix the precedence: editing beats faulted, faulted beats loading, and loading beats a
  // missing endpoint. A missing endpoint changes the label of an llm but not of an image workload.
  // The endpoint is handed out once none of the three flags is set, so "e" comes back in a single
  // row.
  const std::vector<Case> cases = {
      {Kind::llm, true, true, false, "e", "異常保持中", std::nullopt},
      {Kind::llm, true, true, true, "e", "プレビュー", std::nullopt},
      {Kind::llm, true, false, false, "e", "読み込み中", std::nullopt},
      {Kind::llm, false, false, false, std::nullopt, "API 未接続", std::nullopt},
      {Kind::llm, false, false, false, "e", "稼働中", "e"},
      {Kind::image, false, false, false, std::nullopt, "稼働中", std::nullopt},
  };
  for (const auto& c : cases) {
    DashboardWorkload w;
    w.kind = c.kind;
    w.loading = c.loading;
    w.faulted = c.faulted;
    w.editing = c.editing;
    w.endpoint = c.endpoint;
    EXPECT_EQ(w.statusLabel(), c.label);
    EXPECT_EQ(w.availableEndpoint(), c.available) << c.label;
  }
  // Takes over from the Japanese scope for the rest of the test. The default workload has no
  // endpoint and is not an image, so it takes the missing-API label.
  LanguageScope en("en");
  DashboardWorkload w;
  EXPECT_EQ(w.statusLabel(), "API unavailable");
}

TEST(DashboardWorkload, KindRawValues) {
  EXPECT_EQ(pages::workloadKind("i2p"), Kind::i2p);
  EXPECT_EQ(pages::workloadKind("image"), Kind::image);
  // Kind names are case-sensitive; an unknown one gives no value, not a default.
  EXPECT_FALSE(pages::workloadKind("LLM"));
  EXPECT_EQ(pages::wireName(Kind::llm), "llm");
}

// A workload with just an id and a kind; edges, items and link stay empty, so whatever a test
// finds there was added by dashboardSlots.
DashboardWorkload runningWork(std::string id, Kind kind) {
  DashboardWorkload w;
  w.id = pages::WorkloadId::parse(id);
  w.kind = kind;
  return w;
}

std::vector<std::string> workIds(const std::vector<DashboardWorkload>& list) {
  std::vector<std::string> ids;
  for (const auto& w : list) ids.push_back(w.id.token());
  return ids;
}

TEST(DashboardSlots, ComfySlotWhenNoImageRuns) {
  const std::vector<DashboardWorkload::Item> engines = {{"◆image:torch", "T", false},
                                                        {"◆image:sd", "S", true}};
  // Arguments after the running workloads: engine items, Mac items, the link to open, the link
  // that starts, and the device for the stub's edge.
  auto out =
      pages::dashboardSlots({runningWork("m", Kind::llm)}, engines, {}, "http://h:1", std::nullopt, "pci:x");
  EXPECT_EQ(workIds(out), (std::vector<std::string>{"m", "◆slot:llm", "◆slot:comfyui"}));
  const auto& comfy = out[2];
  EXPECT_TRUE(comfy.stub);
  EXPECT_EQ(comfy.kind, Kind::image);
  EXPECT_EQ(comfy.title, "ComfyUI");
  EXPECT_EQ(comfy.items, engines);
  EXPECT_EQ(comfy.link, "http://h:1");
  EXPECT_FALSE(comfy.linkStarts);
  // The stub still points at the device passed in, with a small fixed share of 0.2 where a running
  // image engine has 1.0.
  EXPECT_EQ(comfy.edges, (std::vector<Edge>{{"pci:x", std::nullopt, 0.2}}));
  EXPECT_EQ(out[1].title, "LLM");
  EXPECT_TRUE(out[1].items.empty());
}

// Running image workloads replace the ComfyUI stub and move behind the LLM slot, while the i2p
// workload stays in front of it. Only the first image gets the engines and the link, so they are
// not offered twice.
TEST(DashboardSlots, FirstImageWorkloadCarriesEnginesAndLink) {
  const std::vector<DashboardWorkload::Item> engines = {{"◆image:torch", "T", false}};
  auto image = runningWork("◆image:sd", Kind::image);
  image.edges = {{"pci:y", std::nullopt, 1.0}};
  auto out =
      pages::dashboardSlots({image, runningWork("i", Kind::i2p), runningWork("◆image:qwen", Kind::image)},
                            engines, {}, std::nullopt, "/bin/true", "pci:x");
  EXPECT_EQ(workIds(out), (std::vector<std::string>{"i", "◆slot:llm", "◆image:sd", "◆image:qwen"}));
  EXPECT_EQ(out[2].items, engines);
  EXPECT_EQ(out[2].link, "/bin/true");
  EXPECT_TRUE(out[2].linkStarts);
  // The image keeps its own edge to pci:y; the device argument pci:x serves the stub alone.
  EXPECT_EQ(out[2].edges, image.edges);
  EXPECT_TRUE(out[3].items.empty());
  EXPECT_FALSE(out[3].link);
}

TEST(DashboardSlots, LinkChoice) {
  struct Case {
    std::optional<std::string> open, start, link;
    bool starts;
  };
  // An address to open wins over a start command, and linkStarts is true just when the start
  // command is the one used. With neither there is no link.
  const std::vector<Case> cases = {
      {"http://a", std::nullopt, "http://a", false},
      {std::nullopt, "/s", "/s", true},
      {"http://a", "/s", "http://a", false},
      {std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto out = pages::dashboardSlots({}, {}, {}, c.open, c.start, std::nullopt);
    EXPECT_EQ(workIds(out), (std::vector<std::string>{"◆slot:llm", "◆slot:comfyui"}));
    EXPECT_EQ(out[1].link, c.link);
    EXPECT_EQ(out[1].linkStarts, c.starts);
    // No device was passed, so the stub has nothing to point at.
    EXPECT_TRUE(out[1].edges.empty());
  }
}

TEST(DashboardSlots, MacItemsSkipShownWorkloads) {
  auto out = pages::dashboardSlots({runningWork("a", Kind::llm)}, {}, {{"a", "A", true}, {"b", "B", false}},
                                   std::nullopt, std::nullopt, std::nullopt);
  // "a" is already running and is dropped from the LLM slot's items, matched by id; "b" is still
  // offered.
  EXPECT_EQ(out[1].items, (std::vector<DashboardWorkload::Item>{{"b", "B", false}}));
}

TEST(DashboardRecords, PreviewPlanDeviceAndSankey) {
  // The edited workload is appended after the running ones, which stay unchanged.
  auto list = pages::dashboardPreview({runningWork("a", Kind::llm)}, runningWork("◆editing:x", Kind::llm));
  EXPECT_EQ(workIds(list), (std::vector<std::string>{"a", "◆editing:x"}));
  EXPECT_TRUE(pages::dashboardPlanDevice(gpu("p", "hip")));
  EXPECT_FALSE(pages::dashboardPlanDevice(gpu("m", "metal")));
  EXPECT_FALSE(pages::dashboardPlanDevice(std::nullopt));
  // Spans are start and end, with the gap between neighbours: 0 to 10, then 10 + 12 = 22 to 22 +
  // 20 = 42. No gap follows the last span.
  EXPECT_EQ(pages::sankeyColumn({10, 20}, 12), (std::vector<pages::Span>{{0, 10}, {22, 42}}));
  EXPECT_TRUE(pages::sankeyColumn({}, 12).empty());
}

}  // namespace
