// The server, the gate and the reply format, over real sockets.
#include <fcntl.h>
#include <sys/file.h>

#include <thread>

#include "bridge/sessions.h"
#include "bridge_fixture.h"

namespace tessel::testing {
namespace {

const std::vector<std::string> kSevenHeaders = {
    "Content-Type",
    "Cache-Control",
    "Access-Control-Allow-Origin",
    "Vary",
    "Access-Control-Allow-Methods",
    "Access-Control-Allow-Headers",
    "Access-Control-Allow-Private-Network",
};

// The reply's headers without those the server adds by itself.
std::vector<std::pair<std::string, std::string>> bridge_headers(const HttpReply& reply) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : reply.headers) {
    // Content-Length and Connection are skipped, so only the headers the bridge sets are compared.
    if (HttpReply::same_name(entry.first, "Content-Length") ||
        HttpReply::same_name(entry.first, "Connection")) {
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

void expect_seven_headers(const HttpReply& reply, const std::string& origin = kTestOrigin) {
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json"},
      {"Cache-Control", "no-store"},
      {"Access-Control-Allow-Origin", origin},
      {"Vary", "Origin"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "content-type, authorization, x-tessel-pairing"},
      {"Access-Control-Allow-Private-Network", "true"},
  };
  // The whole list is compared in order, so an extra, missing or reordered header fails.
  EXPECT_EQ(bridge_headers(reply), expected);
}

using BridgeServerTest = BridgeFixture;

TEST_F(BridgeServerTest, GateRefusesAnyOtherOriginOrHost) {
  start();
  int dialogs = 0;
  on_confirm([&](const std::string&) { return ++dialogs > 0; });
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    std::vector<std::string> lines;
  };
  const std::string origin = std::string("Origin: ") + kTestOrigin;
  const std::string host = "Host: 127.0.0.1:47831";
  const std::vector<Case> cases = {
      {"no origin", "GET", "/hello", {host}},
      {"no origin, preflight", "OPTIONS", "/hello", {host}},
      {"no origin, pairing", "POST", "/pair", {host, "Content-Type: application/json"}},
      {"origin in other case", "GET", "/hello", {host, "Origin: HTTP://127.0.0.1:5173"}},
      {"origin with final slash", "GET", "/hello", {host, "Origin: http://127.0.0.1:5173/"}},
      {"origin of the bridge itself", "GET", "/hello", {host, "Origin: http://127.0.0.1:47831"}},
      {"longer header name", "GET", "/hello", {host, "Origins: http://127.0.0.1:5173"}},
      {"first origin decides", "GET", "/hello", {host, "Origin: null", origin}},
      {"no host", "GET", "/hello", {origin}},
      {"host without port", "GET", "/hello", {"Host: 127.0.0.1", origin}},
      {"host as localhost", "GET", "/hello", {"Host: localhost:47831", origin}},
      {"host with more digits", "GET", "/hello", {"Host: 127.0.0.1:478310", origin}},
      {"host with a path", "GET", "/hello", {"Host: 127.0.0.1:47831/", origin}},
      {"first host decides", "GET", "/hello", {"Host: localhost", host, origin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is sent through raw_request and round_trip, so only the case's own lines reach the
    // gate.
    auto reply = round_trip(port(), raw_request(c.method, c.target, c.lines));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 403);
    // A refusal carries just two headers and no CORS headers.
    EXPECT_EQ(bridge_headers(*reply),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}));
    EXPECT_EQ(reply->body, R"({"error":"origin_or_host_denied"})");
  }
  // No dialog was shown, not even for the refused /pair request.
  EXPECT_EQ(dialogs, 0);
}

TEST_F(BridgeServerTest, HeaderNamesIgnoreCaseAndTheFirstOneWins) {
  start();
  // Upper-case and mixed-case names pass, and a later Origin or Host that would fail on its own is
  // ignored.
  const std::vector<std::vector<std::string>> passing = {
      {"HOST: 127.0.0.1:47831", "ORIGIN: http://127.0.0.1:5173"},
      {"host: 127.0.0.1:47831", "oRiGiN: http://127.0.0.1:5173"},
      {"Host: 127.0.0.1:47831", "Origin: http://127.0.0.1:5173", "Origin: http://evil.test",
       "Host: localhost"},
  };
  for (const auto& lines : passing) {
    SCOPED_TRACE(lines[1]);
    auto reply = round_trip(port(), raw_request("GET", "/hello", lines));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), kTestOrigin);
  }
}

TEST_F(BridgeServerTest, HelloAnswersWithTheSevenHeadersInOrder) {
  start();
  HttpReply reply = call("GET", "/hello");
  EXPECT_EQ(reply.status, 200);
  expect_seven_headers(reply);
  // The keys of the body come out sorted.
  EXPECT_EQ(reply.body, R"({"agentVersion":"0.2.5","capabilities":["delete-source-media"],)"
                        R"("environment":"novatrail-tessel-test","protocolVersion":1})");
}

TEST_F(BridgeServerTest, PreflightAnswers204WithoutSessionOrBody) {
  start();
  // Every target, even *, and any requested method or headers get the same fixed preflight reply.
  for (const char* target : {"/command", "/anything?x=1", "*"}) {
    SCOPED_TRACE(target);
    HttpReply reply =
        call("OPTIONS", target,
             {"Access-Control-Request-Method: DELETE", "Access-Control-Request-Headers: x-other"});
    EXPECT_EQ(reply.status, 204);
    expect_seven_headers(reply);
    EXPECT_EQ(reply.body, "");
  }
}

// Everything outside the table's rows answers "unauthorized" without a
// session and "Route invalide" with one.
TEST_F(BridgeServerTest, OtherRoutesNeedASessionThenAreInvalid) {
  auto state = start();
  std::string token = create_session(*state)["token"];
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> lines;
  };
  // A query string, a trailing slash, other letter case, another method or another content type
  // each miss the routes.
  const std::vector<Case> cases = {
      {"GET", "/hello?x=1", {}},
      {"GET", "/hello/", {}},
      {"GET", "/Hello", {}},
      {"get", "/hello", {}},
      {"POST", "/hello", {}},
      {"GET", "/pair", {}},
      {"PUT", "/session", {"Content-Type: application/json"}},
      {"GET", "/command", {}},
      {"PUT", "/command", {"Content-Type: application/json"}},
      {"POST", "/command", {"Content-Type: application/json; charset=utf-8"}},
      {"POST", "/command", {}},
      {"POST", "/snapshot", {}},
      {"DELETE", "/", {}},
      {"BREW", "/coffee", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply without = call(c.method, c.target, c.lines);
    EXPECT_EQ(without.status, 401);
    EXPECT_EQ(without.body, R"({"error":"unauthorized"})");
    expect_seven_headers(without);

    std::vector<std::string> lines = c.lines;
    // With a session added, the same request passes the session check and is then refused as a
    // route.
    lines.push_back("Authorization: Bearer " + token);
    HttpReply with = call(c.method, c.target, lines);
    EXPECT_EQ(with.status, 409);
    EXPECT_EQ(with.body, R"({"error":"Route invalide"})");
  }
}

TEST_F(BridgeServerTest, KeepAliveServesRequestsInOrderAndDrainsUnreadBodies) {
  start();
  RawConnection connection(port());
  std::string hello = raw_request("GET", "/hello", gate_lines());
  std::vector<std::string> pair_lines = gate_lines();
  pair_lines.push_back("Content-Type: text/plain");
  pair_lines.push_back("Content-Length: 2");
  std::vector<std::string> chunked_lines = gate_lines();
  chunked_lines.push_back("Transfer-Encoding: chunked");
  // Pipelined: two greetings, two bodies the pairing route never reads, a greeting.
  ASSERT_TRUE(connection.send(hello + hello + raw_request("POST", "/pair", pair_lines, "{}") +
                              raw_request("POST", "/pair", chunked_lines, "2\r\n{}\r\n0\r\n\r\n") +
                              hello));
  // Replies come back in request order; both /pair requests fail on their content type without
  // reading their bodies, and the server skips those bodies so the last greeting still parses.
  for (int expected : {200, 200, 409, 409, 200}) {
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, expected);
    // No Connection header is sent, so the connection stays open after each reply.
    EXPECT_FALSE(reply->has_header("Connection"));
  }
}

// A router that reads the body: "/read?max=N" answers the declared length
// and at most N bytes of the body; other targets answer their error text.
Result<nlohmann::json> body_router(RequestContext& context) {
  const std::string prefix = "/read?max=";
  if (context.target.starts_with(prefix)) {
    nlohmann::json declared = nullptr;
    // declared stays null when no Content-Length was given, as with a chunked body.
    if (context.content_length) declared = *context.content_length;
    // The limit comes from the query, and read_body returns at most that many bytes of the body.
    Result<std::string> body = context.read_body(std::stoul(context.target.substr(prefix.size())));
    if (!body) return body.take_error();
    return nlohmann::json{{"body", *body}, {"declared", declared}};
  }
  if (context.target == "/throw") throw std::runtime_error("route failed");
  if (context.target == "/keys") {
    // The keys are out of order and nested, to check that the server sorts them at every level.
    return nlohmann::json::parse(
        R"({"token":"t","expiresIn":600,"nested":{"b":[{"z":1,"a":"é\"\\/"}],"a":null}})");
  }
  // Only exactly "unauthorized" maps to 401; other letter case or a trailing space gives 409.
  if (context.target == "/lower") return Error{"unauthorized"};
  if (context.target == "/capital") return Error{"Unauthorized"};
  if (context.target == "/blank") return Error{"unauthorized "};
  return Error{"Route invalide"};
}

TEST_F(BridgeServerTest, RouterReadsBodiesUpToItsLimit) {
  start({}, body_router);
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::string> lines;
    std::string body;
    std::string expected;
  };
  // In "longer than max", 11 bytes are declared and max is 5, so the reply holds hello and the
  // remaining six bytes are drained before the next request.
  const std::vector<Case> cases = {
      {"whole body",
       "/read?max=100",
       {"Content-Length: 11"},
       "hello world",
       R"({"body":"hello world","declared":11})"},
      {"exactly max",
       "/read?max=11",
       {"Content-Length: 11"},
       "hello world",
       R"({"body":"hello world","declared":11})"},
      {"longer than max",
       "/read?max=5",
       {"Content-Length: 11"},
       "hello world",
       R"({"body":"hello","declared":11})"},
      {"chunked",
       "/read?max=100",
       {"Transfer-Encoding: chunked"},
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       R"({"body":"hello world","declared":null})"},
      {"chunked, longer than max",
       "/read?max=7",
       {"Transfer-Encoding: chunked"},
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       R"({"body":"hello w","declared":null})"},
      {"no body", "/read?max=100", {}, "", R"({"body":"","declared":null})"},
  };
  // All on one connection: what the router left unread is drained.
  RawConnection connection(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines = gate_lines();
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    ASSERT_TRUE(connection.send(raw_request("POST", c.target, lines, c.body)));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.expected);
  }
}

TEST_F(BridgeServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  start({}, body_router);
  std::vector<std::string> lines = gate_lines();
  lines.push_back("Expect: 100-continue");
  lines.push_back("Content-Length: 5");

  RawConnection reading(port());
  ASSERT_TRUE(reading.send(raw_request("POST", "/read?max=10", lines)));
  // The interim 100 arrives before any body is sent, because the route asks for the body.
  auto interim = reading.read_reply();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(reading.send("hello"));
  auto reply = reading.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, R"({"body":"hello","declared":5})");

  // A route that does not read: the final reply at once, and the connection ends.
  RawConnection refusing(port());
  ASSERT_TRUE(refusing.send(raw_request("POST", "/refused", lines)));
  reply = refusing.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(refusing.wait_closed(5s));
}

TEST_F(BridgeServerTest, ErrorTextsGiveTheirStatusAndBodiesSortTheirKeys) {
  start({}, body_router);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/lower", 401, R"({"error":"unauthorized"})"},
      {"/capital", 409, R"({"error":"Unauthorized"})"},
      {"/blank", 409, R"({"error":"unauthorized "})"},
      {"/other", 409, R"({"error":"Route invalide"})"},
      {"/keys", 200,
       R"({"expiresIn":600,"nested":{"a":null,"b":[{"a":"é\"\\/","z":1}]},"token":"t"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = call("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    expect_seven_headers(reply);
  }
}

TEST_F(BridgeServerTest, ARouteThatThrowsGets500AndOthersGoOn) {
  start({}, body_router);
  HttpReply reply = call("GET", "/throw");
  EXPECT_EQ(reply.status, 500);
  // A 500 reply has an empty body.
  EXPECT_EQ(reply.body, "");
  // The server keeps serving after a route throws.
  EXPECT_EQ(call("GET", "/read?max=0").status, 200);
}

TEST_F(BridgeServerTest, MalformedRequestsGet400) {
  start();
  // The cases are a bad request line, an unknown protocol, a header without a colon, a non-numeric
  // or a repeated Content-Length, a header over kMaxHeaderBytes, and a line of binary bytes.
  const std::vector<std::string> cases = {
      "GARBAGE\r\n\r\n",
      "GET /hello HTTX/1.1\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost 127.0.0.1:47831\r\n\r\n",
      "GET /hello HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET /hello HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET /hello HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01", 6) + "\r\n\r\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(bytes));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(connection.wait_closed(5s));
  }
  // A fresh connection is served normally afterwards.
  EXPECT_EQ(call("GET", "/hello").status, 200);
}

// The parser bounds neither a chunk's extension line nor the trailer: the
// server must stop buffering them instead of reading until the body deadline.
TEST_F(BridgeServerTest, EndlessChunkLinesAreCutOff) {
  start();
  std::vector<std::string> lines = gate_lines();
  lines.push_back("Transfer-Encoding: chunked");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"chunk extension", "1;" + std::string(4 << 20, 'a')},
      {"trailer", "0\r\nX-T: " + std::string(4 << 20, 'a')},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    RawConnection connection(port());
    connection.send(raw_request("GET", "/hello", lines, body));  // may be cut short
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply.has_value());
    // /hello does not read its body, so the greeting is answered first; the connection is then
    // closed instead of buffering the growing line.
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(connection.wait_closed(5s));
  }
  EXPECT_EQ(call("GET", "/hello").status, 200);
}

TEST_F(BridgeServerTest, StalledClientsAreDroppedAndOthersServed) {
  BridgeLimits limits;
  // Short limits keep the test fast: 300 ms for headers and for the body, and four connections.
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.max_connections = 4;
  start(limits);

  // Slots held by clients that stop in their headers or in a body, and one
  // that sends a byte every 50 ms: each is dropped once its time is up.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port()));
    // The headers stop in the middle of the Host line.
    ASSERT_TRUE(stalled.back()->send("GET /hello HTTP/1.1\r\nHost: 127.0"));
  }
  std::vector<std::string> lines = gate_lines();
  lines.push_back("Content-Type: text/plain");
  lines.push_back("Content-Length: 100");
  auto body_stall = std::make_unique<RawConnection>(port());
  // Content-Length promises 100 bytes but only five are sent; the text/plain type gets an answer
  // at once, and the rest of the body then stalls.
  ASSERT_TRUE(body_stall->send(raw_request("POST", "/pair", lines, "{\"x\":")));
  auto dripping = std::make_unique<RawConnection>(port());
  std::atomic<bool> drip_closed = false;
  // One byte every 50 ms means 100 bytes take about 5 s, far past the 300 ms limit, so trickling
  // bytes does not extend the deadline.
  std::thread drip([&] {
    std::string bytes = raw_request("GET", "/hello", gate_lines());
    for (int i = 0; i < 100 && !drip_closed; ++i) {
      if (!dripping->send(bytes.substr(i % bytes.size(), 1))) break;
      std::this_thread::sleep_for(50ms);
    }
  });

  // Every slot is taken; the greeting is served once the stalled are dropped.
  auto hello = round_trip(port(), raw_request("GET", "/hello", gate_lines()));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->status, 200);

  for (auto& connection : stalled) EXPECT_TRUE(connection->wait_closed(5s));
  auto refused = body_stall->read_reply();  // answered at once, then dropped
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->body, R"({"error":"JSON requis"})");
  EXPECT_TRUE(body_stall->wait_closed(5s));
  // Setting drip_closed also ends the drip thread's loop before the join.
  drip_closed = dripping->wait_closed(5s);
  EXPECT_TRUE(drip_closed);
  drip.join();
}

TEST_F(BridgeServerTest, ConnectionsBeyondTheBoundWaitForAFreeSlot) {
  BridgeLimits limits;
  limits.max_connections = 1;
  start(limits);
  auto first = std::make_unique<RawConnection>(port());
  ASSERT_TRUE(first->send(raw_request("GET", "/hello", gate_lines())));
  ASSERT_TRUE(first->read_reply().has_value());  // served, and kept open

  RawConnection second(port());
  ASSERT_TRUE(second.send(raw_request("GET", "/hello", gate_lines())));
  // With the only slot held, the second connection gets no reply within 300 ms.
  EXPECT_FALSE(second.data_within(300ms));
  // Closing the first connection frees the slot, and the waiting request is then served.
  first.reset();
  auto reply = second.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(BridgeServerTest, PortInUseIsReported) {
  start();
  BridgeSeams seams;
  // A second bridge is started on the port the running one already holds.
  seams.port = port();
  EXPECT_EQ(start_bridge(new_bridge_state(engine_, seams)).error(),
            "Le port 47831 est déjà utilisé");
}

// Binds the real port, so it runs only where CTest gives it the port's lock
// (tests/CMakeLists.txt); the file lock keeps other runs of this program out.
TEST_F(BridgeServerTest, RealPortInUseIsReported) {
  if (std::getenv("TESSEL_HOLDS_PORT_47831") == nullptr) {
    GTEST_SKIP() << "binds port 47831: run under the CTest lock port47831";
  }
  // Taking the exclusive file lock serialises this test with other runs that take the same lock.
  int lock = open("/tmp/tessel-port-47831.lock", O_CREAT | O_RDWR, 0666);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // Held by this test, or already by another program: in use either way.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // Like the bridge, bind despite connections of earlier runs still in
  // TIME_WAIT on the port, so the port really is held when the bridge starts.
  int reuse = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kBridgePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    EXPECT_EQ(listen(holder, 1), 0);
  }
  // The bridge reports the port as already in use, with the port number in the text.
  EXPECT_EQ(start_bridge(new_bridge_state(engine_)).error(), "Le port 47831 est déjà utilisé");
  close(holder);
  close(lock);
}

}  // namespace
}  // namespace tessel::testing
