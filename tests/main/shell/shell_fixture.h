// The desktop shell's tests run one per process (ctest), inside a private
// network (tests/testnet/run.sh: the test domain resolves to 127.0.0.1 with a
// certificate only the test trusts, and 47831 is a port of the test's own)
// and a private desktop session (tests/session/run.sh --keyring: an unlocked
// Secret Service). A started agent holds the bridge's port for the rest of
// its process, hence one test per process.
#ifndef TESSEL_TESTS_MAIN_SHELL_SHELL_FIXTURE_H_
#define TESSEL_TESTS_MAIN_SHELL_SHELL_FIXTURE_H_

#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/build_settings.h"
#include "desktop/config.h"
#include "desktop/state_root.h"
#include "main/runtime.h"

namespace tessel::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Removes the service credential that an earlier test may have stored,
// through libsecret itself (the store has no delete of its own).
inline void clear_service_credential() {
  SecretSchema schema{};
  schema.name = "com.novatrail.tessel";
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  secret_password_clear_sync(&schema, nullptr, nullptr, "service", "NovatrailTessel", "username",
                             "backend", nullptr);
}

// A home of the test's own: XDG folders inside a fresh temporary folder, no
// stored credential, and the production configuration of this build.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessel-shell-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    clear_service_credential();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path state_root() const { return home_ / "data/Novatrail/NovatrailTessel/data"; }
  fs::path autostart_entry() const {
    return home_ / "config/autostart/Novatrail Agent Tessel.desktop";
  }
  static std::string origin() { return std::string(production_web_origin()); }
  static Config production_config() {
    return Config{std::string(kProductionEnvironment), origin(), origin(), false};
  }
  void write_config(const std::string& text) { write_text(state_root() / "config.json", text); }

  fs::path home_;
  AgentApp app_;
};

}  // namespace tessel::testing

#endif  // TESSEL_TESTS_MAIN_SHELL_SHELL_FIXTURE_H_
