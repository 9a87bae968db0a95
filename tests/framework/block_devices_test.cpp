// Mount points, block devices and lsblk's facts about them, against the stand-ins of
// tests/doubles/snapshots and, where this machine allows it, against the real tools on a loop
// device.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>

#include "tests/framework/snapshot_doubles_fixture.h"

namespace {

namespace json = boost::json;

// Fixture for the mount-point, block-device and lsblk queries. Each test sets up mounts with
// add_mount and devices or links with scene, then checks the returned values, the log through
// logged(), and the argv each tool got through calls().
class BlockDevicesTest : public SnapshotDoublesFixture {
 protected:
  // Every query in these tests goes through this one module, built from default options, so
  // calls() and logged() record only its tool runs and log lines.
  SnapshotModule module{KrModuleOptions()};
};

// The mount on /srv/my data is longer than /srv, so it must win for every path below it. A path
// that is itself a mount point maps to that mount point.
TEST_F(BlockDevicesTest, MountPointOfAPathIsTheLongestMountAboveIt) {
  add_mount("/dev/vda1", "/");
  add_mount("/dev/vdb1", host("/srv"));
  add_mount("/dev/vdc1", host("/srv/my data"));
  // The paths hold a blank, an apostrophe, $( ) and backticks, so any word splitting or shell
  // evaluation would change what stat sees.
  struct Case {
    std::string path;
    std::string mount_point;
  } cases[] = {
      {"/srv/plain.txt", "/srv"},
      {"/srv/my data/it's $(touch x) `here`.txt", "/srv/my data"},
      {"/srv/my data", "/srv/my data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // substr(1) drops the leading slash so that write() gets a path relative to the test root.
    write(c.path.substr(1), "content");
    // Both sides pass through host(), so the expected mount point and the queried path are
    // compared in the same form.
    EXPECT_EQ(host(c.mount_point), module.get_mountpoint(host(c.path)));
    // The path reaches stat as one argument, whatever it holds.
    EXPECT_EQ((std::vector<std::string>{"-c", "%m", "--", host(c.path)}),
              calls("stat").back().argv);
  }
  // Had the second path gone through a shell, $(touch x) would have created srv/my data/x, so the
  // absence of that file shows nothing in the path was run.
  EXPECT_FALSE(boost::filesystem::exists(at("srv/my data/x")));
}

// For a path that does not exist, get_mountpoint returns an empty string. It logs two lines: its
// own command failure, prefixed with its signature, and stat's error text.
TEST_F(BlockDevicesTest, MountPointOfAMissingPathIsEmptyWithStatsComplaint) {
  EXPECT_EQ("", module.get_mountpoint(host("/nowhere/file")));
  EXPECT_TRUE(
      logged("std::__cxx11::string KrModuleUniversal::get_mountpoint(const string&) "
             "const: command: "));
  EXPECT_TRUE(
      logged("stat: cannot statx '" + host("/nowhere/file") + "': No such file or directory"));
}

// /stacked is added twice, so the order of the add_mount calls decides which device the mount
// table lists first. The links in scene give realpath its targets.
TEST_F(BlockDevicesTest, BlockDeviceOfAMountPoint) {
  add_mount("/dev/vda1", "/");
  add_mount("/dev/mapper/vg-data", "/mnt/my disk");
  add_mount("/dev/sdb1", "/stacked");
  add_mount("/dev/sdc1", "/stacked");
  add_mount("/dev/it's", "/quoted");
  scene({{"links", {{"/dev/mapper/vg-data", "/dev/dm-3"}, {"/dev/it's", "/dev/sdz"}}},
         {"devices", {{"/dev/vda1", json::object()}, {"/dev/sdb1", json::object()}}}});
  struct Case {
    std::string mount_point;
    // When true, the device name found in the mount table is passed through realpath. When false,
    // it is returned exactly as the table spells it.
    bool resolve;
    std::string device;
  } cases[] = {
      {"/", false, "/dev/vda1"},
      {"/", true, "/dev/vda1"},
      // A blank is found through the kernel's \040 escape.
      {"/mnt/my disk", false, "/dev/mapper/vg-data"},
      // A device-mapper name resolves to its node.
      {"/mnt/my disk", true, "/dev/dm-3"},
      // Two file systems on one mount point: the first line wins.
      {"/stacked", false, "/dev/sdb1"},
      {"/quoted", true, "/dev/sdz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_point + (c.resolve ? " resolved" : ""));
    // The resolved case for "/" still expects /dev/vda1, so a device with no link entry resolves
    // to itself.
    EXPECT_EQ(c.device, module.get_block_device(c.mount_point, c.resolve));
  }
  // The last realpath call comes from the /quoted case, and the device name with its apostrophe
  // arrives there as one argv word.
  EXPECT_EQ((std::vector<std::string>{"/dev/it's"}), calls("realpath").back().argv);
}

// Three failures, each returning an empty string: a mount point missing from the table, a device
// realpath cannot resolve, and no /proc/mounts at all under the test root.
TEST_F(BlockDevicesTest, BlockDeviceFailures) {
  add_mount("/dev/gone", "/data");
  EXPECT_EQ("", module.get_block_device("/other", false));
  EXPECT_TRUE(logged("Mount point /other not found in '/proc/mounts'"));
  // realpath cannot resolve the device.
  EXPECT_EQ("", module.get_block_device("/data", true));
  EXPECT_TRUE(
      logged("std::__cxx11::string KrModuleUniversal::get_block_device(const string&, "
             "bool) const: command: "));
  EXPECT_TRUE(logged("realpath: /dev/gone: No such file or directory"));
  // No mount table at all.
  boost::filesystem::remove(at("proc/mounts"));
  EXPECT_EQ("", module.get_block_device("/data", false));
  EXPECT_TRUE(
      logged("std::__cxx11::string KrModuleUniversal::get_block_device(const string&, "
             "bool) const: can't open /proc/mounts"));
}

// The one child partition has its own size, type, fstype and fsavail. A query that read the child
// entry would report those values instead of the disk's.
json::object disk_with_partition() {
  return {{"name", "sdb"},
          {"size", 10737418240},
          {"type", "disk"},
          {"ro", true},
          {"fstype", "ext4"},
          {"fsver", "1.0"},
          {"label", "backup"},
          {"uuid", "8c2b-11"},
          {"fsavail", 4096000},
          {"children", json::array{{{"name", "sdb1"},
                                    {"path", "/dev/sdb1"},
                                    {"size", 512},
                                    {"type", "part"},
                                    {"fstype", "xfs"},
                                    {"fsavail", 1}}}}};
}

// The two mount lines for /dev/sdb supply the two entries that info.mountpoints must list, in
// table order.
TEST_F(BlockDevicesTest, InfoOfADiskIsItsOwnNotItsPartitions) {
  add_mount("/dev/sdb", "/");
  add_mount("/dev/sdb", "/srv/two");
  scene({{"devices", {{"/dev/sdb", disk_with_partition()}}}});
  SnapshotModule::block_device_info info;
  ASSERT_TRUE(module.get_block_device_info("/dev/sdb", info));
  EXPECT_EQ("sdb", info.name);
  EXPECT_EQ(10737418240u, info.size);
  EXPECT_TRUE(info.ro);
  EXPECT_EQ("disk", info.type);
  EXPECT_EQ("ext4", info.fstype);
  EXPECT_EQ("1.0", info.fsver);
  EXPECT_EQ("backup", info.label);
  EXPECT_EQ("8c2b-11", info.uuid);
  EXPECT_EQ(4096000u, info.fsavail);
  // Mount points keep their JSON quotes.
  EXPECT_EQ((std::vector<std::string>{"\"/\"", "\"/srv/two\""}), info.mountpoints);
  // get_block_device_info runs lsblk exactly twice: first with -bJ for sizes in bytes as JSON,
  // then with -bfJ for the file-system columns.
  EXPECT_EQ((std::vector<std::string>{"lsblk", "lsblk"}), programs());
  EXPECT_EQ((std::vector<std::string>{"-bJ", "/dev/sdb"}), calls("lsblk")[0].argv);
  EXPECT_EQ((std::vector<std::string>{"-bfJ", "/dev/sdb"}), calls("lsblk")[1].argv);
}

// The scene entry gives no ro, fstype, label, fsavail or mountpoints. String fields come back as
// the text "null", which replaces the preset label. ro stays false and fsavail 0, and the failed
// number conversion is only logged; the call still succeeds.
TEST_F(BlockDevicesTest, InfoOfAnUnmountedDeviceHasNullsAndOnlyLogsTheMissingFreeSpace) {
  scene({{"devices", {{"/dev/sdc", {{"name", "sdc"}, {"size", 512}, {"type", "disk"}}}}}});
  SnapshotModule::block_device_info info;
  info.label = "before";
  ASSERT_TRUE(module.get_block_device_info("/dev/sdc", info));
  EXPECT_FALSE(info.ro);
  EXPECT_EQ("null", info.fstype);
  EXPECT_EQ("null", info.label);
  EXPECT_EQ(0u, info.fsavail);
  EXPECT_EQ((std::vector<std::string>{"null"}), info.mountpoints);
  EXPECT_TRUE(
      logged("bool KrModuleUniversal::get_block_device_info(const string&, "
             "KrModuleUniversal::block_device_info&) const: can't convert null to "
             "uintmax_t"));
}

// lsblk answers that the query refuses, and whether the second pass still ran.
TEST_F(BlockDevicesTest, InfoRefusesMalformedAnswers) {
  // The signature prefix that get_block_device_info puts before each of its error lines.
  const std::string sig =
      "bool KrModuleUniversal::get_block_device_info(const string&, "
      "KrModuleUniversal::block_device_info&) const";
  const std::string good = R"({"blockdevices":[{"name":"sdd","size":1024,"type":"disk"}]})";
  struct Case {
    std::string first;
    std::string second;
    std::string error;
    // The number of lsblk runs expected. 1 means the -bJ answer was refused before -bfJ ran; 2
    // means the refusal came from the second answer.
    size_t runs;
  } cases[] = {
      {"not json", good, ": json parsing failed: ", 1},
      {"[1]", good, ": json value is not an object", 1},
      {"{}", good, ": json object value is empty", 1},
      {R"({"blockdevices":{}})", good, ": json value is not an array", 1},
      {R"({"blockdevices":[]})", good, ": array is empty", 1},
      {R"({"blockdevices":[7]})", good, ": json value is not an object", 1},
      {R"({"blockdevices":[{}]})", good, ": json object value is empty", 1},
      {R"({"blockdevices":[{"size":"12abc"}]})", good, ": can't convert 12abc to uintmax_t", 1},
      {R"({"blockdevices":[{"size":-1}]})", good, ": can't convert -1 to uintmax_t", 1},
      {R"({"blockdevices":[{"size":null}]})", good, ": can't convert null to uintmax_t", 1},
      {good, "{", ": json parsing failed: ", 2},
      {good, R"({"blockdevices":[]})", ": array is empty", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    // The recorded calls and the log are cleared for each case, so counts and messages from
    // earlier cases cannot satisfy this one.
    boost::filesystem::remove(at("snapshot-doubles/calls.jsonl"));
    log_.clear();
    // Here scene gives lsblk raw output for each argument set instead of describing a device.
    scene({{"devices", {{"/dev/sdd", {{"output", {{"-bJ", c.first}, {"-bfJ", c.second}}}}}}}});
    SnapshotModule::block_device_info info;
    // A null size fails the whole call. This differs from the null fsavail in the previous test,
    // which was only logged.
    EXPECT_FALSE(module.get_block_device_info("/dev/sdd", info));
    EXPECT_TRUE(logged(sig + c.error)) << log_;
    EXPECT_EQ(c.runs, calls("lsblk").size());
  }
}

// An answer with no blockdevices member in either pass is accepted and writes nothing. The preset
// name "kept" and size 7 show that no defaults were filled in.
TEST_F(BlockDevicesTest, InfoWithoutBlockDevicesMemberFillsNothingAndSucceeds) {
  scene({{"devices",
          {{"/dev/sde", {{"output", {{"-bJ", R"({"other":1})"}, {"-bfJ", R"({"x":[]})"}}}}}}}});
  SnapshotModule::block_device_info info;
  info.name = "kept";
  info.size = 7;
  EXPECT_TRUE(module.get_block_device_info("/dev/sde", info));
  EXPECT_EQ("kept", info.name);
  EXPECT_EQ(7u, info.size);
}

TEST_F(BlockDevicesTest, InfoOfAnUnknownDeviceFailsWithLsblksMessage) {
  SnapshotModule::block_device_info info;
  // The device name carries quotes and a shell command. lsblk receives it as a single argv word,
  // and the absent pwned file shows no shell ran it.
  EXPECT_FALSE(module.get_block_device_info("/dev/x'; touch pwned; '", info));
  EXPECT_TRUE(logged("not a block device"));
  EXPECT_EQ((std::vector<std::string>{"-bJ", "/dev/x'; touch pwned; '"}), calls("lsblk")[0].argv);
  EXPECT_FALSE(boost::filesystem::exists("pwned"));
}

// The real stat, realpath and lsblk on a loop device with a file system, mounted below the test
// root: the keys and formats that the queries read are those of the host's tools.
class RealToolsTest : public SnapshotDoublesFixture {
 protected:
  // SetUp skips the test, rather than failing it, at each step the host cannot do. Links to the
  // host's stat, realpath, lsblk and /proc/mounts replace the ones under the test root. An 8 MiB
  // image is then formatted, bound to a loop device and mounted on a path with a blank.
  void SetUp() override {
    SnapshotDoublesFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    for (const char* tool : {"/usr/sbin/losetup", "/usr/sbin/mkfs.ext4", "/usr/bin/lsblk"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    for (const char* name : {"usr/bin/stat", "usr/bin/realpath", "usr/bin/lsblk"})
      boost::filesystem::remove(at(name));
    boost::filesystem::create_symlink("/usr/bin/stat", at("usr/bin/stat"));
    boost::filesystem::create_symlink("/usr/bin/realpath", at("usr/bin/realpath"));
    boost::filesystem::create_symlink("/usr/bin/lsblk", at("usr/bin/lsblk"));
    boost::filesystem::remove(at("proc/mounts"));
    boost::filesystem::create_symlink("/proc/mounts", at("proc/mounts"));
    image_ = at("disk.img");
    {
      std::ofstream file(image_, std::ios::binary);
      // Seeking to one byte short of 8 MiB and writing one zero makes the file exactly 8388608
      // bytes, the size later expected from lsblk.
      file.seekp(8 * 1024 * 1024 - 1);
      file.put('\0');
    }
    if (!shell("/usr/sbin/mkfs.ext4 -q -F -L krtest '" + image_ + "'"))
      GTEST_SKIP() << "mkfs.ext4 failed";
    std::string loop;
    if (!shell("/usr/sbin/losetup --find --show '" + image_ + "'", &loop) || loop.empty())
      GTEST_SKIP() << "no loop device can be bound here";
    // losetup --show prints the device and a newline. Keeping the text before the newline turns
    // "/dev/loop3\n" into "/dev/loop3".
    loop_ = loop.substr(0, loop.find('\n'));
    mount_point_ = at("mnt/with blank");
    boost::filesystem::create_directories(mount_point_);
    if (::mount(loop_.c_str(), mount_point_.c_str(), "ext4", 0, nullptr) != 0)
      GTEST_SKIP() << "mounting is not allowed here: " << std::strerror(errno);
    // mounted_ is set only after mount succeeds, and loop_ stays empty until losetup has bound the
    // image. TearDown therefore undoes only the steps that actually happened.
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH detaches the mount at once even if something still uses it, so the loop device
    // can be released next.
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    if (!loop_.empty()) shell("/usr/sbin/losetup --detach '" + loop_ + "'");
    SnapshotDoublesFixture::TearDown();
  }
  // Runs the command through popen with stderr merged into stdout. It hands back all the text when
  // output is given, and returns true only when the exit status is 0.
  static bool shell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return false;
    char buffer[256];
    std::string text;
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    if (output) *output = text;
    return pclose(pipe) == 0;
  }

  SnapshotModule module{KrModuleOptions()};
  std::string image_, loop_, mount_point_;
  bool mounted_ = false;
};

TEST_F(RealToolsTest, LoopDeviceWithAFileSystemIsFoundAndDescribed) {
  write("mnt/with blank/inside.txt", "x");
  EXPECT_EQ(mount_point_, module.get_mountpoint(mount_point_ + "/inside.txt"));
  EXPECT_EQ(loop_, module.get_block_device(mount_point_, true));
  SnapshotModule::block_device_info info;
  ASSERT_TRUE(module.get_block_device_info(loop_, info)) << log_;
  // lsblk names a device by its node's file name, so /dev/loop3 gives loop3.
  EXPECT_EQ(boost::filesystem::path(loop_).filename().string(), info.name);
  EXPECT_EQ(8u * 1024 * 1024, info.size);
  EXPECT_EQ("loop", info.type);
  // lsblk takes file-system facts from the udev database; a host without one reports null.
  if (info.fstype != "null") {
    EXPECT_EQ("ext4", info.fstype);
    EXPECT_EQ("krtest", info.label);
  }
  // A freshly made ext4 file system that is mounted reports some free space, so fsavail must be
  // above zero.
  EXPECT_GT(info.fsavail, 0u);
  EXPECT_EQ((std::vector<std::string>{"\"" + mount_point_ + "\""}), info.mountpoints);
}

}  // namespace
