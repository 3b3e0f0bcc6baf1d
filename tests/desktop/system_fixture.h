// A fake system for the volume listing: mount table, sysfs block devices,
// /dev and its labels, laid out in a temporary folder as the kernel and udev
// lay them out.
#ifndef TESSEL_TESTS_DESKTOP_SYSTEM_FIXTURE_H_
#define TESSEL_TESTS_DESKTOP_SYSTEM_FIXTURE_H_

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "desktop/volumes.h"

namespace tessel::testing {

namespace fs = std::filesystem;

class SystemFixture {
 public:
  SystemFixture() {
    root_ = fs::temp_directory_path() /
            ("system_fixture_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "sys/class/block");
    fs::create_directories(root_ / "dev/disk/by-label");
    view_.mountinfo = root_ / "proc/mountinfo";
    view_.sys_block = root_ / "sys/class/block";
    view_.by_label = root_ / "dev/disk/by-label";
    view_.dev_root = root_ / "dev";
    view_.free_space = [this](const fs::path& mount_point) -> Result<uint64_t> {
      auto found = free_.find(mount_point.native());
      if (found == free_.end()) return Error{"No such file or directory"};
      return found->second;
    };
  }
  ~SystemFixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A whole disk, e.g. disk("sdb", "8:16", "1").
  void disk(const std::string& name, const std::string& dev, const std::string& removable,
            const std::string& size = "62333952") {
    fs::path dir = view_.sys_block / name;
    write(dir / "dev", dev + "\n");
    write(dir / "removable", removable + "\n");
    write(dir / "size", size + "\n");
    write(view_.dev_root / name, "");
  }
  // A partition: its folder sits in its disk's folder, reached by a link.
  void partition(const std::string& disk, const std::string& name, const std::string& dev,
                 const std::string& size = "62331904") {
    fs::path dir = view_.sys_block / disk / name;
    write(dir / "dev", dev + "\n");
    write(dir / "partition", "1\n");
    write(dir / "size", size + "\n");
    fs::create_directory_symlink(fs::path(disk) / name, view_.sys_block / name);
    write(view_.dev_root / name, "");
  }
  void mmc_type(const std::string& disk, const std::string& type) {
    write(view_.sys_block / disk / "device/type", type + "\n");
  }
  // `escaped` is the link name as udev writes it (\x20 for a blank).
  void label(const std::string& escaped, const std::string& device) {
    fs::create_symlink(fs::path("../..") / device, view_.by_label / escaped);
  }
  void mountinfo(const std::string& text) { write(view_.mountinfo, text); }
  void free_bytes(const std::string& mount_point, uint64_t bytes) { free_[mount_point] = bytes; }

  const SystemView& view() const { return view_; }

 private:
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static inline int counter_ = 0;
  fs::path root_;
  SystemView view_;
  std::map<std::string, uint64_t> free_;
};

inline std::string mount_line(int id, const std::string& dev, const std::string& root,
                              const std::string& mount_point, const std::string& type) {
  return std::to_string(id) + " 1 " + dev + " " + root + " " + mount_point +
         " rw,nosuid,nodev,relatime shared:" + std::to_string(id) + " - " + type + " /dev/x rw\n";
}

// Tests run as root, who reads and writes any folder whatever its permission
// bits. This runs `work` on a thread that gave up that override
// (capabilities are per thread on Linux), so permission bits hold for it.
template <typename Work>
void run_without_file_override(Work work) {
  std::thread thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (syscall(SYS_capset, &header, data) != 0) return;
    work();
  });
  thread.join();
}

}  // namespace tessel::testing

#endif  // TESSEL_TESTS_DESKTOP_SYSTEM_FIXTURE_H_
