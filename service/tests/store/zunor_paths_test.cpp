/*
 * Checks how directories are chosen from paired ZUNOR_ and PIMLAX_ variables, with folders under
 * HOME as the fallback. The pick tests pass values in directly, while the others set the
 * environment through ScopedEnv and look at home_root, support_root and daily_home. Two names for
 * one directory are accepted, but two different directories are an error, not a matter of
 * precedence.
 */
#include "store/zunor_paths.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using support::ScopedEnv;
using Opt = std::optional<std::string>;

// When both values are set and agree, the first one's spelling is returned unchanged: "/x/y/" with
// "/x/y" gives "/x/y/". Repeated slashes, a trailing slash and an inner "." do not count as
// differences.
TEST(ZunorPaths, PickAcceptsOneOrTwoNamesOfTheSameDirectory) {
  struct Case {
    Opt zunor, pimlax;
    Opt picked;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"/a", std::nullopt, "/a"},
      {"", "/b", "/b"},
      {"\xFF", "/b", "/b"},  // not UTF-8: counts as unset
      {"/x/y/", "/x/y", "/x/y/"},
      {"/x//y", "/x/./y", "/x//y"},
      {"rel/dir", "rel//dir/", "rel/dir"},
  };
  for (const auto& c : cases) {
    auto r = zunor_paths::pick(c.zunor, c.pimlax, "ROOT");
    ASSERT_TRUE(r.ok()) << c.zunor.value_or("-") << " " << c.pimlax.value_or("-") << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.picked.has_value());
    if (c.picked) {
      // Compared as strings, because path equality would overlook a doubled slash and so miss a
      // rewritten spelling.
      EXPECT_EQ(r->value().string(), *c.picked);
    }
  }
}

// The comparison goes by the text of the path: "/x/../y" is not resolved to "/y", and a leading
// "./" makes "./x" differ from "x".
TEST(ZunorPaths, PickRefusesTwoDifferentDirectories) {
  for (auto [a, b] :
       {std::pair{"/x", "/y"}, std::pair{"/x", "x"}, std::pair{"/x/../y", "/y"}, std::pair{"./x", "x"}}) {
    auto r = zunor_paths::pick(std::string(a), std::string(b), "DAILY_HOME");
    ASSERT_FALSE(r.ok()) << a << " " << b;
    EXPECT_EQ(r.error(), "ZUNOR_DAILY_HOME and PIMLAX_DAILY_HOME name different directories");
  }
}

TEST(ZunorPaths, HomeRootPrefersAnExistingPimlaxFolder) {
  support::TempDir dir;
  ScopedEnv env{{"HOME", dir.path().string()}};
  EXPECT_EQ(zunor_paths::home_root(), dir / "Library/Application Support/zuNOR");
  std::filesystem::create_directories(dir / "Library/Application Support");
  // Any kind of entry counts, even a dangling link.
  std::filesystem::create_symlink(dir / "nowhere", dir / "Library/Application Support/Pimlax");
  // The link's target does not exist, so a check that followed links would still answer zuNOR
  // here.
  EXPECT_EQ(zunor_paths::home_root(), dir / "Library/Application Support/Pimlax");
}

TEST(ZunorPaths, EmptyHomeGivesRelativePaths) {
  ScopedEnv env{{"HOME", std::nullopt}};
  EXPECT_EQ(zunor_paths::home_root(), "Library/Application Support/zuNOR");
}

TEST(ZunorPaths, RootsFromVariablesOrFromTheDataFolder) {
  support::TempDir dir;
  ScopedEnv env{{"HOME", dir.path().string()},
                {"ZUNOR_ROOT", std::nullopt},
                {"PIMLAX_ROOT", std::nullopt},
                {"ZUNOR_DAILY_HOME", std::nullopt},
                {"PIMLAX_DAILY_HOME", ""}};
  EXPECT_EQ(zunor_paths::support_root().value(), dir / "Library/Application Support/zuNOR");
  EXPECT_EQ(zunor_paths::daily_home().value(), dir / "Library/Application Support/zuNOR/daily");

  // Laid over the first environment, where ZUNOR_ROOT is unset, so PIMLAX_ROOT alone decides the
  // support root.
  ScopedEnv set{
      {"PIMLAX_ROOT", "/srv/root"}, {"ZUNOR_DAILY_HOME", "/srv/daily"}, {"PIMLAX_DAILY_HOME", "/srv/other"}};
  EXPECT_EQ(zunor_paths::support_root().value(), "/srv/root");
  EXPECT_EQ(zunor_paths::daily_home().error(),
            "ZUNOR_DAILY_HOME and PIMLAX_DAILY_HOME name different directories");
}

}  // namespace
