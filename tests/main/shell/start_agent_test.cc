#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <glib.h>
#include <gtest/gtest.h>

#include "../../desktop/private_modes.h"
#include "engine/engine.h"
#include "main/enrolment.h"
#include "main/runtime.h"
#include "shell_fixture.h"

namespace tessel::testing {
namespace {

using StartAgentTest = ShellTest;

const std::string kCredential(40, 'k');

std::string start_text(AgentApp& app) {
  Status s = start_agent(app);
  return s ? "ok" : s.error();
}

bool slot_filled(AgentApp& app) {
  std::lock_guard lock(app.runtime.mutex);
  return app.runtime.bridge != nullptr;
}

// Holds 127.0.0.1:47831 of the test's private network while it lives.
class PortHolder {
 public:
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47831);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 1) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

TEST_F(StartAgentTest, NeverEnrolledNeedsTheInitialConfiguration) {
  EXPECT_EQ(start_text(app_), "Configuration initiale requise");
  EXPECT_FALSE(slot_filled(app_));
  EXPECT_EQ(agent_status(app_), (nlohmann::json{{"active", false}, {"version", "0.2.5"}}));
}

TEST_F(StartAgentTest, ConfigurationThatIsNotJsonIsReportedBeforeTheCredential) {
  write_config("not json");
  std::string text = start_text(app_);
  EXPECT_EQ(text, deserialize_config("not json").error());
  EXPECT_NE(text, "Association requise sur cet ordinateur");
}

TEST_F(StartAgentTest, MissingCredentialNeedsAnEnrolment) {
  write_config(serialize_config(production_config()).dump(2));
  EXPECT_EQ(start_text(app_), "Association requise sur cet ordinateur");
  EXPECT_FALSE(slot_filled(app_));
}

TEST_F(StartAgentTest, EngineTextsPassUnchanged) {
  write_config(serialize_config(production_config()).dump(2));
  ASSERT_TRUE(store_credential("backend", "short"));
  EXPECT_EQ(start_text(app_), "Credential de test invalide");

  Config wrong = production_config();
  wrong.apiUrl += "/";
  write_config(serialize_config(wrong).dump(2));
  ASSERT_TRUE(store_credential("backend", kCredential));
  EXPECT_EQ(start_text(app_), "Configuration Desktop invalide");
  EXPECT_FALSE(slot_filled(app_));
}

TEST_F(StartAgentTest, StateRootInOneDriveIsRefused) {
  setenv("XDG_DATA_HOME", (home_ / "OneDrive - Novatrail").c_str(), 1);
  EXPECT_EQ(start_text(app_), "Le cache ne peut pas être dans OneDrive");
}

TEST_F(StartAgentTest, BusyPortReleasesTheEngineAndALaterStartSucceeds) {
  write_config(serialize_config(production_config()).dump(2));
  ASSERT_TRUE(store_credential("backend", kCredential));
  {
    PortHolder holder;
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(start_text(app_), "Le port 47831 est déjà utilisé");
    EXPECT_FALSE(slot_filled(app_));
  }
  // The failed start closed its queue: the next one opens it again.
  EXPECT_EQ(start_text(app_), "ok");
  EXPECT_TRUE(slot_filled(app_));
}

// A state folder and a cache that an earlier version left open to other
// users (created under umask 022) are closed to them at start; nothing in
// them is moved or deleted.
TEST_F(StartAgentTest, AStateFolderOpenToOthersIsTightenedAtStart) {
  UmaskScope umask(022);
  write_config(serialize_config(production_config()).dump(2));
  write_text(state_root() / "cache/earlier/copy", "media");
  ASSERT_EQ(mode_of(state_root()), "0755");
  ASSERT_EQ(mode_of(state_root() / "cache"), "0755");
  ASSERT_TRUE(store_credential("backend", kCredential));
  ASSERT_EQ(start_text(app_), "ok");
  EXPECT_EQ(mode_of(state_root()), "0700");
  EXPECT_EQ(mode_of(state_root() / "cache"), "0700");
  EXPECT_EQ(read_text(state_root() / "cache/earlier/copy"), "media");
  EXPECT_EQ(mode_of(state_root() / "cache/earlier/copy"), "0644");
}

TEST_F(StartAgentTest, StartsOnceAndThenSucceedsAtOnce) {
  write_config(serialize_config(production_config()).dump(2));
  ASSERT_TRUE(store_credential("backend", kCredential));
  ASSERT_EQ(start_text(app_), "ok");
  std::shared_ptr<BridgeState> bridge;
  {
    std::lock_guard lock(app_.runtime.mutex);
    bridge = app_.runtime.bridge;
  }
  ASSERT_NE(bridge, nullptr);
  EXPECT_TRUE(fs::exists(state_root() / "queue.sqlite3"));
  EXPECT_TRUE(fs::is_directory(state_root() / "cache"));
  EXPECT_EQ(bridge->engine->credential, kCredential);
  EXPECT_EQ(bridge->listening_port.load(), 47831);
  // Held by the bridge state and by the worker, and by nothing else.
  EXPECT_EQ(bridge->engine.use_count(), 2);

  // Again: the engine is not opened a second time, the slot keeps its state.
  EXPECT_EQ(start_text(app_), "ok");
  {
    std::lock_guard lock(app_.runtime.mutex);
    EXPECT_EQ(app_.runtime.bridge, bridge);
  }
  EXPECT_EQ(agent_status(app_), (nlohmann::json{{"active", true}, {"version", "0.2.5"}}));
}

// The start at program start, beside the main loop: its outcome reaches the
// main loop, and whatever reads Runtime after it was begun sees that outcome.
TEST_F(StartAgentTest, StartBesideTheMainLoopIsSeenByLaterReaders) {
  auto start_and_read = [this] {
    std::optional<Status> started;
    std::optional<bool> running;
    start_agent_beside_main_loop(app_, [&](Status s) { started = std::move(s); });
    when_running_known(app_, [&](bool r) { running = r; });
    while (!started || !running) g_main_context_iteration(nullptr, TRUE);
    return std::make_pair(started->ok() ? "ok" : started->error(), *running);
  };
  EXPECT_EQ(start_and_read(), std::make_pair(std::string("Configuration initiale requise"), false));

  write_config(serialize_config(production_config()).dump(2));
  ASSERT_TRUE(store_credential("backend", kCredential));
  EXPECT_EQ(start_and_read(), std::make_pair(std::string("ok"), true));
  EXPECT_TRUE(slot_filled(app_));
}

}  // namespace
}  // namespace tessel::testing
