// The journal's index against a full read of the same file: every question
// the service asks of it (in flight, deferred stop, an operation's records,
// the newest state, the tail) gets the answer the records themselves give,
// and a record is read from disk when it is asked for.

#include "base/json_forms.h"
#include "platform/durable.h"
#include "store/journal.h"

#include "support/faulty_disk.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

namespace {

// It is also called on records that lack the key or hold another type there, so callers test the
// type before taking a text out.
const ordered_json& member(const ordered_json& record, const char* key) {
  return json_forms::member(record, key);
}

// The type test has to come first, since `get_ref` throws on a value that is not a string. A
// record with `"kind":7` therefore matches no kind.
bool is_kind(const ordered_json& record, std::string_view kind) {
  const auto& k = member(record, "kind");
  return k.is_string() && k.get_ref<const std::string&>() == kind;
}

// The records of a file's complete lines, read whole.
std::vector<ordered_json> full_read(const fs::path& path) {
  std::vector<ordered_json> records;
  // Binary mode keeps carriage returns and other bytes as they stand, so both readers work from
  // the same content.
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // Bytes after the last newline are left out, because the loop ends when no further newline is
  // found. An empty line has `end == start` and is skipped: in "\n{}\n" the first newline is at 0,
  // then start is 1, end is 3 and the two bytes "{}" are parsed.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) records.push_back(ordered_json::parse(text.substr(start, end - start)));
  return records;
}

// Every answer of the index, checked against the same answer computed from
// `full` the plain way.
void expect_same(const journal::Journal& j, const std::vector<ordered_json>& full, const std::string& what) {
  SCOPED_TRACE(what);
  // The sizes must agree before records are compared by position. A failed ASSERT returns from
  // this helper alone; the calling test goes on to its next step.
  ASSERT_EQ(j.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    auto record = j.record(i);
    ASSERT_TRUE(record.ok()) << record.error();
    // Comparing the dumped texts is stricter than `==`, which takes 1 and 1.0 as equal numbers.
    EXPECT_EQ(record->dump(), full[i].dump()) << "record " << i;
  }
  EXPECT_EQ(j.records(), full);

  // The reference answer for in flight: take the newest op-start, then look for an op-end with the
  // same id. An older start without an end does not count once a newer one exists.
  const ordered_json* start = nullptr;
  for (auto it = full.rbegin(); it != full.rend() && !start; ++it)
    if (is_kind(*it, "op-start")) start = &*it;
  // The search covers the whole file and not just the records after the start, because an end
  // written before its start still ends it.
  bool ended = false;
  if (start)
    for (const auto& r : full)
      ended =
          ended || (is_kind(r, "op-end") && json_forms::equal(member(r, "op_id"), member(*start, "op_id")));
  const auto flight = j.in_flight();
  // With no op-start at all, `start` is null and nothing may be in flight.
  ASSERT_EQ(flight.has_value(), start && !ended);
  if (flight) {
    EXPECT_EQ(flight->dump(), start->dump());
  }

  const ordered_json* state = nullptr;
  for (auto it = full.rbegin(); it != full.rend() && !state; ++it)
    if (is_kind(*it, "state")) state = &*it;
  ASSERT_EQ(j.newest_state().has_value(), state != nullptr);
  if (state) {
    EXPECT_EQ(j.newest_state()->dump(), state->dump());
  }

  // Every kind and op id the file holds, and some it does not.
  std::set<std::string> kinds{"op-start", "op-end", "state", "source", "stop-deferred", "nothing"};
  // Null, 1 and 1.0 are asked separately because ids match by JSON value and type: an op-end with
  // 1.0 does not end a start with 1. "nobody" stands in none of the test files, so it checks for
  // false hits.
  std::vector<ordered_json> ids{ordered_json(), "A", "B", "nobody", 1, 1.0, ordered_json::object()};
  for (const auto& r : full) {
    if (member(r, "kind").is_string()) kinds.insert(member(r, "kind").get<std::string>());
    ids.push_back(member(r, "op_id"));
  }
  for (const auto& kind : kinds) {
    bool any = false;
    for (const auto& r : full) any = any || is_kind(r, kind);
    EXPECT_EQ(j.has(kind), any) << kind;
    std::vector<ordered_json> newest;
    for (auto it = full.rbegin(); it != full.rend(); ++it)
      if (is_kind(*it, kind)) newest.push_back(*it);
    std::vector<ordered_json> walked;
    // The callback returns true for each record and so must be handed all records of the kind,
    // newest first. The reference list is built by walking the file backwards.
    ASSERT_TRUE(j.newest_first(kind, [&](const ordered_json& r) {
                   walked.push_back(r);
                   return true;
                 }).ok());
    EXPECT_EQ(walked, newest) << kind;
    for (const auto& id : ids) {
      // Any record of this kind with this id will do, wherever it stands. Ids that are not texts
      // take part too: a stop-deferred record with a null id makes the answer true for null.
      bool named = false;
      for (const auto& r : full)
        named = named || (is_kind(r, kind) && json_forms::equal(member(r, "op_id"), id));
      EXPECT_EQ(j.names(kind, id), named) << kind << " " << id.dump();
      // A deferred stop is the same question with the kind fixed, so both calls must agree.
      if (kind == "stop-deferred") {
        EXPECT_EQ(j.deferred_stop(id), named) << id.dump();
      }
    }
  }
  for (const auto& id : ids) {
    // `of_op` takes a text, so other ids are left out here. Its records come in file order, unlike
    // those of `newest_first` and `tail`.
    if (!id.is_string()) continue;
    std::vector<ordered_json> mine;
    for (const auto& r : full)
      if (member(r, "op_id") == id) mine.push_back(r);
    auto of_op = j.of_op(id.get<std::string>());
    ASSERT_TRUE(of_op.ok()) << of_op.error();
    EXPECT_EQ(*of_op, mine) << id.dump();
  }
  for (std::size_t count : {0, 1, 3, 100}) {
    // The tail is newest first. The minimum keeps the iterator inside `full` when more is asked
    // than there is: with two records, a count of 3 gives both.
    std::vector<ordered_json> tail(full.rbegin(),
                                   full.rbegin() + static_cast<std::ptrdiff_t>(std::min(count, full.size())));
    auto got = j.tail(count);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, tail) << count;
  }
}

TEST(JournalIndex, AnswersAsAFullReadDoes) {
  support::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"two operations, the newest ended",
       R"({"op_id":"A","lane":"llm","op":"serve","seq":1,"at":1,"kind":"op-start"}
{"op_id":"A","pid":42,"seq":2,"at":1,"kind":"op-pid"}
{"op_id":"A","rc":0,"seq":3,"at":1,"kind":"op-end"}
{"files":{"config.json":null},"seq":4,"at":1,"kind":"state"}
{"lane":"llm","tag":"t","seq":5,"at":1,"kind":"source"}
{"op_id":"B","op":"stop","seq":6,"at":2,"kind":"op-start"}
{"op_id":"B","rc":1,"seq":7,"at":2,"kind":"op-end"}
{"files":{"config.json":"4aa3e4b34416e6c9"},"seq":8,"at":2,"kind":"state"}
)"},
      {"an operation with no end, a deferred stop and a cancel",
       R"({"op_id":"A","seq":1,"kind":"op-start"}
{"op_id":"A","seq":2,"kind":"op-end"}
{"op_id":"B","seq":3,"kind":"op-start"}
{"op_id":"B","seq":4,"kind":"stop-deferred"}
{"op_id":"B","by":null,"seq":5,"kind":"cancel-requested"}
{"op_id":"B","stage":1,"rc":0,"seq":6,"kind":"op-stage"}
)"},
      {"an end written before its start still ends it",
       "{\"kind\":\"op-end\",\"op_id\":\"A\"}\n{\"kind\":\"op-start\",\"op_id\":\"A\"}\n"},
      {"ids that are not texts",
       R"({"kind":"op-start"}
{"kind":"stop-deferred","op_id":null}
{"kind":"op-start","op_id":1}
{"kind":"op-end","op_id":1.0}
{"kind":"stop-deferred","op_id":{"a":1}}
{"kind":"op-end","op_id":[1]}
{"kind":"op-start","op_id":{"a":1}}
)"},
      {"the newest non-text id ends",
       "{\"kind\":\"op-start\",\"op_id\":[1,2]}\n{\"kind\":\"op-end\",\"op_id\":[1,2]}\n"},
      {"kinds that are not texts, doubled and escaped names",
       "{\"kind\":7,\"op_id\":\"A\"}\n{\"op_id\":\"A\"}\n"
       "{\"kind\":\"state\",\"kind\":\"op-start\",\"op_id\":\"X\",\"op_id\":\"B\"}\n"
       "{\"\\u006bind\":\"op-\\u0065nd\",\"op\\u005fid\":\"\\u0042\"}\n"
       "{\"kind\":\"state\",\"nested\":{\"kind\":\"op-start\",\"op_id\":\"C\"}}\n"},
      {"blank lines, carriage returns, a byte-order mark",
       "\n{\"kind\":\"op-start\",\"op_id\":\"A\"}\r\n\n\n\xEF\xBB\xBF{\"kind\":\"state\"}\n  "
       "{\"kind\":\"op-end\" ,"
       " \"op_id\" : \"A\" }\t\n"},
      {"a torn tail",
       "{\"kind\":\"op-start\",\"op_id\":\"A\"}\n{\"kind\":\"op-end\",\"op_id\":\"A\"}\n{\"kind\":\"op-st"},
  };
  for (const auto& c : cases)
    for (bool cut : {false, true})
      for (auto held : {journal::Held::on_disk, journal::Held::in_memory}) {
        // The file is written anew for each combination, since the round before may have cut its
        // tail or appended to it.
        const auto path = dir.write("j.jsonl", c.content);
        // Read before the journal opens. A torn tail is absent from this list anyway, so the same
        // expectation serves whether or not the open cuts it.
        const auto full = full_read(path);
        auto j = journal::Journal::open_with(path, cut, held);
        ASSERT_TRUE(j.ok()) << c.name << ": " << j.error();
        const std::string what = std::string(c.name) + (cut ? ", cut" : "") +
                                 (held == journal::Held::in_memory ? ", in memory" : ", on disk");
        expect_same(*j, full, what);

        // What the service appends next counts at once, and reads back.
        if (!cut) continue;
        // Appends are tried on the journals opened with a cut; the others may still have a torn
        // tail at the end of the file. "N" occurs in none of the contents, so this start becomes
        // the operation in flight until its op-end below.
        auto started = j->append("op-start", {{"op_id", "N"}, {"op", "serve"}});
        ASSERT_TRUE(started.ok()) << started.error();
        expect_same(*j, full_read(path), what + ", then a start");
        ASSERT_TRUE(j->append("op-end", {{"op_id", "N"}, {"rc", 0}}).ok());
        ASSERT_TRUE(j->append("state", {{"files", ordered_json::object()}}).ok());
        expect_same(*j, full_read(path), what + ", then its end");
        // An index built afresh from the file has to agree with the one that grew by appends.
        expect_same(journal::Journal::open_with(path, false).value(), full_read(path), what + ", reopened");
      }
}

// A full disk at the end of an operation: the kept records count (the
// operation has ended) and are read from memory until they are written,
// then from the file, in order.
TEST(JournalIndex, KeptRecordsCountUntilWrittenAndThenReadFromTheFile) {
  support::TempDir dir;
  const auto path = dir / "j.jsonl";
  for (auto held : {journal::Held::on_disk, journal::Held::in_memory}) {
    // Each way of holding starts without a file, so the op-start gets number 1 and the sequence
    // numbers below hold in both rounds.
    fs::remove(path);
    auto j = journal::Journal::open_with(path, true, held).value();
    ASSERT_TRUE(j.append("op-start", {{"op_id", "A"}, {"log", "/tmp/a.log"}}).ok());
    // The state of the file before the disk fills, compared below to show that the failed writes
    // left nothing behind.
    const auto on_disk = full_read(path);
    std::vector<ordered_json> expected = on_disk;
    {
      support::FaultyDisk disk;
      // Not one byte can be written from here to the end of the block.
      disk.writes_stop_after(0, ENOSPC);
      const std::string full = path.string() + ": " + std::strerror(ENOSPC);
      // The caller gets the error text even though the record is kept, so a full disk does not go
      // unnoticed.
      EXPECT_EQ(j.append_or_keep("op-end", {{"op_id", "A"}, {"rc", 3}}), full);
      EXPECT_EQ(j.append_or_keep("state", {{"files", ordered_json::object()}}), full);
      EXPECT_EQ(j.kept(), 2u);
      EXPECT_EQ(full_read(path), on_disk);
      auto tail = j.tail(2);
      ASSERT_TRUE(tail.ok());
      // The tail is newest first, so index 1 is the op-end and index 0 the state. They are pushed
      // in this order to match the order in which they must reach the file.
      expected.push_back((*tail)[1]);
      expected.push_back((*tail)[0]);
      EXPECT_EQ(expected[1]["rc"], 3);
      // A kept record takes the next sequence number at once: the op-start has 1, this one 2.
      EXPECT_EQ(expected[1]["seq"], 2);
      expect_same(j, expected, "kept");
      EXPECT_FALSE(j.in_flight());
    }
    // The faulty disk is gone with its block, so the kept records can now reach the file.
    ASSERT_TRUE(j.write_kept().ok());
    EXPECT_EQ(j.kept(), 0u);
    EXPECT_EQ(full_read(path), expected);
    expect_same(j, expected, "written");
    // One more append after the kept records have been written: its place in the file must be
    // right, as `expect_same` reads every record back.
    ASSERT_TRUE(j.append("op-start", {{"op_id", "B"}}).ok());
    expect_same(j, full_read(path), "after the next append");
  }
}

// Counts the reads of records; the rest of the disk is the real one.
class CountingDisk : public durable::Disk {
 public:
  // A failing read is counted too, since the count goes up before the failure is decided. The
  // failure takes the form of the system call: -1 with the reason in errno.
  ssize_t pread(int fd, void* data, std::size_t size, off_t offset) override {
    ++reads;
    if (fail) {
      errno = fail;
      return -1;
    }
    return Disk::pread(fd, data, size, offset);
  }
  int reads = 0;
  // The errno value to fail with; 0 lets reads through to the real disk.
  int fail = 0;

 private:
  // Declared last, so the counters are initialised before this disk is installed, and it is
  // removed before they go away.
  durable::ScopedDisk installed_{*this};
};

// Replaces `from` with `to` (of the same length) where it stands in the file.
void overwrite(const fs::path& path, const std::string& from, const std::string& to) {
  // Equal lengths keep all later records at their offsets. A change of length would shift them,
  // and reads through an index made earlier would hit the wrong bytes.
  ASSERT_EQ(from.size(), to.size());
  std::string text = support::slurp(path);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  // Opened for reading as well as writing because an output stream alone would empty the file. The
  // stream closes on return, so the change is in the file before the caller reads again.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(to.data(), static_cast<std::streamsize>(to.size()));
}

TEST(JournalIndex, ARecordIsReadFromDiskWhenAskedAndOnlyThen) {
  support::TempDir dir;
  const auto path = dir / "j.jsonl";
  {
    auto writer = journal::Journal::open_with(path, true).value();
    // Three records per operation, so the start of operation k is record 3k + 1 counted from 1:
    // op-7 starts at 22. With the last start below, that makes 50 * 3 + 1 = 151.
    for (int op = 0; op < 50; ++op) {
      const std::string id = "op-" + std::to_string(op);
      ASSERT_TRUE(writer.append("op-start", {{"op_id", id}, {"lane", "llm"}}).ok());
      ASSERT_TRUE(writer.append("op-end", {{"op_id", id}, {"rc", 0}}).ok());
      ASSERT_TRUE(writer.append("state", {{"files", {{"n", op}}}}).ok());
    }
    ASSERT_TRUE(writer.append("op-start", {{"op_id", "running"}, {"lane", "sdx"}}).ok());
  }
  auto j = journal::Journal::open_with(path, true).value();

  // Installed after the open, so reading the file to build the index is not counted.
  CountingDisk disk;
  // What every request asks is answered from the index alone.
  EXPECT_EQ(j.size(), 151u);
  ASSERT_TRUE(j.in_flight());
  EXPECT_EQ((*j.in_flight())["op_id"], "running");
  EXPECT_FALSE(j.deferred_stop("running"));
  EXPECT_TRUE(j.names("op-end", "op-7"));
  EXPECT_TRUE(j.has("state"));
  EXPECT_EQ((*j.newest_state())["files"]["n"], 49);
  // The record in flight and the newest state were given back in full, yet no read took place:
  // both are held in memory along with the index.
  EXPECT_EQ(disk.reads, 0);

  // An operation's records: those, and no more.
  auto mine = j.of_op("op-7");
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->size(), 2u);
  // The start and the end of op-7, one read each. The state record that follows them carries no
  // op_id and is not fetched.
  EXPECT_EQ(disk.reads, 2);

  // The bytes on disk are what is read: a change made after the open shows.
  overwrite(path, R"({"op_id":"op-7","lane":"llm")", R"({"op_id":"op-7","lane":"xyz")");
  mine = j.of_op("op-7");
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ((*mine)[0]["lane"], "xyz");

  // A record that no longer reads as one is an error, never a wrong answer.
  overwrite(path, R"({"op_id":"op-7","lane":"xyz")", R"({"op_id':"op-7","lane":"xyz")");
  // The closing quote of the name became an apostrophe, so the line no longer parses. The index
  // still lists it under op-7, which is why the read is attempted and fails.
  mine = j.of_op("op-7");
  ASSERT_FALSE(mine.ok());
  // The number counts from 1, while `record` takes a position from 0.
  EXPECT_EQ(mine.error(), path.string() + ": corrupt record 22");
  // 200 is more than the 151 records, so the tail reaches the damaged one and fails as a whole
  // instead of leaving it out.
  EXPECT_THAT(j.tail(200).error(), HasSubstr(": corrupt record 22"));

  disk.fail = EIO;
  auto failed = j.record(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), path.string() + ": " + std::strerror(EIO));
  disk.fail = 0;

  // Ten bytes are less than the first record, so the records of op-3 now lie beyond the end of the
  // file. A read that finds no data there is reported as ENODATA and not as an empty record.
  fs::resize_file(path, 10);
  auto gone = j.of_op("op-3");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), path.string() + ": " + std::strerror(ENODATA));
  // What is kept at hand stays right.
  EXPECT_EQ((*j.in_flight())["lane"], "sdx");
}

// The check at open agrees with the JSON parser the records are read with:
// a line it refuses is a corrupt record, as it always was, and a line it
// takes gives the index the "kind" and "op_id" the parser sees.
TEST(JournalIndex, LinesAreCheckedAsTheParserReadsThem) {
  // Good and bad lines stand together without a verdict, because the expected outcome is worked
  // out below by the record reader. On depth, the object itself is level 1: 126 brackets inside it
  // make 127 levels, and 127 make 128.
  std::vector<std::string> lines = {
      R"({})",
      R"({"kind":"op-start","op_id":"A"})",
      R"({"kind":"op-start","op_id":"A",})",
      R"({"kind":"op-start" "op_id":"A"})",
      R"({"kind":"op-start","op_id":"A"}})",
      R"({"kind":"op-start","op_id":"A"} x)",
      R"({"kind":"op-start","op_id":"A"}   )",
      R"(  {"kind" : "x" , "a" : [ 1 , { "b" : [ ] } , [ [ ] ] ] }  )",
      R"({"a":[1,]})",
      R"({"a":[,1]})",
      R"({"a":{"b"}})",
      R"({"a":{"b":}})",
      R"({,})",
      R"({"a":1,,"b":2})",
      R"({'a':1})",
      R"({a:1})",
      R"([{"kind":"op-start"}])",
      R"("text")",
      R"(null)",
      R"({"a":true,"b":false,"c":null})",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":True})",
      R"({"a":0,"b":-0,"c":-1.5e+10,"d":2E-3,"e":1e999})",
      R"({"e":1e999})",
      R"({"e":-1e309})",
      R"({"e":1e-999})",
      R"({"n":18446744073709551615,"m":18446744073709551616,"k":-9223372036854775809})",
      R"({"n":123456789012345678901234567890})",
      R"({"n":01})",
      R"({"n":1.})",
      R"({"n":.5})",
      R"({"n":-})",
      R"({"n":+1})",
      R"({"n":1e})",
      R"({"n":1e+})",
      R"({"n":0x10})",
      R"({"n":NaN})",
      R"({"s":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})",
      R"({"s":"\x"})",
      R"({"s":"\u12"})",
      R"({"s":"\u12G4"})",
      R"({"s":"\uD83D"})",
      R"({"s":"\uDE00"})",
      R"({"s":"\uD83D\u0041"})",
      R"({"s":"\uD83Dx"})",
      "{\"s\":\"tab\there\"}",
      "{\"s\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
      "{\"s\":\"\xC3\"}",
      "{\"s\":\"\xC0\xAF\"}",
      "{\"s\":\"\xE0\x80\xAF\"}",
      "{\"s\":\"\xED\xA0\x80\"}",
      "{\"s\":\"\xF4\x90\x80\x80\"}",
      "{\"s\":\"\xF5\x80\x80\x80\"}",
      "{\"s\":\"\xFF\"}",
      "{\"s\":\"\x7F\"}",
      "{\"s\":\"\x01\"}",
      "{\"s\":\"unterminated}",
      "{\"a\":1}\r",
      "{\"a\":1}\x0B",
      "\xEF\xBB\xBF{\"kind\":\"state\"}",
      "\xEF\xBB{\"kind\":\"state\"}",
      " \xEF\xBB\xBF{\"kind\":\"state\"}",
      "{\"kind\":\"a\",\"kind\":\"b\",\"op_id\":\"x\",\"op_id\":null}",
      "{\"op_id\":\"x\",\"op_id\":\"y\",\"kind\":\"op-end\"}",
      "{\"\\u006bind\":\"op-\\u0073tart\",\"op_\\u0069d\":\"\\u00e9\\\"q\"}",
      "{\"a\":{\"kind\":\"op-start\",\"op_id\":\"inner\"},\"kind\":\"state\"}",
      "{\"a\":\"\\u0000\"}",
      "{\"a\":1}\x00",
      std::string(1, '{') + std::string(5000, '[') + std::string(5000, ']') + "}",
      std::string("{\"a\":") + std::string(5000, '[') + std::string(4999, ']') + "}",
      std::string("{\"a\":") + std::string(5000, '[') + std::string(5000, ']') + "}",
      std::string("{\"n\":") + std::string(400, '9') + "}",
      // Nested as deep as the readers' bound, or one level less.
      std::string("{\"a\":") + std::string(126, '[') + std::string(126, ']') + "}",
      std::string("{\"a\":") + std::string(127, '[') + std::string(127, ']') + "}",
      "   ",
      // The parser stops at a NUL byte outside a string, as at the end.
      std::string("{\"a\":1}\0xyz", 11),
      std::string("{\"a\":1} \0", 9),
      std::string("{\"a\":\0}", 7),
      std::string("\0{}", 3),
  };
  // Each byte of a few good lines changed to bytes that matter to the
  // grammar, and each byte dropped.
  const std::vector<std::string> seeds = {
      R"({"kind":"op-end","op_id":"e1-2","rc":-1.5e3,"a":[true,null,{}]})",
      "{\"s\":\"\\u00e9\\uD83D\\uDE00\xC3\xA9\",\"n\":0}",
  };
  // The NUL byte is appended on its own because a string built from a literal ends at the first
  // one.
  const std::string bytes = std::string("{}[]\":,\\ 0-+.eEtfnu\x80\xC3\xBF\x1F") + std::string(1, '\0');
  for (const auto& seed : seeds)
    for (std::size_t i = 0; i < seed.size(); ++i) {
      // This drops byte i; the inner loop then replaces it by each byte of the set. Where the
      // replacement equals the old byte the line stays good, so accepted lines are covered as
      // well.
      lines.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (char b : bytes) {
        std::string changed = seed;
        changed[i] = b;
        lines.push_back(changed);
      }
    }

  support::TempDir dir;
  const auto path = dir / "j.jsonl";
  std::size_t taken = 0;
  for (const auto& line : lines) {
    // A newline inside a line would split it into two records and upset the numbering expected
    // below.
    if (line.find('\n') != std::string::npos) continue;
    {
      // A new file each time: cutting one back to nothing makes ext4 flush it.
      fs::remove(path);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      // A known good record goes first, so the line under test is record 2 in sizes and error
      // texts. The stream closes with its block, before the journal opens the file.
      out << "{\"kind\":\"state\"}\n" << line << "\n";
    }
    const auto record = json_forms::read_record(line);
    // Valid JSON is not enough: an array, a text or null parses but is not a record.
    const bool valid = record && record->is_object();
    const ordered_json parsed = valid ? *record : ordered_json();
    auto j = journal::Journal::open_with(path, false);
    SCOPED_TRACE(::testing::PrintToString(line));
    // This works in both directions: the open may neither take a line the reader refuses nor
    // refuse one it takes.
    ASSERT_EQ(j.ok(), valid) << (j.ok() ? "taken" : j.error());
    if (!valid) {
      EXPECT_EQ(j.error(), path.string() + ": corrupt record 2");
      continue;
    }
    ++taken;
    ASSERT_EQ(j->size(), 2u);
    const auto& kind = member(parsed, "kind");
    const auto& op_id = member(parsed, "op_id");
    if (kind.is_string()) {
      // The id may be null or a number here, as `names` takes any JSON value. With a doubled key,
      // the expected value is the one the reader ends up with.
      EXPECT_TRUE(j->names(kind.get<std::string>(), op_id));
      EXPECT_FALSE(j->names(kind.get<std::string>(), "someone else"));
    }
    if (op_id.is_string()) {
      auto mine = j->of_op(op_id.get<std::string>());
      ASSERT_TRUE(mine.ok());
      // The leading state record has no op_id, so the line under test must be the sole match.
      ASSERT_EQ(mine->size(), 1u);
      EXPECT_EQ((*mine)[0], parsed);
    }
  }
  // Guards against a hollow pass: if both readers refused nearly all lines, they would still agree
  // and the checks on accepted lines would hardly run.
  EXPECT_GT(taken, 20u);
}

}  // namespace
