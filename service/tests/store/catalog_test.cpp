/*
 * Exercises the catalog functions against throwaway directory trees: loading JSON, checking a
 * home's configuration, resolving a controller home to its daily home, merging model lists, and
 * choosing the reader for a model's plan or settings. A test builds a home and bundle under a
 * TempDir, changes an input, calls the function and compares the returned value or the error text,
 * so the wording of messages is fixed here too. The fixtures hold descriptors, manifests and
 * profiles as JSON in memory, so a change made after writing has to be written again before the
 * catalog sees it. Later groups build on earlier helpers: ReaderHome wraps a DailyHome, and
 * IntelHome adds an Intel runtime to it.
 */
#include "store/catalog.h"

#include "base/json_forms.h"
#include "support/home_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using fixture::DailyHome;
using nlohmann::ordered_json;
using support::TempDir;

// Holds only the part after the path. The Rules test puts the config.json path and ": " in front
// before it compares; the same goes for kMetalOnly.
constexpr const char* kInvalidConfig = "invalid config: schema 1 with bundle and host_profile required";
constexpr const char* kMetalOnly =
    "Metal-only config requires an absolute bundle and no native controller/profile";

// Folds success into the text "<ok>", so one EXPECT_EQ covers both outcomes and an unexpected
// success shows as a readable mismatch instead of asking a good result for its error. The auto
// parameter makes this a template that serves results of different value types.
std::string error_text(const auto& result) { return result.ok() ? std::string("<ok>") : result.error(); }

// ---- catalog::load ----

TEST(CatalogLoad, ErrorsCarryThePath) {
  TempDir dir;
  const auto missing = dir.path() / "missing.json";
  EXPECT_EQ(error_text(catalog::load(missing)),
            missing.string() + ": No such file or directory (os error 2)");

  const auto empty = dir.path() / "empty.json";
  fixture::write_file(empty, "");
  // rfind with start position 0 can match only at the very beginning, so 0 means the message
  // starts with the path and a miss gives npos. The parser's own wording stays open, apart from
  // the position looked for next.
  EXPECT_EQ(error_text(catalog::load(empty)).rfind(empty.string() + ": ", 0), 0u);
  EXPECT_NE(error_text(catalog::load(empty)).find(" at line 1 column "), std::string::npos);

  const auto latin1 = dir.path() / "latin1.json";
  // 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence. The closing
  // quote that follows is no continuation byte, so the text is malformed although it looks like a
  // complete JSON string.
  fixture::write_file(latin1, "\"caf\xE9\"");
  EXPECT_EQ(error_text(catalog::load(latin1)), latin1.string() + ": stream did not contain valid UTF-8");

  const auto trailing = dir.path() / "two.json";
  // Two complete documents in one file: the loader must refuse what follows the first value rather
  // than return the first {}.
  fixture::write_file(trailing, "{} {}");
  EXPECT_FALSE(catalog::load(trailing).ok());

  // One document again, with whitespace on both sides, which is accepted. The repeated key "a"
  // ends with its last value, 2, and 1.0 stays a floating-point number, so the dump shows 1.0 and
  // not 1. Later checks that tell schema 1 from 1.0 depend on that difference surviving the load.
  fixture::write_file(trailing, " {\"a\": 1, \"a\": 2, \"b\": 1.0}\n\t");
  auto loaded = catalog::load(trailing);
  // ASSERT rather than EXPECT, because the next line reads the value and a failed result has none
  // to read.
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->dump(), R"({"a":2,"b":1.0})");

  // The directory exists, so this must not come out as the missing-file text: the number is 21
  // here and 2 above.
  EXPECT_EQ(error_text(catalog::load(dir.path())), dir.path().string() + ": Is a directory (os error 21)");
}

TEST(CatalogLoad, PathThatIsNotUtf8IsShownWithReplacement) {
  TempDir dir;
  // The byte 0xFF occurs in no valid UTF-8 text, so the message shows U+FFFD, the bytes EF BF BD,
  // in its place. In both literals the letter after the escape must not be a hex digit, since a \x
  // escape takes as many hex digits as follow; n ends it.
  const auto odd = dir.path() / "bad\xFFname.json";
  EXPECT_EQ(error_text(catalog::load(odd)),
            dir.path().string() + "/bad\xEF\xBF\xBDname.json: No such file or directory (os error 2)");
}

// ---- catalog::config ----

TEST(CatalogConfig, Rules) {
  TempDir dir;
  DailyHome h(dir.path());
  const std::string bundle = h.bundle.string();
  // Rows fall into two groups. Unless execution_mode is exactly "metal-only", the integer schema
  // 1, a bundle and a string host_profile are needed; 1.0, "1" and a host_profile of 7 are
  // refused, and "Metal-Only" does not count as the mode. With the mode, host_profile, family and
  // device_selection may be absent or null but not set, and the bundle must be absolute.
  struct Case {
    ordered_json config;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {h.native_config(), nullptr},
      {{{"schema", 1.0}, {"bundle", bundle}, {"host_profile", "/p"}}, kInvalidConfig},
      {{{"schema", "1"}, {"bundle", bundle}, {"host_profile", "/p"}}, kInvalidConfig},
      {{{"schema", 2}, {"bundle", bundle}, {"host_profile", "/p"}}, kInvalidConfig},
      {{{"schema", 1}, {"host_profile", "/p"}}, kInvalidConfig},
      {{{"schema", 1}, {"bundle", bundle}}, kInvalidConfig},
      {{{"schema", 1}, {"bundle", bundle}, {"execution_mode", "native"}}, kInvalidConfig},
      {{{"schema", 1}, {"bundle", bundle}, {"execution_mode", "Metal-Only"}}, kInvalidConfig},
      {{{"schema", 1}, {"bundle", bundle}, {"host_profile", 7}}, kInvalidConfig},
      {h.metal_config(), nullptr},
      {{{"schema", 1},
        {"bundle", bundle},
        {"execution_mode", "metal-only"},
        {"host_profile", nullptr},
        {"family", nullptr},
        {"device_selection", nullptr}},
       nullptr},
      {{{"schema", 1}, {"bundle", "relative/bundle"}, {"execution_mode", "metal-only"}}, kMetalOnly},
      {{{"schema", 1}, {"bundle", bundle}, {"execution_mode", "metal-only"}, {"host_profile", "/p"}},
       kMetalOnly},
      {{{"schema", 1}, {"bundle", bundle}, {"execution_mode", "metal-only"}, {"family", "intel"}},
       kMetalOnly},
      {{{"schema", 1},
        {"bundle", bundle},
        {"execution_mode", "metal-only"},
        {"device_selection", ordered_json::object()}},
       kMetalOnly},
  };
  for (const auto& c : cases) {
    // Rewrites the home's one config.json for each row, so no row sees the configuration of the
    // row before.
    h.config(c.config);
    auto result = catalog::config(h.home);
    if (c.error) {
      EXPECT_EQ(error_text(result), (h.home / "config.json").string() + ": " + c.error) << c.config.dump();
    } else {
      // A refused good configuration ends the whole test here, not just this row, because *result
      // could not be read.
      ASSERT_TRUE(result.ok()) << c.config.dump() << ": " << result.error();
      EXPECT_TRUE(json_forms::equal(*result, c.config));
    }
  }
}

TEST(CatalogConfig, MissingFileIsALoadError) {
  TempDir dir;
  // The temp directory itself serves as the home: it exists and only config.json is absent. The
  // plain load error comes back, not the text of the configuration rules.
  EXPECT_EQ(error_text(catalog::config(dir.path())),
            (dir.path() / "config.json").string() + ": No such file or directory (os error 2)");
}

// ---- catalog::model_home ----

// A controller home <daily>/ctl of `family` whose descriptor names the
// given homes.
struct FamilyHomes {
  // Only the controller home's configuration carries a family; the daily home keeps the plain
  // native one. Both name the same bundle, and model_home follows the family to
  // native-hip/<family>/daily-runtime.json in it, where the descriptor names the two homes.
  explicit FamilyHomes(const fs::path& root, const std::string& family_name = "intel-b60")
      : daily(root), controller(root / "home" / "ctl"), family(family_name) {
    daily.config(daily.native_config());
    fs::create_directories(controller);
    ordered_json cfg = daily.native_config();
    cfg["family"] = family;
    fixture::write_json(controller / "config.json", cfg);
    descriptor = {
        {"schema", 1}, {"daily_home", daily.home.string()}, {"controller_home", controller.string()}};
    write_descriptor();
  }
  FamilyHomes(const TempDir& root, const std::string& family_name = "intel-b60")
      : FamilyHomes(root.path(), family_name) {}
  // model_home gets only a path and reads the descriptor from disk, so a test that replaces the
  // descriptor member must call this again for the change to count.
  void write_descriptor() const {
    fixture::write_json(daily.bundle / "native-hip" / family / "daily-runtime.json", descriptor);
  }
  DailyHome daily;
  fs::path controller;
  std::string family;
  ordered_json descriptor;
};

TEST(CatalogModelHome, WithoutFamilyTheHomeIsReturnedAsGiven) {
  TempDir dir;
  DailyHome h(dir.path());
  h.config(h.native_config());
  // The trailing slash would be lost if the path were made canonical. native() compares the exact
  // characters, where path equality works element by element and treats repeated separators as
  // one.
  const fs::path spelled = h.home.string() + "/";
  auto result = catalog::model_home(spelled);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->native(), spelled.native());

  // A relative spelling stays relative.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is put back right after the call and
  // before the assertions, because a failing ASSERT_TRUE returns from the test and would leave
  // later tests running inside this temp directory.
  fs::current_path(dir.path());
  auto relative = catalog::model_home("home");
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error();
  EXPECT_EQ(relative->native(), "home");
}

TEST(CatalogModelHome, FamilyNames) {
  TempDir dir;
  FamilyHomes homes(dir);
  for (const char* family : {"intel-b60", "my_family"}) {
    // A root of its own for each name keeps these homes and bundles apart from those of homes,
    // which serves the refused names below.
    FamilyHomes f(dir.path() / family, family);
    auto result = catalog::model_home(f.controller);
    ASSERT_TRUE(result.ok()) << family << ": " << result.error();
    EXPECT_EQ(*result, f.daily.home);
  }
  // A null family counts as configured, not as absent: the key is there, so it must hold a usable
  // name. The name becomes a directory in the descriptor's path, so "a/b" would add a level. In a
  // metal-only configuration, by contrast, catalog::config lets a null family pass.
  for (const ordered_json& bad : {ordered_json(nullptr), ordered_json(""), ordered_json("a/b"),
                                  ordered_json(3), ordered_json("intel b60")}) {
    ordered_json cfg = homes.daily.native_config();
    cfg["family"] = bad;
    fixture::write_json(homes.controller / "config.json", cfg);
    EXPECT_EQ(error_text(catalog::model_home(homes.controller)), "invalid configured runtime family")
        << bad.dump();
  }
}

TEST(CatalogModelHome, DescriptorMustNestTheHomes) {
  TempDir dir;
  FamilyHomes f(dir);
  const std::string mismatch = "runtime model root does not match its configured controller";
  const fs::path outside = dir.path() / "elsewhere";
  fs::create_directories(outside);
  // given is the home passed to model_home, and its config.json must name the family before the
  // descriptor is looked at at all. The descriptor must have the integer schema 1 and name both
  // homes, the daily home must exist, and the controller home must lie below it. Being the same
  // directory is not nesting: naming the daily home twice gives the mismatch text.
  struct Case {
    const char* what;
    ordered_json descriptor;
    fs::path given;
    std::string error;
  } cases[] = {
      {"no daily home",
       {{"schema", 1}, {"controller_home", f.controller.string()}},
       f.controller,
       "runtime daily home missing"},
      {"no controller home",
       {{"schema", 1}, {"daily_home", f.daily.home.string()}},
       f.controller,
       "runtime controller home missing"},
      {"daily home missing on disk",
       {{"schema", 1},
        {"daily_home", (dir.path() / "gone").string()},
        {"controller_home", f.controller.string()}},
       f.controller,
       (dir.path() / "gone").string() + ": No such file or directory (os error 2)"},
      {"schema 2",
       {{"schema", 2}, {"daily_home", f.daily.home.string()}, {"controller_home", f.controller.string()}},
       f.controller,
       mismatch},
      {"controller is the daily home",
       {{"schema", 1}, {"daily_home", f.daily.home.string()}, {"controller_home", f.daily.home.string()}},
       f.daily.home,
       mismatch},
      {"controller outside the daily home",
       {{"schema", 1}, {"daily_home", f.daily.home.string()}, {"controller_home", outside.string()}},
       outside,
       mismatch},
      {"given home is another directory",
       {{"schema", 1}, {"daily_home", f.daily.home.string()}, {"controller_home", outside.string()}},
       f.controller,
       mismatch},
  };
  for (auto& c : cases) {
    // The search starts from the given home's own configuration. Without a config.json naming the
    // family here, the call would fail on that missing file and never get to the descriptor this
    // row is about.
    if (c.given == outside) {
      ordered_json cfg = f.daily.native_config();
      cfg["family"] = f.family;
      fixture::write_json(outside / "config.json", cfg);
    }
    // The daily home's configuration stays on disk from row to row. It carries the family only
    // when the daily home is itself the given home, and every other row puts the plain one back.
    if (c.given == f.daily.home) {
      ordered_json cfg = f.daily.native_config();
      cfg["family"] = f.family;
      f.daily.config(cfg);
    } else {
      f.daily.config(f.daily.native_config());
    }
    f.descriptor = c.descriptor;
    f.write_descriptor();
    EXPECT_EQ(error_text(catalog::model_home(c.given)), c.error) << c.what;
  }
}

TEST(CatalogModelHome, ThroughALinkTheCanonicalDailyHomeComesBack) {
  TempDir dir;
  FamilyHomes f(dir);
  const fs::path link = dir.path() / "link-to-controller";
  // The descriptor names the real controller directory, not the link. The given path must
  // therefore be resolved before it is compared, or a home reached through a link would count as a
  // mismatch.
  fs::create_directory_symlink(f.controller, link);
  auto result = catalog::model_home(link);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, f.daily.home);

  // The daily home's own configuration must load too.
  fixture::write_file(f.daily.home / "config.json", "{");
  EXPECT_EQ(error_text(catalog::model_home(link)).rfind((f.daily.home / "config.json").string() + ": ", 0),
            0u);
}

TEST(CatalogModelHome, MissingDescriptorIsALoadError) {
  TempDir dir;
  FamilyHomes f(dir);
  // The configured family name is valid, but the bundle no longer has a descriptor for it. The
  // error names the descriptor's path, which the caller never passed in.
  fs::remove(f.daily.bundle / "native-hip" / f.family / "daily-runtime.json");
  EXPECT_EQ(error_text(catalog::model_home(f.controller)),
            (f.daily.bundle / "native-hip" / f.family / "daily-runtime.json").string() +
                ": No such file or directory (os error 2)");
}

// ---- catalog::models ----

std::vector<std::string> ids(const std::vector<ordered_json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(r["id"].get<std::string>() + "/" + r["source"].get<std::string>());
  return out;
}

TEST(CatalogModels, LocalOnlyModelsComeFirstAndBundleEntriesWin) {
  TempDir dir;
  DailyHome h(dir.path());
  h.config(h.native_config());
  // b2 stands before b1, so sorting by name would show up, and "shared" is in both lists with
  // different contents. In the result it appears once, at its place in the bundle order and with
  // the bundle's hip backend and power_w 300; the local one with backend metal leaves no trace.
  h.bundle_models({{"b2", {{"backend", "hip"}, {"record", "records/b2.json"}}},
                   {"shared", {{"backend", "hip"}, {"power_w", 300}}},
                   {"b1", {{"backend", "metal"}}}});
  // nlohmann::json reads a brace list as an object when every element is a pair that starts with a
  // string, and as an array otherwise. So {1, 2} is the array [1,2], while the lists around it
  // become objects.
  h.local_models({{"l1", {{"backend", "hip"}, {"extra", 1}}},
                  {"shared", {{"backend", "metal"}}},
                  {"l2", {{"candidate", "c"}, {"pins", {1, 2}}}}});
  auto result = catalog::models(h.home);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(ids(*result),
            (std::vector<std::string>{"l1/local", "l2/local", "b2/bundle", "shared/bundle", "b1/bundle"}));
  // Comparing the dump fixes the order of the members as well as their values. Members the entry
  // lacks come out as null, and "extra", which l1 has in its file, is dropped.
  EXPECT_EQ(
      (*result)[0].dump(),
      R"({"id":"l1","source":"local","candidate":null,"record":null,"pins":null,"power_w":null,"backend":"hip"})");
  EXPECT_EQ(
      (*result)[3].dump(),
      R"({"id":"shared","source":"bundle","candidate":null,"record":null,"pins":null,"power_w":300,"backend":"hip"})");
  // Record 1 is l2. Its pins are passed on as the array they were, not turned into text or
  // reordered.
  EXPECT_EQ((*result)[1]["pins"].dump(), "[1,2]");
}

TEST(CatalogModels, WithoutLocalListTheBundleListAlone) {
  TempDir dir;
  DailyHome h(dir.path());
  h.config(h.native_config());
  h.bundle_models({{"a", {{"backend", "hip"}}}});
  auto result = catalog::models(h.home);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"a/bundle"}));

  // A dangling link reads as no local list; an empty file is a JSON error.
  fs::create_symlink(dir.path() / "nowhere.json", h.home / "models.json");
  EXPECT_TRUE(catalog::models(h.home).ok());
  // Removes the link itself, not its target. It has to go first, because create_symlink fails when
  // the name is already taken.
  fs::remove(h.home / "models.json");
  // A link to itself is no missing file: it is reported as any other file
  // in that state is.
  fs::create_symlink(h.home / "models.json", h.home / "models.json");
  // The expectation is put together from ELOOP rather than written out, since the number and the
  // wording depend on the platform; on Linux the number is 40.
  EXPECT_EQ(error_text(catalog::models(h.home)), (h.home / "models.json").string() + ": " +
                                                     std::strerror(ELOOP) + " (os error " +
                                                     std::to_string(ELOOP) + ")");
  fs::remove(h.home / "models.json");
  fixture::write_file(h.home / "models.json", "");
  EXPECT_EQ(error_text(catalog::models(h.home)).rfind((h.home / "models.json").string() + ": ", 0), 0u);
}

TEST(CatalogModels, MalformedLists) {
  TempDir dir;
  DailyHome h(dir.path());
  h.config(h.native_config());
  const std::string bad_bundle = "invalid model catalog in the bundle";
  // A native home needs a bundle model: an empty models object is refused here, while the
  // metal-only test below accepts one. The schema must be the integer 1, so 1.0 fails and so does
  // a file without it. With a good bundle list the local file is judged, and its error is the bare
  // "invalid models.json" without a path.
  struct Case {
    ordered_json bundle_file;
    ordered_json local_file;  // null: none
    std::string error;
  } cases[] = {
      {{{"schema", 1}, {"models", ordered_json::object()}}, nullptr, bad_bundle},
      {{{"schema", 1.0}, {"models", {{"a", {}}}}}, nullptr, bad_bundle},
      {{{"schema", 1}, {"models", ordered_json::array()}}, nullptr, bad_bundle},
      {{{"models", {{"a", {}}}}}, nullptr, bad_bundle},
      {{{"schema", 1}, {"models", {{"a", {}}}}},
       {{"schema", 2}, {"models", ordered_json::object()}},
       "invalid models.json"},
      {{{"schema", 1}, {"models", {{"a", {}}}}}, ordered_json::array(), "invalid models.json"},
  };
  for (const auto& c : cases) {
    fixture::write_json(h.bundle / "native-hip/pimlax-models.json", c.bundle_file);
    // The file of the row before must go first. A null local_file means no models.json at all, not
    // a file holding null, so the next line writes nothing in that case. Removing a file that is
    // not there is no error.
    fs::remove(h.home / "models.json");
    if (!c.local_file.is_null()) fixture::write_json(h.home / "models.json", c.local_file);
    EXPECT_EQ(error_text(catalog::models(h.home)), c.error)
        << c.bundle_file.dump() << " " << c.local_file.dump();
  }
}

TEST(CatalogModels, MetalOnlyHome) {
  TempDir dir;
  DailyHome h(dir.path());
  h.config(h.metal_config());
  h.bundle_models(ordered_json::object());
  // The backend "deepseek41-pending" is accepted beside "metal" in a metal-only home. The bundle
  // list is empty here, which such a home allows.
  h.local_models({{"m", {{"backend", "metal"}}}, {"d", {{"backend", "deepseek41-pending"}}}});
  auto result = catalog::models(h.home);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"m/local", "d/local"}));

  // An entry without a backend is refused just like one that says hip; it is not taken as Metal by
  // default. The good "m" in front does not help, as one wrong entry fails the whole catalogue.
  for (const ordered_json& entry : {ordered_json{{"backend", "hip"}}, ordered_json::object()}) {
    h.local_models({{"m", {{"backend", "metal"}}}, {"x", entry}});
    EXPECT_EQ(error_text(catalog::models(h.home)), "Metal-only catalog contains a non-Metal model");
  }
  // Emptying the local list leaves the bundle's entry as the only possible cause, which shows that
  // the rule covers both sources.
  h.local_models(ordered_json::object());
  h.bundle_models({{"h", {{"backend", "hip"}}}});
  EXPECT_EQ(error_text(catalog::models(h.home)), "Metal-only catalog contains a non-Metal model");
}

TEST(CatalogModels, ThroughAControllerHomeTheDailyHomesListsApply) {
  TempDir dir;
  FamilyHomes f(dir);
  f.daily.bundle_models({{"a", {{"backend", "hip"}}}});
  // The lists are written through the daily home, yet models is called with the controller home.
  // "mine" can appear only if that home is first resolved to the daily home through the
  // descriptor.
  f.daily.local_models({{"mine", {{"backend", "hip"}}}});
  auto result = catalog::models(f.controller);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(ids(*result), (std::vector<std::string>{"mine/local", "a/bundle"}));
}

}  // namespace

// ---- the Intel development reader: a controller home of the family "intel"
// whose bundle pins every input of the model's reader ----

namespace {

namespace fs = std::filesystem;
using fixture::IntelRuntime;
using nlohmann::ordered_json;
using support::TempDir;

// The two texts tell how far a check got. kDescriptorText is about the descriptor's own fields and
// the form of the model digest; kProfileText is about what the manifest, profile and template say
// once their digests have matched.
const std::string kProfileText = "unqualified Intel common reader profile or diagnostic artifact";
const std::string kDescriptorText = "invalid Intel daily qualification or model identity";

// One Intel runtime with its homes under a temp directory. The order of the members matters: they
// are initialised as declared, model_home is built from dir, and runtime is built from both.
struct IntelCase {
  TempDir dir;
  fs::path model_home = dir.path() / "home";
  IntelRuntime runtime;
  explicit IntelCase(bool calibrated = false)
      : runtime(model_home, dir.path() / "intel-bundle", calibrated) {}

  std::string outcome() const {
    auto result = catalog::intel_plan_reader(model_home, runtime.controller_home, runtime.controller_config,
                                             runtime.model_record);
    if (!result) return result.error();
    return *result ? (*result)->string() : "<none>";
  }
};

TEST(CatalogIntelReader, QualifiedRuntimeGivesItsTool) {
  for (bool calibrated : {false, true}) {
    IntelCase c(calibrated);
    // A microbatch of 8 is stated twice, in the descriptor and in the model template, and the two
    // must agree. The descriptor also needs a calibration object. All of it is set before write()
    // puts the files on disk.
    if (calibrated) c.runtime.descriptor["microbatch"] = 8;
    if (calibrated) c.runtime.model_template["microbatch_tokens"] = 8;
    if (calibrated) c.runtime.descriptor["calibration"] = {{"schema", 1}};
    c.runtime.write();
    EXPECT_EQ(c.outcome(), c.runtime.reader().string()) << calibrated;
  }
}

TEST(CatalogIntelReader, AnotherModelGivesNoReaderWhateverElseIsWrong) {
  IntelCase c;
  c.runtime.descriptor = {{"model_sha256", fixture::sha256("another model")}, {"schema", 9}};
  fixture::write_json(c.runtime.bundle / "native-hip/intel/daily-runtime.json", c.runtime.descriptor);
  EXPECT_EQ(c.outcome(), "<none>");
}

TEST(CatalogIntelReader, ControllerConfiguration) {
  IntelCase c;
  c.runtime.write();
  const std::string development = "Intel daily use requires an explicit development configuration";
  // An empty expected text means that a reader must be found. The bundle must be spelled as its
  // canonical path: "native-hip/.." is refused although it leads back to the bundle, while
  // trailing slashes and a final "/./" are tolerated. Types count as well, so the text "true" and
  // the number 1.0 do not pass for true and 1.
  struct Case {
    const char* key;
    ordered_json value;  // discarded: remove the member
    std::string expected;
  } cases[] = {
      {"development_only", ordered_json(ordered_json::value_t::discarded), development},
      {"development_only", "true", development},
      {"family", "intel-b60", development},
      {"schema", 1.0, development},
      {"bundle", ordered_json(ordered_json::value_t::discarded), "Intel bundle missing"},
      {"bundle", "relative/bundle", "Intel bundle must be canonical and absolute"},
      {"bundle", (c.runtime.bundle / "native-hip/..").string(),
       "Intel bundle must be canonical and absolute"},
      {"bundle", (c.dir.path() / "gone").string(),
       (c.dir.path() / "gone").string() + ": No such file or directory (os error 2)"},
      {"bundle", c.runtime.bundle.string() + "//", ""},
      {"bundle", (c.runtime.bundle / "." / "").string(), ""},
  };
  fs::create_directory_symlink(c.runtime.bundle, c.dir.path() / "bundle-link");
  for (const auto& k : cases) {
    // A fresh copy for each row keeps the changes from piling up. It goes to the call as an
    // argument, so nothing has to be written.
    auto cfg = c.runtime.controller_config;
    // A discarded value never results from valid JSON, so it can mark removal without taking away
    // null or any other value a row might want to set.
    if (k.value.is_discarded())
      cfg.erase(k.key);
    else
      cfg[k.key] = k.value;
    auto result =
        catalog::intel_plan_reader(c.model_home, c.runtime.controller_home, cfg, c.runtime.model_record);
    // Both levels are tested, since ok() alone would also hold for a success that names no reader.
    if (k.expected.empty())
      EXPECT_TRUE(result.ok() && *result)
          << k.key << " " << k.value.dump() << ": " << (result ? "" : result.error());
    else
      EXPECT_EQ(result ? std::string("<ok>") : result.error(), k.expected) << k.key << " " << k.value.dump();
  }
  auto linked = c.runtime.controller_config;
  // The link leads to the very bundle that is accepted under its own name, so only the spelling
  // can be the reason for the refusal.
  linked["bundle"] = (c.dir.path() / "bundle-link").string();
  auto result =
      catalog::intel_plan_reader(c.model_home, c.runtime.controller_home, linked, c.runtime.model_record);
  EXPECT_EQ(result ? std::string("<ok>") : result.error(), "Intel bundle must be canonical and absolute");
}

TEST(CatalogIntelReader, DescriptorChecks) {
  // Each row spoils one field of a descriptor that is otherwise complete. A null stands for a
  // missing value and gives the same error. The calibrated flag builds the row on a calibrated
  // runtime: microbatch 8 without calibration is refused, and so is 2 with it.
  struct Case {
    const char* what;
    const char* key;
    ordered_json value;
    bool calibrated;
    std::string expected;
  } cases[] = {
      {"schema 2", "schema", 2, false, kDescriptorText},
      {"not development only", "development_only", false, false, kDescriptorText},
      {"development only as text", "development_only", "true", false, kDescriptorText},
      {"common runtime schema 2", "common_runtime_schema", 2, false, kDescriptorText},
      {"common runtime schema missing", "common_runtime_schema", nullptr, false, kDescriptorText},
      {"common API schema 2", "common_api_schema", 2, false, kDescriptorText},
      {"common API schema as text", "common_api_schema", "1", false, kDescriptorText},
      {"other family", "family", "intel", false, kDescriptorText},
      {"runtime root", "runtime_root", "./", false, kDescriptorText},
      {"microbatch 8 without calibration", "microbatch", 8, false, kDescriptorText},
      {"microbatch 2", "microbatch", 2, true, kDescriptorText},
      {"context 0", "context_tokens", 0, false, kDescriptorText},
      {"other daily home", "daily_home", "/elsewhere", false, kDescriptorText},
      {"other controller home", "controller_home", "/elsewhere", false, kDescriptorText},
      {"sources not an object", "source_files", ordered_json::array(), false, "Intel reader sources missing"},
      {"no candidate", "candidate_directory", nullptr, false, "Intel candidate missing"},
      {"no profile", "common_profile", 5, false, "Intel profile missing"},
  };
  for (const auto& k : cases) {
    IntelCase c(k.calibrated);
    if (k.calibrated) c.runtime.descriptor["calibration"] = {{"schema", 1}};
    c.runtime.write();
    // Set after write(), and then only the descriptor is written again. The other files keep their
    // contents, so the changed field is all that can fail.
    c.runtime.descriptor[k.key] = k.value;
    fixture::write_json(c.runtime.bundle / "native-hip/intel/daily-runtime.json", c.runtime.descriptor);
    EXPECT_EQ(c.outcome(), k.expected) << k.what;
  }

  IntelCase upper;
  upper.runtime.write();
  std::string upper_sha = upper.runtime.model_record["sha256"];
  // std::toupper takes an int that must fit an unsigned char; the cast keeps a negative char from
  // reaching it.
  for (auto& ch : upper_sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.runtime.model_record["sha256"] = upper_sha;
  upper.runtime.descriptor["model_sha256"] = upper_sha;
  fixture::write_json(upper.runtime.bundle / "native-hip/intel/daily-runtime.json", upper.runtime.descriptor);
  // A hex identity may be upper case; then the template's pin no longer matches.
  EXPECT_EQ(upper.outcome(), kProfileText);

  IntelCase short_sha;
  // Record and descriptor agree on "abc", so the case gets past the answer for another model. What
  // fails is the form of the identity, which is too short for a SHA-256 digest.
  short_sha.runtime.model_record["sha256"] = "abc";
  short_sha.runtime.descriptor["model_sha256"] = "abc";
  short_sha.runtime.write();
  EXPECT_EQ(short_sha.outcome(), kDescriptorText);
}

TEST(CatalogIntelReader, SourceFiles) {
  {
    IntelCase c;
    // One name too many makes the set of sources differ. The set is compared before the files are
    // read: the file removed below would otherwise give "No such file or directory".
    c.runtime.descriptor["source_files"]["native-hip/extra.py"] = fixture::sha256("x");
    c.runtime.write();
    fs::remove(c.runtime.bundle / "native-hip/intel_daily.py");  // never read
    EXPECT_EQ(c.outcome(), "Intel reader source set differs");
  }
  {
    // A calibrated runtime needs the thirteen files even with microbatch 1.
    IntelCase c(false);
    c.runtime.descriptor["calibration"] = {{"schema", 1}};
    c.runtime.write();
    EXPECT_EQ(c.outcome(), "Intel reader source set differs");
  }
  {
    IntelCase c;
    c.runtime.write();
    auto& sources = c.runtime.descriptor["source_files"];
    // One required name is swapped for another, so the number of sources stays the same. The
    // result is the text for a missing source, not the one for a differing set as with an extra
    // name.
    sources.erase("native-hip/resident_owner.py");
    sources["native-hip/other.py"] = fixture::sha256("x");
    fixture::write_json(c.runtime.bundle / "native-hip/intel/daily-runtime.json", c.runtime.descriptor);
    EXPECT_EQ(c.outcome(), "Intel reader source missing");
  }
  {
    IntelCase c;
    c.runtime.write();
    // The descriptor still holds the digest of the old content, so the pin no longer fits.
    fixture::write_file(c.runtime.bundle / "native-hip/device_identity.py", "changed\n");
    EXPECT_EQ(c.outcome(), "Intel reader input pin changed");
  }
  {
    IntelCase c;
    c.runtime.write();
    std::string upper = c.runtime.descriptor["source_files"]["native-hip/pimlax_daily.py"];
    // Source pins are compared as exact text: the same digest in upper case counts as changed. The
    // model identity is less strict and may be upper case, as DescriptorChecks shows.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.runtime.descriptor["source_files"]["native-hip/pimlax_daily.py"] = upper;
    fixture::write_json(c.runtime.bundle / "native-hip/intel/daily-runtime.json", c.runtime.descriptor);
    EXPECT_EQ(c.outcome(), "Intel reader input pin changed");
  }
  {
    // A link inside the bundle is refused even when its digest matches.
    IntelCase c;
    c.runtime.write();
    const auto file = c.runtime.bundle / "native-hip/private_evidence.py";
    // The real file stays beside the link with the same bytes, so nothing but being a link can
    // cause the refusal. The link's target is relative and is looked up from the directory that
    // holds the link.
    fs::rename(file, c.runtime.bundle / "native-hip/real_evidence.py");
    fs::create_symlink("real_evidence.py", file);
    EXPECT_EQ(c.outcome(), "Intel input escapes bundle or is not regular");
  }
  {
    IntelCase c;
    c.runtime.write();
    fs::remove(c.runtime.bundle / "native-hip/model_http_profile.py");
    EXPECT_EQ(c.outcome(), (c.runtime.bundle / "native-hip/model_http_profile.py").string() +
                               ": No such file or directory (os error 2)");
  }
}

TEST(CatalogIntelReader, PinnedInputsStayInsideTheBundle) {
  IntelCase c;
  c.runtime.write();
  const auto outside = c.dir.path() / "outside";
  // Writes the runtime's own manifest outside the bundle, so its place is what gets refused and
  // not a missing file. The three spellings all lead there: an absolute path, "..", and
  // "native-hip/../../outside", which goes down one level and up two.
  fixture::write_file(outside / "manifest.json", c.runtime.manifest.dump(2));
  for (const std::string& candidate :
       {outside.string(), std::string("../outside"), std::string("native-hip/../../outside")}) {
    c.runtime.descriptor["candidate_directory"] = candidate;
    fixture::write_json(c.runtime.bundle / "native-hip/intel/daily-runtime.json", c.runtime.descriptor);
    EXPECT_EQ(c.outcome(), "Intel input escapes bundle or is not regular") << candidate;
  }
  c.runtime.descriptor["candidate_directory"] = "native-hip/intel";  // a directory named manifest.json
  // This candidate lies inside the bundle, but its manifest.json is a directory. The same text
  // serves for escapes and for anything that is not a regular file.
  fs::create_directories(c.runtime.bundle / "native-hip/intel/manifest.json");
  fixture::write_json(c.runtime.bundle / "native-hip/intel/daily-runtime.json", c.runtime.descriptor);
  EXPECT_EQ(c.outcome(), "Intel input escapes bundle or is not regular");
}

TEST(CatalogIntelReader, ManifestProfileAndTemplate) {
  // change edits the JSON before write(), which brings the pins into line with the new contents.
  // The files then pass the digest check, and the rows fail for what they say. An empty expected
  // text means the runtime's reader: a microbatch of 1 written out in the template is fine.
  struct Case {
    const char* what;
    std::function<void(IntelRuntime&)> change;
    std::string expected;
  } cases[] = {
      {"manifest without logits_dump", [](IntelRuntime& r) { r.manifest.erase("logits_dump"); },
       kProfileText},
      {"manifest diagnostic flag on", [](IntelRuntime& r) { r.manifest["dflash2_gate_diagnostic"] = true; },
       kProfileText},
      {"manifest state", [](IntelRuntime& r) { r.manifest["state"] = "RUN"; }, kProfileText},
      {"manifest http off", [](IntelRuntime& r) { r.manifest["prepared_server_http"] = false; },
       kProfileText},
      {"client file digest differs",
       [](IntelRuntime& r) {
         r.manifest["files"]["bin/pimlax-native-rozorivuva"]["sha256"] = fixture::sha256("x");
       },
       kProfileText},
      {"profile family", [](IntelRuntime& r) { r.profile["family"] = "intel"; }, kProfileText},
      {"profile not development only", [](IntelRuntime& r) { r.profile["development_only"] = false; },
       kProfileText},
      {"profile client pin",
       [](IntelRuntime& r) { r.profile["candidate_pins"]["client_sha256"] = fixture::sha256("y"); },
       kProfileText},
      {"template other model path", [](IntelRuntime& r) { r.model_template["model"] = "/models/other.gguf"; },
       kProfileText},
      {"template context", [](IntelRuntime& r) { r.model_template["context_tokens"] = 8192; }, kProfileText},
      {"template expected tokens", [](IntelRuntime& r) { r.model_template["expected_tokens"] = {0}; },
       kProfileText},
      {"template dflash_draft null", [](IntelRuntime& r) { r.model_template["dflash_draft"] = nullptr; },
       kProfileText},
      {"template generated tokens", [](IntelRuntime& r) { r.model_template["generated_tokens"] = 1; },
       kProfileText},
      {"template microbatch 1 explicit", [](IntelRuntime& r) { r.model_template["microbatch_tokens"] = 1; },
       ""},
      {"template without microbatch, descriptor 8",
       [](IntelRuntime& r) {
         // Sets all that a microbatch of 8 needs on the descriptor's side, the calibration object
         // and the calibrated file set included. The template's silence about it is then the only
         // disagreement left.
         r.descriptor["microbatch"] = 8;
         r.descriptor["calibration"] = {{"schema", 1}};
         r.calibrated = true;
       },
       kProfileText},
  };
  for (const auto& k : cases) {
    IntelCase c;
    k.change(c.runtime);
    c.runtime.write();
    EXPECT_EQ(c.outcome(), k.expected.empty() ? c.runtime.reader().string() : k.expected) << k.what;
  }

  // The profile pins the launcher it was made for; written after the rest,
  // since write() fills the pin in.
  for (const bool same : {true, false}) {
    // The round with same set is the control: rewriting the profile by hand must still qualify, so
    // that the failure of the other round comes from the launcher digest alone.
    IntelCase launcher;
    launcher.runtime.write();
    if (!same) launcher.runtime.profile["launcher_sha256"] = fixture::sha256("another launcher");
    // Kept in one string so that the file and the digest below cover the same bytes. A stale pin
    // would end the check with "Intel reader input pin changed" before the launcher was compared.
    const std::string profile_text = launcher.runtime.profile.dump(2);
    fixture::write_file(
        launcher.runtime.bundle / launcher.runtime.descriptor["common_profile"].get<std::string>(),
        profile_text);
    launcher.runtime.descriptor["common_profile_sha256"] = fixture::sha256(profile_text);
    fixture::write_json(launcher.runtime.bundle / "native-hip/intel/daily-runtime.json",
                        launcher.runtime.descriptor);
    EXPECT_EQ(launcher.outcome(), same ? launcher.runtime.reader().string() : kProfileText) << same;
  }

  IntelCase bad_json;
  bad_json.runtime.write();
  const auto manifest_path = bad_json.runtime.bundle / "native-hip/intel/candidate/manifest.json";
  fixture::write_file(manifest_path, "{");
  // The pin is made to fit the broken text, so the digest check passes and the parser is reached.
  // Its position text in the error proves that.
  bad_json.runtime.descriptor["manifest_sha256"] = fixture::sha256("{");
  fixture::write_json(bad_json.runtime.bundle / "native-hip/intel/daily-runtime.json",
                      bad_json.runtime.descriptor);
  EXPECT_NE(bad_json.outcome().find(" at line 1 column "), std::string::npos);

  IntelCase stale_template;
  stale_template.runtime.write();
  // The opposite case: "{}" is valid JSON but the descriptor's pin is left alone, so the digest
  // check stops it before its content matters.
  fixture::write_file(stale_template.runtime.bundle / "native-hip/intel/profile/model.template.json", "{}");
  EXPECT_EQ(stale_template.outcome(), "Intel reader input pin changed");
}

}  // namespace

// ---- qualified plan and settings readers ----

namespace {

using fixture::NativeRuntime;

// Plan and settings readers give a path or an error, with nothing in between: when no runtime fits
// the model, the path is the home's default tool, h.tool().
std::string outcome_of(const result::Result<fs::path>& reader) {
  return reader ? reader->string() : reader.error();
}

// A native daily home whose bundle lists model "m" (backend hip, with a
// record naming its file's digest) and "metal-m" (backend metal).
struct ReaderHome {
  TempDir dir;
  DailyHome h{dir.path()};
  // Goes both into the catalogue record of "m" and into every runtime made by runtime(). The
  // shared digest is what lets such a runtime qualify for that model.
  std::string sha = fixture::sha256("model m");
  ReaderHome() {
    h.config(h.native_config());
    fixture::write_file(h.tool(), "# default tool\n");
    h.bundle_models({{"m", {{"backend", "hip"}, {"record", h.model_record("m", sha)}}},
                     {"metal-m", {{"backend", "metal"}}},
                     {"pending-m", {{"backend", "deepseek41-pending"}}},
                     {"no-record", {{"backend", "hip"}}}});
  }
  // The caller changes the returned object's JSON as a case needs and then calls write(). Family
  // and bundle are separate arguments, so two families can share one bundle or have one each.
  NativeRuntime runtime(const std::string& family, const std::string& bundle, bool common = false) {
    return NativeRuntime(h.home, dir.path() / bundle, family, sha, common);
  }
  std::string plan(const std::string& model = "m") { return outcome_of(catalog::plan_reader(h.home, model)); }
};

TEST(CatalogPlanReader, MetalModelsTakeTheDefaultReaderWithoutAScan) {
  ReaderHome r;
  fixture::write_file(r.h.home / "broken/config.json", "{");
  EXPECT_EQ(r.plan("metal-m"), r.h.tool().string());
  EXPECT_EQ(r.plan("pending-m"), r.h.tool().string());
  // Choosing for "m" looks through the controller homes, so the broken one must be named on
  // standard error. It does not stop the choice: with no runtime left the answer is the default
  // tool, as for the two Metal models above.
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.plan("m"), r.h.tool().string());
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "controller home left out: " + (r.h.home / "broken/config.json").string() + ": ", 0),
            0u);
}

TEST(CatalogPlanReader, UnknownModelIsQuoted) {
  ReaderHome r;
  // Quote, backslash and tab come out escaped inside the quotes, so a name with odd characters
  // still gives a message on one line. The single quote in the next check is left as it is.
  EXPECT_EQ(r.plan("a\"b\\c\td"), R"(unknown model "a\"b\\c\td")");
  EXPECT_EQ(outcome_of(catalog::settings_reader(r.h.home, "x'y", std::nullopt)), R"(unknown model "x'y")");
}

TEST(CatalogPlanReader, QualifiedNativeRuntime) {
  ReaderHome r;
  EXPECT_EQ(r.plan(), r.h.tool().string());  // no controller homes
  // Neither this home, whose family holds a slash, nor the plain file below can serve as a
  // controller home. They are there to show that such entries do not hinder the good runtime.
  fixture::write_json(r.h.home / "odd/config.json", {{"family", "a/b"}});
  fixture::write_file(r.h.home / "plain-file", "x");
  auto rt = r.runtime("amd", "amd-bundle");
  rt.write();
  // The catalog returns the canonical path, so the expectation is resolved too; the two could
  // differ if the temp directory were itself reached through a link.
  EXPECT_EQ(r.plan(), fs::canonical(rt.reader()).string());
  // Without a qualification file the bundle's family has none: default.
  fs::remove(rt.qualification_path());
  EXPECT_EQ(r.plan(), r.h.tool().string());
}

// Listing steps that fail as a directory read does part-way: the iterator
// is left at its end, the error is set.
void fail_at_first_step(fs::directory_iterator& entries, std::error_code& ec) {
  entries = fs::directory_iterator();
  ec = std::make_error_code(std::errc::io_error);
}
void fail_instead_of_the_end(fs::directory_iterator& entries, std::error_code& ec) {
  // Steps normally until the last entry and then turns the end into an error. The iterator looks
  // the same after a finished listing and after a failed one, so only ec tells them apart; every
  // entry has been handed out by then and the listing must still be refused.
  entries.increment(ec);
  if (!ec && entries == fs::directory_iterator()) ec = std::make_error_code(std::errc::io_error);
}

TEST(CatalogPlanReader, AListingThatFailsPartWayIsAnErrorNotAChoice) {
  ReaderHome r;
  auto rt = r.runtime("amd", "amd-bundle");
  rt.write();
  ASSERT_EQ(r.plan(), fs::canonical(rt.reader()).string());
  for (auto step : {fail_at_first_step, fail_instead_of_the_end}) {
    // The hook outlasts a single call, so the previous one is kept and put back before the check.
    // The outcome is stored in a string for that reason.
    const auto previous = catalog::set_listing_step(step);
    // The same home gave a reader a moment ago. With a partial listing a second matching runtime
    // could go unseen and an ambiguous choice would look clear, so an error must come back instead
    // of a reader or the default tool.
    const std::string outcome = r.plan();
    catalog::set_listing_step(previous);
    EXPECT_EQ(outcome, "daily home: " + r.h.home.string() + ": Input/output error (os error 5)");
  }
  EXPECT_EQ(r.plan(), fs::canonical(rt.reader()).string());
}

TEST(CatalogPlanReader, QualificationChecks) {
  // Edits in before are covered by the pins that write() makes, so those rows fail for what the
  // files say; edits in after change what already lies on disk. "default" stands for the home's
  // tool and "{reader}" for the runtime's reader, since these paths are known only once the row
  // has its temp directory.
  struct Case {
    const char* what;
    std::function<void(NativeRuntime&)> before;  // changes before write()
    std::function<void(NativeRuntime&)> after;   // changes after write()
    std::string expected;                        // "" = the runtime's reader
  } cases[] = {
      {"qualified", nullptr, nullptr, ""},
      {"another model, schema 2",
       [](NativeRuntime& rt) {
         // The bad schema goes unreported here, because a runtime for another model is passed over
         // first. The next row has the same schema with the right model and fails.
         rt.qualification["model_sha256"] = fixture::sha256("other");
         rt.qualification["schema"] = 2;
       },
       nullptr, "default"},
      {"schema 2", [](NativeRuntime& rt) { rt.qualification["schema"] = 2; }, nullptr,
       "invalid runtime qualification or model identity"},
      {"no daily home", [](NativeRuntime& rt) { rt.qualification.erase("daily_home"); }, nullptr,
       "runtime daily home missing"},
      {"other daily home", [](NativeRuntime& rt) { rt.qualification["daily_home"] = rt.bundle.string(); },
       nullptr, "runtime has a different settings home"},
      {"no runtime root", [](NativeRuntime& rt) { rt.qualification["runtime_root"] = 1; }, nullptr,
       "runtime root missing"},
      {"no candidate", [](NativeRuntime& rt) { rt.qualification.erase("candidate_directory"); }, nullptr,
       "candidate directory missing"},
      {"candidate outside", [](NativeRuntime& rt) { rt.qualification["candidate_directory"] = ".."; },
       nullptr, "runtime candidate is outside its bundle"},
      {"common schema null", [](NativeRuntime& rt) { rt.qualification["common_runtime_schema"] = nullptr; },
       nullptr, "unsupported common runtime schema"},
      {"upper-case pin", nullptr,
       [](NativeRuntime& rt) {
         // The same digest in capitals: the manifest pin is compared as text, like the Intel
         // source pins. The qualification is written by hand because write() has already run.
         std::string pin = rt.qualification["manifest_sha256"];
         for (auto& ch : pin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         rt.qualification["manifest_sha256"] = pin;
         fixture::write_json(rt.qualification_path(), rt.qualification);
       },
       "runtime candidate pin changed"},
      {"diagnostic manifest", [](NativeRuntime& rt) { rt.manifest["diagnostic"] = true; }, nullptr,
       "unqualified model reader"},
      {"manifest without diagnostic", [](NativeRuntime& rt) { rt.manifest.erase("diagnostic"); }, nullptr,
       "unqualified model reader"},
      {"reader missing", nullptr, [](NativeRuntime& rt) { fs::remove(rt.reader()); },
       "{reader}: No such file or directory (os error 2)"},
      {"reader is a link out of the bundle", nullptr,
       [](NativeRuntime& rt) {
         // The link's target exists, so this is not the missing-reader case above; what is wrong
         // is that it lies outside the bundle.
         fixture::write_file(rt.bundle.parent_path() / "elsewhere.py", "x");
         fs::remove(rt.reader());
         fs::create_symlink(rt.bundle.parent_path() / "elsewhere.py", rt.reader());
       },
       "unqualified model reader"},
  };
  for (const auto& c : cases) {
    ReaderHome r;
    auto rt = r.runtime("amd", "amd-bundle");
    if (c.before) c.before(rt);
    rt.write();
    if (c.after) c.after(rt);
    // fs::canonical throws when the path does not exist. The conditional calls it only for rows
    // that expect the runtime's reader, so the row that removes the reader never gets there.
    std::string expected = c.expected.empty()        ? fs::canonical(rt.reader()).string()
                           : c.expected == "default" ? r.h.tool().string()
                                                     : c.expected;
    // 8 is the length of "{reader}", so only the placeholder is replaced and the rest of the
    // message stays.
    if (expected.starts_with("{reader}")) expected.replace(0, 8, rt.reader().string());
    EXPECT_EQ(r.plan(), expected) << c.what;
  }
  ReaderHome r;
  r.runtime("amd", "amd-bundle").write();
  // A qualified runtime is in place, but this hip model names no record and so has no digest to
  // compare. That is an error, not a reason to use the default tool.
  EXPECT_EQ(outcome_of(catalog::plan_reader(r.h.home, "no-record")), "model record missing");
}

// One bad entry of the model home keeps to itself: the other controller home
// still gives the model its reader. A controller home whose configuration
// cannot be used is said on standard error with its file; an entry that is no
// controller home (its config.json a FIFO or a device) or that went away
// while the home was listed is passed over.
TEST(CatalogPlanReader, ABadEntryOfTheModelHomeKeepsToItself) {
  // Stands in for homes that vanish during the listing. The current entry gives the home's path,
  // so it is read before the iterator moves on. The order of a directory is not fixed, hence three
  // names rather than one. Later steps find nothing to delete, and the error_code overload keeps
  // remove_all from throwing.
  const auto gone_while_listed = [](fs::directory_iterator& entries, std::error_code& ec) {
    for (const char* name : {"gone-1", "gone-2", "gone-3"}) {
      std::error_code ignored;
      fs::remove_all(entries->path().parent_path() / name, ignored);
    }
    entries.increment(ec);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& bad)> make;
    std::string said;  // what follows the bad entry's config.json path; "" for nothing said
    catalog::ListingStep step = nullptr;
  } cases[] = {
      {"not JSON", [](const fs::path& bad) { fixture::write_file(bad / "config.json", "{"); }, ": "},
      {"no bundle",
       [](const fs::path& bad) {
         fixture::write_json(bad / "config.json", {{"schema", 1}, {"family", "amd"}});
       },
       ": runtime bundle missing"},
      {"a bundle that is not there",
       [](const fs::path& bad) {
         fixture::write_json(bad / "config.json", {{"schema", 1},
                                                   {"family", "amd"},
                                                   {"bundle", "/nonexistent/no-such-bundle"},
                                                   {"host_profile", "/nonexistent/host-profile.json"}});
       },
       ": /nonexistent/no-such-bundle: No such file or directory"},
      {"relative bundle",
       [](const fs::path& bad) {
         fixture::write_json(bad / "config.json",
                             {{"schema", 1}, {"family", "amd"}, {"bundle", "amd-bundle"}});
       },
       ": runtime bundle must be absolute"},
      {"a FIFO",
       [](const fs::path& bad) {
         fs::create_directories(bad);
         // Opening a FIFO to read normally waits for a writer, and none comes, so the test would
         // hang if config.json were opened like a plain file. A failing ASSERT_EQ returns only
         // from this lambda, not from the test.
         ASSERT_EQ(::mkfifo((bad / "config.json").c_str(), 0600), 0);
       },
       ""},
      {"a link to a device",
       [](const fs::path& bad) {
         fs::create_directories(bad);
         // /dev/zero has no end, so a loader that read until end of file would not come back.
         fs::create_symlink("/dev/zero", bad / "config.json");
       },
       ""},
      {"removed while listed",
       [](const fs::path& bad) {
         // Those listed after the first step are gone when examined.
         for (const char* name : {"gone-1", "gone-2", "gone-3"}) {
           const fs::path gone = bad.parent_path() / name;
           fixture::write_json(gone / "config.json",
                               {{"schema", 1}, {"family", "amd"}, {"bundle", (gone / "bundle").string()}});
           // One of these may be examined before the first step removes it, and it must cause no
           // message either. Its bundle directory exists but holds no qualification, so it simply
           // offers no reader.
           fs::create_directories(gone / "bundle");
         }
       },
       "", gone_while_listed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderHome r;
    auto rt = r.runtime("amd", "amd-bundle");
    rt.write();
    const fs::path bad = r.h.home / "bad";
    c.make(bad);
    // Set only after the homes are made and taken back before the checks. For rows without a step
    // this passes null.
    const auto previous = catalog::set_listing_step(c.step);
    testing::internal::CaptureStderr();
    const std::string plan = r.plan();
    const std::string said = testing::internal::GetCapturedStderr();
    catalog::set_listing_step(previous);
    EXPECT_EQ(plan, fs::canonical(rt.reader()).string());
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      const std::string start = "controller home left out: " + (bad / "config.json").string() + c.said;
      EXPECT_EQ(said.rfind(start, 0), 0u) << said;
      // The first newline is also the last character, so exactly one line was written, whatever
      // the parser's or the system's own wording adds to it.
      EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    }
  }
}

TEST(CatalogPlanReader, Ambiguity) {
  {
    // Two controller homes naming one bundle lead to one reader.
    ReaderHome r;
    auto a = r.runtime("amd", "shared-bundle");
    a.write();
    auto b = r.runtime("amd2", "shared-bundle");
    b.write();
    // Both candidates resolve to one canonical path and count once. Ambiguity is about different
    // readers, not about the number of controller homes.
    EXPECT_EQ(r.plan(), fs::canonical(a.reader()).string());
  }
  {
    ReaderHome r;
    // Both runtimes carry the digest of "m", so either would qualify alone. With two different
    // readers neither is preferred, not even by listing order.
    r.runtime("amd", "bundle-a").write();
    r.runtime("amd2", "bundle-b").write();
    EXPECT_EQ(r.plan(), "ambiguous qualified model reader");
  }
}

TEST(CatalogPlanReader, CommonRuntimeProfile) {
  // change runs before write(), so the profile's pin fits its content and the rows fail for what
  // the files say. The pin and the profile's place are tested after the loop.
  struct Case {
    const char* what;
    std::function<void(NativeRuntime&)> change;
    std::string expected;
  } cases[] = {
      {"qualified", nullptr, ""},
      {"profile for another model",
       [](NativeRuntime& rt) { rt.profile["model_sha256"] = fixture::sha256("x"); },
       "unqualified model reader"},
      {"profile backend", [](NativeRuntime& rt) { rt.profile["backend"] = "hip"; },
       "unqualified common model reader profile or diagnostic artifact"},
      {"profile microbatch", [](NativeRuntime& rt) { rt.profile["microbatch"] = 8; },
       "unqualified common model reader profile or diagnostic artifact"},
      {"source revision empty",
       [](NativeRuntime& rt) {
         // Both sides are emptied together, so they still agree. Agreement is not enough: an empty
         // revision identifies no source.
         rt.qualification["source_revision"] = "";
         rt.profile["source_commit"] = "";
       },
       "unqualified common model reader profile or diagnostic artifact"},
      {"manifest flag missing", [](NativeRuntime& rt) { rt.manifest.erase("amd_dflash2_draft_diagnostic"); },
       "unqualified common model reader profile or diagnostic artifact"},
      {"client identity", [](NativeRuntime& rt) { rt.manifest["client_sha256"] = "abc"; },
       "common runtime client identity missing"},
      {"profile missing", [](NativeRuntime& rt) { rt.qualification.erase("common_profile"); },
       "common runtime profile missing"},
  };
  for (const auto& c : cases) {
    ReaderHome r;
    auto rt = r.runtime("amd", "amd-bundle", true);
    if (c.change) c.change(rt);
    rt.write();
    EXPECT_EQ(r.plan(), c.expected.empty() ? fs::canonical(rt.reader()).string() : c.expected) << c.what;
  }
  {
    ReaderHome r;
    auto rt = r.runtime("amd", "amd-bundle", true);
    rt.write();
    // Replaces the profile but not its digest in the qualification, so the pin check is what
    // fails.
    fixture::write_file(rt.bundle / "profiles/common.json", "{}");
    EXPECT_EQ(r.plan(), "common runtime profile pin changed");
    rt.qualification["common_profile"] = "../outside.json";
    // The file exists outside the bundle, so the refusal is not about a missing file. The path
    // error comes back rather than the pin text, which shows that the place is checked before the
    // digest.
    fixture::write_file(rt.bundle.parent_path() / "outside.json", "{}");
    fixture::write_json(rt.qualification_path(), rt.qualification);
    EXPECT_EQ(r.plan(), "common runtime profile escapes its root or is not regular");
  }
}

TEST(CatalogRuntimeQualifications, Catalogue) {
  TempDir dir;
  const fs::path bundle = dir.path() / "rt";
  const std::string bootstrap = "native-hip/fam/daily-runtime.json";
  const auto qualification = [](const std::string& model, int context) {
    return ordered_json{{"schema", 1}, {"model_sha256", model}, {"context_tokens", context}};
  };
  fixture::write_json(bundle / bootstrap, {{"schema", 1}});  // never checked for model/context
  fixture::write_json(bundle / "q/a.json", qualification("A", 512));
  fixture::write_json(bundle / "q/b.json", qualification("A", 1024));
  fixture::write_json(bundle / "q/c.json", qualification("A", 512));
  const fs::path catalogue_path = bundle / "native-hip/fam/daily-runtimes.json";
  // Writes the catalogue if one is given and returns the number of records or the error. A null
  // argument leaves the disk as it is: the first call finds no catalogue that way, and the last
  // one finds the link.
  auto outcome = [&](const ordered_json& catalogue) {
    if (!catalogue.is_null()) fixture::write_json(catalogue_path, catalogue);
    auto result = catalog::runtime_qualifications(bundle, "fam");
    return result ? std::to_string(result->size()) + " records" : result.error();
  };
  EXPECT_EQ(outcome(nullptr), "1 records");  // bootstrap alone, without a catalogue
  // Takes JSON values instead of strings, so that a case can put the number 3 among the paths.
  const auto list = [](std::vector<ordered_json> paths) {
    return ordered_json{{"schema", 1}, {"qualifications", paths}};
  };
  fixture::write_json(bundle / "q/boot.json", qualification("B", 512));
  // The bootstrap file is the one that was accepted alone just above. Once a catalogue lists it,
  // it must name its model like any other entry.
  EXPECT_EQ(outcome(list({"q/a.json", "q/b.json", "q/boot.json", bootstrap})), "qualification model missing");
  fs::remove(bundle / bootstrap);
  fixture::write_json(bundle / bootstrap, qualification("Z", 512));
  // Entries are told apart by model and context together: A with 512, A with 1024 and Z with 512
  // make three. In the next check q/a.json and q/c.json are both A with 512 and clash.
  EXPECT_EQ(outcome(list({"q/a.json", "q/b.json", bootstrap})), "3 records");
  EXPECT_EQ(outcome(list({"q/a.json", "q/c.json", bootstrap})), "ambiguous runtime model/context candidate");
  EXPECT_EQ(outcome(list({"q/a.json"})), "runtime catalog must preserve bootstrap qualification");
  EXPECT_EQ(outcome(list({"q/a.json", 3, bootstrap})), "invalid qualification path");
  EXPECT_EQ(outcome({{"schema", 2}, {"qualifications", ordered_json::array({bootstrap})}}),
            "invalid runtime catalog");
  EXPECT_EQ(outcome({{"schema", 1}, {"qualifications", bootstrap}}), "invalid runtime catalog");
  EXPECT_EQ(outcome(list({(bundle / "q/a.json").string(), bootstrap})),
            "qualification path escapes bundle or is not regular");
  // An absolute path is refused with the text above when its file exists, but here the missing
  // file is reported. The file is therefore looked up before its spelling is judged.
  EXPECT_EQ(outcome(list({(bundle / "q/none.json").string(), bootstrap})),
            (bundle / "q/none.json").string() + ": No such file or directory (os error 2)");
  // Leads to the accepted q/a.json, inside the bundle; the ".." in its spelling is enough for the
  // refusal.
  EXPECT_EQ(outcome(list({"q/../q/a.json", bootstrap})),
            "qualification path escapes bundle or is not regular");
  fixture::write_json(bundle / "q/a2.json", {{"context_tokens", 1}});
  fixture::write_json(bundle / "q/a2.json", qualification("Y", 512));
  // A leading "./" and a doubled slash are tolerated, unlike "..": they do not change which
  // directories the path goes through.
  EXPECT_EQ(outcome(list({"./q//a2.json", bootstrap})), "2 records");
  // A context of -1 is treated like no context at all.
  fixture::write_json(bundle / "q/noctx.json", {{"model_sha256", "C"}, {"context_tokens", -1}});
  EXPECT_EQ(outcome(list({"q/noctx.json", bootstrap})), "qualification context missing");

  // A catalogue reached through a link is refused even when it is good.
  const fs::path real = bundle / "native-hip/fam/real-runtimes.json";
  fixture::write_json(real, list({bootstrap}));
  fs::remove(catalogue_path);
  // The link and its target lie in the same directory and the list is good, so only the link can
  // be at fault. The old catalogue had to be removed first, as create_symlink does not replace a
  // file.
  fs::create_symlink(real, catalogue_path);
  EXPECT_EQ(outcome(nullptr), "invalid runtime catalog path");
}

// An Intel runtime serving model "m" of a reader home, its record in the
// catalogue holding the runtime's model identity.
struct IntelHome : ReaderHome {
  // Built from h and dir, which belong to the base class and so exist before this member is
  // initialised.
  fixture::IntelRuntime intel{h.home, dir.path() / "intel-bundle"};
  // Passing false holds back the runtime's files so that the caller can change the object first,
  // as the calibration test does. The model record is written either way.
  explicit IntelHome(bool write = true) {
    // From here on "m" has the Intel model's digest and no longer sha. A runtime from runtime()
    // still carries sha and fits "m" only after its digests are changed, as the next test does.
    fixture::write_json(h.bundle / "records/m.json", intel.model_record);
    if (write) intel.write();
  }
};

TEST(CatalogPlanReader, IntelReaderWinsAndItsFailureOnlyWarns) {
  {
    IntelHome r;
    auto native = r.runtime("amd", "amd-bundle");
    // Gives the native runtime the digest that "m" now has, in both places that state it. Two
    // runtimes then fit the model, and the result shows that the Intel one comes first and is not
    // reported as ambiguous.
    native.qualification["model_sha256"] = r.intel.model_record["sha256"];
    native.manifest["model_sha256"] = r.intel.model_record["sha256"];
    native.write();
    EXPECT_EQ(r.plan(), r.intel.reader().string());
  }
  {
    IntelHome r;
    // For a plan, an unusable Intel configuration costs one warning line and the choice goes on to
    // the default tool. settings_reader returns the same text as an error when the placement
    // selects the Intel device.
    r.intel.controller_config.erase("development_only");
    fixture::write_json(r.intel.controller_home / "config.json", r.intel.controller_config);
    testing::internal::CaptureStderr();
    const auto reader = r.plan();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Intel development reader unavailable: Intel daily use requires an explicit development "
              "configuration\n");
    EXPECT_EQ(reader, r.h.tool().string());
  }
}

TEST(CatalogSettingsReader, IntelB60Placement) {
  IntelHome r;
  const auto device = [](const std::string& id) { return ordered_json{{"device_id", id}}; };
  const auto placement = [&](std::vector<ordered_json> devices) {
    return std::optional<ordered_json>(ordered_json{{"devices", devices}});
  };
  auto reader = [&](const std::optional<ordered_json>& p) {
    return outcome_of(catalog::settings_reader(r.h.home, "m", p));
  };
  // One matching device is enough, here the second of two. The match is by the prefix
  // "pci:8086:e211:" with its last colon: the id that ends there still counts, while the one
  // without the colon gets the default tool.
  EXPECT_EQ(reader(placement({device("pci:1002:7551:1"), device("pci:8086:e211:3")})),
            r.intel.reader().string());
  EXPECT_EQ(reader(placement({device("pci:8086:e211:")})), r.intel.reader().string());
  EXPECT_EQ(reader(placement({device("pci:8086:e211")})), r.h.tool().string());
  // A JSON null is still an argument given by the caller, one that names no device. It is not the
  // same as std::nullopt, which leaves the decision to the stored settings.
  EXPECT_EQ(reader(ordered_json(nullptr)), r.h.tool().string());

  // Without a caller's placement the stored one decides.
  EXPECT_EQ(reader(std::nullopt), r.h.tool().string());  // no settings.json
  r.h.settings({{"m", {{"gpu_placement", {{"devices", ordered_json::array({device("pci:8086:e211:0")})}}}}}});
  EXPECT_EQ(reader(std::nullopt), r.intel.reader().string());
  r.h.settings(ordered_json::array());
  EXPECT_EQ(reader(std::nullopt), "settings.json must be an object");

  // With the Intel device selected, a runtime for another model is an error and not a reason to
  // use the default tool. settings.json is still the array refused above, but a caller's placement
  // keeps it out of the decision.
  r.intel.descriptor["model_sha256"] = fixture::sha256("another model");
  fixture::write_json(r.intel.bundle / "native-hip/intel/daily-runtime.json", r.intel.descriptor);
  EXPECT_EQ(reader(placement({device("pci:8086:e211:3")})), "selected Intel model is not qualified");
  // The descriptor still belongs to another model, yet the configuration error is the one
  // returned, so the controller's configuration is checked first.
  r.intel.controller_config["development_only"] = "true";
  fixture::write_json(r.intel.controller_home / "config.json", r.intel.controller_config);
  EXPECT_EQ(reader(placement({device("pci:8086:e211:3")})),
            "Intel daily use requires an explicit development configuration");
  fs::remove(r.intel.controller_home / "config.json");
  EXPECT_EQ(reader(placement({device("pci:8086:e211:3")})),
            (r.intel.controller_home / "config.json").string() + ": No such file or directory (os error 2)");
}

TEST(CatalogFixedIntelCalibration, Qualification) {
  // The files are held back because the calibration has to be set on the object before they are
  // written.
  IntelHome r(false);
  auto& intel = r.intel;
  intel.calibrated = true;
  intel.fixed_b60_calibration();
  // The constructor wrote this record before the calibration was set up. Writing it again makes
  // the file match the object as it is now.
  fixture::write_json(r.h.bundle / "records/m.json", intel.model_record);
  intel.write();

  // The extra pair of braces makes devices an array that holds one object, rather than an object.
  const ordered_json b60 = {{"devices", {{{"device_id", "pci:8086:e211:1"}}}}};
  const auto check = [&](ordered_json settings) {
    const auto qualified = catalog::fixed_intel_calibration(r.h.home, "m", settings);
    return qualified ? std::string("<qualified>") : qualified.error();
  };
  const std::string differs = "B60 fixed calibration qualification differs";
  EXPECT_EQ(check({{"gpu_placement", b60}, {"context_tokens", 512}}), "<qualified>");
  EXPECT_EQ(check({{"gpu_placement", b60}, {"context_tokens", 512}, {"speculative_mode", "off"}}),
            "<qualified>");
  // A null mode is not the same as an absent one: only leaving it out or writing exactly "off"
  // qualifies.
  EXPECT_EQ(check({{"gpu_placement", b60}, {"context_tokens", 512}, {"speculative_mode", nullptr}}), differs);
  EXPECT_EQ(check({{"gpu_placement", b60}, {"context_tokens", 512}, {"speculative_mode", "OFF"}}), differs);
  EXPECT_EQ(check({{"gpu_placement", b60}, {"context_tokens", 1024}}), differs);
  // Settings without a placement lead to the descriptor under the daily home's own bundle, not to
  // the one in the Intel bundle, and this home has no such file.
  EXPECT_EQ(check(nullptr), (r.h.bundle / "native-hip/intel/daily-runtime.json").string() +
                                ": No such file or directory (os error 2)");

  // write() runs again after the change, so the files are consistent with each other and the
  // baseline digest is the only thing that differs from the qualified case above.
  intel.descriptor["calibration"]["baseline_profile_sha256"] = fixture::sha256("another baseline");
  intel.write();
  EXPECT_EQ(check({{"gpu_placement", b60}, {"context_tokens", 512}}), differs);
}

}  // namespace
