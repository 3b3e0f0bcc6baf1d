// Shared set-up of the upload protocol tests: an engine whose service is a
// FakeService, transfers whose cache folders hold given contents, and a
// scripted service that answers per "action" and notes, for every request,
// the transfer's uploadedBytes at the moment it arrived.
#ifndef TESSEL_TESTS_ENGINE_UPLOAD_FIXTURE_H_
#define TESSEL_TESTS_ENGINE_UPLOAD_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/hashing.h"
#include "desktop/uuid.h"
#include "engine/commands.h"
#include "engine/engine.h"
#include "engine_fixture.h"
#include "fake_service.h"

namespace tessel::testing {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMaxUpload = 16 * kMiB;

// What the service saw: the action and, for sign_part, the part number,
// with the transfer's uploadedBytes when the request arrived.
struct Seen {
  std::string action;
  uint64_t part = 0;
  uint64_t uploaded = 0;
  bool operator==(const Seen&) const = default;
};

inline void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "{" << seen.action << " " << seen.part << " " << seen.uploaded << "}";
}

class UploadFixture : public ::testing::Test {
 protected:
  using Script = std::function<FakeReply(const nlohmann::json& body)>;

  void SetUp() override {
    fake_.handle([this](const FakeRequest& request) { return answer(request); });
  }

  void open(std::string_view environment) {
    Config config{std::string(environment), "http://127.0.0.1", fake_.base_url(), true};
    auto engine = make_engine(dir_.path() / "state", config, std::string(40, 'k'));
    ASSERT_TRUE(engine) << engine.error();
    engine_ = *engine;
  }

  // Creates a transfer of media with these names and contents (sha256 on
  // record) and puts each content in the cache folder under the medium's id.
  Transfer add_transfer(const std::vector<std::pair<std::string, std::string>>& files,
                        std::optional<std::string> flight = std::nullopt) {
    std::vector<Media> media;
    for (const auto& [name, content] : files) {
      Media medium;
      medium.id = new_uuid_v4();
      medium.name = name;
      medium.size = content.size();
      medium.source = "/card/" + name;
      medium.sha256 = hash_sha256_hex(content);
      medium.copied = true;
      media.push_back(medium);
    }
    auto created = create_transfer(*engine_, new_uuid_v4(), media, flight, false);
    EXPECT_TRUE(created) << created.error();
    std::string id = (*created)["transferId"];
    watched_ = id;
    std::filesystem::create_directories(cache_folder(id));
    for (size_t i = 0; i < files.size(); ++i) {
      std::ofstream(cache_folder(id) / media[i].id, std::ios::binary)
          .write(files[i].second.data(), files[i].second.size());
    }
    return stored(id);
  }

  std::filesystem::path cache_folder(const std::string& transfer_id) const {
    return engine_->cache_root() / transfer_id;
  }

  Transfer stored(const std::string& transfer_id) {
    return testing::loaded_transfer(*engine_, transfer_id);
  }

  // Replaces the answer to one action; the others keep theirs.
  void on(const std::string& action, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[action] = std::move(script);
  }
  void on(const std::string& action, nlohmann::json reply) {
    on(action, [reply](const nlohmann::json&) { return FakeReply::json(reply); });
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.action);
    return out;
  }
  // The JSON bodies of the POSTs of one action, in order.
  std::vector<nlohmann::json> bodies(const std::string& action) {
    std::vector<nlohmann::json> out;
    for (const FakeRequest& request : fake_.requests("POST")) {
      if (request.action() == action) out.push_back(request.json());
    }
    return out;
  }

  // A reply to "initiate" (and to "sign_part") that the protocol must refuse
  // before anything is uploaded or completed.
  struct Refusal {
    const char* name;
    uint64_t size;
    std::string initiate;  // "URL" stands for a sink address
    std::string sign_part;
    int initiate_status;
    const char* error;
  };

  // Runs each refusal through `upload`, on a transfer that `add` makes of one
  // medium of its size, and checks the text and that nothing was sent.
  template <typename Add, typename Upload>
  void expect_refusals(const std::vector<Refusal>& refusals, Add add, Upload upload) {
    for (const Refusal& c : refusals) {
      SCOPED_TRACE(c.name);
      fake_.clear();
      Transfer transfer = add(pattern(c.size));
      std::string initiate = c.initiate;
      if (size_t at = initiate.find("URL"); at != std::string::npos) {
        initiate.replace(at, 3, nlohmann::json(fake_.put_url("x")).dump());
      }
      on("initiate",
         [&](const nlohmann::json&) { return FakeReply::text(initiate, c.initiate_status); });
      on("sign_part", [&](const nlohmann::json&) { return FakeReply::text(c.sign_part); });

      Status result = upload(transfer);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(fake_.requests("PUT").empty());
      EXPECT_TRUE(bodies("complete").empty());
      EXPECT_FALSE(stored(transfer.id).files[0].verified);
    }
  }

  std::shared_ptr<Engine> engine_;

 private:
  FakeReply answer(const FakeRequest& request) {
    nlohmann::json body = request.json();
    std::string action = request.action();
    Script script;
    uint64_t uploaded = 0;
    if (!watched_.empty()) {
      if (auto transfer = load_transfer(*engine_, watched_)) uploaded = transfer->uploadedBytes;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      uint64_t part = body.is_object() ? body.value("partNumber", uint64_t{0}) : 0;
      seen_.push_back({action, part, uploaded});
      auto it = scripts_.find(action);
      if (it != scripts_.end()) script = it->second;
    }
    if (!script) return FakeReply::json(nlohmann::json::object());
    return script(body);
  }

  TempDir dir_;
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<Seen> seen_;
  std::string watched_;  // the transfer whose uploadedBytes is noted

 protected:
  // Last, so that it stops before the members its handler uses go.
  FakeService fake_;
};

}  // namespace tessel::testing

#endif  // TESSEL_TESTS_ENGINE_UPLOAD_FIXTURE_H_
