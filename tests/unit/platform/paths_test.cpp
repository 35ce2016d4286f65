/*
 * Checks how the app's data and config folders are derived from the XDG base variables and HOME.
 * It first tests the rule on given values, then tests it through the real environment, where
 * EnvGuard sets each variable and restores it afterwards. An XDG value is used only when it is
 * absolute; otherwise the folder falls back under HOME plus a relative base, and with no absolute
 * HOME there is no folder at all. It also checks that unusable XDG bases are removed from the
 * environment and that the executable's own path is found.
 */
#include "platform/ports/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "env_guard.hpp"

namespace kronvik::platform {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// One row of the rule table: nullopt stands for an unset variable, which is not the same as an
// empty string, and a nullopt expected value means no folder can be resolved.
struct PathCase {
  const char* name;
  optional<string> xdg;
  optional<string> home;
  optional<string> expected;
};

TEST(Paths, DataFolderRules) {
  const PathCase cases[] = {
      {"xdg absolute", "/srv/data", "/home/ala", "/srv/data/com.lumetra.kronvik.windows"},
      {"xdg unset", nullopt, "/home/ala", "/home/ala/.local/share/com.lumetra.kronvik.windows"},
      {"xdg empty", "", "/home/ala", "/home/ala/.local/share/com.lumetra.kronvik.windows"},
      {"xdg relative", "data", "/home/ala", "/home/ala/.local/share/com.lumetra.kronvik.windows"},
      {"xdg absolute without home", "/srv/data", nullopt, "/srv/data/com.lumetra.kronvik.windows"},
      {"nothing set", nullopt, nullopt, nullopt},
      {"home empty", nullopt, "", nullopt},
      {"home relative", "", "ala", nullopt},
  };
  // Comparing as optional<string> lets rows without a folder check that nothing was resolved. For
  // example, an empty XDG value with the relative HOME "ala" expects nullopt, because neither base
  // is absolute.
  for (const auto& c : cases) {
    const auto got = resolve_app_dir(c.xdg, c.home, ".local/share");
    const optional<string> got_text = got ? optional<string>(got->string()) : nullopt;
    EXPECT_EQ(got_text, c.expected) << c.name;
  }
}

// XDG_DATA_HOME is relative, so the data folder falls back to HOME/.local/share, while the
// absolute XDG_CONFIG_HOME is used as given.
TEST(Paths, ReadsTheEnvironment) {
  EnvGuard data("XDG_DATA_HOME"), config("XDG_CONFIG_HOME"), home("HOME");
  home.set("/home/ala");
  data.set("relative/path");
  config.set("/etc/xdg-ala");
  EXPECT_EQ(data_dir(), "/home/ala/.local/share/com.lumetra.kronvik.windows");
  EXPECT_EQ(config_dir(), "/etc/xdg-ala/com.lumetra.kronvik.windows");
  // The shell names the folder itself; it goes under the same base by the same rule.
  EXPECT_EQ(data_dir("org.example.other"), "/home/ala/.local/share/org.example.other");
  // A folder name must be one plain path component: an empty name, a dot entry or anything with a
  // slash yields no folder.
  for (const char* name : {"", ".", "..", "../up", "a/b", "/abs"})
    EXPECT_EQ(data_dir(name), nullopt) << '"' << name << '"';

  // Without XDG_CONFIG_HOME the config folder falls back to HOME/.config; once HOME is unset too,
  // there is nothing left to build on.
  config.unset();
  EXPECT_EQ(config_dir(), "/home/ala/.config/com.lumetra.kronvik.windows");
  home.unset();
  EXPECT_EQ(config_dir(), nullopt);

  EXPECT_EQ(env_var("XDG_CONFIG_HOME"), nullopt);
  config.set("");
  EXPECT_EQ(env_var("XDG_CONFIG_HOME"), "") << "an empty value is still a value";
}

// Only the base-folder variables that fail the absolute-path rule are unset, so libraries that
// read them later never see them; the absolute cache value stays.
TEST(Paths, UnusableXdgVariablesAreDroppedForTheLibraries) {
  EnvGuard data("XDG_DATA_HOME"), config("XDG_CONFIG_HOME"), cache("XDG_CACHE_HOME"),
      state("XDG_STATE_HOME"), runtime("XDG_RUNTIME_DIR");
  data.set("relative/share");
  config.set("");
  cache.set("/abs/cache");
  state.unset();
  runtime.set("relative");  // not a base folder of this rule: left alone
  drop_unusable_xdg_variables();
  EXPECT_EQ(env_var("XDG_DATA_HOME"), nullopt);
  EXPECT_EQ(env_var("XDG_CONFIG_HOME"), nullopt);
  EXPECT_EQ(env_var("XDG_CACHE_HOME"), "/abs/cache");
  EXPECT_EQ(env_var("XDG_STATE_HOME"), nullopt);
  EXPECT_EQ(env_var("XDG_RUNTIME_DIR"), "relative");
}

TEST(Paths, ExecutableIsThisTestProgram) {
  const auto exe = exe_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // The expected name is the test binary this file is built into, so renaming that build target
  // changes this check.
  EXPECT_EQ(exe->filename(), "unit_platform");
  EXPECT_EQ(exe_dir(), exe->parent_path());
}

}  // namespace
}  // namespace kronvik::platform
