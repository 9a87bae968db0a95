// The test of the device a backup hands to the archiver: only a block device itself will do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

#include "tests/cloud/log_capture.h"
#include "zurozo/kr_module_zurozo.h"

namespace fs = boost::filesystem;

namespace {

// Each expected Error begins with this text: the signature of check_block_device as the log shows
// it.
const std::string kPrefix = "int check_block_device(const string&, const string&): ";

// Some block device of this machine, or empty.
std::string any_block_device() {
  boost::system::error_code error;
  // The error_code overloads end the loop on a missing or unreadable /dev instead of throwing.
  for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
    struct stat st;
    // lstat rather than stat, so a link under /dev to a block device is not returned as one.
    if (lstat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return it->path().string();
  }
  return "";
}

class BlockDeviceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // unique_path replaces each % with a random hex digit, so runs at the same time get separate
    // directories.
    dir_ = fs::temp_directory_path() / fs::unique_path("kr-blockdev-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  LogCapture log_;
};

TEST_F(BlockDeviceCheckTest, OnlyABlockDeviceItselfPasses) {
  std::ofstream(path("image")) << "not a device";
  // The link points at a name never created, so following it finds nothing.
  fs::create_symlink(path("nothing"), path("dangling"));
  fs::create_symlink("/dev/null", path("to-char"));
  const std::string not_block = "' but it is not a block device";
  struct Case {
    std::string device;
    std::string error;
  };
  // A missing path and a dangling link both give the "does not exist" error, while a regular file,
  // a character device and a link to one give "not a block device".
  const Case cases[] = {
      {path("missing"),
       "attached device '" + path("missing") + "' does not exist in server 'krevanto'"},
      {path("dangling"),
       "attached device '" + path("dangling") + "' does not exist in server 'krevanto'"},
      {path("image"),
       "volume was attached to server: 'krevanto' as device '" + path("image") + not_block},
      {"/dev/null", "volume was attached to server: 'krevanto' as device '/dev/null" + not_block},
      {path("to-char"),
       "volume was attached to server: 'krevanto' as device '" + path("to-char") + not_block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    log_.clear();
    EXPECT_EQ(check_block_device(c.device, "krevanto"), 2);
    EXPECT_TRUE(log_.has("Error", kPrefix + c.error)) << log_.all();
  }

  const std::string device = any_block_device();
  // The skip comes after the failing cases, so they have already been checked on a machine with no
  // block device.
  if (device.empty()) GTEST_SKIP() << "no block device under /dev on this machine";
  log_.clear();
  EXPECT_EQ(check_block_device(device, "krevanto"), 0);
  EXPECT_EQ(log_.count("Error"), 0) << log_.all();
  // A symbolic link to a block device is not one: the archiver would store the link.
  fs::create_symlink(device, path("to-block"));
  EXPECT_EQ(check_block_device(path("to-block"), "krevanto"), 2);
  EXPECT_TRUE(log_.has("Error", "as device '" + path("to-block") + not_block)) << log_.all();
}

}  // namespace
