/*
 * Finds the folder where the programs keep their state on Linux: a fixed subpath of the XDG data
 * home, taken from XDG_DATA_HOME or else from the home folder. The path is refused when its
 * lower-cased text contains onedrive. The environment and the user database are reached only
 * through an XdgSource, so a caller can supply its own; system_xdg_source wraps getenv and
 * getpwuid_r.
 */
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop/linux/xdg_folders.h"
#include "desktop/state_root.h"
#include "desktop/volumes.h"

namespace tessel {
namespace {

constexpr const char* kProfileUnavailable = "Profil utilisateur indisponible";

std::optional<std::string> home_from_user_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it gives no size, and 16384 bytes are used instead.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // found is null when the user has no entry, which getpwuid_r does not count as an error.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// An absolute folder from the variable, else `fallback` under the home folder.
std::optional<std::filesystem::path> folder(const XdgSource& source, const char* variable,
                                            const char* fallback) {
  std::optional<std::string> value = source.environment(variable);
  // A relative or empty value is ignored, because XDG base folders must be absolute.
  if (value && !value->empty() && value->front() == '/') return std::filesystem::path(*value);
  std::optional<std::string> home = source.environment("HOME");
  // An empty HOME falls back to the user database, and a relative home gives no folder.
  if (!home || home->empty()) home = source.user_database_home();
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return std::filesystem::path(*home) / fallback;
}

}  // namespace

XdgSource system_xdg_source() {
  return XdgSource{
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      &home_from_user_database,
  };
}

Result<XdgFolders> find_xdg_folders(const XdgSource& source) {
  std::optional<std::filesystem::path> data = folder(source, "XDG_DATA_HOME", ".local/share");
  std::optional<std::filesystem::path> config = folder(source, "XDG_CONFIG_HOME", ".config");
  // Both folders must resolve, or else the profile counts as unavailable.
  if (!data || !config) return Error{kProfileUnavailable};
  return XdgFolders{std::move(*data), std::move(*config)};
}

Result<std::filesystem::path> state_root_from(const XdgSource& source) {
  Result<XdgFolders> folders = find_xdg_folders(source);
  if (!folders) return folders.take_error();
  return refuse_onedrive(folders->data_home / "Novatrail" / "NovatrailTessel" / "data");
}

Result<std::filesystem::path> resolve_state_root() {
  return state_root_from(system_xdg_source());
}

Result<std::filesystem::path> refuse_onedrive(std::filesystem::path state_root) {
  // Unicode lower-casing of the whole path, undecodable bytes as U+FFFD.
  std::string text = path_text(state_root);
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.c_str(), -1), &g_free);
  // The match is anywhere in the path: /home/u/OneDrive/x lower-cases to text containing onedrive
  // and is refused.
  if (std::string_view(lower.get()).find("onedrive") != std::string_view::npos) {
    return Error{"Le cache ne peut pas être dans OneDrive"};
  }
  return state_root;
}

}  // namespace tessel
