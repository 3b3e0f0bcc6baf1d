// The harness's own files and streams: "selection.json", "instance.lock" (the
// lock that keeps a second harness off the same root), the command line's
// path and the standard streams' newlines. One implementation per operating
// system.
#ifndef TESSEL_HARNESS_HARNESS_FILES_H_
#define TESSEL_HARNESS_HARNESS_FILES_H_

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/result.h"

namespace tessel {

// Makes standard output and error write a newline as it is, where the
// system would otherwise turn it into a carriage return and a newline.
void write_newlines_as_given();

// The first argument after the program's name as a path, taken from the
// system's own form of the command line (Windows passes UTF-16).
std::filesystem::path first_argument(char** argv);

// Replaces the file's content with `text`; a failure is the system's text.
Status write_whole_file(const std::filesystem::path& path, const std::string& text);

// The open, locked "instance.lock". Dropping it (on a failed start) closes
// the file and so releases the lock.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Opens "instance.lock" in `root` for writing, created when missing and never
// truncated, shared for reading, writing and deletion, and locks the whole
// file exclusively without waiting: a second harness on the same root fails
// here with the system's text, while the first keeps its lock.
Result<std::unique_ptr<InstanceLock>> lock_instance(const std::filesystem::path& root);

}  // namespace tessel

#endif  // TESSEL_HARNESS_HARNESS_FILES_H_
