// Whole-file reads and the atomic replacement of a small file.
#ifndef TESSEL_DESKTOP_FILES_H_
#define TESSEL_DESKTOP_FILES_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/result.h"

namespace tessel {

// The file's bytes; a failure is the system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `text` so that, whatever happens (a crash or a power
// cut included), the path holds either the old file or the whole new one:
// the text is written to a temporary file beside it, flushed to disk, renamed
// over the path, and the folder is flushed. A failure is the system's text;
// the temporary file is then removed and the old file is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tessel

#endif  // TESSEL_DESKTOP_FILES_H_
