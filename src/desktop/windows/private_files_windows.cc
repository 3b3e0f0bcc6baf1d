// On Windows the state lives in the user's local application-data folder,
// whose access list keeps other users out; what is created inside inherits
// it. So nothing here changes access: folders are only created, and files
// are created by those who write them.
#include <system_error>

#include "desktop/private_files.h"

namespace tessel {

Status create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error{ec.message()};
  return ok_status();
}

Status restrict_to_owner(const std::filesystem::path&) {
  return ok_status();
}

Status make_file_private(const std::filesystem::path&) {
  return ok_status();
}

Status create_private_file(const std::filesystem::path&) {
  return ok_status();
}

}  // namespace tessel
