// Pairing with the user's confirmation, sessions and revocation, through the
// bridge's routes.
#include <sqlite3.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "bridge/pairing.h"
#include "bridge/sessions.h"
#include "bridge_fixture.h"
#include "desktop/hashing.h"

namespace tessel::testing {
namespace {

// This is the only content-type line the pairing routes accept; a charset, other letter case or a
// missing header is refused.
const std::string kJson = "Content-Type: application/json";

class PairingTest : public BridgeFixture {
 protected:
  // Every (hash, origin) row of the pairing table.
  std::vector<std::pair<std::string, std::string>> pairing_rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    // The engine's queue lock is held for as long as the statement is stepped.
    auto queue = engine_->queue.lock();
    auto statement = queue.statement("SELECT hash, origin FROM pairing ORDER BY origin");
    EXPECT_TRUE(statement.ok());
    // The loop stops at the first step that is not a row, including SQLITE_DONE after the last
    // row.
    while (statement.ok() && sqlite3_step(*statement) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(*statement, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(*statement, 1)));
    }
    return rows;
  }

  void store_key(const std::string& key, const std::string& origin) {
    auto queue = engine_->queue.lock();
    // Only the key's SHA-256 hex is stored, matching the rows the /pair route itself writes.
    ASSERT_TRUE(insert_pairing(queue, hash_sha256_hex(key), origin).ok());
  }

  HttpReply open_session(const std::string& key) {
    // The pairing key travels in the x-tessel-pairing header, and the request has no body.
    return call("POST", "/session", {kJson, "x-tessel-pairing: " + key});
  }

  // The status of a request that needs a session: 409 ("Route invalide")
  // when the token opens one, 401 otherwise.
  int with_token(const std::string& token) {
    return call("GET", "/needs-session", {"Authorization: Bearer " + token}).status;
  }

  static std::string member(const HttpReply& reply, const char* key) {
    // Returns an empty string when the reply body lacks that member.
    return nlohmann::json::parse(reply.body).value(key, "");
  }
};

TEST_F(PairingTest, PairingAsksTheUserAndKeepsOnlyTheKeysHash) {
  std::vector<std::string> shown;
  // Records the origin each confirmation dialog is shown for, and always accepts.
  on_confirm([&](const std::string& origin) {
    shown.push_back(origin);
    return true;
  });
  start();
  HttpReply reply = call("POST", "/pair", {kJson}, "{}");
  ASSERT_EQ(reply.status, 200);
  // A lower-case version 4 UUID; the key and the token are each two of them written back to back.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_TRUE(
      std::regex_match(reply.body, std::regex(R"(\{"expiresIn":600,"pairingKey":")" + uuid + uuid +
                                              R"(","token":")" + uuid + uuid + R"("\})")))
      << reply.body;
  std::string key = member(reply, "pairingKey");
  std::string token = member(reply, "token");
  EXPECT_NE(key, token);
  EXPECT_EQ(shown, std::vector<std::string>{kTestOrigin});
  EXPECT_EQ(
      pairing_rows(),
      (std::vector<std::pair<std::string, std::string>>{{hash_sha256_hex(key), kTestOrigin}}));

  // The key opens further sessions without a dialog; older ones stay valid.
  HttpReply session = open_session(key);
  ASSERT_EQ(session.status, 200);
  EXPECT_TRUE(std::regex_match(
      session.body, std::regex(R"(\{"expiresIn":600,"token":")" + uuid + uuid + R"("\})")));
  // The token returned by /pair is a working session as well.
  EXPECT_EQ(with_token(token), 409);
  EXPECT_EQ(with_token(member(session, "token")), 409);
  // Opening a session showed no further dialog.
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(PairingTest, RefusalStoresNothingAndTheNextPairingAsksAgain) {
  int asked = 0;
  on_confirm([&](const std::string&) {
    ++asked;
    return false;
  });
  auto state = start();
  for (int i = 1; i <= 2; ++i) {
    HttpReply reply = call("POST", "/pair", {kJson});
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"error":"Association refusée"})");
    // The dialog is shown on every attempt, because a refusal is not remembered.
    EXPECT_EQ(asked, i);
  }
  EXPECT_TRUE(pairing_rows().empty());
  // A refused pairing opens no session either.
  EXPECT_TRUE(state->sessions.empty());
}

TEST_F(PairingTest, PairingRoutesRequireExactlyTheJsonContentType) {
  int asked = 0;
  // Accepts every dialog and counts it, so asked staying 0 shows each refusal came before any
  // dialog.
  on_confirm([&](const std::string&) { return ++asked > 0; });
  start();
  store_key("k", kTestOrigin);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/pair", {"Content-Type: application/json; charset=utf-8"}},
      {"/pair", {"Content-Type: Application/json"}},
      {"/pair", {}},
      {"/session", {"x-tessel-pairing: k"}},
      {"/session", {"Content-Type: text/plain", "x-tessel-pairing: k"}},
  };
  for (const auto& [target, lines] : cases) {
    SCOPED_TRACE(target);
    HttpReply reply = call("POST", target, lines);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"error":"JSON requis"})");
  }
  EXPECT_EQ(asked, 0);
}

TEST_F(PairingTest, OpenDialogRefusesOtherPairingsAndDelaysNothingElse) {
  std::mutex mutex;
  std::condition_variable changed;
  bool dialog_open = false;
  bool answered = false;
  // The callback marks the dialog open and then blocks until the test sets answered, which keeps
  // the first pairing waiting.
  on_confirm([&](const std::string&) {
    std::unique_lock lock(mutex);
    dialog_open = true;
    changed.notify_all();
    changed.wait(lock, [&] { return answered; });
    return true;
  });
  start();
  store_key("stored-key", kTestOrigin);

  // The first pairing runs on its own thread, because its call blocks inside the dialog.
  auto first = std::async(std::launch::async, [&] { return call("POST", "/pair", {kJson}); });
  {
    std::unique_lock lock(mutex);
    // Waits up to 10 s for the dialog to open, so the second request really overlaps it.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return dialog_open; }));
  }
  HttpReply second = call("POST", "/pair", {kJson});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"Association déjà en cours"})");
  // The greeting, session opening and session checks all still answer while the dialog is open.
  EXPECT_EQ(call("GET", "/hello").status, 200);
  HttpReply session = open_session("stored-key");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(with_token(member(session, "token")), 409);

  {
    std::lock_guard lock(mutex);
    // answered is set under the mutex, so the waiting callback cannot miss the change.
    answered = true;
  }
  changed.notify_all();
  HttpReply paired = first.get();
  EXPECT_EQ(paired.status, 200);
  // Two rows remain: the stored key and the key from the first pairing.
  EXPECT_EQ(pairing_rows().size(), 2u);
}

TEST_F(PairingTest, SessionNeedsAKeyPairedFromTheSameOrigin) {
  start();
  store_key("key-here", kTestOrigin);
  store_key("key-elsewhere", "http://127.0.0.1:5174");
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    int status;
  };
  // Header names match without regard to case, the key must have been paired from the request's
  // own origin, and with a repeated header only the first one counts.
  const std::vector<Case> cases = {
      {"paired here", {kJson, "x-tessel-pairing: key-here"}, 200},
      {"header name in capitals", {kJson, "X-TESSEL-PAIRING: key-here"}, 200},
      {"paired from another origin", {kJson, "x-tessel-pairing: key-elsewhere"}, 401},
      {"unknown key", {kJson, "x-tessel-pairing: key-her"}, 401},
      {"no key", {kJson}, 401},
      {"first header decides",
       {kJson, "x-tessel-pairing: nope", "x-tessel-pairing: key-here"},
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = call("POST", "/session", c.lines);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
    }
  }
}

TEST_F(PairingTest, SessionsLast600SecondsAndExpiredOnesArePurged) {
  const int64_t t = 1'700'000'000;
  // The clock is pinned at t; sessions are then opened at t and at t+300.
  set_now(t);
  auto state = start();
  store_key("key", kTestOrigin);
  std::string early = member(open_session("key"), "token");
  set_now(t + 300);
  std::string later = member(open_session("key"), "token");

  set_now(t + 599);
  EXPECT_EQ(with_token(early), 409);
  // At t+600, exactly 600 s after it was opened, the first session is refused, while at t+599 it
  // still worked.
  set_now(t + 600);
  EXPECT_EQ(with_token(early), 401);
  EXPECT_EQ(with_token(later), 409);
  EXPECT_EQ(state->sessions.size(), 2u);  // the check removes nothing

  // At t+900 the later session, opened at t+300, has expired as well; opening a new session purges
  // both expired entries.
  set_now(t + 900);
  EXPECT_EQ(with_token(later), 401);
  HttpReply fresh = open_session("key");
  EXPECT_EQ(fresh.body.find(R"("expiresIn":600)"), 1u);
  EXPECT_EQ(state->sessions.size(), 1u);
  // Each entry maps to its expiry in seconds: t+900+600 = 1700001500.
  EXPECT_EQ(state->sessions.begin()->second, static_cast<uint64_t>(t + 900 + 600));
}

TEST_F(PairingTest, OnlyTheExactBearerSchemeCarriesTheToken) {
  auto state = start();
  std::string token = create_session(*state)["token"];
  struct Case {
    std::vector<std::string> lines;
    int status;
  };
  // Only the scheme spelled exactly Bearer, one space and then the whole token is accepted; the
  // header name may be in any case, and with two Authorization headers the first decides.
  const std::vector<Case> cases = {
      {{"Authorization: Bearer " + token}, 409},
      {{"AUTHORIZATION: Bearer " + token}, 409},
      {{"Authorization: bearer " + token}, 401},
      {{"Authorization: BEARER " + token}, 401},
      {{"Authorization: Bearer  " + token}, 401},
      {{"Authorization: Bearer" + token}, 401},
      {{"Authorization: Bearer"}, 401},
      {{"Authorization: " + token}, 401},
      {{"Authorization: Basic " + token}, 401},
      {{"Authorization: Bearer " + token + "0"}, 401},
      {{"Authorization: Bearer " + token.substr(1)}, 401},
      {{"Authorization: Bearer x", "Authorization: Bearer " + token}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    EXPECT_EQ(call("GET", "/needs-session", c.lines).status, c.status);
  }
}

TEST_F(PairingTest, RevocationEndsSessionsAndKeysUnlessTheTableFails) {
  auto state = start();
  HttpReply paired = call("POST", "/pair", {kJson});
  std::string key = member(paired, "pairingKey");
  std::string token = member(open_session(key), "token");

  // Revocation ends the sessions opened from the key and by the pairing itself, and deletes the
  // stored keys.
  ASSERT_TRUE(revoke_all_pairings(*state).ok());
  EXPECT_EQ(with_token(token), 401);
  EXPECT_EQ(with_token(member(paired, "token")), 401);
  EXPECT_EQ(open_session(key).status, 401);
  EXPECT_TRUE(pairing_rows().empty());

  // With the table gone the revocation fails and the sessions stay.
  std::string survivor = member(call("POST", "/pair", {kJson}), "token");
  {
    auto queue = engine_->queue.lock();
    // Dropping the table makes the next revocation fail inside the database.
    ASSERT_EQ(sqlite3_exec(queue.db(), "DROP TABLE pairing", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  Status failed = revoke_all_pairings(*state);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no such table: pairing");
  // The failed revocation leaves the existing sessions in place.
  EXPECT_EQ(with_token(survivor), 409);
  // Nor can a pairing be stored: the database's text, and no session.
  HttpReply refused = call("POST", "/pair", {kJson});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"no such table: pairing"})");
}

TEST_F(PairingTest, ARestartKeepsKeysButNoSession) {
  int asked = 0;
  on_confirm([&](const std::string&) { return ++asked > 0; });
  start();
  HttpReply paired = call("POST", "/pair", {kJson});
  std::string key = member(paired, "pairingKey");

  start();  // a new state over the same queue, as after a restart
  // Sessions do not survive the restart, so the earlier token is refused.
  EXPECT_EQ(with_token(member(paired, "token")), 401);
  HttpReply session = open_session(key);
  // The stored key still opens a session, and asked staying at 1 shows no new dialog.
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(with_token(member(session, "token")), 409);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tessel::testing
