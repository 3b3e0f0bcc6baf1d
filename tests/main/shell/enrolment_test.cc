/*
 * Exercises enrolment end to end against a local HTTPS service. Each test drives enroll_agent or
 * the page commands, then inspects the raw requests the service kept, the stored credential, the
 * state and autostart files and the agent's status. EnrolmentTest starts the service in SetUp with
 * a reply carrying a good token, so each test begins from a fresh home with one ready answer.
 * Tests change that reply before enrolling, or reset the service to make it unreachable. Outcomes
 * are compared as "ok" or as the error text itself.
 */
#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../../desktop/private_modes.h"
#include "desktop/url.h"
#include "main/enrolment.h"
#include "shell_fixture.h"
#include "tls_service.h"

namespace tessel::testing {
namespace {

// 48 characters ("tok-" plus 44 'x'), long enough for the agent start to accept, unlike the
// "short" token of ShortTokenIsKeptAndTheStartFails.
const std::string kToken = "tok-" + std::string(44, 'x');
// The path every enrolment request must use; the redirect case also points its Location header
// back at it.
const std::string kEnrolmentPath = "/.netlify/functions/desktop-agent";

class EnrolmentTest : public ShellTest {
 protected:
  // The base SetUp runs first so the service and the enrolment see the test's own home and XDG
  // folders.
  void SetUp() override {
    ShellTest::SetUp();
    service_.emplace();
    // The extra "other" field shows that fields besides the token are ignored.
    service_->reply_with("200 OK", R"({"token":")" + kToken + R"(","other":1})");
  }

  // Both origins default to the production one, and key and structure are non-empty, so only the
  // argument under test can fail.
  std::string enrol(const std::string& key = "code 1234", const std::string& structure = "s-7") {
    return enrol_with(origin(), origin(), key, structure);
  }
  std::string enrol_with(const std::string& web, const std::string& api, const std::string& key,
                         const std::string& structure) {
    // Status tests true on success; otherwise its error text becomes the result.
    Status s = enroll_agent(app_, web, api, key, structure);
    return s ? "ok" : s.error();
  }
  // Gives 0 once a test has reset the service, rather than dereferencing an empty optional.
  size_t request_count() const { return service_ ? service_->requests().size() : 0; }
  bool credential_stored() { return load_credential("backend").ok(); }

  // Optional so that a test can destroy the service mid-test and leave nothing listening.
  std::optional<TlsService> service_;
};

// The body after the headers, and the header block, of a raw request.
std::string body_of(const std::string& request) {
  // Example: "A\r\n\r\nB" finds the blank line at 1, so the body starts at 5 and is "B".
  return request.substr(request.find("\r\n\r\n") + 4);
}
std::string headers_of(const std::string& request) {
  // Keeps the CRLF of the last header, so each header can be searched as "\r\nName: value\r\n".
  // Example: "POST x\r\nH: v\r\n\r\nB" gives "POST x\r\nH: v\r\n".
  return request.substr(0, request.find("\r\n\r\n") + 2);
}

TEST_F(EnrolmentTest, EnrolsStartsTheAgentAndTurnsLaunchAtLoginOn) {
  EXPECT_EQ(agent_status(app_), (nlohmann::json{{"active", false}, {"version", "0.2.5"}}));
  // Texts of blanks are not empty and go to the service as typed.
  ASSERT_EQ(enrol("  code d'accès ", "   "), "ok");

  ASSERT_EQ(service_->requests().size(), 1u);
  const std::string request = service_->requests()[0];
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST " + kEnrolmentPath + " HTTP/1.1");
  const std::string headers = headers_of(request);
  EXPECT_NE(headers.find("\r\nHost: agent.novatrail.test\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nx-structure-access-code:   code d'accès \r\n"), std::string::npos)
      << headers;
  EXPECT_NE(headers.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // The access code travels only in its own header, never as credentials.
  EXPECT_EQ(headers.find("Authorization"), std::string::npos);
  // The access code is absent from the body; only the action and the structure are sent.
  EXPECT_EQ(body_of(request), R"({"action":"enroll","structureId":"   "})");

  EXPECT_EQ(*load_credential("backend"), kToken);
  // The configuration is written with two-space indentation and names the same origin twice, as
  // web and as API.
  EXPECT_EQ(read_text(state_root() / "config.json"),
            "{\n  \"environment\": \"novatrail-desktop\",\n  \"webOrigin\": \"" + origin() +
                "\",\n  \"apiUrl\": \"" + origin() + "\",\n  \"localHarness\": false\n}");
  EXPECT_EQ(agent_status(app_), (nlohmann::json{{"active", true}, {"version", "0.2.5"}}));

  const std::string entry = read_text(autostart_entry());
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=Novatrail Agent Tessel\n"),
            std::string::npos)
      << entry;
  // The entry launches this very executable, its path quoted.
  EXPECT_NE(entry.find("\nExec=\"" + fs::read_symlink("/proc/self/exe").string() + "\"\n"),
            std::string::npos)
      << entry;

  // Changing the configuration of a running agent: refused, nothing sent.
  EXPECT_EQ(enrol(), "Configuration déjà active. Redémarrage requis pour la modifier.");
  // Still 1: the refusal came before any request.
  EXPECT_EQ(request_count(), 1u);
}

// Under the usual umask 022, enrolment makes the state folder and the
// missing folders above it in the data home for the user alone, and every
// file of the state is the user's alone.
TEST_F(EnrolmentTest, TheStateIsTheUsersAloneWhateverTheUmask) {
  UmaskScope umask(022);
  ASSERT_EQ(enrol(), "ok");
  // Includes the XDG folders above the state and the autostart folder, all created by enrolment.
  for (const fs::path& folder :
       {home_ / "data", home_ / "data/Novatrail", home_ / "data/Novatrail/NovatrailTessel",
        state_root(), state_root() / "cache", home_ / "config", home_ / "config/autostart"}) {
    EXPECT_EQ(mode_of(folder), "0700") << folder;
  }
  // The database's WAL and shared-memory files count as state too.
  for (const char* file :
       {"config.json", "queue.sqlite3", "queue.sqlite3-wal", "queue.sqlite3-shm"}) {
    EXPECT_EQ(mode_of(state_root() / file), "0600") << file;
  }
}

TEST_F(EnrolmentTest, ChecksComeBeforeAnyRequest) {
  struct Case {
    std::string web, api, key, structure, expected;
  };
  const std::string o = origin();
  // Rows test the web origin (foreign, trailing slash), the API URL (extra path, plain http,
  // unparseable, the last using parse_url's own text), then each empty field.
  const Case cases[] = {
      // The validation text wins over the empty-field text.
      {"https://evil.example", o, "", "", "Configuration Desktop invalide"},
      {o + "/", o, "k", "s", "Configuration Desktop invalide"},
      {o, o + "/api", "k", "s", "Configuration Desktop invalide"},
      {o, "http://agent.novatrail.test", "k", "s", "HTTPS requis"},
      {o, "not a url", "k", "s", parse_url("not a url").error()},
      {o, o, "", "s", "Structure et code d’accès requis"},
      {o, o, "k", "", "Structure et code d’accès requis"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enrol_with(c.web, c.api, c.key, c.structure), c.expected) << c.web << " " << c.api;
  }
  EXPECT_EQ(request_count(), 0u);
  // Failed checks leave even the state folder uncreated.
  EXPECT_FALSE(fs::exists(state_root()));

  // A data home named in lower case is refused as well.
  setenv("XDG_DATA_HOME", (home_ / "onedrive").c_str(), 1);
  EXPECT_EQ(enrol(), "Le cache ne peut pas être dans OneDrive");
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(EnrolmentTest, RefusalsAndBadRepliesStoreNothing) {
  struct Case {
    std::string status, body, extra_headers, expected;
  };
  const std::string refused = "Association refusée. Vérifiez la structure et son code d’accès.";
  // A redirect to the same path and a 401 carrying a token are both refused, so the status is
  // judged before the body; trailing text after the JSON makes it invalid.
  const Case cases[] = {
      {"302 Found", "{}", "Location: https://agent.novatrail.test" + kEnrolmentPath + "\r\n",
       refused},
      {"401 Unauthorized", R"({"token":"x"})", "", refused},
      {"500 Internal Server Error", "{}", "", refused},
      {"200 OK", "not json", "", "Réponse invalide"},
      {"200 OK", R"({"token":"a"} trailing)", "", "Réponse invalide"},
      {"200 OK", R"({"token": 5})", "", "Association incomplète"},
      {"200 OK", "{}", "", "Association incomplète"},
      {"200 OK", R"(["token"])", "", "Association incomplète"},
  };
  // Counts the requests expected so far, one per case.
  size_t sent = 0;
  for (const Case& c : cases) {
    service_->reply_with(c.status, c.body, c.extra_headers);
    EXPECT_EQ(enrol(), c.expected) << c.status << " " << c.body;
    // One request each: a redirection is not followed.
    EXPECT_EQ(request_count(), ++sent) << c.status;
  }
  EXPECT_FALSE(credential_stored());
  EXPECT_FALSE(fs::exists(state_root() / "config.json"));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  // The state folder was made before the request.
  EXPECT_TRUE(fs::is_directory(state_root()));
}

TEST_F(EnrolmentTest, ShortTokenIsKeptAndTheStartFails) {
  service_->reply_with("200 OK", R"({"token":"short"})");
  // The credential is stored before the start refuses it.
  EXPECT_EQ(enrol(), "Credential de test invalide");
  // Nothing earlier is undone: credential and configuration stay, so the
  // next program start tries again; launch at login stays off.
  EXPECT_EQ(*load_credential("backend"), "short");
  EXPECT_TRUE(fs::exists(state_root() / "config.json"));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(agent_status(app_)["active"], false);
  EXPECT_EQ(start_agent(app_).error(), "Credential de test invalide");
}

TEST_F(EnrolmentTest, NoAnswerWithinThirtySeconds) {
  // The service still reads and records the request but never writes a reply.
  service_->set_reply(std::nullopt);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(enrol(), "Association indisponible");
  // Forty seconds leaves room above the thirty-second limit while proving the client gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  EXPECT_EQ(request_count(), 1u);
  EXPECT_FALSE(credential_stored());
}

TEST_F(EnrolmentTest, UnreachableServiceAndRefusedHeader) {
  // An access code that would end the header and start another one.
  EXPECT_EQ(enrol("code\r\nx-injected: 1"), "Association indisponible");
  EXPECT_EQ(request_count(), 0u);
  // Destroying the service closes its listener, so the connection itself fails.
  service_.reset();
  EXPECT_EQ(enrol(), "Association indisponible");
  EXPECT_FALSE(credential_stored());
}

// No Secret Service on the bus this process uses.
class EnrolmentWithoutStoreTest : public EnrolmentTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which already reaches the Secret Service through libsecret to
    // clear the credential.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessel-bus", 1);
    EnrolmentTest::SetUp();
  }
};

TEST_F(EnrolmentWithoutStoreTest, StoreFailureHasItsOwnText) {
  EXPECT_EQ(enrol(), "Impossible de protéger l’accès dans le coffre de cet ordinateur");
  // The request was sent; only the storing failed, and no configuration followed.
  EXPECT_EQ(request_count(), 1u);
  EXPECT_FALSE(fs::exists(state_root() / "config.json"));
}

// Runs the main loop until the page command is answered.
Result<nlohmann::json> call_page(AgentApp& app, const std::string& name, const nlohmann::json& args,
                                 bool* handled = nullptr) {
  std::optional<Result<nlohmann::json>> answer;
  // Unknown commands return false at once and the callback is never used.
  bool h = dispatch_command(app, name, args, [&](Result<nlohmann::json> r) { answer = r; });
  if (handled != nullptr) *handled = h;
  if (!h) return Error{"not handled"};
  while (!answer) g_main_context_iteration(nullptr, TRUE);
  return *answer;
}

TEST_F(EnrolmentTest, PageCommands) {
  bool handled = true;
  // Starting is not a page command; only status and configure are.
  EXPECT_FALSE(call_page(app_, "start_agent", {}, &handled));
  EXPECT_FALSE(handled);

  Result<nlohmann::json> status = call_page(app_, "agent_status", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (nlohmann::json{{"active", false}, {"version", "0.2.5"}}));

  nlohmann::json args = {{"origin", origin()}, {"api", origin()}, {"key", "k"}};
  Result<nlohmann::json> missing = call_page(app_, "configure", args);
  ASSERT_FALSE(missing);
  // A missing argument is reported by its quoted name.
  EXPECT_NE(missing.error().find("\"structure\""), std::string::npos) << missing.error();
  // A number where a string is expected is refused too, before any request.
  args["structure"] = 7;
  EXPECT_FALSE(call_page(app_, "configure", args));
  EXPECT_EQ(request_count(), 0u);

  args["structure"] = "s";
  service_->reply_with("200 OK", "{}");
  Result<nlohmann::json> failed = call_page(app_, "configure", args);
  ASSERT_FALSE(failed);
  // An enrolment failure reaches the page as the same text.
  EXPECT_EQ(failed.error(), "Association incomplète");

  service_->reply_with("200 OK", R"({"token":")" + kToken + R"("})");
  Result<nlohmann::json> done = call_page(app_, "configure", args);
  ASSERT_TRUE(done) << done.error();
  // Success answers with JSON null.
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(call_page(app_, "agent_status", {})->at("active"), true);
}

// A start that waits on the user (a keyring's unlock prompt) holds the lock
// of Runtime: the page's status call is answered once it has ended, and the
// main loop runs meanwhile.
TEST_F(EnrolmentTest, StatusCallWaitsForAStartBesideTheMainLoop) {
  using namespace std::chrono_literals;
  // Atomic because the main thread's idle callback writes it while the holding thread reads it.
  std::atomic<bool> loop_ran{false};
  bool loop_ran_while_held = false;
  std::promise<void> held;
  // Stands in for a start stuck on a prompt: it keeps Runtime's mutex while waiting up to 500 × 10
  // ms = 5 s for the main loop to run.
  std::thread start([&] {
    std::lock_guard lock(app_.runtime.mutex);
    held.set_value();
    // Bounded, so that a main thread blocked on the lock ends the test.
    for (int i = 0; i < 500 && !loop_ran; ++i) std::this_thread::sleep_for(10ms);
    loop_ran_while_held = loop_ran;
  });
  // Dispatching only after the lock is held ensures the status call meets it.
  held.get_future().wait();

  std::optional<Result<nlohmann::json>> answer;
  ASSERT_TRUE(
      dispatch_command(app_, "agent_status", {}, [&](Result<nlohmann::json> r) { answer = r; }));
  // A command that answered synchronously would have filled this before returning.
  bool answered_at_once = answer.has_value();
  // This idle source runs only if the main loop keeps iterating while the status call waits.
  g_idle_add(
      [](gpointer data) -> gboolean {
        *static_cast<std::atomic<bool>*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &loop_ran);
  while (!answer) g_main_context_iteration(nullptr, TRUE);
  // The join ends only after the holder saw the loop run or its bound ran out.
  start.join();

  EXPECT_FALSE(answered_at_once);
  EXPECT_TRUE(loop_ran_while_held);
  ASSERT_TRUE(*answer);
  // Once released, the status is the normal inactive answer.
  EXPECT_EQ(**answer, (nlohmann::json{{"active", false}, {"version", "0.2.5"}}));
}

}  // namespace
}  // namespace tessel::testing
