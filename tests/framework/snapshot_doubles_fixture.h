#pragma once
// A test root with the stand-ins of the block-device and snapshot programs
// (tests/doubles/snapshots), the scene they answer from, and their call log.
#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "tests/framework/framework_fixture.h"

// The module with the block-device queries and file-system snapshots opened to the tests.
class SnapshotModule : public OpenModule {
 public:
  using KrModuleUniversal::after_snapshot_script;
  using KrModuleUniversal::before_snapshot_script;
  using KrModuleUniversal::block_device_info;
  using KrModuleUniversal::calculate_OS_snapshot_size;
  using KrModuleUniversal::create_OS_snapshot;
  using KrModuleUniversal::create_OS_snapshot_multiple;
  using KrModuleUniversal::error_snapshot_script;
  using KrModuleUniversal::get_block_device;
  using KrModuleUniversal::get_block_device_info;
  using KrModuleUniversal::get_mountpoint;
  using KrModuleUniversal::mount_OS_snapshot;
  using KrModuleUniversal::mount_OS_snapshot_multiple;
  using KrModuleUniversal::os_snapshot;
  using KrModuleUniversal::os_snapshots;
  using KrModuleUniversal::remove_all_OS_snapshots;
  using KrModuleUniversal::remove_OS_snapshot;
  using KrModuleUniversal::run_script;
  using KrModuleUniversal::snapshot_size;
  using KrModuleUniversal::snapshot_type;
  using KrModuleUniversal::umount_OS_snapshot;
  using KrModuleUniversal::umount_OS_snapshot_multiple;
  using KrModuleUniversal::use_snapshot;
  using OpenModule::OpenModule;
};

class SnapshotDoublesFixture : public FrameworkFixture {
 protected:
  void SetUp() override {
    FrameworkFixture::SetUp();
    // What snapshot_double.py's install does, without one more python start per test.
    const std::string stand_in = std::string(KR_TEST_DOUBLES_DIR) + "/snapshots/snapshot_double.py";
    for (const char* name :
         {"usr/bin/stat", "usr/bin/realpath", "usr/bin/lsblk", "usr/bin/dbdctl", "bin/mount",
          "bin/umount", "sbin/lvcreate", "sbin/lvremove", "sbin/lsmod"}) {
      boost::filesystem::create_directories((root_ / name).parent_path());
      boost::filesystem::create_symlink(stand_in, root_ / name);
    }
    boost::filesystem::create_symlink("/bin/cat", root_ / "bin/cat");
    boost::filesystem::create_symlink("/bin/grep", root_ / "bin/grep");
    write("proc/mounts", "");
  }

  // A path of the host as the program sees it: below the test root.
  std::string host(const std::string& absolute) const { return root_.string() + absolute; }

  // Writes the stand-ins' scene and the file that follows from it, /proc/datto-info, as the
  // stand-in's own refresh would.
  void scene(const boost::json::object& state) {
    write("snapshot-doubles/state.json", boost::json::serialize(state));
    boost::filesystem::remove(at("proc/datto-info"));
    const auto* datto = state.if_contains("dattobd");
    if (!datto || !datto->as_object().at("loaded").as_bool()) return;
    boost::json::array devices;
    if (const auto* list = datto->as_object().if_contains("devices"))
      for (const auto& entry : list->as_array())
        devices.push_back({{"minor", entry.at("minor")},
                           {"cow_file", "/.cow"},
                           {"block_device", entry.at("block_device")}});
    write("proc/datto-info",
          boost::json::serialize(boost::json::object{{"version", "0.11.0"}, {"devices", devices}}));
  }

  boost::json::object state() const {
    return boost::json::parse(read(at("snapshot-doubles/state.json"))).as_object();
  }

  // Appends one line to the test root's mount table, a blank written as the kernel writes it.
  void add_mount(const std::string& device, const std::string& mount_point,
                 const std::string& fstype = "ext4") {
    std::string escaped;
    for (char c : mount_point) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    std::ofstream(at("proc/mounts"), std::ios::app)
        << device << " " << escaped << " " << fstype << " rw,relatime 0 0\n";
  }

  struct Call {
    std::string prog;
    std::vector<std::string> argv;
    int status = 0;
  };

  std::vector<Call> calls(const std::string& prog = "") const {
    std::vector<Call> result;
    std::ifstream log(at("snapshot-doubles/calls.jsonl"));
    std::string line;
    while (std::getline(log, line)) {
      const auto entry = boost::json::parse(line).as_object();
      Call call;
      call.prog = entry.at("prog").as_string().c_str();
      for (const auto& word : entry.at("argv").as_array())
        call.argv.push_back(word.as_string().c_str());
      call.status = static_cast<int>(entry.at("status").as_int64());
      if (prog.empty() || call.prog == prog) result.push_back(call);
    }
    return result;
  }

  // The programs run, in order.
  std::vector<std::string> programs() const {
    std::vector<std::string> result;
    for (const auto& call : calls()) result.push_back(call.prog);
    return result;
  }
};
