#pragma once
// A test root with the stand-ins of the block-device and snapshot programs
// (tests/doubles/snapshots), the scene they answer from, and their call log.
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/framework/framework_fixture.h"

// The module with the block-device queries and file-system snapshots opened to the tests.
class SnapshotModule : public OpenModule {
 public:
  using KrModuleUniversal::block_device_info;
  using KrModuleUniversal::get_block_device;
  using KrModuleUniversal::get_block_device_info;
  using KrModuleUniversal::get_mountpoint;
  using OpenModule::OpenModule;
};

class SnapshotDoublesFixture : public FrameworkFixture {
 protected:
  void SetUp() override {
    FrameworkFixture::SetUp();
    double_ = std::string(KR_TEST_DOUBLES_DIR) + "/snapshots/snapshot_double.py";
    ASSERT_EQ(0,
              std::system(("python3 '" + double_ + "' install '" + root_.string() + "'").c_str()));
  }

  // A path of the host as the program sees it: below the test root.
  std::string host(const std::string& absolute) const { return root_.string() + absolute; }

  // Writes the stand-ins' scene and the files that follow from it (/proc/datto-info).
  void scene(const boost::json::object& state) {
    write("snapshot-doubles/state.json", boost::json::serialize(state));
    ASSERT_EQ(0,
              std::system(("python3 '" + double_ + "' refresh '" + root_.string() + "'").c_str()));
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

  std::string double_;
};
