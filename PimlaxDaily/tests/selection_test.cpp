#include "pages/selection.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pages::Selection;
using Kind = Selection::Kind;

TEST(Selection, EveryKindReadsBackFromItsToken) {
  struct Case {
    std::string token;
    Selection selection;
    Kind kind;
    std::string id;
  };
  const std::vector<Case> cases{
      {"◆dashboard", Selection::dashboard(), Kind::dashboard, ""},
      {"◆library", Selection::library(), Kind::library, ""},
      {"◆configs", Selection::configs(), Kind::configs, ""},
      {"◆models", Selection::models(), Kind::models, ""},
      {"◆config:d & e", Selection::config("d & e"), Kind::config, "d & e"},
      {"◆config:構成 ◆ 2", Selection::config("構成 ◆ 2"), Kind::config, "構成 ◆ 2"},
      {"◆config:", Selection::config(""), Kind::config, ""},
      // The id is the whole rest, colons and marks included.
      {"◆gpu:pci:1002:7551:0000:03:00.0", Selection::gpu("pci:1002:7551:0000:03:00.0"), Kind::gpu,
       "pci:1002:7551:0000:03:00.0"},
      {"◆gpu:config:x", Selection::gpu("config:x"), Kind::gpu, "config:x"},
      {"◆image:i2p", Selection::image("i2p"), Kind::image, "i2p"},
      {"◆image:", Selection::image(""), Kind::image, ""},
      {"hip-model", Selection::model("hip-model"), Kind::model, "hip-model"},
      {"file:/m/Модель ◆.gguf", Selection::model("file:/m/Модель ◆.gguf"), Kind::model,
       "file:/m/Модель ◆.gguf"},
      {"dashboard", Selection::model("dashboard"), Kind::model, "dashboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(c.selection.token(), c.token);
    const std::optional<Selection> read = Selection::parse(c.token);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.selection);
    EXPECT_EQ(read->kind(), c.kind);
    EXPECT_EQ(read->id(), c.id);
  }
  EXPECT_EQ(Selection(), Selection::dashboard());
}

TEST(Selection, KindsAndIdsTellSelectionsApart) {
  EXPECT_NE(Selection::config("a"), Selection::config("b"));
  EXPECT_NE(Selection::config("a"), Selection::gpu("a"));
  EXPECT_NE(Selection::image(""), Selection::config(""));
  EXPECT_NE(Selection::model("◆library"), Selection::library());
}

TEST(Selection, MarkedTokensOfNoKnownFormAndEmptyTextAreRefused) {
  for (const char* token : {"", "◆", "◆other", "◆CONFIGS", "◆Dashboard", "◆dashboard:", "◆dashboard ",
                            "◆library:x", "◆config", "◆gpu", "◆image", "◆editing:◆config:c", "◆slot:llm"})
    EXPECT_EQ(Selection::parse(token), std::nullopt) << token;
  // Without the mark at its start a text is a model id, never a page.
  EXPECT_EQ(Selection::parse(" ◆configs"), Selection::model(" ◆configs"));
}

// A workload's kind is read back from its text form, and only a selection's opens one: a slot or a
// preview whose token names a selection after its own mark must not open it.
TEST(WorkloadId, KindsReadBackAndOnlySelectionsOpen) {
  using pages::WorkloadId;
  struct Case {
    WorkloadId id;
    WorkloadId::Kind kind;
    std::optional<Selection> opens;
  };
  const std::vector<Case> cases{
      {WorkloadId::of(Selection::model("m")), WorkloadId::Kind::selection, Selection::model("m")},
      {WorkloadId::of(Selection::image("sd")), WorkloadId::Kind::selection, Selection::image("sd")},
      {WorkloadId::llmSlot(), WorkloadId::Kind::llmSlot, std::nullopt},
      {WorkloadId::comfySlot(), WorkloadId::Kind::comfySlot, std::nullopt},
      {WorkloadId::preview(Selection::config("c")), WorkloadId::Kind::preview, std::nullopt},
      {WorkloadId::preview(Selection::model("m")), WorkloadId::Kind::preview, std::nullopt},
      {WorkloadId::preview(std::nullopt), WorkloadId::Kind::preview, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.token());
    EXPECT_EQ(c.id.kind(), c.kind);
    EXPECT_EQ(c.id.selection(), c.opens);
    const WorkloadId read = WorkloadId::parse(c.id.token());
    EXPECT_EQ(read, c.id);
    EXPECT_EQ(read.kind(), c.kind);
  }
  // No workload meets another's id: a preview of a model is not the model's bar, nor two slots alike.
  EXPECT_NE(WorkloadId::preview(Selection::model("m")), WorkloadId::of(Selection::model("m")));
  EXPECT_NE(WorkloadId::llmSlot(), WorkloadId::comfySlot());
}

}  // namespace
