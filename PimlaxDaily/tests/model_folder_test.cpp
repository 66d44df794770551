// Model folders from `folders --json`, and the folder a permission failure names.
#include <gtest/gtest.h>

#include "catalog/model_folder.h"

namespace {

TEST(ModelFolder, ParseTakesAnArrayOfObjectsOnly) {
  struct Case {
    const char* output;
    std::vector<ModelFolder> folders;
  };
  const Case cases[] = {
      {R"([{"name":"a","path":"/x","enabled":true,"preset":1,"exists":true},{"name":"b"},{"path":"/y"},
           {"name":"c","path":"/z","preset":true}])",
       {{"a", "/x", true, false, true}, {"c", "/z", false, true, false}}},
      {R"([{"name":"a","path":"/x"},5])", {}},
      {R"({"name":"a","path":"/x"})", {}},
      {"[]", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelFolder::parse(c.output), c.folders) << c.output;
}

TEST(ModelFolder, DeniedIsTheFirstFolderThePermissionFailureLiesIn) {
  const std::vector<ModelFolder> folders{{"mod", "/Volumes/Mod", true, false, true},
                                         {"models", "/Volumes/Models", true, false, true},
                                         {"slash", "/Volumes/", true, false, true}};
  const std::string denied = "open /Volumes/Models/a.gguf: Operation not permitted";
  EXPECT_EQ(ModelFolder::denied(denied, {folders[0], folders[1]}), folders[1]);
  EXPECT_EQ(ModelFolder::denied(denied, folders), folders[1]) << "the first match in order";
  EXPECT_EQ(ModelFolder::denied(denied, {folders[2], folders[1]}), folders[2])
      << "a path ending in / as it is";
  EXPECT_EQ(ModelFolder::denied("open /Volumes/Models/a.gguf: Permission denied", folders), std::nullopt);
  EXPECT_EQ(ModelFolder::denied("open /volumes/models/a.gguf: Operation not permitted", {folders[1]}),
            std::nullopt);
  EXPECT_EQ(ModelFolder::denied(denied, {}), std::nullopt);
}

}  // namespace
