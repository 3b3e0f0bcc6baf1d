/*
 * Exercises the engine's calls to the web service against a local FakeService. Each test makes
 * engines with ServiceTest::engine aimed at the fake's address, sets the fake's reply handler, and
 * calls call_service or put_upload. It then checks the returned result or the requests the fake
 * recorded. Most tests are driven by a table of cases, with SCOPED_TRACE naming the failing row.
 * The fixture keeps every engine it makes alive until the test ends, each in its own folder under
 * one TempDir.
 */
#include "engine/service.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/build_settings.h"
#include "desktop/json_reader.h"
#include "desktop/uuid.h"
#include "engine_fixture.h"
#include "fake_service.h"

namespace tessel::testing {
namespace {

using nlohmann::json;

// Every engine the fixture makes carries this credential, and the first test expects it back as
// the Bearer token of the Authorization header.
const std::string kCredential = "credential-0123456789abcdef-0123456789";

class ServiceTest : public ::testing::Test {
 protected:
  // Builds the engine with make_engine, which does not check the configuration. The state folder
  // is a new UUID under dir_, so engines made in one test never share a queue file. `production`
  // picks the environment name, which decides the service path the first test checks. The
  // reference returned stays valid because engines_ owns the shared_ptr until the fixture is
  // destroyed.
  Engine& engine(std::string api_url, bool production = false, bool local = true) {
    // Only the API address and the local flag vary between calls; the second field is always the
    // loopback origin.
    Config config{std::string(production ? kProductionEnvironment : kTestEnvironment),
                  "http://127.0.0.1", std::move(api_url), local};
    auto made = make_engine(dir_.path() / new_uuid_v4(), config, kCredential);
    EXPECT_TRUE(made) << made.error();
    engines_.push_back(*made);
    return *engines_.back();
  }

  TempDir dir_;
  // Owns every engine handed out by engine(), so the references the tests hold stay valid for the
  // whole test.
  std::vector<std::shared_ptr<Engine>> engines_;
  // Records each request it receives, and the tests read them back with requests() to check
  // method, target, headers and body.
  FakeService fake_;
};

// Each row pairs an API address suffix and environment with the request target expected. Repeated
// and trailing slashes in the base collapse: "///" gives "/v1/upload", and "/base//" keeps just
// "/base" before the production path.
TEST_F(ServiceTest, PostsCompactJsonWithTheCredentialToTheEnvironmentsPath) {
  const struct {
    std::string api_suffix;
    bool production;
    std::string target;
  } cases[] = {
      {"///", false, "/v1/upload"},
      {"/base", false, "/base/v1/upload"},
      {"/base//", true, "/base/.netlify/functions/desktop-agent"},
      {"", true, "/.netlify/functions/desktop-agent"},
  };
  // One empty-object reply serves every row; the request log is cleared per row instead, so each
  // row sees exactly its own request.
  fake_.handle([](const FakeRequest&) { return FakeReply::json(json::object()); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_suffix);
    fake_.clear();
    Engine& e = engine(fake_.base_url() + c.api_suffix, c.production);
    // Keys are out of order, with a nested object and a non-ASCII string. The expected body shows
    // the result: keys sorted at every level, no spaces, and é kept as raw UTF-8 rather than
    // escaped.
    ASSERT_TRUE(call_service(e, json::parse(R"({"z":1,"action":"x","a":{"c":[2],"b":"é"}})")));
    std::vector<FakeRequest> requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kCredential);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"a":{"b":"é","c":[2]},"action":"x","z":1})");
  }
}

// Covers how a status and body become a result. A 2xx status succeeds with the parsed body, or
// with an empty object when the body is empty or not JSON. A 4xx status other than 429 gives
// "conflict: " plus the body's string error field, or the fixed default text when that field is
// absent or not a string. For example, 404 with error 5 gets the default. A 429, 5xx or 3xx
// status, or no reply at all, gives "network".
TEST_F(ServiceTest, ReplyStatusMapping) {
  const struct {
    int status;
    std::string body;
    std::optional<json> value;  // the reply value on success
    std::string error;
  } cases[] = {
      {200, R"({"ok":true})", json{{"ok", true}}, ""},
      {200, "", json::object(), ""},
      {200, "not json", json::object(), ""},
      {201, "[1,\"a\"]", json::parse("[1,\"a\"]"), ""},
      {204, "", json::object(), ""},
      {404, R"({"error":"Vol inconnu"})", std::nullopt, "conflict: Vol inconnu"},
      {404, R"({"error":5})", std::nullopt, "conflict: Accès refusé"},
      {403, "Forbidden", std::nullopt, "conflict: Accès refusé"},
      {400, R"({"error":""})", std::nullopt, "conflict: "},
      {409, R"(["error"])", std::nullopt, "conflict: Accès refusé"},
      {429, R"({"error":"Ralentissez"})", std::nullopt, "network"},
      {500, R"({"error":"boom"})", std::nullopt, "network"},
      {503, "", std::nullopt, "network"},
      {302, R"({"error":"moved"})", std::nullopt, "network"},
      {0, "", std::nullopt, "network"},  // connection closed without a reply
  };
  Engine& e = engine(fake_.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The handler is replaced for each row. It captures `c` by reference, which is fine because
    // the call completes within the same iteration.
    fake_.handle([&](const FakeRequest&) { return FakeReply::text(c.body, c.status); });
    Result<json> reply = call_service(e, json{{"action", "x"}});
    if (c.value) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, *c.value);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

// The FakeService built and destroyed in the inner scope leaves an address with nothing listening.
// Both a service call and an upload PUT sent there must fail as "network".
TEST_F(ServiceTest, UnreachableServiceIsNetwork) {
  std::string closed;
  {
    FakeService gone;
    closed = gone.base_url();
  }
  Engine& e = engine(closed);
  Result<json> reply = call_service(e, json{{"action", "x"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "network");
  EXPECT_EQ(put_upload(e, closed + "/put/x", "abc", std::nullopt).error(), "network");
}

// The first PUT uses an upper-case scheme, a ".." segment, a space and a query. The recorded
// target shows the scheme accepted, "a/.." removed, the space percent-encoded and the query kept.
// The second PUT sends an empty body with no type.
TEST_F(ServiceTest, PutSendsToTheParsedAddress) {
  Engine& e = engine(fake_.base_url());
  const std::string port = std::to_string(fake_.port());
  ASSERT_TRUE(
      put_upload(e, "HTTP://127.0.0.1:" + port + "/put/a/../b c?x=1", "bytes", "video/mp4"));
  ASSERT_TRUE(put_upload(e, fake_.put_url("d"), "", std::nullopt));

  std::vector<FakeRequest> puts = fake_.requests();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].target, "/put/b%20c?x=1");
  EXPECT_EQ(puts[0].body, "bytes");
  EXPECT_EQ(puts[0].header("content-type"), "video/mp4");
  // Upload PUTs go out without the engine's credential, unlike service calls.
  EXPECT_FALSE(puts[0].header("Authorization"));
  EXPECT_EQ(puts[1].body, "");
  // With std::nullopt as the type, no content-type header is sent at all, rather than an empty
  // one.
  EXPECT_FALSE(puts[1].header("content-type"));
}

// Any non-success PUT status gives "network". That includes 403 and 404, which a service call
// would report as conflict.
TEST_F(ServiceTest, PutFailuresAreNetwork) {
  Engine& e = engine(fake_.base_url());
  for (int status : {403, 404, 500, 302, 0}) {
    SCOPED_TRACE(status);
    // PUTs have their own handler, separate from the one set with handle().
    fake_.handle_puts([&](const FakeRequest&) { return FakeReply::text("{}", status); });
    Status result = put_upload(e, fake_.put_url("x"), "abc", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "network");
  }
}

TEST_F(ServiceTest, UploadDestinationAdmission) {
  const std::string suffix(object_store_host_suffix());
  const std::string bucket = "bucket" + suffix;
  const struct {
    std::string url;
    bool local;
    bool admitted;
  } cases[] = {
      {"https://" + bucket + "/key?sig=1", false, true},
      {"https://" + bucket + ":8443/key", false, true},
      {"HTTPS://BUCKET" +
           [&] {
             // Upper-cases the suffix byte by byte; the unsigned char cast keeps std::toupper
             // defined for bytes above 127.
             std::string upper = suffix;
             for (char& c : upper)
               c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
           }() +
           "/k",
       false, true},
      {"http://" + bucket + "/key", false, false},
      {"https://" + suffix.substr(1) + "/key", false, false},
      {"https://" + bucket + ".evil.example/key", false, false},
      {"http://127.0.0.1:4000/any/path", true, true},
      {"http://127.0.0.1/", true, true},
      {"http://127.0.0.1:4000/any/path", false, false},
      {"https://127.0.0.1:4000/", true, false},
      {"http://localhost:4000/", true, false},
      {"http://127.0.0.2:4000/", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.local ? " local" : ""));
    // Only the environment and the local flag take part here; both address fields are left empty.
    Config config{std::string(kTestEnvironment), "", "", c.local};
    Result<Url> url = parse_url(c.url);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(is_admitted_upload_destination(config, *url), c.admitted);
  }

  // Refusals leave before anything is sent; an address that does not parse
  // gives the parser's own text.
  Engine& e = engine(fake_.base_url(), false, /*local=*/false);
  // This engine has local off, so the fake's loopback PUT URL is refused before any connection, as
  // is plain http to the bucket.
  EXPECT_EQ(put_upload(e, fake_.put_url("x"), "abc", std::nullopt).error(),
            "conflict: Destination upload interdite");
  EXPECT_EQ(put_upload(e, "http://" + bucket + "/k", "abc", std::nullopt).error(),
            "conflict: Destination upload interdite");
  EXPECT_TRUE(fake_.requests().empty());
  Result<Url> unparsable = parse_url("not a url");
  ASSERT_FALSE(unparsable);
  // The expected text is taken from parse_url itself rather than written out, so the test follows
  // the parser's wording.
  EXPECT_EQ(put_upload(e, "not a url", "abc", std::nullopt).error(), unparsable.error());
}

// has_stored_part(3, 1048576, parts) is true only for an array holding an object whose partNumber
// and size are those exact unsigned integers. It is false for a string "3", for floats (even
// 1048576.0 or 1.048576e6, equal in value), for a negative number, and for a wrong size or part.
// It is also false for non-object elements, an empty array and a bare object.
TEST_F(ServiceTest, StoredPartMatchesOnlyUnsignedIntegers) {
  const struct {
    const char* parts;
    bool stored;
  } cases[] = {
      {R"([{"partNumber":3,"size":1048576,"etag":"x"}])", true},
      {R"([{"partNumber":1,"size":5},{"partNumber":3,"size":1048576}])", true},
      {R"([{"partNumber":"3","size":1048576}])", false},
      {R"([{"partNumber":3,"size":1048576.0}])", false},
      {R"([{"partNumber":3,"size":1.048576e6}])", false},
      {R"([{"partNumber":3,"size":1048575}])", false},
      {R"([{"partNumber":-3,"size":1048576}])", false},
      {R"([{"partNumber":2,"size":1048576}])", false},
      {R"([[3,1048576],"3",null])", false},
      {R"([])", false},
      {R"({"partNumber":3,"size":1048576})", false},
  };
  for (const auto& c : cases) {
    Result<json> parts = parse_json_value(c.parts);
    ASSERT_TRUE(parts) << c.parts;
    EXPECT_EQ(has_stored_part(3, 1048576, *parts), c.stored) << c.parts;
  }
}

}  // namespace
}  // namespace tessel::testing
