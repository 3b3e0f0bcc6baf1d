// Which inserted removable card holds every file of a set of media.
#ifndef TESSEL_SOURCE_CLEANUP_CARD_LOOKUP_H_
#define TESSEL_SOURCE_CLEANUP_CARD_LOOKUP_H_

#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/volumes.h"
#include "engine/records.h"

namespace tessel {

// The canonical root of the first volume of `volumes` (removable volumes in
// system order) under which every medium's `source` lies, comparing whole
// path components; none when no volume holds them all or `media` is empty.
// A mount point that cannot be canonicalised is compared as written.
std::optional<std::filesystem::path> find_removable_root(const std::vector<Media>& media,
                                                         const std::vector<SourceVolume>& volumes);

// The same over the removable volumes present now. An empty `media` answers
// none without listing the volumes.
std::optional<std::filesystem::path> find_removable_root(const std::vector<Media>& media,
                                                         const SystemView& view = {});

}  // namespace tessel

#endif  // TESSEL_SOURCE_CLEANUP_CARD_LOOKUP_H_
