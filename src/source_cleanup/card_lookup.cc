/*
 * Finds the first removable volume whose root holds every medium's source path. Sources are
 * converted once, then each volume root, canonicalised when possible, is tested against all of
 * them, and the first that holds them all is returned.
 */
#include "source_cleanup/card_lookup.h"

#include <system_error>

namespace fs = std::filesystem;

namespace tessel {

std::optional<fs::path> find_removable_root(const std::vector<Media>& media,
                                            const std::vector<SourceVolume>& volumes) {
  // With no media, every volume would hold "all" of them, so the answer is none up front.
  if (media.empty()) return std::nullopt;
  std::vector<fs::path> sources;
  sources.reserve(media.size());
  for (const Media& medium : media) sources.push_back(path_from_record_text(medium.source));

  for (const SourceVolume& volume : volumes) {
    std::error_code ec;
    fs::path root = fs::canonical(volume.path, ec);
    if (ec) root = volume.path;
    bool holds_all = true;
    for (const fs::path& source : sources) {
      if (!is_path_under(source, root)) {
        holds_all = false;
        break;
      }
    }
    if (holds_all) return root;
  }
  return std::nullopt;
}

std::optional<fs::path> find_removable_root(const std::vector<Media>& media,
                                            const SystemView& view) {
  if (media.empty()) return std::nullopt;
  return find_removable_root(media, list_removable_sources(view));
}

}  // namespace tessel
