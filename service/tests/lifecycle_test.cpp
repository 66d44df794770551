#include "lifecycle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lifecycle-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(LifecycleLoad, ReadsJsonAndKeepsKeyOrder) {
  TempDir dir;
  write(dir.path() / "a.json", R"({"z": 1, "a": [true, null], "m": "t"})");
  ordered_json value = lifecycle::load(dir.path() / "a.json");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.dump(), R"({"z":1,"a":[true,null],"m":"t"})");
  write(dir.path() / "s.json", R"("just text")");
  EXPECT_EQ(lifecycle::load(dir.path() / "s.json"), "just text");
}

TEST(LifecycleLoad, BrokenOrAbsentInputsReadAsNull) {
  TempDir dir;
  write(dir.path() / "bad.json", "{\"a\": ");
  write(dir.path() / "empty.json", "");
  write(dir.path() / "trailing.json", "{} x");
  write(dir.path() / "latin1.json", "{\"a\": \"caf\xe9\"}");
  fs::create_directories(dir.path() / "dir.json");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.json");
  for (const char* name : {"missing.json", "bad.json", "empty.json", "trailing.json", "latin1.json", "dir.json",
                           "dangling.json"}) {
    EXPECT_TRUE(lifecycle::load(dir.path() / name).is_null()) << name;
  }
}
