/*
 * Tests the production upload of a flight against the scripted FakeService. Each run sends begin,
 * then for each medium an initiate. The initiate reply picks one of two paths: a single PUT
 * followed by complete, or list_parts, then sign_part and a PUT per part, then list_parts again
 * and complete. A run ends with finalize. ProductionTest's defaults send every medium down the
 * single path, and parts_mode and list_parts_replies change that per test. Seen entries hold
 * uploadedBytes as it stood at each request, so the tests also pin when progress is stored
 * relative to the requests.
 */
#include "engine/upload_production.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upload_fixture.h"

namespace tessel::testing {
namespace {

using nlohmann::json;

// The defaults are these: initiate gives single mode with a PUT URL named after the
// uploadRequestId, list_parts lists no parts, sign_part names its URL "<mediaId>-<part>", and
// finalize confirms with "processed".
class ProductionTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    // The engine is opened after the base SetUp has installed the handler, and it is pointed at
    // the fake's base URL.
    open(kProductionEnvironment);
    on("initiate", [this](const json& body) {
      std::string id = body["uploadRequestId"];
      return FakeReply::json({{"upload", {{"mediaId", "M-" + id}, {"uploadMode", "single"}}},
                              {"uploadUrl", fake_.put_url(id)}});
    });
    on("list_parts", json{{"parts", json::array()}});
    on("sign_part", [this](const json& body) {
      // For example, mediaId "MB" with partNumber 2 gives put_url("MB-2"), which the checks later
      // see as target "/put/MB-2".
      std::string name = body["mediaId"].get<std::string>() + "-" +
                         std::to_string(body["partNumber"].get<uint64_t>());
      return FakeReply::json({{"uploadUrl", fake_.put_url(name)}});
    });
    on("finalize", json{{"manifest", {{"status", "processed"}}}});
  }

  // This initiate reply has no uploadMode and no uploadUrl, only partSize, so every medium after
  // it takes the parts path.
  void parts_mode(uint64_t part_size) {
    on("initiate", [part_size](const json& body) {
      std::string id = body["uploadRequestId"];
      return FakeReply::json({{"upload", {{"mediaId", "M-" + id}, {"partSize", part_size}}}});
    });
  }

  // Answers the n-th list_parts of a run (from 0) with replies[n].
  void list_parts_replies(std::vector<json> replies) {
    // The Script is a copied std::function, so the count lives behind a shared_ptr to survive
    // copies and is atomic for the service's thread. Calls past the end of replies get an empty
    // object.
    auto count = std::make_shared<std::atomic<size_t>>(0);
    on("list_parts", [replies, count](const json&) {
      size_t n = (*count)++;
      return FakeReply::json(n < replies.size() ? replies[n] : json::object());
    });
  }

  // A transfer of a flight of its own: creation allows one per flight.
  Transfer add(const std::vector<std::pair<std::string, std::string>>& files) {
    return add_transfer(files, new_uuid_v4());
  }

  // Reads the media from the cache folder where add_transfer wrote their contents.
  Status run(const Transfer& transfer) {
    return upload_flight(*engine_, transfer, cache_folder(transfer.id));
  }
};

// The photo is 3 bytes and goes single. The clip is 10 MiB with 4 MiB parts, so it is sent as
// parts 1 to 3 of 4, 4 and 2 MiB. expectedTotalBytes is 10 × 1048576 + 3 = 10485763.
TEST_F(ProductionTest, UploadsAFlightWholeAndInParts) {
  const std::string photo = pattern(3);
  const std::string clip = pattern(10 * kMiB, 2);
  Transfer transfer = add({{"DCIM/IMG_0001.JPG", photo}, {"clip.Mts", clip}});
  const Media& a = transfer.files[0];
  const std::string flight = *transfer.flightId;
  on("initiate", [&](const json& body) {
    if (body["uploadRequestId"] == a.id) {
      return FakeReply::json({{"upload", {{"mediaId", "MA"}, {"uploadMode", "single"}}},
                              {"uploadUrl", fake_.put_url("a")}});
    }
    return FakeReply::json({{"upload", {{"mediaId", "MB"}, {"partSize", 4 * kMiB}}}});
  });
  // The second listing's parts go back with complete whatever their shape.
  const json listed = json::parse(R"({"z":[{"y":1,"b":2}],"a":null})");
  list_parts_replies({json{{"parts", json::array()}}, json{{"parts", listed}}});

  Status result = run(transfer);
  ASSERT_TRUE(result) << result.error();

  // The photo's first complete still sees 0, and the clip's initiate sees 3, so a medium's bytes
  // are stored after its complete. The sign_part for part 2 sees 3 + 4 MiB, so each part is
  // counted after its PUT and before the next part is signed.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"begin", 0, 0},
                                       {"initiate", 0, 0},
                                       {"complete", 0, 0},
                                       {"initiate", 0, 3},
                                       {"list_parts", 0, 3},
                                       {"sign_part", 1, 3},
                                       {"sign_part", 2, 3 + 4 * kMiB},
                                       {"sign_part", 3, 3 + 8 * kMiB},
                                       {"list_parts", 0, 3 + 10 * kMiB},
                                       {"complete", 0, 3 + 10 * kMiB},
                                       {"finalize", 0, 3 + 10 * kMiB}}));

  std::vector<FakeRequest> posts = fake_.requests("POST");
  // The 11 POSTs are begin, 2 initiate, 2 list_parts, 3 sign_part, 2 complete and finalize.
  ASSERT_EQ(posts.size(), 11u);
  EXPECT_EQ(posts[0].target, "/.netlify/functions/desktop-agent");
  // Compared as raw text, so the keys must be sorted and there must be no spaces.
  EXPECT_EQ(
      posts[0].body,
      R"({"action":"begin","expectedFileCount":2,"expectedTotalBytes":10485763,"flightId":")" +
          flight + R"(","manifestRequestId":")" + transfer.manifestRequestId + R"("})");
  EXPECT_EQ(
      posts[1].body,
      R"({"action":"initiate","contentSha256":")" + *a.sha256 +
          R"(","contentType":"image/jpeg","expectedSize":3,"fileName":"DCIM/IMG_0001.JPG","flightId":")" +
          flight + R"(","uploadRequestId":")" + a.id + R"("})");
  // The extension match ignores case: ".Mts" gives video/mp2t.
  EXPECT_EQ(bodies("initiate")[1]["contentType"], "video/mp2t");
  EXPECT_EQ(bodies("list_parts")[0],
            (json{{"action", "list_parts"}, {"flightId", flight}, {"mediaId", "MB"}}));
  EXPECT_EQ(
      bodies("sign_part")[2],
      (json{{"action", "sign_part"}, {"flightId", flight}, {"mediaId", "MB"}, {"partNumber", 3}}));
  EXPECT_EQ(bodies("complete")[0],
            (json{{"action", "complete"}, {"flightId", flight}, {"mediaId", "MA"}}));
  EXPECT_EQ(posts[9].body, R"({"action":"complete","flightId":")" + flight +
                               R"(","mediaId":"MB","parts":{"a":null,"z":[{"b":2,"y":1}]}})");
  EXPECT_EQ(bodies("finalize")[0], (json{{"action", "finalize"}, {"flightId", flight}}));

  std::vector<FakeRequest> puts = fake_.requests("PUT");
  // One whole PUT plus three part PUTs.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[0].target, "/put/a");
  EXPECT_EQ(puts[0].body, photo);
  EXPECT_EQ(puts[0].header("Content-Type"), "image/jpeg");
  // Part PUTs carry no Content-Type header, while the single PUT carries the medium's type.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(puts[i + 1].target, "/put/MB-" + std::to_string(i + 1));
    // EXPECT_TRUE with == keeps a failure from printing both 4 MiB strings.
    EXPECT_TRUE(puts[i + 1].body == clip.substr(i * 4 * kMiB, 4 * kMiB)) << "part " << i + 1;
    EXPECT_FALSE(puts[i + 1].header("Content-Type"));
  }

  Transfer after = stored(transfer.id);
  EXPECT_EQ(after.status, "completed");
  EXPECT_EQ(after.doneBytes, after.totalBytes);
  EXPECT_TRUE(after.files[0].verified && after.files[1].verified);
}

TEST_F(ProductionTest, TransferWithoutFlightSendsNothing) {
  Transfer transfer = add({{"a.jpg", "abc"}});
  // Only this copy loses its flight; the stored transfer keeps its own. The refusal therefore
  // comes from the argument, before even begin is sent.
  transfer.flightId.reset();
  Status result = run(transfer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Vol absent");
  EXPECT_TRUE(fake_.requests().empty());
}

// The type comes from the text after the last dot, or from the whole name when there is no dot
// ("jpg"). A trailing dot, a last dot inside a directory ("dir.old/file") or an unknown extension
// gives nullopt.
TEST_F(ProductionTest, ContentTypeComesFromTheLastDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"DCIM/IMG_0001.JPG", "image/jpeg"},
      {"a.b.MP4", "video/mp4"},
      {"clip.Mts", "video/mp2t"},
      {"jpg", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"x.PNG", "image/png"},
      {"x.mov", "video/quicktime"},
      {"x.avi", "video/x-msvideo"},
      {"README", nullptr},
      {"photo.", nullptr},
      {"DCIM/dir.old/file", nullptr},
      {"x.heic", nullptr},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(media_content_type(name), type ? std::optional<std::string>(type) : std::nullopt)
        << name;
  }

  // The format is checked after begin and before initiate, so the transfer is left in "uploading".
  Transfer transfer = add({{"DCIM/dir.old/file", "abc"}});
  Status result = run(transfer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Format non pris en charge");
  EXPECT_EQ(actions(), std::vector<std::string>{"begin"});
  EXPECT_EQ(stored(transfer.id).status, "uploading");
}

// Replies that break the protocol's rules, and the service's own refusals.
TEST_F(ProductionTest, RepliesOutsideTheRules) {
  // partSize must be a non-negative integer number inside "upload"; text, a negative value, a
  // fraction and a top-level key all read as absent. 0 and 16777217 (kMaxUpload + 1) read as
  // invalid. "Single" is case-sensitive and falls to the parts path. A single upload may be at
  // most 16 MiB. The uploadUrl must sit at top level. A 403 without JSON and a 429 map to the
  // texts shown.
  const std::vector<Refusal> cases = {
      {"no upload object", 5, R"({"mediaId":"m","uploadUrl":URL})", "", 200,
       "Réponse média invalide"},
      {"mediaId a number", 5, R"({"upload":{"mediaId":5,"uploadMode":"single"},"uploadUrl":URL})",
       "", 200, "Réponse média invalide"},
      {"initiate not JSON", 5, "<html>", "", 200, "Réponse média invalide"},
      {"partSize absent", 5, R"({"upload":{"mediaId":"m"}})", "", 200, "Taille de bloc absente"},
      {"mode Single is parts", 5,
       R"({"upload":{"mediaId":"m","uploadMode":"Single"},"uploadUrl":URL})", "", 200,
       "Taille de bloc absente"},
      {"partSize a text", 5, R"({"upload":{"mediaId":"m","partSize":"4194304"}})", "", 200,
       "Taille de bloc absente"},
      {"partSize negative", 5, R"({"upload":{"mediaId":"m","partSize":-1}})", "", 200,
       "Taille de bloc absente"},
      {"partSize with fraction", 5, R"({"upload":{"mediaId":"m","partSize":4194304.0}})", "", 200,
       "Taille de bloc absente"},
      {"partSize at top level", 5, R"({"upload":{"mediaId":"m"},"partSize":4096})", "", 200,
       "Taille de bloc absente"},
      {"partSize zero", 5, R"({"upload":{"mediaId":"m","partSize":0}})", "", 200,
       "Taille de bloc invalide"},
      {"partSize above 16 MiB", 5, R"({"upload":{"mediaId":"m","partSize":16777217}})", "", 200,
       "Taille de bloc invalide"},
      {"single above 16 MiB", kMaxUpload + 1,
       R"({"upload":{"mediaId":"m","uploadMode":"single"},"uploadUrl":URL})", "", 200,
       "Taille upload simple invalide"},
      {"single url only inside upload", 5,
       R"({"upload":{"mediaId":"m","uploadMode":"single","uploadUrl":URL}})", "", 200,
       "URL absente"},
      {"sign_part without url", 5, R"({"upload":{"mediaId":"m","partSize":4096}})",
       R"({"upload":{"status":"pending"}})", 200, "URL absente"},
      {"initiate refused without reason", 5, "Forbidden", "", 403, "conflict: Accès refusé"},
      {"initiate throttled", 5, R"({"error":"Ralentissez"})", "", 429, "network"},
  };
  // Each case gets a fresh one-medium a.mp4 transfer of the case's size, with "URL" replaced by a
  // put URL of the fake.
  expect_refusals(
      cases,
      [&](const std::string& content) {
        return add({{"a.mp4", content}});
      },
      [&](const Transfer& transfer) { return run(transfer); });
}

TEST_F(ProductionTest, FinalizeMustConfirmTheManifest) {
  // Only a manifest status of "processed" or "verified" confirms; "completed", a top-level status
  // and text that is not JSON do not.
  const std::pair<const char*, bool> cases[] = {
      {R"({"manifest":{"status":"processed"}})", true},
      {R"({"manifest":{"status":"verified"}})", true},
      {R"({"manifest":{"status":"completed"}})", false},
      {R"({"status":"processed"})", false},
      {"not json", false},
  };
  for (const auto& [reply, confirms] : cases) {
    SCOPED_TRACE(reply);
    // A fresh transfer and flight per case, so earlier cases leave nothing behind.
    Transfer transfer = add({{"a.jpg", "abc"}});
    on("finalize", [&](const json&) { return FakeReply::text(reply); });
    Status result = run(transfer);
    Transfer after = stored(transfer.id);
    if (confirms) {
      EXPECT_TRUE(result);
      EXPECT_EQ(after.status, "completed");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Finalisation non confirmée");
      // An unconfirmed finalize leaves the transfer at "verifying", not "completed".
      EXPECT_EQ(after.status, "verifying");
    }
  }
}

// "verified" at any of the service's answers ends the medium there; only
// the full path ends with complete.
TEST_F(ProductionTest, VerifiedShortCutsTheMedium) {
  const json verified = {{"upload", {{"mediaId", "M"}, {"status", "verified"}}}};
  const json pending = {{"upload", {{"status", "pending"}}}, {"parts", json::array()}};
  struct Case {
    const char* name;
    bool at_initiate;
    std::vector<json> listings;
    // Part numbers start at 1, so 0 can mean no part.
    uint64_t verified_part;  // 0: none
    std::vector<std::string> actions;
  };
  // At 1 MiB parts the 3 MiB medium has three parts. Verified at sign_part 2 ends the medium after
  // two signs, with no second list_parts and no complete.
  const Case cases[] = {
      {"initiate", true, {}, 0, {"begin", "initiate", "finalize"}},
      {"first list_parts", false, {verified}, 0, {"begin", "initiate", "list_parts", "finalize"}},
      {"sign_part 2",
       false,
       {pending},
       2,
       {"begin", "initiate", "list_parts", "sign_part", "sign_part", "finalize"}},
      {"second list_parts",
       false,
       {pending, verified},
       0,
       {"begin", "initiate", "list_parts", "sign_part", "sign_part", "sign_part", "list_parts",
        "finalize"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer = add({{"a.mp4", pattern(3 * kMiB)}});
    if (c.at_initiate) {
      // With the folder gone, the run still succeeding shows that a medium verified at initiate is
      // never read from disk.
      std::filesystem::remove_all(cache_folder(transfer.id));  // no file may be opened
      on("initiate", verified);
    } else {
      parts_mode(kMiB);
    }
    list_parts_replies(c.listings);
    on("sign_part", [&](const json& body) {
      if (body["partNumber"] == c.verified_part) return FakeReply::json(verified);
      return FakeReply::json({{"uploadUrl", fake_.put_url("p")}});
    });
    // seen_ is never cleared between cases, so only the entries after this count belong to the
    // case.
    size_t before = seen().size();

    Status result = run(transfer);
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> sent = actions();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + before, sent.end()), c.actions);
    Transfer after = stored(transfer.id);
    EXPECT_TRUE(after.files[0].verified);
    EXPECT_EQ(after.status, "completed");
  }
}

// 10 MiB at 4 MiB parts gives parts of 4, 4 and 2 MiB. The listing names parts 2 and 3, yet only
// part 2 is skipped. Part 2's 4 MiB is still counted, so sign_part 3 sees 8 MiB.
TEST_F(ProductionTest, StoredPartsOfTheFirstListingAreNotSent) {
  const std::string content = pattern(10 * kMiB);
  Transfer transfer = add({{"a.mp4", content}});
  parts_mode(4 * kMiB);
  list_parts_replies({json::parse(R"({"parts":[{"partNumber":2,"size":4194304,"etag":"e"},
                                               {"partNumber":3,"size":4194304}]})")});

  ASSERT_TRUE(run(transfer));
  EXPECT_EQ(seen(), (std::vector<Seen>{{"begin", 0, 0},
                                       {"initiate", 0, 0},
                                       {"list_parts", 0, 0},
                                       {"sign_part", 1, 0},
                                       {"sign_part", 3, 8 * kMiB},
                                       {"list_parts", 0, 10 * kMiB},
                                       {"complete", 0, 10 * kMiB},
                                       {"finalize", 0, 10 * kMiB}}));
  auto puts = fake_.puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[0].second == content.substr(0, 4 * kMiB));
  // Part 3 starts at 8 MiB and runs to the end, 2 MiB.
  EXPECT_TRUE(puts[1].second == content.substr(8 * kMiB));
  // The second listing had no parts: complete says so with null.
  EXPECT_TRUE(bodies("complete")[0]["parts"].is_null());
}

TEST_F(ProductionTest, EmptyAndLargestMedia) {
  // The first medium is empty and goes by parts at 4096 bytes. The second is empty and goes
  // single. The third is exactly kMaxUpload and goes single.
  Transfer transfer = add({{"parts.mp4", ""}, {"whole.mp4", ""}, {"max.mp4", pattern(kMaxUpload)}});
  on("initiate", [&](const json& body) {
    std::string id = body["uploadRequestId"];
    if (id == transfer.files[0].id) {
      return FakeReply::json({{"upload", {{"mediaId", "P"}, {"partSize", 4096}}}});
    }
    return FakeReply::json({{"upload", {{"mediaId", "W-" + id}, {"uploadMode", "single"}}},
                            {"uploadUrl", fake_.put_url(id)}});
  });
  // The empty parts medium signs nothing. Its first listing has no "parts" key, and its second
  // listing is passed to complete as it is.
  list_parts_replies({json::object(), json::parse(R"({"parts":[{"partNumber":1}]})")});

  ASSERT_TRUE(run(transfer));
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"begin", "initiate", "list_parts", "list_parts", "complete",
                                      "initiate", "complete", "initiate", "complete", "finalize"}));
  EXPECT_EQ(bodies("complete")[0]["parts"], json::parse(R"([{"partNumber":1}])"));
  std::vector<FakeRequest> puts = fake_.requests("PUT");
  ASSERT_EQ(puts.size(), 2u);
  // An empty single medium is still sent as a PUT, with an empty body and a Content-Type.
  EXPECT_EQ(puts[0].body, "");
  EXPECT_EQ(puts[0].header("Content-Type"), "video/mp4");
  // Exactly 16 MiB is accepted in single mode; one byte more is refused.
  EXPECT_EQ(puts[1].body.size(), kMaxUpload);
}

TEST_F(ProductionTest, RerunAsksAgainAboutVerifiedMedia) {
  Transfer transfer = add({{"a.jpg", "aaa"}, {"b.jpg", "bbb"}});
  on("initiate", [&](const json& body) {
    // The 503 ends the run with "network" after the first medium was already marked verified.
    if (body["uploadRequestId"] == transfer.files[1].id) return FakeReply::text("", 503);
    return FakeReply::json({{"upload", {{"mediaId", "A"}, {"status", "verified"}}}});
  });
  Status first = run(transfer);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "network");
  EXPECT_TRUE(stored(transfer.id).files[0].verified);

  // clear resets the fake's requests, but not seen_, so the sent actions are read from the fake.
  fake_.clear();
  on("initiate", json{{"upload", {{"mediaId", "X"}, {"status", "verified"}}}});
  ASSERT_TRUE(run(stored(transfer.id)));
  std::vector<std::string> sent;
  for (const FakeRequest& request : fake_.requests("POST")) sent.push_back(request.action());
  // The rerun asks initiate about both media again, including the one stored as verified.
  EXPECT_EQ(sent, (std::vector<std::string>{"begin", "initiate", "initiate", "finalize"}));
}

}  // namespace
}  // namespace tessel::testing
