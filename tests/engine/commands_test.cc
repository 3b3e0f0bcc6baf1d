// Transfer creation, the transfer commands and the
// command-idempotency rule.
#include "engine/commands.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/hashing.h"
#include "desktop/uuid.h"
#include "engine_fixture.h"

namespace tessel {
namespace {

using testing::count_rows;
using testing::EngineTest;
using testing::make_media;
using testing::make_media_list;
using testing::ManualClock;
using testing::stored_record_text;
using testing::TempDir;

// The flight id is a lower-case UUID, so `upper(kFlight)` gives a second spelling that the engine
// must treat as another flight, because flights are compared exactly.
constexpr char kFlight[] = "a1b2c3d4-e5f6-4789-8abc-def012345678";

// Returns an upper-cased copy, used to make a different text for the same id or flight; the cast
// to unsigned char keeps `std::toupper` defined for bytes above 127.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Runs `sql` on the engine's connection.
void exec(Engine& engine, const std::string& sql) {
  // Holding the queue's guard keeps the engine from using the connection at the same time;
  // `guard.db()` is only used while the guard lives.
  Queue::Guard guard = engine.queue.lock();
  char* message = nullptr;
  // `sqlite3_exec` sets `message` only on failure, and `sqlite3_free` accepts null, so the free
  // runs every time.
  int rc = sqlite3_exec(guard.db(), sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
}

// The fixture wraps the creation and command entry points over `EngineTest`'s engine, and checks
// the shape of each reply so that the tests only look at outcomes.
class CommandsTest : public EngineTest {
 protected:
  // Creates and returns the new transfer's id; fails the test otherwise.
  std::string create(const std::vector<Media>& media,
                     const std::optional<std::string>& flight = std::nullopt,
                     const std::string& command_id = new_uuid_v4(), bool removable = false) {
    // The default command id is evaluated again at each call, so two creations without an explicit
    // id never share one; a successful reply must hold only the `transferId` key.
    Result<nlohmann::json> reply = create_transfer(engine(), command_id, media, flight, removable);
    EXPECT_TRUE(reply.ok()) << reply.error();
    // Returning an empty id after the failed expectation avoids dereferencing a Result that holds
    // an error.
    if (!reply.ok()) return "";
    EXPECT_EQ(reply->size(), 1u);
    return (*reply)["transferId"].get<std::string>();
  }

  // This mirrors `create` for refusals: it returns the error text, or an empty string if the
  // creation succeeded against expectation.
  std::string create_error(const std::vector<Media>& media,
                           const std::optional<std::string>& flight = std::nullopt,
                           const std::string& command_id = new_uuid_v4()) {
    Result<nlohmann::json> reply = create_transfer(engine(), command_id, media, flight, false);
    // gtest builds the streamed message only when the assertion fails, so `reply->dump()` runs
    // only when the reply holds a value.
    EXPECT_FALSE(reply.ok()) << reply->dump();
    return reply.ok() ? "" : reply.error();
  }

  Result<nlohmann::json> command(const std::string& command_id, const std::string& transfer_id,
                                 const std::string& action) {
    return apply_transfer_command(engine(), command_id, transfer_id, action);
  }

  // Sets the stored status directly.
  void force_status(const std::string& id, const std::string& status) {
    // Writing through `update_transfer` skips the command rules, so any status text can be stored;
    // a failed ASSERT here returns from this helper only, not from the calling test.
    ASSERT_TRUE(update_transfer(engine(), id, [&](Transfer& t) { t.status = status; }).ok());
  }

  Transfer load(const std::string& id) { return testing::loaded_transfer(engine(), id); }
};

// -------------------------------------------------------------------------
// Fingerprints and the JSON text helper

TEST(CommandFingerprints, CreationTextIsTheCompactPairOfMediaAndFlight) {
  Media a = make_media("A.MP4", 1);
  // The embedded quotes make the creation text show how names are escaped inside the serialized
  // media.
  Media b = make_media("B \"x\".MP4", 2);
  std::string ta = *serialize_media(a);
  std::string tb = *serialize_media(b);
  // The creation text is a compact two-element array: the media array in the given order, then the
  // flight, or null when there is none.
  EXPECT_EQ(*creation_fingerprint_text({a}, std::nullopt), "[[" + ta + "],null]");
  // The flight `f"1` appears as a JSON string with its quote escaped, next to the media texts
  // joined by a comma.
  EXPECT_EQ(*creation_fingerprint_text({a, b}, std::string("f\"1")),
            "[[" + ta + "," + tb + "],\"f\\\"1\"]");
  // `creation_fingerprint` is the SHA-256 hex of that text, while `command_fingerprint` hashes the
  // plain `transfer:action` string, not JSON.
  EXPECT_EQ(*creation_fingerprint({a}, std::nullopt), hash_sha256_hex("[[" + ta + "],null]"));
  EXPECT_EQ(command_fingerprint("t", "pause"), hash_sha256_hex("t:pause"));

  Media bad = make_media("C.MP4", 1);
  bad.source = "/card/\xed\xa0\x80";
  // Bytes that are not valid UTF-8 in any source make the text, and so the fingerprint, fail
  // instead of being replaced.
  Result<std::string> fails = creation_fingerprint_text({a, bad}, std::nullopt);
  ASSERT_FALSE(fails.ok());
  EXPECT_EQ(fails.error(), "path contains invalid UTF-8 characters");
}

TEST(CommandFingerprints, FormatJsonTextIsCompactWithKeysInByteOrder) {
  nlohmann::json reply{{"transferId", "t-1"}, {"status", "paused"}};
  // Keys come out in byte order, so "status" comes before "transferId" because 's' < 't'.
  EXPECT_EQ(format_json_text(reply), "{\"status\":\"paused\",\"transferId\":\"t-1\"}");
  EXPECT_EQ(format_json_text(nlohmann::json::parse("[1, {\"b\": null, \"a\": \"\\u00e9/\"}]")),
            "[1,{\"a\":\"é/\",\"b\":null}]");
}

// -------------------------------------------------------------------------
// create_transfer

TEST_F(CommandsTest, CreationMakesAPreparingTransfer) {
  clock_.set(1'750'000'000);
  // Three media of 500 bytes each, so `totalBytes` must be 3 × 500 = 1500.
  std::vector<Media> media = make_media_list(3, 500);
  const std::string command_id = new_uuid_v4();
  std::string id = create(media, std::string(kFlight), command_id, true);
  Transfer t = load(id);
  EXPECT_EQ(t.id, id);
  EXPECT_TRUE(parse_uuid(t.id).ok());
  EXPECT_EQ(t.id.size(), 36u);
  // A version-4 UUID has 36 characters, and its version digit sits at index 14, right after
  // `xxxxxxxx-xxxx-`.
  EXPECT_EQ(t.id[14], '4');
  // `format_uuid` of the parsed id gives the canonical lower-case form, so equality means the id
  // was stored already canonical.
  EXPECT_EQ(t.id, format_uuid(*parse_uuid(t.id)));  // lower case
  // `manifestRequestId` is a second, separate UUID, not the transfer id again.
  EXPECT_EQ(t.manifestRequestId.size(), 36u);
  EXPECT_NE(t.manifestRequestId, t.id);
  EXPECT_EQ(t.flightId, std::string(kFlight));
  EXPECT_EQ(t.status, "preparing");
  EXPECT_EQ(t.files, media);
  EXPECT_EQ(t.totalBytes, 1500u);
  EXPECT_EQ(t.createdAt, 1'750'000'000u);
  EXPECT_TRUE(t.sourceRemovable);
  // Every counter, timer, error and cleanup field starts at zero, empty or unset.
  EXPECT_EQ(t.doneBytes, 0u);
  EXPECT_EQ(t.copiedBytes, 0u);
  EXPECT_EQ(t.uploadedBytes, 0u);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.retryAt, 0u);
  EXPECT_EQ(t.attempts, 0u);
  EXPECT_FALSE(t.completedAt);
  EXPECT_FALSE(t.cacheCleaned);
  EXPECT_FALSE(t.cleanupReceipt);
  EXPECT_EQ(t.cleanupRetryAt, 0u);
  EXPECT_FALSE(t.sourceMediaDeleted);
  EXPECT_EQ(t.sourceMediaDeletedCount, 0u);
  // The stored text is exactly the serialization of the loaded record.
  EXPECT_EQ(stored_record_text(engine(), id), *serialize_transfer(t));

  // The row keeps the command id and the fingerprint.
  Result<std::optional<std::pair<std::string, std::string>>> kept =
      find_transfer_by_command(engine(), command_id);
  // The lookup returns the transfer id and the creation fingerprint kept for this command id.
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->first, id);
  // The kept fingerprint covers only the media and the flight; the removable flag, true here, is
  // not part of it.
  EXPECT_EQ((*kept)->second, *creation_fingerprint(media, std::string(kFlight)));
  // An unknown command id gives an empty optional, not an error.
  Result<std::optional<std::pair<std::string, std::string>>> none =
      find_transfer_by_command(engine(), new_uuid_v4());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(CommandsTest, CreationBeforeNineteenSeventyStoresZero) {
  // One day before 1970; `createdAt` is unsigned, and the engine stores 0 instead of a negative
  // time.
  clock_.set(-86400);
  EXPECT_EQ(load(create(make_media_list(1))).createdAt, 0u);
}

TEST_F(CommandsTest, SameCreationTwiceIsOneTransfer) {
  std::vector<Media> media = make_media_list(4);
  const std::string command_id = new_uuid_v4();
  std::string first = create(media, std::string(kFlight), command_id);
  // The replay is answered before the flight check (the flight now has a
  // transfer), and the removable flag is not part of the fingerprint.
  Result<nlohmann::json> again = create_transfer(engine(), command_id, media, kFlight, true);
  // The replay succeeds even though the flight already has a transfer and the removable flag
  // differs.
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, (nlohmann::json{{"transferId", first}}));
  EXPECT_EQ(count_rows(engine(), "transfers"), 1);
  // The replay changed nothing: the flag keeps the false value of the first creation.
  EXPECT_FALSE(load(first).sourceRemovable);
}

TEST_F(CommandsTest, AnotherCreationUnderAUsedIdIsAConflict) {
  std::vector<Media> media = make_media_list(3);
  const std::string command_id = new_uuid_v4();
  create(media, std::string(kFlight), command_id);

  // Each case differs from the first creation in one way only: order, count, a medium's id, or the
  // flight (another one, none, or upper case); each one changes the fingerprint.
  std::vector<Media> reordered = {media[1], media[0], media[2]};
  std::vector<Media> more = media;
  more.push_back(make_media("EXTRA.MP4", 5));
  std::vector<Media> fewer = {media[0], media[1]};
  std::vector<Media> relisted = media;
  relisted[2].id = new_uuid_v4();
  const std::vector<std::pair<std::vector<Media>, std::optional<std::string>>> cases = {
      {reordered, std::string(kFlight)},
      {more, std::string(kFlight)},
      {fewer, std::string(kFlight)},
      {relisted, std::string(kFlight)},
      {media, std::string("b1b2c3d4-e5f6-4789-8abc-def012345678")},
      {media, std::nullopt},
      {media, upper(kFlight)},
  };
  for (const auto& [selection, flight] : cases) {
    // A used command id with a different fingerprint is refused with "Conflit de commande", not
    // replayed, and no row is added.
    EXPECT_EQ(create_error(selection, flight, command_id), "Conflit de commande");
  }
  EXPECT_EQ(count_rows(engine(), "transfers"), 1);
}

TEST_F(CommandsTest, CommandIdsAreComparedAsWritten) {
  std::vector<Media> media = make_media_list(1);
  const std::string lower = new_uuid_v4();
  std::string a = create(media, std::nullopt, lower);
  // Command ids are compared as written, so the upper-case spelling of the same UUID is a new
  // creation with its own transfer.
  std::string b = create(media, std::nullopt, upper(lower));
  EXPECT_NE(a, b);
  EXPECT_EQ(count_rows(engine(), "transfers"), 2);
  // Every UUID text form is accepted.
  std::string hex32 = lower;
  hex32.erase(std::remove(hex32.begin(), hex32.end(), '-'), hex32.end());
  // The hyphen-less 32-digit form, the braced form and the URN prefix all parse, so these three
  // calls add rows: 2 + 3 = 5.
  create(media, std::nullopt, hex32);
  create(media, std::nullopt, "{" + new_uuid_v4() + "}");
  create(media, std::nullopt, "URN:uuid:" + new_uuid_v4());
  EXPECT_EQ(count_rows(engine(), "transfers"), 5);
}

// Each call is built so that only the earliest check in the engine's order can fail, which pins
// that order.
TEST_F(CommandsTest, CreationChecksInTheirOrder) {
  std::vector<Media> media = make_media_list(1);
  // 1: the command id.
  std::string bad_id = create_error(media, std::nullopt, "not-a-uuid");
  EXPECT_NE(bad_id.find("invalid UUID"), std::string::npos) << bad_id;
  // The refusal text is `parse_uuid`'s own error; the next call, with empty media, shows the id is
  // checked before the media count.
  EXPECT_EQ(bad_id, parse_uuid("not-a-uuid").error());
  // The command id is checked before the number of media.
  EXPECT_EQ(create_error({}, std::nullopt, "x"), parse_uuid("x").error());
  // 3: the number of media.
  EXPECT_EQ(create_error({}), "Sélection vide ou trop importante");
  // 10001 media are refused while 10000 are accepted in the next test, so the accepted count is 1
  // to 10000.
  EXPECT_EQ(create_error(make_media_list(10001, 1)), "Sélection vide ou trop importante");
  // 8: the total size.
  EXPECT_EQ(create_error(make_media_list(3, 0)), "Limite de test : 20 Gio par transfert");
  // 21474836480 is 20 × 2^30, so 20 GiB − 1 plus 1 byte is exactly 20 GiB, which is accepted.
  std::vector<Media> limit = {make_media("A", 21474836480ULL - 1), make_media("B", 1)};
  create(limit);
  // One byte past 20 GiB is refused.
  std::vector<Media> over = {make_media("A", 21474836480ULL), make_media("B", 1)};
  EXPECT_EQ(create_error(over), "Limite de test : 20 Gio par transfert");
  // `UINT64_MAX + 2` wraps to 1 in 64 bits; the refusal shows the wrapped total is not what gets
  // compared.
  std::vector<Media> wraps = {make_media("A", UINT64_MAX), make_media("B", 2)};
  EXPECT_EQ(create_error(wraps), "Limite de test : 20 Gio par transfert");
  // Only the creation that was exactly at the limit was stored.
  EXPECT_EQ(count_rows(engine(), "transfers"), 1);
}

TEST_F(CommandsTest, TenThousandMediaAreAccepted) {
  std::string id = create(make_media_list(10000, 1));
  EXPECT_EQ(load(id).files.size(), 10000u);
}

TEST_F(CommandsTest, TestEnvironmentTakesAnyFlightText) {
  // This test engine does not validate flight text, so any string is stored as given.
  std::string id = create(make_media_list(1), std::string("flight #7"));
  EXPECT_EQ(load(id).flightId, std::string("flight #7"));
  std::string none = create(make_media_list(1));
  EXPECT_FALSE(load(none).flightId);
  // A missing flight is stored as an explicit JSON null, not left out.
  EXPECT_NE(stored_record_text(engine(), none).find("\"flightId\":null,"), std::string::npos);
}

TEST_F(CommandsTest, OneLocalTransferPerFlightWhateverItsStatus) {
  std::string first = create(make_media_list(1), std::string(kFlight));
  // An abandoned transfer still blocks a new creation for its flight; a different case of the
  // flight text is another flight, and with a one-flight media list of size 0 the flight message
  // still comes before the size message.
  force_status(first, "abandoned");
  EXPECT_EQ(create_error(make_media_list(2), std::string(kFlight)),
            "Ce vol possède déjà un transfert local. Reprenez ce transfert.");
  // Compared exactly: another case is another flight.
  create(make_media_list(1), upper(kFlight));
  // The flight check comes before the size check.
  EXPECT_EQ(create_error(make_media_list(1, 0), std::string(kFlight)),
            "Ce vol possède déjà un transfert local. Reprenez ce transfert.");
}

TEST_F(CommandsTest, SourceThatIsNotUnicodeFailsTheCreation) {
  std::vector<Media> media = make_media_list(2);
  media[1].source = "/card/\xed\xa0\x80.MP4";  // a lone surrogate, as UTF-8 bytes
  EXPECT_EQ(create_error(media), "path contains invalid UTF-8 characters");
  EXPECT_EQ(count_rows(engine(), "transfers"), 0);
}

// A production engine gets its own folder and clock; there a flight is required and must be a
// UUID.
TEST(CommandsProduction, FlightIsRequiredAndMustBeAUuid) {
  TempDir dir;
  ManualClock clock;
  std::shared_ptr<Engine> engine = testing::make_production_engine(dir.path(), clock);
  ASSERT_NE(engine, nullptr);
  std::vector<Media> media = make_media_list(1);
  // Without a flight, refused before the number of media is looked at.
  Result<nlohmann::json> none = create_transfer(*engine, new_uuid_v4(), {}, std::nullopt, false);
  // With no flight and empty media, the flight message wins over the selection message.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Sélectionnez un vol");
  Result<nlohmann::json> bad = create_transfer(*engine, new_uuid_v4(), media, "flight #7", false);
  ASSERT_FALSE(bad.ok());
  // A flight that is not a UUID gives `parse_uuid`'s error text.
  EXPECT_EQ(bad.error(), parse_uuid("flight #7").error());
  // The command id is checked first.
  Result<nlohmann::json> bad_id = create_transfer(*engine, "nope", media, std::nullopt, false);
  ASSERT_FALSE(bad_id.ok());
  // With both a bad command id and no flight, the command id error comes first.
  EXPECT_EQ(bad_id.error(), parse_uuid("nope").error());

  Result<nlohmann::json> ok =
      create_transfer(*engine, new_uuid_v4(), media, std::string(kFlight), false);
  ASSERT_TRUE(ok.ok()) << ok.error();
  Result<nlohmann::json> second =
      create_transfer(*engine, new_uuid_v4(), make_media_list(1), std::string(kFlight), false);
  ASSERT_FALSE(second.ok());
  // The one-transfer-per-flight rule also holds in production.
  EXPECT_EQ(second.error(), "Ce vol possède déjà un transfert local. Reprenez ce transfert.");
}

// -------------------------------------------------------------------------
// apply_transfer_command

TEST_F(CommandsTest, PauseResumeAbandon) {
  std::string id = create(make_media_list(2));
  // Each step pairs an action with the status that both the reply and the record must then show.
  struct Step {
    const char* action;
    const char* status;
  };
  // Resume leads to "ready", not back to "preparing"; abandon ends the sequence.
  for (const Step& step : {Step{"pause", "paused"}, Step{"resume", "ready"},
                           Step{"pause", "paused"}, Step{"abandon", "abandoned"}}) {
    SCOPED_TRACE(step.action);
    const std::string command_id = new_uuid_v4();
    Result<nlohmann::json> reply = command(command_id, id, step.action);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, (nlohmann::json{{"status", step.status}, {"transferId", id}}));
    EXPECT_EQ(load(id).status, step.status);
  }
  // Four distinct command ids keep four rows; the creation keeps none in `commands`.
  EXPECT_EQ(count_rows(engine(), "commands"), 4);
}

TEST_F(CommandsTest, KeptResultIsTheCompactReply) {
  std::string id = create(make_media_list(1));
  const std::string command_id = new_uuid_v4();
  ASSERT_TRUE(command(command_id, id, "pause").ok());
  // The guard is held to the end of the test so that `find_command_row` reads under the queue
  // lock.
  Queue::Guard guard = engine().queue.lock();
  Result<std::optional<std::pair<std::string, std::string>>> row =
      find_command_row(guard, command_id);
  ASSERT_TRUE(row.ok()) << row.error();
  ASSERT_TRUE(*row);
  // The kept row pairs the command fingerprint, the SHA-256 of `id:pause`, with the reply in
  // compact, key-sorted text.
  EXPECT_EQ((*row)->first, hash_sha256_hex(id + ":pause"));
  EXPECT_EQ((*row)->second, "{\"status\":\"paused\",\"transferId\":\"" + id + "\"}");
}

TEST_F(CommandsTest, ResumeClearsRetryAndErrorButKeepsAttempts) {
  std::string id = create(make_media_list(1));
  ASSERT_TRUE(update_transfer(engine(), id, [](Transfer& t) {
                t.status = "waiting_network";
                t.retryAt = 1'900'000'000;
                t.error = "Connexion ou stockage indisponible. Reprise automatique programmée.";
                t.attempts = 5;
              }).ok());
  Result<nlohmann::json> reply = command(new_uuid_v4(), id, "resume");
  ASSERT_TRUE(reply.ok()) << reply.error();
  Transfer t = load(id);
  EXPECT_EQ(t.status, "ready");
  EXPECT_EQ(t.retryAt, 0u);
  EXPECT_EQ(t.error, "");
  // Resume clears the retry time and the error but keeps the attempt count of 5.
  EXPECT_EQ(t.attempts, 5u);
}

TEST_F(CommandsTest, FinalStatusesAreKeptAndTheAnswerIsKept) {
  for (const char* final_status : {"completed", "abandoned"}) {
    SCOPED_TRACE(final_status);
    std::string id = create(make_media_list(1));
    ASSERT_TRUE(update_transfer(engine(), id, [&](Transfer& t) {
                  t.status = final_status;
                  t.error = "e";
                  t.retryAt = 9;
                }).ok());
    std::string before = stored_record_text(engine(), id);
    // On a final status, every action succeeds and changes nothing, including unknown or empty
    // actions, and is still kept for replay.
    for (const char* action : {"resume", "pause", "abandon", "explode", ""}) {
      const std::string command_id = new_uuid_v4();
      Result<nlohmann::json> reply = command(command_id, id, action);
      ASSERT_TRUE(reply.ok()) << action << ": " << reply.error();
      EXPECT_EQ((*reply)["status"], final_status);
      EXPECT_EQ(stored_record_text(engine(), id), before);
      // Kept: the same command again is a replay.
      Result<nlohmann::json> replay = command(command_id, id, action);
      ASSERT_TRUE(replay.ok());
      EXPECT_EQ(*replay, *reply);
    }
  }
  // 2 final statuses × 5 actions = 10 kept rows; the replays add none.
  EXPECT_EQ(count_rows(engine(), "commands"), 10);
}

TEST_F(CommandsTest, UnknownActionFailsAndKeepsNothing) {
  std::string id = create(make_media_list(1));
  force_status(id, "paused");
  const std::string command_id = new_uuid_v4();
  // Actions must match exactly, so a different case or a trailing space is unknown.
  for (const char* action : {"explode", "Resume", "PAUSE", "resume "}) {
    Result<nlohmann::json> reply = command(command_id, id, action);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Commande inconnue");
  }
  // A refused action keeps no row, so the command id stays free for a later command.
  EXPECT_EQ(count_rows(engine(), "commands"), 0);
  // The same command id can then be used for "resume".
  Result<nlohmann::json> resumed = command(command_id, id, "resume");
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ((*resumed)["status"], "ready");
}

TEST_F(CommandsTest, ReplayAnswersTheKeptReplyNotTheCurrentStatus) {
  std::string id = create(make_media_list(1));
  const std::string pause_id = new_uuid_v4();
  ASSERT_TRUE(command(pause_id, id, "pause").ok());
  ASSERT_TRUE(command(new_uuid_v4(), id, "resume").ok());
  // The replay returns the kept "paused" reply even though the record is now "ready".
  Result<nlohmann::json> replay = command(pause_id, id, "pause");
  ASSERT_TRUE(replay.ok()) << replay.error();
  EXPECT_EQ(*replay, (nlohmann::json{{"status", "paused"}, {"transferId", id}}));
  EXPECT_EQ(load(id).status, "ready");
  // One pause and one resume are kept; the replay adds nothing.
  EXPECT_EQ(count_rows(engine(), "commands"), 2);
}

TEST_F(CommandsTest, AnotherCommandUnderAUsedIdIsAConflict) {
  std::string id = create(make_media_list(1));
  std::string other = create(make_media_list(1));
  const std::string command_id = new_uuid_v4();
  ASSERT_TRUE(command(command_id, id, "pause").ok());
  // Each pair changes the action, the transfer, the case of the transfer id, or uses an unknown
  // action; the kept-id lookup comes first, so even "explode" is a conflict rather than "Commande
  // inconnue".
  for (const auto& [transfer, action] : std::vector<std::pair<std::string, std::string>>{
           {id, "resume"}, {other, "pause"}, {upper(id), "pause"}, {id, "explode"}}) {
    Result<nlohmann::json> reply = command(command_id, transfer, action);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Conflit de commande");
  }
  // The conflicting pause did not touch the other transfer.
  EXPECT_EQ(load(other).status, "preparing");
  EXPECT_EQ(count_rows(engine(), "commands"), 1);
}

TEST_F(CommandsTest, UnknownTransferIsTheMissingRowErrorAndKeepsNothing) {
  const std::string command_id = new_uuid_v4();
  Result<nlohmann::json> reply = command(command_id, "no-such-transfer", "pause");
  ASSERT_FALSE(reply.ok());
  // The error is the storage layer's no-rows text, and nothing is kept for the command id.
  EXPECT_EQ(reply.error(), kQueryReturnedNoRows);
  EXPECT_EQ(count_rows(engine(), "commands"), 0);
  // The transfer id is not checked for form: any stored id works.
  std::string id = create(make_media_list(1));
  // The same command id then works, since nothing was kept under it.
  Result<nlohmann::json> ok = command(command_id, id, "pause");
  ASSERT_TRUE(ok.ok()) << ok.error();
}

TEST_F(CommandsTest, CommandIdIsCheckedFirst) {
  std::string id = create(make_media_list(1));
  Result<nlohmann::json> reply = command("12345", id, "pause");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), parse_uuid("12345").error());
  // A bad command id is refused before the transfer is touched.
  EXPECT_EQ(load(id).status, "preparing");
}

TEST_F(CommandsTest, CreationAndCommandIdsAreSeparateNameSpaces) {
  const std::string shared_id = new_uuid_v4();
  std::string id = create(make_media_list(1), std::nullopt, shared_id);
  // A command under the creation's command id is carried out normally.
  Result<nlohmann::json> paused = command(shared_id, id, "pause");
  ASSERT_TRUE(paused.ok()) << paused.error();
  // Creation ids and transfer command ids are looked up separately, so reusing one id in both is
  // not a conflict.
  EXPECT_EQ((*paused)["status"], "paused");
  // And a creation under a transfer command's id is a new creation.
  const std::string command_id = new_uuid_v4();
  ASSERT_TRUE(command(command_id, id, "resume").ok());
  std::string second = create(make_media_list(1), std::nullopt, command_id);
  EXPECT_NE(second, id);
}

TEST_F(CommandsTest, FailedCommandRollsBackItsRecordChange) {
  std::string id = create(make_media_list(1));
  std::string before = stored_record_text(engine(), id);
  // Make the kept row impossible to write, after the record was updated.
  exec(engine(),
       "CREATE TEMP TRIGGER refuse BEFORE INSERT ON commands BEGIN SELECT "
       "RAISE(ABORT,'refused by test'); END;");
  // The temporary trigger makes inserting the kept row fail after the record update inside the
  // same command.
  const std::string command_id = new_uuid_v4();
  Result<nlohmann::json> reply = command(command_id, id, "pause");
  ASSERT_FALSE(reply.ok());
  // The trigger's RAISE message becomes the command's error text.
  EXPECT_EQ(reply.error(), "refused by test");
  // The record update is rolled back together with the failed insert.
  EXPECT_EQ(stored_record_text(engine(), id), before);
  EXPECT_EQ(load(id).status, "preparing");
  exec(engine(), "DROP TRIGGER refuse;");
  // Nothing was kept: the same id is carried out as new; the connection is
  // out of its transaction.
  Result<nlohmann::json> again = command(command_id, id, "pause");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(load(id).status, "paused");
  Queue::Guard guard = engine().queue.lock();
  // A nonzero autocommit means the failed command left no transaction open on the connection.
  EXPECT_NE(sqlite3_get_autocommit(guard.db()), 0);
}

TEST_F(CommandsTest, KeptResultThatIsNotJsonFailsTheReplay) {
  std::string id = create(make_media_list(1));
  const std::string command_id = new_uuid_v4();
  {
    Queue::Guard guard = engine().queue.lock();
    // A hand-written row with the matching fingerprint but a reply text that is not JSON.
    ASSERT_TRUE(
        insert_command_row(guard, command_id, command_fingerprint(id, "pause"), "{oops").ok());
  }
  Result<nlohmann::json> reply = command(command_id, id, "pause");
  ASSERT_FALSE(reply.ok());
  // The replay fails with the JSON parser's text instead of running the command again, so the
  // status stays "preparing".
  EXPECT_NE(reply.error().find("key must be a string"), std::string::npos) << reply.error();
  EXPECT_EQ(load(id).status, "preparing");
}

}  // namespace
}  // namespace tessel
