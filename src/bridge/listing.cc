#include "bridge/listing.h"

#include <mutex>
#include <utility>

#include "desktop/file_metadata.h"
#include "desktop/uuid.h"
#include "desktop/volumes.h"
#include "engine/copy.h"

namespace fs = std::filesystem;

namespace tessel {
namespace {

constexpr const char* kTooManyFiles = "Sélection limitée à 10 000 fichiers";
constexpr const char* kTooManySelections =
    "Trop de sélections ouvertes. Relancez l\u2019Agent hors transfert.";

// The files one listing offers, collected before anything reaches the map.
class Listing {
 public:
  explicit Listing(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }

  // Offers the regular media file at `path` unless it lies outside the root
  // or is empty.
  Status offer(const fs::path& path) {
    std::error_code ec;
    fs::path source = fs::canonical(path, ec);
    if (ec) return Error{ec.message()};
    if (!is_path_under(source, root_)) return ok_status();
    Result<FileMetadata> info = read_file_metadata(source, /*follow_links=*/false);
    if (!info) return info.take_error();
    if (info->size == 0) return ok_status();
    if (entries_.size() >= kMaxListedFiles) return Error{kTooManyFiles};

    Media medium;
    medium.id = new_uuid_v4();
    medium.name = relative_name(source);
    medium.size = info->size;
    medium.source = path_record_text(source);
    medium.modified = read_modified_millis(*info);
    files_.push_back({{"id", medium.id}, {"name", medium.name}, {"size", medium.size}});
    entries_.push_back(std::move(medium));
    return ok_status();
  }

  // Adds the entries to the selection map unless that would take it past
  // its limit, and answers the listing.
  Result<MediaListing> merge(BridgeState& state) {
    std::lock_guard<std::mutex> lock(state.selections_mutex);
    if (state.selections.size() + entries_.size() > kMaxSelections) {
      return Error{kTooManySelections};
    }
    for (Media& medium : entries_) {
      std::string id = medium.id;
      state.selections.emplace(std::move(id), std::move(medium));
    }
    return MediaListing{{"files", std::move(files_)}};
  }

 private:
  // `source` without the root, as text with "/" between components; the
  // root itself (a root that is a media file) gives "".
  std::string relative_name(const fs::path& source) const {
    fs::path::string_type rest = source.native().substr(root_.native().size());
    size_t start = rest.find_first_not_of(fs::path::preferred_separator);
    std::string name =
        path_text(fs::path(start == rest.npos ? fs::path::string_type() : rest.substr(start)));
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    return name;
  }

  fs::path root_;
  nlohmann::json files_ = nlohmann::json::array();
  std::vector<Media> entries_;
};

// Depth first below the root, down to kMaxListingDepth, never through a link.
Status walk(Listing& listing) {
  std::error_code ec;
  fs::recursive_directory_iterator it(listing.root(), fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_symlink(type_ec)) continue;
    if (entry.is_directory(type_ec)) {
      // The iterator counts entries of the root as depth 0; they are at 1.
      if (it.depth() + 1 >= kMaxListingDepth) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(type_ec) || !is_media_file(entry.path())) continue;
    if (Status s = listing.offer(entry.path()); !s) return s;
  }
  if (ec) return Error{ec.message()};
  return ok_status();
}

}  // namespace

Result<MediaListing> select_media(BridgeState& state, const fs::path& root) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return Error{ec.message()};
  Listing listing(canonical_root);

  // The root is the walk's first entry: a folder is walked, a media file is
  // offered as the one file of the listing.
  fs::file_status status = fs::symlink_status(canonical_root, ec);
  if (ec) return Error{ec.message()};
  if (fs::is_directory(status)) {
    if (Status s = walk(listing); !s) return s.take_error();
  } else if (fs::is_regular_file(status) && is_media_file(canonical_root)) {
    if (Status s = listing.offer(canonical_root); !s) return s.take_error();
  }
  return listing.merge(state);
}

std::optional<SourceVolume> find_source_by_id(const std::vector<SourceVolume>& sources,
                                              const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto id = body.find("sourceId");
  if (id == body.end() || !id->is_string()) return std::nullopt;
  for (const SourceVolume& source : sources) {
    if (source.id == id->get_ref<const std::string&>()) return source;
  }
  return std::nullopt;
}

Result<MediaListing> scan_action(BridgeState& state, const nlohmann::json& body) {
  std::optional<SourceVolume> source = find_source_by_id(state.removable_sources(), body);
  if (!source) return Error{"Support absent"};
  return select_media(state, source->path);
}

Result<MediaListing> choose_action(BridgeState& state, const nlohmann::json& /*body*/) {
  std::optional<fs::path> folder = state.pick_folder();
  if (!folder) return MediaListing{{"files", nlohmann::json::array()}};
  return select_media(state, *folder);
}

}  // namespace tessel
