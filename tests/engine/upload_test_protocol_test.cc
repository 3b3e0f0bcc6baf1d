/*
 * Tests the test-environment upload protocol that upload_transfer drives against a fake service.
 * The fixture scripts a reply for each action: by default every medium is initiated in single
 * mode, each part gets a PUT URL, and finalize answers "completed". Each test can override a reply
 * with on(), adds a transfer whose content sits in its cache folder, and calls run(). The
 * assertions then check the recorded actions with their progress, the exact POST and PUT bodies,
 * and the stored transfer afterwards.
 */
#include "engine/upload_test_protocol.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/commands.h"
#include "upload_fixture.h"

namespace tessel::testing {
namespace {

using nlohmann::json;

class TestProtocolTest : public UploadFixture {
 protected:
  // The sign_part URL joins the uploadRequestId, a dash and the part number, so each part's PUT
  // lands on its own target; for medium b, part 2 goes to "/put/b-2". Tests replace these defaults
  // with later on() calls for the same action.
  void SetUp() override {
    UploadFixture::SetUp();
    open(kTestEnvironment);
    single_mode();
    on("sign_part", [this](const json& body) {
      std::string part = std::to_string(body["partNumber"].get<uint64_t>());
      return FakeReply::json(
          {{"uploadUrl", fake_.put_url(body["uploadRequestId"].get<std::string>() + "-" + part)}});
    });
    on("finalize", json{{"status", "completed"}});
  }

  void single_mode() {
    on("initiate", [this](const json& body) {
      return FakeReply::json(
          {{"uploadMode", "single"},
           {"uploadUrl", fake_.put_url(body["uploadRequestId"].get<std::string>())}});
    });
  }

  // The reply carries no uploadMode, and the tests show that a bare partSize selects parts mode. A
  // null stored leaves out "parts"; any other value is sent as the service's list of parts already
  // held.
  void parts_mode(uint64_t part_size, json stored = nullptr) {
    json reply = {{"partSize", part_size}};
    if (!stored.is_null()) reply["parts"] = stored;
    on("initiate", reply);
  }

  // The cache folder of the transfer is where the bytes of each medium are read from.
  Status run(const Transfer& transfer) {
    return upload_transfer(*engine_, transfer.id, transfer, cache_folder(transfer.id));
  }
};

TEST_F(TestProtocolTest, UploadsWholeFilesAndPartsThenCompletes) {
  const std::string small = pattern(3);
  // 10 MiB cut into 4 MiB parts gives parts of 4, 4 and 2 MiB, hence three sign_part calls; the
  // last substr below clamps to the remaining 2 MiB.
  const std::string large = pattern(10 * kMiB, 2);
  Transfer transfer = add_transfer({{"DCIM/a.jpg", small}, {"DCIM/b.mp4", large}});
  const Media& a = transfer.files[0];
  const Media& b = transfer.files[1];
  // The handler captures a and b by reference and picks the mode per medium: a goes whole, b goes
  // in 4 MiB parts.
  on("initiate", [&](const json& body) {
    if (body["uploadRequestId"] == a.id) {
      return FakeReply::json({{"uploadMode", "single"}, {"uploadUrl", fake_.put_url(a.id)}});
    }
    return FakeReply::json({{"uploadMode", "parts"}, {"partSize", 4 * kMiB}});
  });

  Status result = run(transfer);
  ASSERT_TRUE(result) << result.error();

  // Progress is the bytes of the media before plus the parts sent so far.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"begin", 0, 0},
                                       {"initiate", 0, 0},
                                       {"complete", 0, 0},
                                       {"initiate", 0, 3},
                                       {"sign_part", 1, 3},
                                       {"sign_part", 2, 3 + 4 * kMiB},
                                       {"sign_part", 3, 3 + 8 * kMiB},
                                       {"complete", 0, 3 + 10 * kMiB},
                                       {"finalize", 0, 3 + 10 * kMiB}}));

  // Nine POSTs, one per entry of seen(): begin, two initiates, three sign_parts, two completes and
  // finalize.
  std::vector<FakeRequest> posts = fake_.requests("POST");
  ASSERT_EQ(posts.size(), 9u);
  EXPECT_EQ(posts[0].target, "/v1/upload");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + engine_->credential);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // The begin body is compared as text, so its keys must come sorted and compact; 10485760 is 10 *
  // 1048576.
  const std::string expected_begin =
      R"({"action":"begin","files":[{"name":"DCIM/a.jpg","sha256":")" + *a.sha256 +
      R"(","size":3,"uploadRequestId":")" + a.id + R"("},{"name":"DCIM/b.mp4","sha256":")" +
      *b.sha256 + R"(","size":10485760,"uploadRequestId":")" + b.id +
      R"("}],"manifestRequestId":")" + transfer.manifestRequestId + R"(","transferId":")" +
      transfer.id + R"("})";
  EXPECT_EQ(posts[0].body, expected_begin);
  // Index 1 is the second sign_part, the one for part 2 of b.
  EXPECT_EQ(bodies("sign_part")[1], (json{{"action", "sign_part"},
                                          {"partNumber", 2},
                                          {"transferId", transfer.id},
                                          {"uploadRequestId", b.id}}));
  EXPECT_EQ(bodies("complete")[0],
            (json{{"action", "complete"}, {"transferId", transfer.id}, {"uploadRequestId", a.id}}));
  EXPECT_EQ(bodies("finalize")[0], (json{{"action", "finalize"}, {"transferId", transfer.id}}));

  // One whole PUT for a, then one PUT for each of the three parts of b.
  std::vector<FakeRequest> puts = fake_.requests("PUT");
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[0].target, "/put/" + a.id);
  EXPECT_EQ(puts[0].body, small);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(puts[i + 1].target, "/put/" + b.id + "-" + std::to_string(i + 1));
    EXPECT_TRUE(puts[i + 1].body == large.substr(i * 4 * kMiB, 4 * kMiB)) << "part " << i + 1;
  }
  for (const FakeRequest& put : puts) EXPECT_FALSE(put.header("Content-Type"));

  // A successful run leaves both byte counters at the total and marks both files verified.
  Transfer after = stored(transfer.id);
  EXPECT_EQ(after.status, "completed");
  EXPECT_EQ(after.doneBytes, after.totalBytes);
  EXPECT_EQ(after.uploadedBytes, after.totalBytes);
  EXPECT_TRUE(after.files[0].verified && after.files[1].verified);
}

// A medium without a hash still lists "sha256", as an explicit null.
TEST_F(TestProtocolTest, BeginEntryWithoutHashCarriesNull) {
  Media media;
  media.id = "m";
  media.name = "x.jpg";
  media.size = 7;
  EXPECT_EQ(build_begin_file_entry(media),
            (json{{"name", "x.jpg"}, {"sha256", nullptr}, {"size", 7}, {"uploadRequestId", "m"}}));
}

// Removing the cache folder proves that a medium the service already holds is never opened. Each
// medium gets one initiate and then no PUT and no complete.
TEST_F(TestProtocolTest, VerifiedAtInitiateSendsNothingMoreForTheMedium) {
  Transfer transfer = add_transfer({{"a.jpg", "aaa"}, {"b.jpg", "bb"}});
  std::filesystem::remove_all(cache_folder(transfer.id));  // no file may be opened
  on("initiate", json{{"status", "verified"}});

  ASSERT_TRUE(run(transfer));
  EXPECT_EQ(actions(), (std::vector<std::string>{"begin", "initiate", "initiate", "finalize"}));
  EXPECT_TRUE(fake_.requests("PUT").empty());
  Transfer after = stored(transfer.id);
  EXPECT_EQ(after.status, "completed");
  EXPECT_TRUE(after.files[0].verified && after.files[1].verified);
}

// Replies that break the rules: malformed ones are passing faults, sizes
// beyond the limits are refusals. Nothing is uploaded and nothing completed.
TEST_F(TestProtocolTest, RepliesOutsideTheRules) {
  // Each case gives a name, the content size, the initiate reply, the sign_part reply, the HTTP
  // status and the expected error. A malformed field yields "network". A well-formed size outside
  // the range yields a "conflict:" text, so partSize 0 and 16777217 (16 MiB plus one byte) are
  // refused, while -1, "4096" and 4096.0 count as malformed.
  const std::vector<Refusal> cases = {
      {"single above 16 MiB", kMaxUpload + 1, R"({"uploadMode":"single","uploadUrl":URL})", "", 200,
       "conflict: Upload simple trop volumineux"},
      {"single without url", 5, R"({"uploadMode":"single"})", "", 200, "network"},
      {"single url not a text", 5, R"({"uploadMode":"single","uploadUrl":5})", "", 200, "network"},
      {"partSize absent", 5, R"({"uploadMode":"parts"})", "", 200, "network"},
      {"partSize a text", 5, R"({"partSize":"4096"})", "", 200, "network"},
      {"partSize negative", 5, R"({"partSize":-1})", "", 200, "network"},
      {"partSize with fraction", 5, R"({"partSize":4096.0})", "", 200, "network"},
      {"partSize zero", 5, R"({"partSize":0})", "", 200, "conflict: Taille de bloc invalide"},
      {"partSize above 16 MiB", 5, R"({"partSize":16777217})", "", 200,
       "conflict: Taille de bloc invalide"},
      {"sign_part without url", 5, R"({"partSize":4096})", R"({"status":"pending"})", 200,
       "network"},
      {"initiate not JSON", 5, "<html>", "", 200, "network"},
      {"initiate refused", 5, R"({"error":"Transfert inconnu"})", "", 409,
       "conflict: Transfert inconnu"},
  };
  // The first lambda builds a one-file transfer from the case's content and the second uploads it.
  expect_refusals(
      cases,
      [&](const std::string& content) {
        return add_transfer({{"a.mp4", content}});
      },
      [&](const Transfer& transfer) { return run(transfer); });
}

// Sizes exactly at kMaxUpload pass: a whole file of that size goes in one PUT, and a part size of
// that value takes a 5-byte file in one part.
TEST_F(TestProtocolTest, LimitsThemselvesAreAccepted) {
  Transfer whole = add_transfer({{"a.mp4", pattern(kMaxUpload)}});
  ASSERT_TRUE(run(whole));
  ASSERT_EQ(fake_.puts().size(), 1u);
  EXPECT_EQ(fake_.puts()[0].second.size(), kMaxUpload);

  // Clearing the recorded requests lets puts() count only the second transfer.
  fake_.clear();
  parts_mode(kMaxUpload);
  Transfer parted = add_transfer({{"b.mp4", "12345"}});
  ASSERT_TRUE(run(parted));
  ASSERT_EQ(fake_.puts().size(), 1u);
  EXPECT_EQ(fake_.puts()[0].second, "12345");
}

// An empty medium in parts mode has zero parts, so it gets no sign_part and no PUT. An empty
// medium in single mode still gets a whole PUT with an empty body, and every medium is completed.
TEST_F(TestProtocolTest, EmptyMediumSignsNoPartButGetsAnEmptyWholePut) {
  Transfer transfer = add_transfer({{"parts.mp4", ""}, {"whole.mp4", ""}, {"x.mp4", "x"}});
  on("initiate", [&](const json& body) {
    if (body["uploadRequestId"] == transfer.files[0].id)
      return FakeReply::json({{"partSize", 4096}});
    return FakeReply::json(
        {{"uploadMode", "single"},
         {"uploadUrl", fake_.put_url(body["uploadRequestId"].get<std::string>())}});
  });

  ASSERT_TRUE(run(transfer));
  EXPECT_EQ(actions(), (std::vector<std::string>{"begin", "initiate", "complete", "initiate",
                                                 "complete", "initiate", "complete", "finalize"}));
  auto puts = fake_.puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0], std::make_pair("/put/" + transfer.files[1].id, std::string()));
  EXPECT_EQ(puts[1].second, "x");
}

// Only part 2 matches an entry of the stored list. Part 3 is really 2 MiB, so its 999-byte entry
// does not count, and the string partNumber and "junk" never match.
TEST_F(TestProtocolTest, StoredPartsAreNotSentButCounted) {
  const std::string content = pattern(10 * kMiB);
  Transfer transfer = add_transfer({{"a.mp4", content}});
  // Part 2 is stored; part 3's entry has another length, and entries that
  // are not objects or hold texts never match.
  parts_mode(4 * kMiB, json::parse(R"([{"partNumber":2,"size":4194304},
                                      {"partNumber":3,"size":999},
                                      "junk",
                                      {"partNumber":"1","size":4194304}])"));

  ASSERT_TRUE(run(transfer));
  // The stored part counts toward progress without being sent: sign_part 3 starts at 8 MiB, which
  // is 4 MiB for part 1 plus 4 MiB for the stored part 2.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"begin", 0, 0},
                                       {"initiate", 0, 0},
                                       {"sign_part", 1, 0},
                                       {"sign_part", 3, 8 * kMiB},
                                       {"complete", 0, 10 * kMiB},
                                       {"finalize", 0, 10 * kMiB}}));
  auto puts = fake_.puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[0].second == content.substr(0, 4 * kMiB));
  EXPECT_TRUE(puts[1].second == content.substr(8 * kMiB));
}

// With 1 MiB parts over 5 MiB, a "verified" reply to part 2 ends the parts loop, so parts 3 to 5
// are never signed.
TEST_F(TestProtocolTest, VerifiedAtSignPartEndsTheParts) {
  Transfer transfer = add_transfer({{"a.mp4", pattern(5 * kMiB)}});
  parts_mode(kMiB);
  on("sign_part", [this](const json& body) {
    if (body["partNumber"] == 2) return FakeReply::json({{"status", "verified"}});
    return FakeReply::json({{"uploadUrl", fake_.put_url("p")}});
  });

  ASSERT_TRUE(run(transfer));
  // No progress is written for the part the service declared verified.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"begin", 0, 0},
                                       {"initiate", 0, 0},
                                       {"sign_part", 1, 0},
                                       {"sign_part", 2, kMiB},
                                       {"complete", 0, kMiB},
                                       {"finalize", 0, 5 * kMiB}}));
  EXPECT_EQ(fake_.puts().size(), 1u);
  EXPECT_TRUE(stored(transfer.id).files[0].verified);
}

TEST_F(TestProtocolTest, UnconfirmedFinalizeIsAPassingFault) {
  // Only the exact text "completed" confirms the finalize; the wrong letter case, an empty object
  // and a non-JSON body all fail.
  for (const char* reply : {R"({"status":"Completed"})", R"({})", "not json"}) {
    SCOPED_TRACE(reply);
    Transfer transfer = add_transfer({{"a.jpg", "abc"}});
    // The lambda holds reply by reference, and reply stays valid for the whole iteration of the
    // loop.
    on("finalize", [&](const json&) { return FakeReply::text(reply); });
    Status result = run(transfer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "network");
    Transfer after = stored(transfer.id);
    // A failed finalize leaves the transfer in "verifying" with its file still verified, so a
    // later run only needs to finalize.
    EXPECT_EQ(after.status, "verifying");
    EXPECT_TRUE(after.files[0].verified);
  }
}

// The cache file is opened only after the initiate, so the run stops there. Its error is the
// system's text for the missing file.
TEST_F(TestProtocolTest, MissingCacheFileNeedsAction) {
  Transfer transfer = add_transfer({{"a.jpg", "abc"}});
  std::filesystem::remove(cache_folder(transfer.id) / transfer.files[0].id);
  Status result = run(transfer);
  ASSERT_FALSE(result);
#ifdef _WIN32
  EXPECT_FALSE(result.error().empty());  // the system's own wording
#else
  EXPECT_EQ(result.error(), "No such file or directory");
#endif
  EXPECT_EQ(actions(), (std::vector<std::string>{"begin", "initiate"}));
}

// The pause arrives while the first of three 1 MiB parts is being signed. No second part is
// signed, the run reports "interrupted" and the stored status is "paused".
TEST_F(TestProtocolTest, PauseStopsBeforeTheNextPart) {
  Transfer transfer = add_transfer({{"a.mp4", pattern(3 * kMiB)}});
  parts_mode(kMiB);
  on("sign_part", [&](const json&) {
    auto paused = apply_transfer_command(*engine_, new_uuid_v4(), transfer.id, "pause");
    EXPECT_TRUE(paused) << paused.error();
    return FakeReply::json({{"uploadUrl", fake_.put_url("p")}});
  });

  Status result = run(transfer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "interrupted");
  EXPECT_EQ(bodies("sign_part").size(), 1u);
  EXPECT_EQ(stored(transfer.id).status, "paused");
}

}  // namespace
}  // namespace tessel::testing
