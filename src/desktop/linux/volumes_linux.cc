// Removable volumes on Linux: the mount table gives the mounted block devices
// and their mount points, sysfs says which disks are removable, and
// /dev/disk/by-label gives the labels.
#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "desktop/hashing.h"
#include "desktop/volumes.h"

namespace fs = std::filesystem;

namespace tessel {
namespace {

// The whole content of a small file, or none when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A sysfs attribute without its trailing newline.
std::optional<std::string> read_attribute(const fs::path& path) {
  std::optional<std::string> text = read_small_file(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The mount table writes space, tab, newline and backslash as \ooo.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) |
                                 (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// udev writes unsafe bytes of a label as \xHH in the link's name.
std::string unescape_label(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      int high = hex_digit(name[i + 2]), low = hex_digit(name[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

struct MountEntry {
  std::string device;  // "major:minor"
  fs::path mount_point;
};

// Mounts of a whole file system (root "/"), in table order. A bind mount of
// a folder inside a volume is a folder, not a mount point of the volume.
std::vector<MountEntry> read_mount_table(const fs::path& mountinfo) {
  std::vector<MountEntry> entries;
  std::optional<std::string> text = read_small_file(mountinfo);
  if (!text) return entries;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string mount_id, parent_id, device, root, mount_point;
    if (!(fields >> mount_id >> parent_id >> device >> root >> mount_point)) continue;
    if (root != "/") continue;
    entries.push_back({device, fs::path(unescape_octal(mount_point))});
  }
  return entries;
}

// "major:minor" -> block device name, from <sys_block>/<name>/dev.
std::map<std::string, std::string> read_block_devices(const fs::path& sys_block) {
  std::map<std::string, std::string> devices;
  std::error_code ec;
  for (fs::directory_iterator it(sys_block, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (std::optional<std::string> dev = read_attribute(it->path() / "dev")) {
      devices.emplace(*dev, name);
    }
  }
  return devices;
}

// Canonical device path -> label, from the links of the by-label folder.
std::map<fs::path, std::string> read_labels(const fs::path& by_label) {
  std::map<fs::path, std::string> labels;
  std::error_code ec;
  for (fs::directory_iterator it(by_label, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code target_ec;
    fs::path target = fs::canonical(it->path(), target_ec);
    if (target_ec) continue;
    labels.emplace(target, unescape_label(it->path().filename().native()));
  }
  return labels;
}

// An SD card counts; a soldered eMMC disk (type "MMC") is the computer's own
// storage even though it sits on the same bus.
bool is_sd_card(const fs::path& disk) {
  std::optional<std::string> type = read_attribute(disk / "device" / "type");
  return type && *type == "SD";
}

// The sysfs folder of the whole disk that holds the block device `name`
// (a partition's folder sits inside its disk's folder); empty when unknown.
fs::path disk_of(const fs::path& sys_block, const std::string& name) {
  std::error_code ec;
  fs::path device = fs::canonical(sys_block / name, ec);
  if (ec) return {};
  return fs::exists(device / "partition", ec) ? device.parent_path() : device;
}

// True when the block device `name` holds a card that can be examined: it
// has content (an empty reader slot has size 0) and its disk is removable.
bool is_removable_device(const fs::path& sys_block, const std::string& name) {
  if (starts_with(name, "sr")) return false;  // CD and DVD drives never count
  std::error_code ec;
  fs::path device = fs::canonical(sys_block / name, ec);
  if (ec) return false;
  std::optional<std::string> size = read_attribute(device / "size");
  if (!size || size->empty() || *size == "0") return false;
  fs::path disk = disk_of(sys_block, name);
  std::string disk_name = disk.filename().native();
  if (starts_with(disk_name, "sr")) return false;
  if (starts_with(disk_name, "mmcblk")) return is_sd_card(disk);
  std::optional<std::string> removable = read_attribute(disk / "removable");
  return removable && *removable == "1";
}

std::string device_label(const SystemView& view, const std::map<fs::path, std::string>& labels,
                         std::string name) {
  // sysfs writes the "/" of a nested device name as "!".
  for (char& c : name) {
    if (c == '!') c = '/';
  }
  std::error_code ec;
  fs::path device = fs::canonical(view.dev_root / name, ec);
  if (ec) return "";
  auto found = labels.find(device);
  return found == labels.end() ? "" : found->second;
}

// Free bytes of the volume that holds `path`: every free block with
// `all_blocks`, else only those left to the calling user (root's reserve and
// quotas excluded), which is what a copy can actually use.
Result<uint64_t> statvfs_free_bytes(const fs::path& path, bool all_blocks) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) {
    return Error{std::error_code(errno, std::system_category()).message()};
  }
  uint64_t blocks = all_blocks ? info.f_bfree : info.f_bavail;
  return blocks * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace

std::vector<SourceVolume> list_removable_sources(const SystemView& view) {
  std::vector<SourceVolume> volumes;
  std::vector<MountEntry> mounts = read_mount_table(view.mountinfo);
  std::map<std::string, std::string> devices = read_block_devices(view.sys_block);
  std::optional<std::map<fs::path, std::string>> labels;
  // The disk the system runs from is never a card, even when it is
  // removable (a computer started from an SD card or a USB stick).
  fs::path system_disk;
  for (const MountEntry& mount : mounts) {
    auto device = devices.find(mount.device);
    if (mount.mount_point == "/" && device != devices.end()) {
      system_disk = disk_of(view.sys_block, device->second);
    }
  }
  for (const MountEntry& mount : mounts) {
    auto device = devices.find(mount.device);
    if (device == devices.end()) continue;  // not a block device
    if (!is_removable_device(view.sys_block, device->second)) continue;
    if (!system_disk.empty() && disk_of(view.sys_block, device->second) == system_disk) continue;
    if (!labels) labels = read_labels(view.by_label);

    SourceVolume volume;
    std::string mount_text = path_text(mount.mount_point);
    std::string label = path_text(fs::path(device_label(view, *labels, device->second)));
    volume.id = hash_sha256_hex(mount_text);
    volume.name = label + " (" + mount_text + ")";
    volume.path = mount.mount_point;
    Result<uint64_t> free = view.free_space ? view.free_space(mount.mount_point)
                                            : statvfs_free_bytes(mount.mount_point, true);
    volume.freeBytes = free ? *free : 0;
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

Result<uint64_t> read_free_space(const fs::path& path) {
  return statvfs_free_bytes(path, false);
}

}  // namespace tessel
