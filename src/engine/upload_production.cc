/*
 * Uploads a transfer's media to the service. One begin call covers the flight. Each medium then
 * gets an initiate, which returns its media id, followed by a single PUT or a parts upload. A
 * final finalize must report the manifest as processed or verified before the transfer is marked
 * completed. MediumUpload handles one medium and keeps the media id its later requests name.
 * run_upload drives the media in order and writes progress and per-medium marks through an
 * UpdateGroup; upload_flight writes that group once more at the end, on success or failure. A
 * "verified" answer at any step ends that medium's work as a success.
 */
#include "engine/upload_production.h"

#include <algorithm>
#include <utility>

#include "engine/cache_file.h"
#include "engine/service.h"
#include "engine/update_group.h"
#include "engine/upload_parts.h"

namespace tessel {

namespace {

// 16 MiB: the cap both for a single upload's size and for the part size the service may ask for.
constexpr uint64_t kMaxUploadBytes = 16 * 1024 * 1024;

// `upload`.`key` of a reply; absent when `upload` is not an object.
const nlohmann::json* upload_member(const nlohmann::json& reply, const char* key) {
  const nlohmann::json* upload = reply_member(reply, "upload");
  return upload == nullptr ? nullptr : reply_member(*upload, key);
}

// Used directly and also passed as the PartsProtocol's verified test.
bool says_verified(const nlohmann::json& reply) {
  return is_json_text(upload_member(reply, "status"), "verified");
}

const std::string* text_member(const nlohmann::json& reply, const char* key) {
  const nlohmann::json* value = reply_member(reply, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

class MediumUpload {
 public:
  MediumUpload(Engine& engine, const Transfer& transfer, const std::string& flight_id,
               const Media& media, uint64_t done_before)
      : engine_(engine),
        transfer_(transfer),
        flight_id_(flight_id),
        media_(media),
        done_before_(done_before) {}

  // Initiate, then the bytes whole or in parts and complete, unless the
  // service answers "verified" on the way.
  Status run(const std::filesystem::path& cache_folder) {
    // Checked before any service call, so an unsupported name fails without an initiate.
    std::optional<std::string> content_type = media_content_type(media_.name);
    if (!content_type) return Error{"Format non pris en charge"};

    Result<nlohmann::json> initiate =
        call_service(engine_, {{"action", "initiate"},
                               {"contentSha256", media_.sha256 ? nlohmann::json(*media_.sha256)
                                                               : nlohmann::json(nullptr)},
                               {"contentType", *content_type},
                               {"expectedSize", media_.size},
                               {"fileName", media_.name},
                               {"flightId", flight_id_},
                               {"uploadRequestId", media_.id}});
    if (!initiate) return initiate.take_error();
    const nlohmann::json* media_id = upload_member(*initiate, "mediaId");
    if (media_id == nullptr || !media_id->is_string()) return Error{"Réponse média invalide"};
    // Stored before the verified check, because request() names this id in every later action.
    media_id_ = media_id->get<std::string>();
    // Already verified at initiate, so the cache file is never opened.
    if (says_verified(*initiate)) return ok_status();

    Result<CacheFile> file = CacheFile::open(cache_folder / media_.id);
    if (!file) return file.take_error();
    // Any other uploadMode, an absent one included, takes the parts path.
    if (is_json_text(upload_member(*initiate, "uploadMode"), "single")) {
      return upload_single(*file, *initiate, std::move(*content_type));
    }
    return upload_parts(*file, *initiate);
  }

 private:
  nlohmann::json request(const char* action) const {
    return {{"action", action}, {"flightId", flight_id_}, {"mediaId", media_id_}};
  }

  Status upload_single(const CacheFile& file, const nlohmann::json& initiate,
                       std::string content_type) {
    // Rejected on the recorded size before the file is read.
    if (media_.size > kMaxUploadBytes) return Error{"Taille upload simple invalide"};
    Result<std::string> bytes = file.read_all();
    if (!bytes) return bytes.take_error();
    const std::string* url = text_member(initiate, "uploadUrl");
    if (url == nullptr) return Error{"URL absente"};
    if (Status s = put_upload(engine_, *url, std::move(*bytes), std::move(content_type)); !s) {
      return s;
    }
    // Only failure of the complete call matters; its reply content is not inspected.
    Result<nlohmann::json> complete = call_service(engine_, request("complete"));
    if (!complete) return complete.take_error();
    return ok_status();
  }

  Status upload_parts(const CacheFile& file, const nlohmann::json& initiate) {
    std::optional<uint64_t> part_size = json_unsigned(upload_member(initiate, "partSize"));
    if (!part_size) return Error{"Taille de bloc absente"};
    // A zero part size would divide by zero in the part count of upload_missing_parts.
    if (*part_size == 0 || *part_size > kMaxUploadBytes) return Error{"Taille de bloc invalide"};

    // Listing first lets a resumed upload skip parts the service already holds.
    Result<nlohmann::json> listed = call_service(engine_, request("list_parts"));
    if (!listed) return listed.take_error();
    if (says_verified(*listed)) return ok_status();
    PartsProtocol protocol{request("sign_part"), says_verified, "URL absente"};
    Result<PartsOutcome> sent =
        upload_missing_parts(engine_, transfer_.id, media_, file, *part_size,
                             reply_member(*listed, "parts"), done_before_, protocol);
    if (!sent) return sent.take_error();
    if (*sent == PartsOutcome::kVerified) return ok_status();

    // Listed again after sending, so complete carries the service's own parts list; when that list
    // is absent, null is sent.
    Result<nlohmann::json> relisted = call_service(engine_, request("list_parts"));
    if (!relisted) return relisted.take_error();
    if (says_verified(*relisted)) return ok_status();
    const nlohmann::json* parts = reply_member(*relisted, "parts");
    nlohmann::json complete = request("complete");
    complete["parts"] = parts == nullptr ? nlohmann::json(nullptr) : *parts;
    Result<nlohmann::json> completed = call_service(engine_, std::move(complete));
    if (!completed) return completed.take_error();
    return ok_status();
  }

  Engine& engine_;
  // These references must outlive the object; run_upload builds and runs it in one expression.
  const Transfer& transfer_;
  const std::string& flight_id_;
  const Media& media_;
  const uint64_t done_before_;
  // Empty until run() reads it from the initiate reply.
  std::string media_id_;
};

}  // namespace

std::optional<std::string> media_content_type(std::string_view name) {
  // The extension is taken after the last dot, or is the whole name when there is none. "IMG.JPG"
  // gives "jpg", which maps to image/jpeg; "README" matches nothing and gives nullopt.
  size_t dot = name.rfind('.');
  std::string extension(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : extension) {
    // Only ASCII letters are lowered; other bytes are compared as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"mp4", "video/mp4"},  {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"mts", "video/mp2t"},
  };
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return std::nullopt;
}

namespace {

// The protocol; media confirmed by the service are marked in `marks`, which
// the next status write carries.
Status run_upload(Engine& engine, const Transfer& transfer,
                  const std::filesystem::path& cache_folder, UpdateGroup& marks) {
  // Checked before begin, so a transfer with no flight makes no service call.
  if (!transfer.flightId) return Error{"Vol absent"};
  const std::string& flight_id = *transfer.flightId;
  Result<nlohmann::json> begin =
      call_service(engine, {{"action", "begin"},
                            {"expectedFileCount", transfer.files.size()},
                            {"expectedTotalBytes", transfer.totalBytes},
                            {"flightId", flight_id},
                            {"manifestRequestId", transfer.manifestRequestId}});
  if (!begin) return begin.take_error();

  // Sum of the sizes of the media already handled; it is the progress base passed to each medium.
  uint64_t done = 0;
  for (size_t index = 0; index < transfer.files.size(); ++index) {
    const Media& media = transfer.files[index];
    if (Status s = check_interrupted(engine, transfer.id); !s) return s;
    // The previous medium's mark goes with this write.
    marks.add(status_change(status::kUploading, done));
    // Written before every medium without consulting due(), so each medium's start stores the
    // status and the previous medium's mark.
    if (Status s = marks.write(); !s) return s;
    if (Status s = MediumUpload(engine, transfer, flight_id, media, done).run(cache_folder); !s) {
      return s;
    }
    // Queued only; it reaches the queue with the next write, or with the final write in
    // upload_flight.
    marks.add(media_verified_change(index));
    done += media.size;
  }

  if (Status s = check_interrupted(engine, transfer.id); !s) return s;
  marks.add(status_change(status::kVerifying, done));
  if (Status s = marks.write(); !s) return s;
  Result<nlohmann::json> finalize =
      call_service(engine, {{"action", "finalize"}, {"flightId", flight_id}});
  if (!finalize) return finalize.take_error();
  const nlohmann::json* manifest_status = nullptr;
  if (const nlohmann::json* manifest = reply_member(*finalize, "manifest")) {
    manifest_status = reply_member(*manifest, "status");
  }
  // Only these two texts count; an absent manifest or status is a failure.
  if (!is_json_text(manifest_status, "processed") && !is_json_text(manifest_status, "verified")) {
    return Error{"Finalisation non confirmée"};
  }
  return mark_transfer_completed(engine, transfer.id);
}

}  // namespace

Status upload_flight(Engine& engine, const Transfer& transfer,
                     const std::filesystem::path& cache_folder) {
  UpdateGroup marks(engine, transfer.id, transfer.files.size());
  Status result = run_upload(engine, transfer, cache_folder, marks);
  // After a failure the media the service confirmed before it keep their mark.
  Status written = marks.write();
  // A failure of the run takes precedence; after a successful run, the final write's result is
  // returned.
  return result ? written : result;
}

}  // namespace tessel
