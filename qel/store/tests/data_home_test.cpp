/*
 * Checks how the data home is chosen from environment variables and which fixed paths hang below
 * it. Most of the choice is tested through a lookup function over a map, so the real environment
 * stays out of it. A DataHome either holds a fixed root or resolves its root through a lookup at
 * each call, and the tests pin down both kinds. When no variable gives a home, the resolving
 * functions return an error, whereas asking a DataHome for its root ends the process.
 */
#include "qel/store/data_home.hpp"

#include <gtest/gtest.h>

#include <map>

#include "testing/scoped_env.hpp"

namespace qel::store {
namespace {

// The returned function owns its map, so it may outlive the caller's. An absent name gives nullopt
// and an empty value gives "", a difference the resolution rules depend on.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One environment with two expectations, since the home and the default home differ when QEL_HOME
// is usable.
struct HomeCase {
  const char* what;
  std::map<std::string, std::string> env;
  const char* home;          // expected home, or nullptr for the fatal stop
  const char* default_home;  // expected default home (without QEL_HOME), or nullptr
};

// Empty values are not treated alike. An empty QEL_HOME, LOCALAPPDATA or XDG_DATA_HOME is passed
// over, and an empty HOME gives no home at all, but an empty USERPROFILE is used and leads to the
// relative AppData/Local/qel-core even with HOME set. A relative path is accepted from QEL_HOME
// but not from XDG_DATA_HOME.
TEST(DataHome, ResolvesInTheDocumentedOrder) {
  // The byte ff cannot occur in UTF-8.
  const std::string bad_utf8 = "/x\xff";
  const HomeCase cases[] = {
      {"QEL_HOME wins",
       {{"QEL_HOME", "/q"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}},
       "/q",
       "/l/qel-core"},
      {"QEL_HOME relative is used unchanged",
       {{"QEL_HOME", "rel/home"}, {"HOME", "/h"}},
       "rel/home",
       "/h/.local/share/qel-core"},
      {"empty QEL_HOME is ignored",
       {{"QEL_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/qel-core",
       "/h/.local/share/qel-core"},
      {"QEL_HOME not UTF-8 is ignored",
       {{"QEL_HOME", bad_utf8}, {"HOME", "/h"}},
       "/h/.local/share/qel-core",
       "/h/.local/share/qel-core"},
      {"LOCALAPPDATA",
       {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}},
       "/l/qel-core",
       "/l/qel-core"},
      {"empty LOCALAPPDATA falls to USERPROFILE",
       {{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}},
       "/u/AppData/Local/qel-core",
       "/u/AppData/Local/qel-core"},
      {"empty USERPROFILE gives a relative home",
       {{"USERPROFILE", ""}, {"HOME", "/h"}},
       "AppData/Local/qel-core",
       "AppData/Local/qel-core"},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/qel-core", "/d/qel-core"},
      {"relative XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", "d"}, {"HOME", "/h"}},
       "/h/.local/share/qel-core",
       "/h/.local/share/qel-core"},
      {"empty XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/qel-core",
       "/h/.local/share/qel-core"},
      {"HOME alone", {{"HOME", "/h"}}, "/h/.local/share/qel-core", "/h/.local/share/qel-core"},
      {"nothing set", {}, nullptr, nullptr},
      {"empty HOME", {{"HOME", ""}}, nullptr, nullptr},
      {"QEL_HOME alone still resolves", {{"QEL_HOME", "/q"}}, "/q", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = fake_env(c.env);
    auto home = resolve_home_dir(env);
    // Uses the same lookup but disregards QEL_HOME: with QEL_HOME=/q alone, home is /q while this
    // one is an error.
    auto fallback = resolve_default_home_dir(env);
    if (c.home) {
      ASSERT_TRUE(home.ok()) << home.error();
      EXPECT_EQ(home->string(), c.home);
    } else {
      ASSERT_FALSE(home.ok());
      // Searching backwards from position 0 can match just at the start, so this is a prefix test;
      // more text may follow.
      EXPECT_EQ(home.error().rfind("LOCALAPPDATA or USERPROFILE must be set on Windows", 0), 0u);
    }
    if (c.default_home) {
      ASSERT_TRUE(fallback.ok()) << fallback.error();
      EXPECT_EQ(fallback->string(), c.default_home);
    } else {
      EXPECT_FALSE(fallback.ok());
    }
  }
}

TEST(DataHome, FixedPathsFollowTheEnvironmentAtEachCall) {
  // Made before QEL_HOME is set, so the paths below are right only if the variable is read at each
  // call and not stored here.
  const DataHome home = DataHome::of_process();
  test_support::ScopedEnv first("QEL_HOME", "/first");
  EXPECT_EQ(home.node_secret_path(), "/first/identity/node.key");
  // Guards are destroyed in reverse order, so this one is undone before the first.
  test_support::ScopedEnv second("QEL_HOME", "/second");
  EXPECT_EQ(home.node_secret_path(), "/second/identity/node.key");
  EXPECT_EQ(home.machine_id_path(), "/second/identity/machine-id");
  EXPECT_EQ(home.recent_outbound_path(), "/second/identity/trust/recent-outbound.json");
  EXPECT_EQ(home.notifs_db_path(), "/second/identity/notifs.db");
  EXPECT_EQ(home.owlery_dir(), "/second/owlery");
  EXPECT_EQ(home.transfers_dir(), "/second/transfers");
}

TEST(DataHome, AHomeAtARootIgnoresTheEnvironment) {
  const DataHome home = DataHome::at("/fixed");
  test_support::ScopedEnv moved("QEL_HOME", "/elsewhere");
  EXPECT_EQ(home.root(), "/fixed");
  EXPECT_EQ(home.home_dir(), "/fixed");
  EXPECT_EQ(home.identity_dir(), "/fixed/identity");
  EXPECT_EQ(home.trust_dir(), "/fixed/identity/trust");
  EXPECT_EQ(home.tracked_dir(), "/fixed/tracked");
  EXPECT_EQ(home.adapters_dir(), "/fixed/adapters");
  EXPECT_EQ(home.epoch_path(), "/fixed/identity/epoch");
  EXPECT_EQ(home.subnet_path(), "/fixed/identity/subnet.json");
  EXPECT_EQ(home.roster_path(), "/fixed/identity/roster.json");
  EXPECT_EQ(home.visibility_path(), "/fixed/identity/visibility.json");
  EXPECT_EQ(home.access_path(), "/fixed/identity/trust/access.json");
  EXPECT_EQ(home.grants_path(), "/fixed/identity/trust/grants.json");
}

TEST(DataHome, CopiesResolveFromTheSameLookup) {
  const DataHome home = DataHome::from_env(fake_env({{"QEL_HOME", "/q"}, {"HOME", "/h"}}));
  // The copy has to carry a working lookup of its own, because the function passed in was a
  // temporary.
  const DataHome copy = home;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.root(), "/q");
  // The default home skips QEL_HOME, so the same variables now lead to the one below HOME.
  EXPECT_EQ(DataHome::default_from_env(fake_env({{"QEL_HOME", "/q"}, {"HOME", "/h"}})).root(),
            "/h/.local/share/qel-core");
}

// The statement runs in a child process, so unsetting the variables does not affect other tests.
// All five have to go, as one left over from the real environment could supply a home and prevent
// the stop.
TEST(DataHomeDeathTest, StopsWithTheMessageWhenNoHomeCanBeFound) {
  EXPECT_DEATH(
      {
        for (const char* name :
             {"QEL_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"}) {
          ::unsetenv(name);
        }
        (void)DataHome::of_process().root();
      },
      "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

}  // namespace
}  // namespace qel::store
