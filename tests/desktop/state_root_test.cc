#include "desktop/state_root.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/linux/xdg_folders.h"

namespace tessel {
namespace {

// The environment and the user database's home folder a test hands in.
XdgSource source(std::map<std::string, std::string> environment,
                 std::optional<std::string> database_home = std::nullopt) {
  return XdgSource{
      [environment](const char* name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
      },
      [database_home] { return database_home; },
  };
}

std::string root_text(const XdgSource& s) {
  Result<std::filesystem::path> root = state_root_from(s);
  return root ? root->string() : root.error();
}

TEST(StateRoot, FollowsTheXdgRules) {
  const std::string tail = "/Novatrail/NovatrailTessel/data";
  struct Case {
    const char* what;
    XdgSource source;
    std::string expected;
  };
  const Case cases[] = {
      {"data folder from XDG_DATA_HOME", source({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}),
       "/x/data" + tail},
      {"default under HOME", source({{"HOME", "/home/pilot"}}), "/home/pilot/.local/share" + tail},
      {"a relative XDG_DATA_HOME is ignored", source({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}),
       "/h/.local/share" + tail},
      {"an empty XDG_DATA_HOME is ignored", source({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}),
       "/h/.local/share" + tail},
      {"no HOME: the user database", source({}, "/var/pilot"), "/var/pilot/.local/share" + tail},
      {"empty HOME: the user database", source({{"HOME", ""}}, "/var/pilot"),
       "/var/pilot/.local/share" + tail},
      {"both XDG folders need no home",
       source({{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}), "/d" + tail},
      {"no home at all", source({}), "Profil utilisateur indisponible"},
      {"the config folder cannot be found", source({{"XDG_DATA_HOME", "/d"}}),
       "Profil utilisateur indisponible"},
      {"a relative home", source({{"HOME", "home"}}), "Profil utilisateur indisponible"},
  };
  for (const Case& c : cases) EXPECT_EQ(root_text(c.source), c.expected) << c.what;
}

TEST(StateRoot, ConfigFolder) {
  Result<XdgFolders> folders = find_xdg_folders(source({{"HOME", "/h"}}));
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->config_home, "/h/.config");
  folders = find_xdg_folders(source({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/etc-user"}}));
  EXPECT_EQ(folders->config_home, "/etc-user");
}

TEST(StateRoot, OneDriveAnywhereInThePathIsRefused) {
  const std::string refused = "Le cache ne peut pas être dans OneDrive";
  // A data folder redirected into OneDrive, in any case.
  EXPECT_EQ(root_text(source({{"XDG_DATA_HOME", "/home/p/OneDrive/data"}, {"HOME", "/home/p"}})),
            refused);
  EXPECT_EQ(
      root_text(source({{"XDG_DATA_HOME", "/home/p/ONEDRIVE - Société"}, {"HOME", "/home/p"}})),
      refused);
  // A user whose home folder is named after it.
  EXPECT_EQ(root_text(source({{"HOME", "/home/oneDrive.pilot"}})), refused);
  // Unicode lower-casing over the whole path, undecodable bytes included.
  EXPECT_EQ(root_text(source({{"HOME", "/home/\xff\xc3\x89QUIPE-ONEDRIVE"}})), refused);
  EXPECT_EQ(root_text(source({{"HOME", "/home/one drive"}})),
            "/home/one drive/.local/share/Novatrail/NovatrailTessel/data");
}

}  // namespace
}  // namespace tessel
