/*
 * Pins down how the data folders are found: the override from a pair of environment variables, the
 * account's home, and the default root under a home. The override cases pass in their own
 * environment map and leave the process alone. The home test changes the real HOME and puts it
 * back at its end. The root test adds entries to one temporary home step by step, so its
 * expectations depend on their order.
 */
#include <gtest/gtest.h>
#include <ostream>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "language_scope.h"
#include "runtime/zunor_paths.h"
#include "temp_dir.h"

namespace {

struct OverrideCase {
  const char* name;
  Environment environment;
  std::optional<std::string> expected;  // absent: no override
  // When set, expected is not looked at, because the test returns after checking the error.
  bool conflict = false;
};
// Listed by its name, not its bytes.
void PrintTo(const OverrideCase& c, std::ostream* out) { *out << c.name; }

class Override : public testing::TestWithParam<OverrideCase> {};

TEST_P(Override, ResolvesThePairOfVariables) {
  const OverrideCase& c = GetParam();
  // The argument is the part the two names share; the lookup puts ZUNOR_ and PIMLAX_ in front of
  // it.
  const auto result = ZunorPaths::override("DAILY_HOME", c.environment);
  if (c.conflict) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DailyError::makeConflictingOverride("DAILY_HOME"));
    return;
  }
  // The streamed text is evaluated only on failure, so error() is not called on a result that
  // holds a value.
  ASSERT_TRUE(result) << result.error().description();
  EXPECT_EQ(result.value(), c.expected);
}

// Paths are compared in standard form but returned as written: "/a/c/../b/" agrees with "/a/b",
// and the result is still "/a/c/../b/", the ZUNOR spelling.
INSTANTIATE_TEST_SUITE_P(
    Variables, Override,
    testing::Values(
        OverrideCase{"Neither", {{"HOME", "/h"}}, std::nullopt},
        OverrideCase{"ZunorOnly", {{"ZUNOR_DAILY_HOME", "/a/b"}}, "/a/b"},
        OverrideCase{"PimlaxOnly", {{"PIMLAX_DAILY_HOME", "/a/b"}}, "/a/b"},
        OverrideCase{
            "EmptyZunorCountsAsAbsent", {{"ZUNOR_DAILY_HOME", ""}, {"PIMLAX_DAILY_HOME", "/p"}}, "/p"},
        OverrideCase{"BothEmpty", {{"ZUNOR_DAILY_HOME", ""}, {"PIMLAX_DAILY_HOME", ""}}, std::nullopt},
        OverrideCase{"SamePlaceAfterStandardising",
                     {{"ZUNOR_DAILY_HOME", "/a/b"}, {"PIMLAX_DAILY_HOME", "/a/./b"}},
                     "/a/b"},
        OverrideCase{"DotDotAndTrailingSlash",
                     {{"ZUNOR_DAILY_HOME", "/a/c/../b/"}, {"PIMLAX_DAILY_HOME", "/a/b"}},
                     "/a/c/../b/"},
        OverrideCase{"DifferentPlaces",
                     {{"ZUNOR_DAILY_HOME", "/a/b"}, {"PIMLAX_DAILY_HOME", "/a/c"}},
                     std::nullopt,
                     true},
        OverrideCase{"OtherNameIsIgnored", {{"ZUNOR_ROOT", "/r"}, {"PIMLAX_ROOT", "/s"}}, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ZunorPaths, ConflictDescriptionNamesBothVariables) {
  // Built once, outside both scopes: the language is picked when description() runs, not when the
  // error is made.
  const auto error = DailyError::makeConflictingOverride("DAILY_HOME");
  {
    LanguageScope scope("ja");
    EXPECT_EQ(error.description(), "ZUNOR_DAILY_HOME と PIMLAX_DAILY_HOME が別の場所を指しています");
  }
  {
    LanguageScope scope("en");
    EXPECT_EQ(error.description(), "ZUNOR_DAILY_HOME and PIMLAX_DAILY_HOME name different directories");
    EXPECT_EQ(DailyError::makeMissingConfig("/x/config.json").description(),
              "zuNOR is not set up: /x/config.json");
    EXPECT_EQ(DailyError::makeInvalidStatus("bad").description(), "Cannot read zuNOR's state: bad");
  }
}

// HOME decides the home folder when it is an absolute path; otherwise the password database does.
TEST(ZunorPaths, AccountHomeFollowsHome) {
  const char* was = std::getenv("HOME");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer; afterwards it
  // serves only to tell whether HOME was set.
  const std::string saved = was ? was : "";
  unsetenv("HOME");
  // The database's answer depends on the account running the test, so it is read here as the
  // baseline for the relative and empty cases.
  const std::string fromDatabase = ZunorPaths::accountHome();
  setenv("HOME", "/elsewhere/user", 1);
  EXPECT_EQ(ZunorPaths::accountHome(), "/elsewhere/user");
  setenv("HOME", "relative", 1);
  EXPECT_EQ(ZunorPaths::accountHome(), fromDatabase);
  setenv("HOME", "", 1);
  EXPECT_EQ(ZunorPaths::accountHome(), fromDatabase);
  if (was)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(ZunorPaths, DefaultRootPrefersTheLegacyFolder) {
  TempDir home;
  EXPECT_EQ(ZunorPaths::defaultRoot(home.path()), home / "Library/Application Support/zuNOR");
  EXPECT_FALSE(std::filesystem::exists(home / "Library")) << "nothing is created";
  std::filesystem::create_directories(home / "Library/Application Support/zuNOR");
  EXPECT_EQ(ZunorPaths::defaultRoot(home.path()), home / "Library/Application Support/zuNOR");
  // Both names now exist and the older one wins, even as a plain file, so existence is what
  // counts.
  home.write("Library/Application Support/Pimlax", "a file counts too");
  EXPECT_EQ(ZunorPaths::defaultRoot(home.path()), home / "Library/Application Support/Pimlax");
}

}  // namespace
