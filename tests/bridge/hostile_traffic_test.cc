// The server under local programs that hold connections without finishing
// requests: the web application is still served, and routes that wait for
// the user or a slow body hold up nobody else.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/sessions.h"
#include "bridge_fixture.h"

namespace tessel::testing {
namespace {

using HostileTrafficTest = BridgeFixture;

// Connections that never finish a request, in the ways a local program can
// hold them: silent, stopped in the request line or the headers, half closed
// before the end of the header, and idle after a request.
std::vector<std::unique_ptr<RawConnection>> open_hostile(uint16_t port, int count) {
  std::vector<std::unique_ptr<RawConnection>> held;
  const std::string hello = raw_request("GET", "/hello", gate_lines());
  for (int i = 0; i < count; ++i) {
    auto connection = std::make_unique<RawConnection>(port);
    EXPECT_TRUE(connection->connected());
    switch (i % 5) {
      case 0:
        break;
      case 1:
        connection->send("GET /hel");
        break;
      case 2:
        connection->send("GET /hello HTTP/1.1\r\nHost: 127.0");
        break;
      case 3:
        connection->send("GET /hello HTTP/1.1\r\nHost: 127.0");
        connection->shutdown_send();
        break;
      case 4:
        connection->send(hello);
        EXPECT_TRUE(connection->read_reply().has_value());
        break;
    }
    held.push_back(std::move(connection));
  }
  return held;
}

TEST_F(HostileTrafficTest, TheWebApplicationIsServedWhileManyConnectionsAreHeld) {
  // No deadline frees anything during the test: only concurrency serves it.
  BridgeLimits limits;
  limits.first_line_timeout = 120s;
  limits.header_timeout = 120s;
  start(limits);
  auto held = open_hostile(port(), 300);  // far beyond the former 64 connections

  HttpReply hello = call("GET", "/hello");
  EXPECT_EQ(hello.status, 200);
  HttpReply session = call("POST", "/session", {"Content-Type: application/json"});
  EXPECT_EQ(session.status, 401);
  HttpReply command = call("POST", "/command", {"Content-Type: application/json"}, "{}");
  EXPECT_EQ(command.status, 401);

  // A half-closed client that sent a whole request still gets its reply.
  RawConnection half(port());
  ASSERT_TRUE(half.send(raw_request("GET", "/hello", gate_lines())));
  half.shutdown_send();
  auto reply = half.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(half.wait_closed(5s));
}

TEST_F(HostileTrafficTest, AtTheBoundTheLongestWaitingConnectionMakesRoom) {
  BridgeLimits limits;
  limits.header_timeout = 120s;
  limits.idle_eviction_age = 0ms;
  limits.max_connections = 3;
  start(limits);
  // Three connections, each idle after a request, the first idle longest.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(idle.back()->send(raw_request("GET", "/hello", gate_lines())));
    ASSERT_TRUE(idle.back()->read_reply().has_value());
    // Apart enough that a loaded machine cannot swap their waiting order.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(call("GET", "/hello").status, 200);
  EXPECT_TRUE(idle[0]->wait_closed(5s));
  // The others still serve requests.
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(idle[i]->send(raw_request("GET", "/hello", gate_lines())));
    auto reply = idle[i]->read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
}

// The gate lines and the Authorization of a new session.
std::vector<std::string> session_lines(BridgeState& state) {
  std::vector<std::string> lines = gate_lines();
  lines.push_back("Authorization: Bearer " + create_session(state)["token"].get<std::string>());
  return lines;
}

// Sends `head` (a request whose declared body never comes) and reads the
// reply given without the body.
std::unique_ptr<RawConnection> withhold_body(uint16_t port, const std::string& head) {
  auto connection = std::make_unique<RawConnection>(port);
  EXPECT_TRUE(connection->send(head));
  EXPECT_TRUE(connection->read_reply().has_value());
  return connection;
}

// Replies far larger than the socket buffers on "/big"; the real routes
// otherwise.
Result<nlohmann::json> big_reply_router(RequestContext& context) {
  if (context.target == "/big") return nlohmann::json(std::string(1 << 20, 'a'));
  return route_request(context);
}

// Pipelines requests for big replies and reads none: the server soon waits
// to write a reply.
std::unique_ptr<RawConnection> leave_replies_unread(uint16_t port) {
  auto connection = std::make_unique<RawConnection>(port, 4096);
  std::string requests;
  for (int i = 0; i < 16; ++i) requests += raw_request("GET", "/big", gate_lines());
  EXPECT_TRUE(connection->send(requests));
  return connection;
}

// A connection that carries no session gives its slot up as an idle one does
// in every phase where it waits on its client after the header: a declared
// body that never comes (after the gate's 403, a 401 or a route's refusal),
// or a reply that is never read.
TEST_F(HostileTrafficTest, ConnectionsWithoutASessionGiveTheirSlotsUp) {
  std::vector<std::string> json_body = gate_lines();
  json_body.push_back("Content-Type: application/json");
  json_body.push_back("Content-Length: 100");
  std::vector<std::string> text_body = gate_lines();
  text_body.push_back("Content-Type: text/plain");
  text_body.push_back("Content-Length: 100");
  struct Case {
    const char* what;
    std::function<std::unique_ptr<RawConnection>(uint16_t)> open;
    Router router;  // empty: the real routes
  };
  const std::vector<Case> cases = {
      {"gate refused, body withheld",
       [](uint16_t port) {
         return withhold_body(port, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
       },
       {}},
      {"no session, body withheld",
       [&](uint16_t port) {
         return withhold_body(port, raw_request("POST", "/command", json_body));
       },
       {}},
      {"route refused, body withheld",
       [&](uint16_t port) { return withhold_body(port, raw_request("POST", "/pair", text_body)); },
       {}},
      {"replies not read", leave_replies_unread, big_reply_router},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No deadline frees a slot during the test: only eviction can.
    BridgeLimits limits;
    limits.header_timeout = 120s;
    limits.body_timeout = 120s;
    limits.drain_timeout = 120s;
    limits.reply_timeout = 120s;
    limits.max_connections = 3;
    start(limits, c.router);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) held.push_back(c.open(port()));

    RawConnection web(port());
    ASSERT_TRUE(web.send(raw_request("GET", "/hello", gate_lines())));
    // After about the eviction age; the bound leaves room for a slow
    // machine (the server makes megabyte replies for the held ones) and
    // stays far below the deadlines, so only eviction can free the slot.
    auto reply = web.read_reply(30s);
    EXPECT_EQ(reply ? reply->status : 0, 200);
  }
}

// Every slot held by keep-alive connections that each send a cheap request
// (refused by the gate) more often than the eviction age: their requests do
// not renew their claim on the slot, so the web application is still served.
// A connection as busy that carries a session keeps its slot throughout.
TEST_F(HostileTrafficTest, BusyConnectionsWithoutASessionGiveTheirSlotsUp) {
  BridgeLimits limits;
  limits.header_timeout = 120s;
  limits.max_connections = 4;
  auto state = start(limits);
  const std::string with_session = raw_request("GET", "/snapshot", session_lines(*state));
  const std::string refused = raw_request("GET", "/hello", {"Host: 127.0.0.1:47831"});

  // Each busy connection sends its request 300 ms after each reply; one
  // closed to make room is opened again at once.
  std::atomic<bool> stop = false;
  std::atomic<int> session_replies = 0;
  std::atomic<bool> session_lost = false;
  auto keep_busy = [&](bool session) {
    auto connection = std::make_unique<RawConnection>(port());
    while (!stop) {
      connection->send(session ? with_session : refused);
      auto reply = connection->read_reply(3s);
      if (session) {
        if (!reply || reply->status != 200) {
          session_lost = true;
          return;
        }
        ++session_replies;
      } else if (!reply) {
        connection = std::make_unique<RawConnection>(port());
        continue;
      }
      std::this_thread::sleep_for(300ms);
    }
  };
  std::vector<std::thread> busy;
  busy.emplace_back(keep_busy, true);
  for (int i = 1; i < 4; ++i) busy.emplace_back(keep_busy, false);
  std::this_thread::sleep_for(1500ms);  // every connection well past the eviction age

  RawConnection web(port());
  ASSERT_TRUE(web.send(raw_request("GET", "/hello", gate_lines())));
  // Room for a slow machine, far below the 120 s header deadline: without
  // eviction no slot would free up in time.
  auto reply = web.read_reply(30s);
  EXPECT_EQ(reply ? reply->status : 0, 200);
  std::this_thread::sleep_for(1s);  // the busy ones go on, the new one among them

  stop = true;
  for (std::thread& thread : busy) thread.join();
  EXPECT_FALSE(session_lost);
  EXPECT_GE(session_replies, 5);
}

// The rest of a body that no session admits is read only briefly, not for
// the whole body deadline.
TEST_F(HostileTrafficTest, AWithheldBodyWithoutASessionIsDrainedBriefly) {
  BridgeLimits limits;
  limits.body_timeout = 120s;
  start(limits);
  auto held = withhold_body(port(), "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  EXPECT_TRUE(held->wait_closed(5s));
}

// A connection that carries a session is not closed to make room while its
// client is slow with a body, whether the route reads it or it is drained
// after the reply.
TEST_F(HostileTrafficTest, ConnectionsWithASessionKeepTheirSlots) {
  BridgeLimits limits;
  limits.idle_eviction_age = 0ms;
  limits.max_connections = 2;
  auto state = start(limits);
  std::vector<std::string> lines = session_lines(*state);
  lines.push_back("Content-Type: application/json");
  lines.push_back("Content-Length: 100");
  const std::string half(50, ' ');

  RawConnection reading(port());
  std::vector<std::string> continued = lines;
  continued.push_back("Expect: 100-continue");
  ASSERT_TRUE(reading.send(raw_request("POST", "/command", continued)));
  auto interim = reading.read_reply();  // the route reads the body
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(reading.send(half));

  RawConnection draining(port());
  ASSERT_TRUE(draining.send(raw_request("GET", "/snapshot", lines, half)));
  auto snapshot = draining.read_reply();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->status, 200);

  RawConnection web(port());
  ASSERT_TRUE(web.send(raw_request("GET", "/hello", gate_lines())));
  EXPECT_FALSE(web.data_within(1500ms));
  // The command's body ends: it is answered, and its connection, idle now,
  // makes room.
  ASSERT_TRUE(reading.send(half));
  auto command = reading.read_reply();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->status, 409);
  auto hello = web.read_reply();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->status, 200);
  // The drained connection goes on.
  ASSERT_TRUE(draining.send(half + raw_request("GET", "/hello", gate_lines())));
  hello = draining.read_reply();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->status, 200);
}

// A silent new connection is closed at the first-line deadline; a request
// line sent in time, and an idle keep-alive connection, keep the longer
// header deadline.
TEST_F(HostileTrafficTest, TheFirstLineDeadlineCutsOnlySilentNewConnections) {
  BridgeLimits limits;
  limits.first_line_timeout = 200ms;
  limits.header_timeout = 120s;
  start(limits);
  RawConnection silent(port());
  RawConnection slow_headers(port());
  ASSERT_TRUE(slow_headers.send("GET /hello HTTP/1.1\r\n"));
  RawConnection keep_alive(port());
  ASSERT_TRUE(keep_alive.send(raw_request("GET", "/hello", gate_lines())));
  ASSERT_TRUE(keep_alive.read_reply().has_value());

  EXPECT_TRUE(silent.wait_closed(5s));
  std::this_thread::sleep_for(400ms);  // both well past the first-line deadline
  std::string rest = raw_request("GET", "/hello", gate_lines());
  ASSERT_TRUE(slow_headers.send(rest.substr(rest.find("\r\n") + 2)));
  ASSERT_TRUE(keep_alive.send(rest));
  for (RawConnection* connection : {&slow_headers, &keep_alive}) {
    auto reply = connection->read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
}

// Routes that block (a dialog, the web service, a body that does not come)
// outnumber the I/O threads; other requests are still answered.
TEST_F(HostileTrafficTest, BlockedRoutesHoldUpNoOtherRequest) {
  std::mutex mutex;
  std::condition_variable changed;
  int blocked = 0;
  bool released = false;
  start({}, [&](RequestContext& context) -> Result<nlohmann::json> {
    if (context.target == "/block") {
      std::unique_lock lock(mutex);
      ++blocked;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return nlohmann::json("released");
    }
    if (context.target == "/read") return nlohmann::json(context.read_body(100).ok());
    return nlohmann::json("free");
  });

  constexpr int kBlocked = 12;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < kBlocked; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(waiting.back()->send(raw_request("GET", "/block", gate_lines())));
  }
  // Bodies announced and never sent: their routes wait in the body read.
  std::vector<std::string> body_lines = gate_lines();
  body_lines.push_back("Content-Length: 50");
  std::vector<std::unique_ptr<RawConnection>> reading;
  for (int i = 0; i < kBlocked; ++i) {
    reading.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(reading.back()->send(raw_request("POST", "/read", body_lines)));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return blocked == kBlocked; }));
  }
  HttpReply free = call("GET", "/free");
  EXPECT_EQ(free.status, 200);
  EXPECT_EQ(free.body, R"("free")");

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  for (auto& connection : waiting) {
    auto reply = connection->read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, R"("released")");
  }
  for (auto& connection : reading) {
    ASSERT_TRUE(connection->send(std::string(50, 'x')));
    auto reply = connection->read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "true");
  }
}

}  // namespace
}  // namespace tessel::testing
