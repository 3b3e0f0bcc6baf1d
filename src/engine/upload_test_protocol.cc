/*
 * Runs the upload phase of one transfer against the service. A begin request announces every
 * medium's entry; then, for each medium, an initiate, the bytes whole or in signed parts, and a
 * complete; then finalize. Progress goes through an UpdateGroup: before each medium, a status
 * change with the bytes finished so far is written, and each medium's verified mark is added after
 * it and carried by the next write. The first failing step ends the whole transfer with its error,
 * and upload_transfer writes the group once more so marks gathered before it persist.
 */
#include "engine/upload_test_protocol.h"

#include <algorithm>
#include <utility>

#include "engine/cache_file.h"
#include "engine/service.h"
#include "engine/update_group.h"
#include "engine/upload_parts.h"

namespace tessel {

namespace {

// Limit for a whole-file PUT and for a part size: 16 MiB, so a 16,777,217-byte medium in single
// mode is refused as a conflict.
constexpr uint64_t kMaxUploadBytes = 16 * 1024 * 1024;

// The service's short-cut for a medium it already holds.
bool says_verified(const nlohmann::json& reply) {
  // True only when the reply's "status" member is the text "verified"; any other value or a
  // missing member means the medium must be sent.
  return is_json_text(reply_member(reply, "status"), "verified");
}

// Holds references, not copies, so it must not outlive its arguments; run_upload builds it as a
// temporary and calls run at once.
class MediumUpload {
 public:
  MediumUpload(Engine& engine, const std::string& transfer_id, const Media& media,
               uint64_t done_before)
      : engine_(engine), transfer_id_(transfer_id), media_(media), done_before_(done_before) {}

  // Initiate, then the bytes whole or in parts and complete, unless the
  // service answers "verified" at initiate.
  Status run(const std::filesystem::path& cache_folder) {
    Result<nlohmann::json> initiate = call_service(engine_, request("initiate"));
    if (!initiate) return initiate.take_error();
    // A medium the service already holds returns here, before its cache file is opened or complete
    // is sent.
    if (says_verified(*initiate)) return ok_status();

    Result<CacheFile> file = CacheFile::open(cache_folder / media_.id);
    if (!file) return file.take_error();
    const nlohmann::json* mode = reply_member(*initiate, "uploadMode");
    // Any "uploadMode" other than "single", including a missing one, takes the parts path.
    Status sent = is_json_text(mode, "single") ? upload_single(*file, *initiate)
                                               : upload_parts(*file, *initiate);
    if (!sent) return sent;

    // The reply's content is not read; only whether the call succeeded counts.
    Result<nlohmann::json> complete = call_service(engine_, request("complete"));
    if (!complete) return complete.take_error();
    return ok_status();
  }

 private:
  // Every per-medium request names the transfer and the medium's id as "uploadRequestId".
  nlohmann::json request(const char* action) const {
    return {{"action", action}, {"transferId", transfer_id_}, {"uploadRequestId", media_.id}};
  }

  Status upload_single(const CacheFile& file, const nlohmann::json& initiate) {
    // The size is checked before read_all loads the whole file into memory.
    if (media_.size > kMaxUploadBytes) return Error{"conflict: Upload simple trop volumineux"};
    Result<std::string> bytes = file.read_all();
    if (!bytes) return bytes.take_error();
    const nlohmann::json* url = reply_member(initiate, "uploadUrl");
    // A missing or non-string URL is reported as "network", which the worker treats as a passing
    // fault.
    if (url == nullptr || !url->is_string()) return Error{"network"};
    return put_upload(engine_, url->get<std::string>(), std::move(*bytes), std::nullopt);
  }

  Status upload_parts(const CacheFile& file, const nlohmann::json& initiate) {
    std::optional<uint64_t> part_size = json_unsigned(reply_member(initiate, "partSize"));
    if (!part_size) return Error{"network"};
    // A zero or oversized part size is a conflict, while a missing or non-unsigned one is reported
    // as "network".
    if (*part_size == 0 || *part_size > kMaxUploadBytes) {
      return Error{"conflict: Taille de bloc invalide"};
    }
    PartsProtocol protocol{request("sign_part"), says_verified, "network"};
    // The "parts" list from initiate and done_before are handed on, so parts the service already
    // holds need not be sent again.
    Result<PartsOutcome> sent =
        upload_missing_parts(engine_, transfer_id_, media_, file, *part_size,
                             reply_member(initiate, "parts"), done_before_, protocol);
    if (!sent) return sent.take_error();
    return ok_status();
  }

  Engine& engine_;
  const std::string& transfer_id_;
  const Media& media_;
  const uint64_t done_before_;
};

}  // namespace

// Without a checksum the entry carries "sha256": null rather than leaving the key out.
nlohmann::json build_begin_file_entry(const Media& media) {
  return {{"uploadRequestId", media.id},
          {"name", media.name},
          {"size", media.size},
          {"sha256", media.sha256 ? nlohmann::json(*media.sha256) : nlohmann::json(nullptr)}};
}

namespace {

// The protocol; media confirmed by the service are marked in `marks`, which
// the next status write carries.
Status run_upload(Engine& engine, const std::string& transfer_id, const Transfer& transfer,
                  const std::filesystem::path& cache_folder, UpdateGroup& marks) {
  nlohmann::json files = nlohmann::json::array();
  for (const Media& media : transfer.files) files.push_back(build_begin_file_entry(media));
  Result<nlohmann::json> begin =
      call_service(engine, {{"action", "begin"},
                            {"transferId", transfer_id},
                            {"manifestRequestId", transfer.manifestRequestId},
                            {"files", std::move(files)}});
  if (!begin) return begin.take_error();

  // Sum of the sizes of finished media: with sizes 5 and 7, the writes carry 0, then 5, then 12 at
  // verifying.
  uint64_t done = 0;
  for (size_t index = 0; index < transfer.files.size(); ++index) {
    const Media& media = transfer.files[index];
    // An interruption is checked before each medium, so the loop stops between media, not within
    // one.
    if (Status s = check_interrupted(engine, transfer_id); !s) return s;
    // The previous medium's mark goes with this write.
    marks.add(status_change(status::kUploading, done));
    if (Status s = marks.write(); !s) return s;
    if (Status s = MediumUpload(engine, transfer_id, media, done).run(cache_folder); !s) return s;
    marks.add(media_verified_change(index));
    done += media.size;
  }

  if (Status s = check_interrupted(engine, transfer_id); !s) return s;
  marks.add(status_change(status::kVerifying, done));
  if (Status s = marks.write(); !s) return s;
  Result<nlohmann::json> finalize =
      call_service(engine, {{"action", "finalize"}, {"transferId", transfer_id}});
  if (!finalize) return finalize.take_error();
  // A finalize reply whose status is anything but "completed" counts as a network fault.
  if (!is_json_text(reply_member(*finalize, "status"), "completed")) return Error{"network"};
  return mark_transfer_completed(engine, transfer_id);
}

}  // namespace

Status upload_transfer(Engine& engine, const std::string& transfer_id, const Transfer& transfer,
                       const std::filesystem::path& cache_folder) {
  UpdateGroup marks(engine, transfer_id, transfer.files.size());
  Status result = run_upload(engine, transfer_id, transfer, cache_folder, marks);
  // After a failure the media the service confirmed before it keep their mark.
  Status written = marks.write();
  // A failure of the upload wins over a failure of this last write; on success the write's own
  // result is returned.
  return result ? written : result;
}

}  // namespace tessel
