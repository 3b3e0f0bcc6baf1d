// The command route and the snapshot, through route_request with a request
// context built here, and over HTTP for the body limits.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../desktop/system_fixture.h"
#include "../engine/fake_service.h"
#include "bridge/sessions.h"
#include "bridge_fixture.h"
#include "desktop/hashing.h"
#include "desktop/json_reader.h"
#include "desktop/uuid.h"
#include "engine/commands.h"

namespace tessel::testing {
namespace {

using json = nlohmann::json;
using namespace nlohmann::literals;

// 1,048,576 bytes, which is 1024 × 1024; a body of exactly this size is parsed and one byte more
// is refused.
constexpr size_t kLimit = 1'048'576;
// The failure expected when a prepare names an id absent from the bridge's selection map.
const std::string kExpired = "Sélection expirée, sélectionnez à nouveau les médias";

// A failure as answer() writes it.
std::string failure(std::string_view text) {
  // The "error: " prefix keeps a failure from ever equalling a successful reply's JSON text in the
  // case tables.
  return "error: " + std::string(text);
}

// The route's outcome as one text: the reply's JSON text, or the failure.
std::string answer(const Result<json>& result) {
  // Both outcomes become one string, so each case compares a single expected value.
  return result ? result->dump() : failure(result.error());
}

// A command body: `members` with "action" and "commandId".
json command(const std::string& action, const std::string& command_id,
             json members = json::object()) {
  // Set after the caller's members, so an "action" or "commandId" given there is overwritten.
  members["action"] = action;
  members["commandId"] = command_id;
  return members;
}

// Gives the same UUID in another case, which the replay test expects to count as a different
// command.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

class CommandRouteTest : public BridgeFixture {
 protected:
  // The fixture's engine is replaced so that its service address is the fake service's; the
  // fixture's own address is unused here.
  void SetUp() override {
    // The fixture's engine, its service address on the fake service.
    Result<std::shared_ptr<Engine>> engine = make_engine(
        folder_.path(), Config{"novatrail-tessel-test", kTestOrigin, service_.base_url(), true},
        "test-credential");
    ASSERT_TRUE(engine.ok()) << engine.error();
    engine_ = *engine;
    // One removable card mounted at <media>/card; <media>/disk is on no card.
    card_ = fs::canonical(media_.path()) / "card";
    disk_ = fs::canonical(media_.path()) / "disk";
    fs::create_directories(card_);
    fs::create_directories(disk_);
    // The disk and the mount line share 8:16, which ties card_ to that disk; disk_ has no mount
    // line, so it is on no card.
    system_.disk("sdb", "8:16", "1");
    system_.mountinfo(mount_line(30, "8:16", "/", card_.native(), "vfat"));
    // The free space reported for the card, checked in the snapshot test.
    system_.free_bytes(card_.native(), 31'000'000'000);
    state_ = new_state();
  }

  // A bridge state over the engine, as a program start makes it. The folder
  // picker is cancelled at once.
  std::shared_ptr<BridgeState> new_state() {
    BridgeSeams seams;
    seams.system_view = system_.view();
    // The picker returns none, as if the user cancelled.
    seams.pick_media_folder = [] { return std::optional<fs::path>(); };
    return new_bridge_state(engine_, std::move(seams));
  }

  // Puts a medium into the selection map as a listing does.
  static Media offer(BridgeState& state, const std::string& id, const fs::path& source,
                     uint64_t size = 100) {
    Media medium;
    medium.id = id;
    medium.name = source.filename().string();
    medium.size = size;
    medium.source = source.native();
    // Unix milliseconds; every offered medium gets the same value.
    medium.modified = 1'700'000'000'123;
    std::lock_guard<std::mutex> lock(state.selections_mutex);
    state.selections[id] = medium;
    return medium;
  }

  // A request with a live session whose body reads from `body`.
  static RequestContext context(const std::shared_ptr<BridgeState>& state, std::string method,
                                std::string target, std::string body = {}) {
    RequestContext c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.state = state;
    c.content_type = "application/json";
    c.origin = kTestOrigin;
    // Each context creates its own session, so every request carries a fresh token.
    c.authorization = "Bearer " + create_session(*state)["token"].get<std::string>();
    c.content_length = body.size();
    // The reader gives at most max_bytes, so a route limit below the body's size sees a shortened
    // text.
    c.read_body = [body = std::move(body)](size_t max_bytes) -> Result<std::string> {
      return body.substr(0, max_bytes);
    };
    return c;
  }

  Result<json> post_text(const std::string& body) {
    RequestContext c = context(state_, "POST", "/command", body);
    return route_request(c);
  }
  Result<json> post(const json& body, const std::shared_ptr<BridgeState>& state) {
    RequestContext c = context(state, "POST", "/command", body.dump());
    return route_request(c);
  }
  Result<json> post(const json& body) { return post(body, state_); }

  // A "prepare" that must succeed; the new transfer's id.
  std::string prepare(const std::string& command_id, const json& members) {
    Result<json> reply = post(command("prepare", command_id, members));
    EXPECT_TRUE(reply.ok()) << reply.error();
    // An empty id after a failed EXPECT lets the test go on and fail at its later checks.
    return reply ? (*reply)["transferId"].get<std::string>() : "";
  }

  size_t stored_transfers() {
    Result<std::vector<Transfer>> transfers = list_transfers(*engine_);
    EXPECT_TRUE(transfers.ok());
    return transfers ? transfers->size() : 0;
  }

  FakeService service_;
  TempFolder media_;
  SystemFixture system_;
  fs::path card_;
  fs::path disk_;
  std::shared_ptr<BridgeState> state_;
};

// Over real HTTP: a body of exactly 1 MiB is parsed, and one byte more is refused with "Commande
// trop grande", whether its length is declared or chunked.
TEST_F(CommandRouteTest, BodiesOverOneMebibyteAreRefusedDeclaredOrRead) {
  auto state = start();
  const std::string auth =
      "Authorization: Bearer " + create_session(*state)["token"].get<std::string>();
  // A command of exactly `size` bytes with an unknown action: once parsed it
  // answers "Commande inconnue".
  auto padded = [](size_t size) {
    // The head, then size − head − 2 padding bytes, then the two closing bytes, make exactly
    // `size` bytes; "Pause" is capitalised, so it is an unknown action.
    std::string head = R"({"action":"Pause","commandId":")" + new_uuid_v4() + R"(","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  auto chunked = [](const std::string& body) {
    std::ostringstream out;
    // One chunk whose size is in hex, followed by the zero-size chunk that ends the body.
    out << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    return out.str();
  };
  const std::string declared_at = "Content-Length: " + std::to_string(kLimit);
  const std::string declared_over = "Content-Length: " + std::to_string(kLimit + 1);
  const std::string parsed = R"({"error":"Commande inconnue"})";
  const std::string too_large = R"({"error":"Commande trop grande"})";
  struct Case {
    const char* what;
    std::string framing;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"declared and sent, at the limit", declared_at, padded(kLimit), parsed},
      {"declared and sent, one byte over", declared_over, padded(kLimit + 1), too_large},
      // Refused unread: no byte of the body ever comes.
      {"declared over, nothing sent", declared_over, "", too_large},
      {"chunked, at the limit", "Transfer-Encoding: chunked", chunked(padded(kLimit)), parsed},
      {"chunked, one byte over", "Transfer-Encoding: chunked", chunked(padded(kLimit + 1)),
       too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = gate_lines();
    lines.insert(lines.end(), {"Content-Type: application/json", auth, c.framing});
    std::optional<HttpReply> reply =
        round_trip(port(), raw_request("POST", "/command", lines, c.bytes));
    ASSERT_TRUE(reply.has_value());
    // An unknown command and a body too large are both expected as 409, told apart only by the
    // body.
    EXPECT_EQ(reply->status, 409);
    EXPECT_EQ(reply->body, c.expected);
  }
}

TEST_F(CommandRouteTest, BodyAndCommandIdAreCheckedBeforeAnyAction) {
  const std::string id = new_uuid_v4();
  // A missing, non-text or absent command id is expected to fail exactly as the empty id does.
  const std::string no_id = failure(parse_uuid("").error());
  const std::string short_id = "6f9619ff-8b86-d011-b42d-00c04fc964f";
  // Two JSON values in a row; a parser that stopped after the first would accept it.
  const std::string trailing = R"({"action":"catalog"} {})";
  struct Case {
    std::string body;
    std::string expected;
  };
  // The command id is checked before the action is looked at, even for actions that ignore it.
  const std::vector<Case> cases = {
      // Not an object, or no command id as text: the empty id is parsed.
      {"[]", no_id},
      {"null", no_id},
      {R"({"action":"catalog"})", no_id},
      {R"({"action":"catalog","commandId":12345})", no_id},
      // Also for actions that make no use of the id.
      {R"({"action":"scan","commandId":"not-a-uuid"})", failure(parse_uuid("not-a-uuid").error())},
      {R"({"action":"choose","commandId":")" + short_id + "\"}",
       failure(parse_uuid(short_id).error())},
      {R"({"action":"Pause","commandId":"x"})", failure(parse_uuid("x").error())},
      {"", failure(parse_json_value("").error())},
      {trailing, failure(parse_json_value(trailing).error())},
      // Whitespace around the value is allowed; action names are exact.
      {" \n{\"action\":\"Pause\",\"commandId\":\"" + id + "\"}\t\r\n", failure(kUnknownCommand)},
      {R"({"action":"catalog ","commandId":")" + id + "\"}", failure(kUnknownCommand)},
      {R"({"action":["catalog"],"commandId":")" + id + "\"}", failure(kUnknownCommand)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(answer(post_text(c.body)), c.expected);
  }
  // No refused body may reach the fake service.
  EXPECT_TRUE(service_.requests().empty());

  // A failing body reader: its error text is expected as the failure, unchanged.
  RequestContext broken = context(state_, "POST", "/command", "{}");
  broken.read_body = [](size_t) -> Result<std::string> {
    return Error{"Connection reset by peer"};
  };
  EXPECT_EQ(answer(route_request(broken)), failure("Connection reset by peer"));
}

TEST_F(CommandRouteTest, EveryCommandIdFormGoesOnAsWritten) {
  service_.handle([](const FakeRequest&) { return FakeReply::json(json::object()); });
  // Six spellings of one UUID; each is accepted and must reach the service exactly as written, not
  // normalised.
  const std::vector<std::string> forms = {
      "6f9619ff8b86d011b42d00c04fc964ff",
      "6f9619ff-8b86-d011-b42d-00c04fc964ff",
      "6F9619FF-8B86-D011-B42D-00C04FC964FF",
      "{6F9619FF-8B86-D011-B42D-00c04fc964ff}",
      "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff",
      "URN:UUID:6F9619FF-8B86-D011-B42D-00C04FC964FF",
  };
  for (const std::string& form : forms) {
    EXPECT_EQ(answer(post(command("create_flight", form))), "{}") << form;
  }
  std::vector<std::string> sent;
  for (const FakeRequest& request : service_.requests("POST")) {
    sent.push_back(request.json().value("creationRequestId", ""));
  }
  // Compared in order, so the requests reached the service in the order they were posted.
  EXPECT_EQ(sent, forms);
}

TEST_F(CommandRouteTest, ServiceActionsSendTheirRequestAndRelayTheReply) {
  const json catalog = R"({"pilots":[{"name":"Zoé","id":7}],"aircraft":[]})"_json;
  const json flight = R"({"flight":{"id":"f-9","localDate":"2024-05-01"}})"_json;
  service_.handle([&](const FakeRequest& request) {
    return FakeReply::json(request.action() == "catalog" ? catalog : flight);
  });

  // The extra transferId is dropped; the service is expected to receive only the action.
  EXPECT_EQ(answer(post(command("catalog", new_uuid_v4(), R"({"transferId":"t"})"_json))),
            catalog.dump());
  const std::string written = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  Result<json> created = post(command("create_flight", written, R"({
      "pilotId": 42, "flightLocalDate": "2024-05-01", "flightLocalTime": {"hour": 9},
      "fileIds": ["a"]})"_json));
  EXPECT_EQ(answer(created), flight.dump());

  std::vector<FakeRequest> requests = service_.requests("POST");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json(), R"({"action":"catalog"})"_json);
  json sent = requests[1].json();
  // fileIds is not forwarded, passengerFirstName appears as null without being given, and the
  // command id goes on as written.
  EXPECT_EQ(sent, json({{"action", "create_flight"},
                        {"creationRequestId", written},
                        {"flightLocalDate", "2024-05-01"},
                        {"flightLocalTime", {{"hour", 9}}},
                        {"passengerFirstName", nullptr},
                        {"pilotId", 42}}));
  // The JSON equality above would also match a floating-point 42, so the integer type is checked
  // on its own.
  EXPECT_TRUE(sent["pilotId"].is_number_integer());
}

TEST_F(CommandRouteTest, NewPrepareTakesTheSelectedMediaInTheGivenOrder) {
  Media a = offer(*state_, "a", card_ / "DCIM/a.jpg");
  Media b = offer(*state_, "b", card_ / "DCIM/b.mp4", 250);
  Media c = offer(*state_, "c", disk_ / "c.jpg");
  const std::string written = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

  Result<json> reply =
      post(command("prepare", written, R"({"fileIds":["b","a"],"flightId":"F-1"})"_json));
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->size(), 1u);
  Result<Transfer> on_card = load_transfer(*engine_, (*reply)["transferId"].get<std::string>());
  ASSERT_TRUE(on_card.ok()) << on_card.error();
  // The files follow the order of fileIds, b then a, not the order they were offered.
  EXPECT_EQ(on_card->files, (std::vector<Media>{b, a}));
  EXPECT_EQ(on_card->flightId, "F-1");
  // Removable because every file lies under the mounted card.
  EXPECT_TRUE(on_card->sourceRemovable);
  // The command id is stored as written, braces and upper case included.
  auto kept = find_transfer_by_command(*engine_, written);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ((*kept)->first, on_card->id);

  // A flight id that is not text counts as none; one medium off the card.
  std::string mixed_id = prepare(new_uuid_v4(), R"({"fileIds":["c","a"],"flightId":7})"_json);
  Result<Transfer> mixed = load_transfer(*engine_, mixed_id);
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  EXPECT_EQ(mixed->files, (std::vector<Media>{c, a}));
  EXPECT_FALSE(mixed->flightId.has_value());
  // One file on the disk is enough to make the transfer non-removable.
  EXPECT_FALSE(mixed->sourceRemovable);
}

TEST_F(CommandRouteTest, NewPrepareRefusalsWriteNothing) {
  offer(*state_, "a", disk_ / "a.jpg");
  offer(*state_, "b", disk_ / "b.jpg");
  struct Case {
    json members;
    std::string expected;
  };
  // An id missing from the selection ("x") is reported before a repeat that comes later, and a
  // non-text id counts as missing; an empty array gets its own failure.
  const std::vector<Case> cases = {
      {json::object(), failure("Sélection requise")},
      {R"({"fileIds":"a"})"_json, failure("Sélection requise")},
      {R"({"fileIds":{"a":"b"}})"_json, failure("Sélection requise")},
      {R"({"fileIds":["a","a"]})"_json, failure("Média répété")},
      {R"({"fileIds":["a","b","a"]})"_json, failure("Média répété")},
      // The first offending id decides.
      {R"({"fileIds":["x","a","a"]})"_json, failure(kExpired)},
      {R"({"fileIds":["a","x"]})"_json, failure(kExpired)},
      {R"({"fileIds":["a",5]})"_json, failure(kExpired)},
      {R"({"fileIds":[]})"_json, failure(kSelectionSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members.dump());
    EXPECT_EQ(answer(post(command("prepare", new_uuid_v4(), c.members))), c.expected);
  }
  // No refusal stored a transfer or took a medium out of the selection map.
  EXPECT_EQ(stored_transfers(), 0u);
  std::lock_guard<std::mutex> lock(state_->selections_mutex);
  EXPECT_EQ(state_->selections.size(), 2u);
}

TEST_F(CommandRouteTest, PrepareReplaysAnswerTheStoredTransferAlsoAfterARestart) {
  offer(*state_, "a", disk_ / "a.jpg");
  offer(*state_, "b", disk_ / "b.jpg");
  offer(*state_, "c", disk_ / "c.jpg");
  const std::string first = new_uuid_v4();
  const std::string second = new_uuid_v4();
  const std::string t1 = prepare(first, R"({"fileIds":["a","b"]})"_json);
  const std::string t2 = prepare(second, R"({"fileIds":["c"],"flightId":"F-2"})"_json);
  const std::string reply1 = json{{"transferId", t1}}.dump();
  const std::string reply2 = json{{"transferId", t2}}.dump();
  const std::string conflict = failure(kCommandConflict);
  // A replay before the restart answers the same transferId and writes no new transfer.
  EXPECT_EQ(answer(post(command("prepare", first, R"({"fileIds":["a","b"]})"_json))), reply1);

  // A restart: the selection map is empty, the queue is not.
  std::shared_ptr<BridgeState> restarted = new_state();
  // The restarted state has no selections, so only the stored queue can answer; a truly new
  // command fails with kExpired.
  struct Case {
    std::string command_id;
    json members;
    std::string expected;
  };
  // A null or non-text flightId counts as none and matches; a different file order, file set or
  // flightId text is a conflict.
  const std::vector<Case> cases = {
      {first, R"({"fileIds":["a","b"]})"_json, reply1},
      {first, R"({"fileIds":["a","b"],"flightId":null})"_json, reply1},
      {first, R"({"fileIds":["a","b"],"flightId":7})"_json, reply1},
      {second, R"({"fileIds":["c"],"flightId":"F-2"})"_json, reply2},
      {first, R"({"fileIds":["b","a"]})"_json, conflict},
      {first, R"({"fileIds":["a"]})"_json, conflict},
      {first, R"({"fileIds":["a","b","a"]})"_json, conflict},
      {first, json::object(), conflict},
      {first, R"({"fileIds":["a","b"],"flightId":"F-1"})"_json, conflict},
      {second, R"({"fileIds":["c"]})"_json, conflict},
      {second, R"({"fileIds":["c"],"flightId":"f-2"})"_json, conflict},
      // The same UUID in upper case is another command, so a new one.
      {upper(first), R"({"fileIds":["a","b"]})"_json, failure(kExpired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_id + " " + c.members.dump());
    EXPECT_EQ(answer(post(command("prepare", c.command_id, c.members), restarted)), c.expected);
  }
  // Neither the replays nor the conflicts stored another transfer.
  EXPECT_EQ(stored_transfers(), 2u);
}

TEST_F(CommandRouteTest, TransferCommandsTakeTheTransferIdAsText) {
  offer(*state_, "a", disk_ / "a.jpg");
  const std::string id = prepare(new_uuid_v4(), R"({"fileIds":["a"]})"_json);
  auto status = [&](const char* value) {
    return json{{"status", value}, {"transferId", id}}.dump();
  };
  const json given = {{"transferId", id}};
  // A missing or non-text transferId reaches the lookup and finds no row.
  const std::string no_row = failure(kQueryReturnedNoRows);
  struct Case {
    std::string action;
    json members;
    std::string expected;
  };
  // In order, on the one transfer.
  const std::vector<Case> cases = {
      {"pause", json::object(), no_row},
      {"pause", R"({"transferId":12})"_json, no_row},
      {"delete_source_media", json::object(), no_row},
      {"pause", given, status("paused")},
      {"resume", given, status("ready")},
      {"delete_source_media", given,
       failure("La source de ce transfert n'est pas une carte SD amovible")},
      {"abandon", given, status("abandoned")},
      // The engine answers any action on an abandoned transfer with its
      // status; an unknown one never reaches it.
      {"Pause", given, failure(kUnknownCommand)},
  };
  // The cases run in order on the one transfer, each with a new command id, so each status follows
  // the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.members.dump());
    EXPECT_EQ(answer(post(command(c.action, new_uuid_v4(), c.members))), c.expected);
  }
}

TEST_F(CommandRouteTest, SnapshotListsCardsAndTransfersWithoutSourcePaths) {
  offer(*state_, "a", card_ / "a.jpg");
  offer(*state_, "b", card_ / "b.jpg");
  offer(*state_, "c", disk_ / "c.jpg");
  const std::vector<std::string> ids = {
      prepare(new_uuid_v4(), R"({"fileIds":["a","b"]})"_json),
      prepare(new_uuid_v4(), R"({"fileIds":["c"],"flightId":"F-1"})"_json),
      prepare(new_uuid_v4(), R"({"fileIds":["b"]})"_json),
  };

  RequestContext c = context(state_, "GET", "/snapshot");
  Result<json> snapshot = route_request(c);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  // Only the two members, "sources" and "transfers", are expected.
  ASSERT_EQ(snapshot->size(), 2u);
  // The id is the SHA-256 hex of the mount path; the name is that path in parentheses after a
  // leading space.
  const json card = {{"freeBytes", 31'000'000'000},
                     {"id", hash_sha256_hex(card_.native())},
                     {"name", " (" + card_.native() + ")"}};
  EXPECT_EQ((*snapshot)["sources"], json::array({card}));

  const json& transfers = (*snapshot)["transfers"];
  ASSERT_EQ(transfers.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    Result<Transfer> stored = load_transfer(*engine_, ids[i]);
    ASSERT_TRUE(stored.ok()) << stored.error();
    Result<json> expected = convert_transfer_to_value(*stored);
    ASSERT_TRUE(expected.ok()) << expected.error();
    // The snapshot drops each file's source and modified; the ASSERT makes sure the erase really
    // removes something.
    for (json& file : (*expected)["files"]) {
      ASSERT_TRUE(file.contains("source") && file.contains("modified"));
      file.erase("source");
      file.erase("modified");
    }
    // Transfers are expected in the order they were prepared.
    EXPECT_EQ(transfers[i]["id"], ids[i]);
    // An exact member count catches any extra field that the equality below would also catch, with
    // a plainer message.
    EXPECT_EQ(transfers[i].size(), 20u);
    EXPECT_EQ(transfers[i], *expected);
  }
}

}  // namespace
}  // namespace tessel::testing
