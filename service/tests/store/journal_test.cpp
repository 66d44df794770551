#include "store/journal.h"

#include "support/faulty_disk.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

namespace {

using support::slurp;

journal::Journal open_ok(const fs::path& path, bool cut) {
  auto j = journal::Journal::open_with(path, cut);
  EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error());
  return std::move(j).value();
}

TEST(Journal, MissingFileOpensEmptyAndFirstAppendCreatesIt) {
  support::TempDir dir;
  const auto path = dir / "a/b/journal.jsonl";
  auto j = open_ok(path, true);
  EXPECT_TRUE(j.records().empty());
  EXPECT_FALSE(fs::exists(path));

  auto rec = j.append("write", ordered_json{{"target", "sd"}});
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ((*rec)["seq"], 1);
  EXPECT_EQ(slurp(path), rec->dump() + "\n");
  auto second = j.append("write", ordered_json::object());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["seq"], 2);
  EXPECT_EQ(j.records().size(), 2u);

  // Read back from the file, the records are the same.
  auto again = open_ok(path, false);
  ASSERT_EQ(again.records().size(), 2u);
  EXPECT_EQ(again.records()[1], *second);
}

TEST(Journal, AppendKeepsWriterOrderAndPlacesBookkeepingKeys) {
  support::TempDir dir;
  auto j = open_ok(dir / "j.jsonl", true);
  auto rec = j.append("op-start", ordered_json::parse(R"({"op_id":"x","seq":99})"));
  ASSERT_TRUE(rec.ok());
  std::vector<std::string> keys;
  for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op_id", "seq", "at", "kind"}));
  EXPECT_EQ((*rec)["seq"], 1);
  EXPECT_EQ((*rec)["kind"], "op-start");
  EXPECT_TRUE((*rec)["at"].is_number_unsigned());
  EXPECT_GT((*rec)["at"].get<std::uint64_t>(), 1700000000u);

  auto bad = j.append("write", ordered_json::array());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "journal fields must be an object");
  EXPECT_EQ(j.records().size(), 1u);
}

TEST(Journal, TornTailIsCutOnlyWhenAsked) {
  support::TempDir dir;
  const std::string complete = "{\"kind\":\"state\"}\n\n{\"kind\":\"write\"}\n";
  const auto path = dir.write("j.jsonl", complete + "{\"kind\":\"op-st");

  auto reader = open_ok(path, false);
  EXPECT_EQ(reader.records().size(), 2u);
  EXPECT_EQ(slurp(path), complete + "{\"kind\":\"op-st");

  auto server = open_ok(path, true);
  EXPECT_EQ(server.records().size(), 2u);
  EXPECT_EQ(slurp(path), complete);

  // A file of one torn line is an empty journal.
  const auto lone = dir.write("lone.jsonl", "{\"kind\":");
  EXPECT_TRUE(open_ok(lone, true).records().empty());
  EXPECT_EQ(fs::file_size(lone), 0u);
}

TEST(Journal, CorruptRecordsAndUnreadableFilesFailToOpen) {
  support::TempDir dir;
  struct Case {
    const char* content;
    const char* suffix;
  } cases[] = {
      {"{}\n\n{}\n[1]\n{}\n", ": corrupt record 3"},
      {"{}\nnot json\n", ": corrupt record 2"},
      {"\"text\"\n", ": corrupt record 1"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("bad.jsonl", c.content);
    auto j = journal::Journal::open_with(path, true);
    ASSERT_FALSE(j.ok()) << c.content;
    EXPECT_EQ(j.error(), path.string() + c.suffix);
  }
  fs::create_directories(dir / "dir.jsonl");
  auto j = journal::Journal::open_with(dir / "dir.jsonl", false);
  ASSERT_FALSE(j.ok());
  EXPECT_THAT(j.error(), HasSubstr((dir / "dir.jsonl").string() + ": "));
}

// A value nested `depth` levels deep (the record itself is level 1).
std::string nested_record(std::size_t depth, char open = '[') {
  const char close = open == '[' ? ']' : '}';
  std::string inner;
  for (std::size_t level = 2; level <= depth; ++level) inner += open == '[' ? "[" : "{\"a\":";
  inner += "1";
  for (std::size_t level = 2; level <= depth; ++level) inner += close;
  return "{\"kind\":\"state\",\"v\":" + (depth > 1 ? inner : std::string("1")) + "}";
}

// Every reader of a journal keeps the control reader's depth bound: a line
// nested that deep is a corrupt record at open, whichever journal holds it,
// and is never handed on to be copied or written out.
TEST(Journal, LinesNestedAsDeepAsTheReadersBoundAreCorruptRecords) {
  support::TempDir dir;
  struct Case {
    std::string line;
    bool taken;
  } cases[] = {
      {nested_record(127), true},
      {nested_record(127, '{'), true},
      {nested_record(128), false},
      {nested_record(128, '{'), false},
      {nested_record(200000), false},
      // Brackets inside a text are not nesting.
      {"{\"kind\":\"state\",\"v\":\"" + std::string(300, '[') + "\"}", true},
  };
  for (const auto& c : cases)
    for (const auto held : {journal::Held::on_disk, journal::Held::in_memory})
      for (const bool cut : {false, true}) {
        SCOPED_TRACE(c.line.substr(0, 40) + " length " + std::to_string(c.line.size()));
        const auto path = dir.write("j.jsonl", "{\"kind\":\"write\"}\n" + c.line + "\n");
        auto j = journal::Journal::open_with(path, cut, held);
        ASSERT_EQ(j.ok(), c.taken) << (j.ok() ? "taken" : j.error());
        if (!c.taken) {
          EXPECT_EQ(j.error(), path.string() + ": corrupt record 2");
          continue;
        }
        ASSERT_TRUE(j->newest_state().has_value());
        EXPECT_EQ(j->records().size(), 2u);
      }
}

TEST(Journal, ARecordMadeTooDeepBehindItsBackIsNotReadAndNoneIsWrittenTooDeep) {
  support::TempDir dir;
  const auto path = dir / "j.jsonl";
  constexpr std::size_t kDepth = 200000;
  // Both lines are 2 * kDepth + 6 bytes: the index still points at the new one.
  dir.write("j.jsonl", "{\"a\":\"" + std::string(2 * kDepth - 2, 'x') + "\"}\n");
  auto j = open_ok(path, false);
  dir.write("j.jsonl", "{\"a\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}\n");
  auto record = j.record(0);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), path.string() + ": corrupt record 1");

  // What the service appends always reads back: a record as deep as the
  // bound is refused and leaves the file as it was.
  support::TempDir other;
  const auto fresh = other / "j.jsonl";
  auto writer = open_ok(fresh, true);
  ASSERT_TRUE(writer.append("state", ordered_json::object()).ok());
  const std::string before = slurp(fresh);
  ordered_json deep = 1;
  for (int level = 0; level < 126; ++level) deep = ordered_json::array({deep});
  ASSERT_TRUE(writer.append("write", ordered_json{{"v", deep}}).ok());  // 127 levels
  const std::string with_deepest = slurp(fresh);
  auto refused = writer.append("write", ordered_json{{"v", ordered_json::array({deep})}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), fresh.string() + ": record nested 128 levels deep or more; not written");
  EXPECT_EQ(slurp(fresh), with_deepest);
  EXPECT_NE(with_deepest, before);
  EXPECT_EQ(writer.size(), 2u);
  EXPECT_EQ(open_ok(fresh, true).size(), 2u);
}

// One interrupted append leaves at most one record's worth after the last
// newline, and no record is longer than a request frame (1 MiB). A tail
// within that is cut with a word on standard error; a longer one is not a
// torn append: an open that would cut it refuses and changes nothing, and a
// reader skips it without holding it.
TEST(Journal, TheTornTailIsBoundedByOneFrame) {
  support::TempDir dir;
  constexpr std::size_t kFrame = std::size_t{1} << 20;
  const std::string complete = "{\"kind\":\"write\"}\n";
  const std::string offset = std::to_string(complete.size());
  struct Case {
    std::string tail;
    bool cut;  // else refused by an open that cuts
  } cases[] = {
      {"{\"kind\":\"op-st", true},
      {std::string(kFrame, 'x'), true},
      {std::string(kFrame + 1, 'x'), false},
      {std::string(3 * kFrame + 7, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tail.size()) + " bytes of tail");
    const auto path = dir.write("j.jsonl", complete + c.tail);
    auto reader = open_ok(path, false);
    EXPECT_EQ(reader.size(), 1u);
    EXPECT_EQ(fs::file_size(path), complete.size() + c.tail.size());

    testing::internal::CaptureStderr();
    auto server = journal::Journal::open_with(path, true);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string size = std::to_string(c.tail.size());
    if (c.cut) {
      ASSERT_TRUE(server.ok()) << server.error();
      EXPECT_EQ(server->size(), 1u);
      EXPECT_EQ(slurp(path), complete);
      EXPECT_EQ(said,
                path.string() + ": cut a torn last record of " + size + " bytes at offset " + offset + "\n");
    } else {
      ASSERT_FALSE(server.ok());
      EXPECT_EQ(server.error(), path.string() + ": " + size + " bytes without a newline at offset " + offset +
                                    " are longer than any record, not a torn append; left in place");
      EXPECT_EQ(fs::file_size(path), complete.size() + c.tail.size());
      EXPECT_EQ(said, "");
    }
  }
}

// A complete line longer than the tail bound is still a record: it is read
// back whole once its newline comes, and checked like any other.
TEST(Journal, LongCompleteLinesAreStillRecords) {
  support::TempDir dir;
  const std::string big = "{\"kind\":\"write\",\"v\":\"" + std::string(3u << 20, 'y') + "\"}";
  const std::string bad = "{\"kind\":\"write\",\"v\":\"" + std::string(3u << 20, 'y') + "}";
  const auto good =
      dir.write("good.jsonl", "{\"kind\":\"state\"}\n" + big + "\n{\"kind\":\"op-start\",\"op_id\":\"a\"}\n");
  for (const auto held : {journal::Held::on_disk, journal::Held::in_memory}) {
    auto j = journal::Journal::open_with(good, true, held);
    ASSERT_TRUE(j.ok()) << j.error();
    ASSERT_EQ(j->size(), 3u);
    EXPECT_EQ(j->record(1).value(), ordered_json::parse(big));
    EXPECT_EQ(j->in_flight().value()["op_id"], "a");
  }
  const auto corrupt = dir.write("bad.jsonl", "{\"kind\":\"state\"}\n" + bad + "\n{}\n");
  auto j = journal::Journal::open_with(corrupt, true);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error(), corrupt.string() + ": corrupt record 2");
}

// A link at the journal's name is someone else's choice of file: the open
// that may cut it and every append refuse it, naming the path.
TEST(Journal, ALinkAtTheNameIsNeitherCutNorAppendedTo) {
  support::TempDir dir;
  const auto victim = dir.write("victim", "{\"kind\":\"write\"}\n{\"torn");
  const auto path = dir / "j.jsonl";
  fs::create_symlink(victim, path);
  const std::string loop = std::strerror(ELOOP);

  auto server = journal::Journal::open_with(path, true);
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error(), path.string() + ": " + loop);

  auto reader = open_ok(path, false);
  EXPECT_EQ(reader.size(), 1u);
  auto appended = reader.append("state", ordered_json::object());
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error(), path.string() + ": " + loop);
  EXPECT_EQ(slurp(victim), "{\"kind\":\"write\"}\n{\"torn");
  EXPECT_EQ(reader.size(), 1u);
}

// The journal's directories are the daemon's alone, whatever the umask.
TEST(Journal, DirectoriesMadeForTheFileAreOwnerOnly) {
  support::TempDir dir;
  auto j = open_ok(dir / "a/b/j.jsonl", true);
  const mode_t previous = ::umask(0);
  auto appended = j.append("state", ordered_json::object());
  ::umask(previous);
  ASSERT_TRUE(appended.ok()) << appended.error();
  for (const char* made : {"a", "a/b"})
    EXPECT_EQ(fs::status(dir / made).permissions(), fs::perms::owner_all) << made;
}

TEST(Journal, FailedAppendLeavesNoPartialLineAndNoRecord) {
  support::TempDir dir;
  const auto path = dir / "j.jsonl";
  auto j = open_ok(path, true);
  ASSERT_TRUE(j.append("state", ordered_json::object()).ok());
  const std::string before = slurp(path);

  // The disk fills after a few bytes of the record.
  j.set_writer([](int fd, const void* data, std::size_t size) -> ssize_t {
    static bool first = true;
    if (first) {
      first = false;
      return ::write(fd, data, std::min<std::size_t>(size, 5));
    }
    errno = ENOSPC;
    return -1;
  });
  auto failed = j.append("op-start", ordered_json{{"op_id", "a"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), path.string() + ": " + std::strerror(ENOSPC));
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(j.records().size(), 1u);

  j.set_writer(nullptr);
  auto next = j.append("op-start", ordered_json{{"op_id", "b"}});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)["seq"], 2);
  auto reopened = open_ok(path, true);
  ASSERT_EQ(reopened.records().size(), 2u);
  EXPECT_EQ(reopened.records()[1]["op_id"], "b");
}

// A failed fsync is a failed append: the record may not be on disk, so it is
// neither kept in memory nor left in the file.
TEST(Journal, FailedFsyncLeavesNoRecord) {
  support::TempDir dir;
  const auto path = dir / "j.jsonl";
  auto j = open_ok(path, true);
  ASSERT_TRUE(j.append("state", ordered_json::object()).ok());
  const std::string before = slurp(path);
  {
    support::FaultyDisk disk;
    disk.fsync_fails(EIO);
    auto failed = j.append("op-start", ordered_json{{"op_id", "a"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), path.string() + ": " + std::strerror(EIO));
  }
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(j.records().size(), 1u);
}

// The service stops part-way through its second record: on the next start
// the torn line is cut and the first record stands.
TEST(Journal, StopInsideARecordLeavesTheRecordsBefore) {
  support::TempDir dir;
  const auto path = dir / "j.jsonl";
  {
    auto j = open_ok(path, true);
    ASSERT_TRUE(j.append("op-start", ordered_json{{"op_id", "a"}}).ok());
    support::FaultyDisk disk;
    disk.writes_stop_after(10, 0);
    EXPECT_THROW((void)j.append("op-end", ordered_json{{"op_id", "a"}}), support::Crash);
  }
  ASSERT_NE(slurp(path).back(), '\n');
  auto reopened = open_ok(path, true);
  ASSERT_EQ(reopened.records().size(), 1u);
  EXPECT_TRUE(reopened.in_flight().has_value());
  ASSERT_TRUE(reopened.append("op-end", ordered_json{{"op_id", "a"}}).ok());
  EXPECT_EQ(support::json_lines(path).size(), 2u);
}

TEST(Journal, InFlightIsTheNewestUnfinishedStart) {
  support::TempDir dir;
  struct Case {
    const char* lines;
    std::optional<std::string> in_flight;
  } cases[] = {
      {"", std::nullopt},
      {R"({"kind":"op-start","op_id":"A"})", "A"},
      {R"({"kind":"op-start","op_id":"A"}
{"kind":"op-start","op_id":"B"}
{"kind":"op-end","op_id":"A"})",
       "B"},
      {R"({"kind":"op-start","op_id":"A"}
{"kind":"op-start","op_id":"B"}
{"kind":"op-end","op_id":"B"})",
       std::nullopt},
      // A missing op_id matches an op-end without one (both null).
      {R"({"kind":"op-start"}
{"kind":"op-end"})",
       std::nullopt},
      // Kinds compare as JSON: 1 and 1.0 are different ids.
      {R"({"kind":"op-start","op_id":1}
{"kind":"op-end","op_id":1.0})",
       "1"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("j.jsonl", std::string(c.lines) + "\n");
    auto j = open_ok(path, false);
    auto flight = j.in_flight();
    ASSERT_EQ(flight.has_value(), c.in_flight.has_value()) << c.lines;
    if (flight) {
      const auto& id = (*flight)["op_id"];
      EXPECT_EQ(id.is_string() ? id.get<std::string>() : id.dump(), *c.in_flight);
    }
  }
}

TEST(Journal, DeferredStopNamesTheOperation) {
  support::TempDir dir;
  const auto path = dir.write("j.jsonl",
                              "{\"kind\":\"stop-deferred\",\"op_id\":\"A\"}\n"
                              "{\"kind\":\"op-start\",\"op_id\":\"B\"}\n");
  auto j = open_ok(path, false);
  EXPECT_TRUE(j.deferred_stop("A"));
  EXPECT_FALSE(j.deferred_stop("B"));
  EXPECT_FALSE(j.deferred_stop(ordered_json()));
}

TEST(Journal, Fingerprints) {
  EXPECT_EQ(journal::fingerprint_bytes("abc"), "4aa3e4b34416e6c9");
  EXPECT_EQ(journal::fingerprint_bytes(""), "bd60acb658c79e45");

  support::TempDir dir;
  dir.write("home/config.json", "abc");
  dir.write("home/settings.json", "");
  dir.write("home/models.json", "x", 0000);
  fs::create_directories(dir / "home/listen.json");
  auto files = journal::watched_fingerprints(dir / "home");
  std::vector<std::string> keys;
  for (auto it = files.begin(); it != files.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config.json", "sd-config.json", "torch-config.json",
                                            "settings.json", "models.json", "listen.json", "comfyui.json",
                                            "model-folders.json", "metal-session.json", "configurations.json",
                                            "rpc-nodes.json", "external-apis.json"}));
  EXPECT_EQ(files["config.json"], "4aa3e4b34416e6c9");
  EXPECT_EQ(files["settings.json"], "bd60acb658c79e45");
  EXPECT_TRUE(files["listen.json"].is_null());
  EXPECT_TRUE(files["sd-config.json"].is_null());
  if (::geteuid() != 0) {
    EXPECT_TRUE(files["models.json"].is_null());
  }
}

}  // namespace
