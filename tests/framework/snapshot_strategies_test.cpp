// The LVM and dattobd snapshot strategies against the stand-ins of tests/doubles/snapshots.
#include <gtest/gtest.h>

#include "framework/os_snapshot.h"
#include "tests/framework/snapshot_doubles_fixture.h"

namespace {

namespace json = boost::json;

// Wraps the fixture with LVM and dattobd scenes so each test states only what differs.
class SnapshotStrategiesTest : public SnapshotDoublesFixture {
 protected:
  std::string mapper(const std::string& name) const { return host("/dev/mapper/" + name); }
  std::string datto(const std::string& minor) const { return host("/dev/datto" + minor); }

  // One logical volume that lvcreate can snapshot.
  void lvm_scene(const std::string& name, json::object extra = {}) {
    // Any other keys in extra, such as fail or unreadable, pass to the scene unchanged.
    extra["volumes"] = json::array{json::string(mapper(name))};
    scene(extra);
  }

  // The dattobd driver loaded, with snapshots of (device, minor) already in place.
  void datto_scene(const std::vector<std::pair<std::string, int>>& existing, bool loaded = true,
                   json::object extra = {}) {
    // Each pair becomes an existing dattobd snapshot of that device at that minor.
    json::array devices;
    for (const auto& [device, minor] : existing)
      devices.push_back({{"block_device", device}, {"minor", minor}, {"cow_file", "/.cow"}});
    extra["dattobd"] = {{"loaded", loaded}, {"devices", devices}};
    // Defaults to the devices /dev/sda1 and /dev/sdb1 unless extra already names devices.
    if (!extra.contains("devices"))
      extra["devices"] = {{"/dev/sda1", json::object()}, {"/dev/sdb1", json::object()}};
    scene(extra);
  }
};

// LVM is chosen only for an lvm volume with lvm snapshots. dattobd is chosen for any device type.
// A non-LVM volume with lvm snapshots, or an unknown snapshot type, yields no strategy and logs
// why.
TEST_F(SnapshotStrategiesTest, FactoryChoosesByTypes) {
  struct Case {
    std::string device_type, snapshot_type;
    bool lvm, dattobd;
    std::vector<std::string> logs;
  } cases[] = {
      {"lvm", "lvm", true, false, {}},
      {"disk",
       "lvm",
       false,
       false,
       {"Unable to use LVM snapshot for non-LVM volume: disk, skip",
        "SnapshotFactory:: it is impossible to determine the snapshot type. Block device type: "
        "disk, snapshot type: lvm"}},
      {"disk", "dattobd", false, true, {}},
      {"part", "dattobd", false, true, {}},
      {"lvm", "dattobd", false, true, {}},
      {"lvm", "zfs", false, false, {"SnapshotFactory:: wrong value of OS snapshot type: zfs"}},
      {"lvm", "", false, false, {"SnapshotFactory:: wrong value of OS snapshot type: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_type + "/" + c.snapshot_type);
    log_.clear();
    auto snapshot = SnapshotFactory().createSnapshot(c.device_type, c.snapshot_type);
    EXPECT_EQ(c.lvm, dynamic_cast<SnapshotLVM*>(snapshot.get()) != nullptr);
    EXPECT_EQ(c.dattobd, dynamic_cast<SnapshotDattobd*>(snapshot.get()) != nullptr);
    for (const auto& text : c.logs) EXPECT_TRUE(logged(text)) << log_;
    // Cases without expected lines require a completely empty log.
    if (c.logs.empty()) {
      EXPECT_EQ("", log_);
    }
  }
}

// The snapshot is named after the volume plus "--kr--snap--" and the task id, and its size is
// passed in bytes with a B suffix. remove ignores its argument and removes the snapshot create
// made.
TEST_F(SnapshotStrategiesTest, LvmSnapshotIsMadeReadAndRemoved) {
  lvm_scene("vg-root");
  SnapshotLVM lvm;
  EXPECT_TRUE(lvm.check("/dev/dm-0"));
  std::string device;
  ASSERT_TRUE(lvm.create("/dev/dm-0", "vg-root", "/", "T7", 1048576, device)) << log_;
  const std::string path = mapper("vg-root--kr--snap--T7");
  EXPECT_EQ(path, device);
  EXPECT_EQ((std::vector<std::string>{"--size=1048576B", "--snapshot", "--name", path,
                                      mapper("vg-root")}),
            calls("lvcreate").at(0).argv);
  EXPECT_TRUE(logged("The snapshot was created: " + path));
  EXPECT_TRUE(state()["lvm_snapshots"].as_object().contains(path));

  ASSERT_TRUE(lvm.remove("ignored"));
  EXPECT_EQ((std::vector<std::string>{"-y", path}), calls("lvremove").at(0).argv);
  EXPECT_TRUE(logged("LVM snapshot was removed: " + path));
  EXPECT_TRUE(state()["lvm_snapshots"].as_object().empty());
}

// Quotes, "$(...)" and ";" survive unchanged, so each name reaches lvcreate as a single argument.
TEST_F(SnapshotStrategiesTest, LvmNamesWithShellCharactersStayOneArgument) {
  lvm_scene("vg-it's $(x)");
  SnapshotLVM lvm;
  std::string device;
  ASSERT_TRUE(lvm.create("/dev/dm-0", "vg-it's $(x)", "/", "task 1;", 512, device)) << log_;
  EXPECT_EQ(mapper("vg-it's $(x)--kr--snap--task 1;"), device);
  EXPECT_EQ(mapper("vg-it's $(x)"), calls("lvcreate").at(0).argv.back());
  EXPECT_TRUE(lvm.remove(""));
}

// Each block starts a new scene and strategy, so failures do not leak between blocks.
TEST_F(SnapshotStrategiesTest, LvmFailuresAreLoggedAndLeaveNothingBehind) {
  const std::string sig =
      "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const "
      "string&, uintmax_t, std::__cxx11::string&)";
  {
    SCOPED_TRACE("lvcreate fails");
    // lvcreate exits 5; create returns false, leaves device untouched, and logs the command and
    // lvcreate's output.
    lvm_scene("vg-root", {{"fail", {{"lvcreate", {{"status", 5}, {"output", "  No space\n"}}}}}});
    SnapshotLVM lvm;
    std::string device = "unchanged";
    EXPECT_FALSE(lvm.create("/dev/dm-0", "vg-root", "/", "T", 512, device));
    EXPECT_EQ("unchanged", device);
    EXPECT_TRUE(logged(sig + ": Unable create LVM snapshot for " + mapper("vg-root")));
    EXPECT_TRUE(logged("Command: "));
    EXPECT_TRUE(logged("No space")) << log_;
    EXPECT_TRUE(logged("LVM snapshot wasn't created"));
    // Nothing was made, so a removal has nothing to remove (and no other volume's snapshot of
    // the same name to take).
    EXPECT_FALSE(lvm.remove(""));
    EXPECT_TRUE(logged("SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"));
    EXPECT_TRUE(calls("lvremove").empty());
  }
  {
    SCOPED_TRACE("snapshot cannot be read");
    log_.clear();
    const std::string path = mapper("vg-root--kr--snap--T");
    // lvcreate succeeds, but the new snapshot cannot be read, so create removes it again and the
    // scene ends with no snapshot.
    lvm_scene("vg-root", {{"unreadable", json::array{json::string(path)}}});
    SnapshotLVM lvm;
    std::string device;
    EXPECT_FALSE(lvm.create("/dev/dm-0", "vg-root", "/", "T", 512, device));
    EXPECT_TRUE(logged(sig + ": Unable to read LVM snapshot: " + path +
                       ". Error: No such file or directory"));
    EXPECT_TRUE(logged("LVM snapshot has been deleted"));
    EXPECT_EQ((std::vector<std::string>{"-y", path}), calls("lvremove").back().argv);
    EXPECT_TRUE(state()["lvm_snapshots"].as_object().empty());
  }
  {
    SCOPED_TRACE("lvremove fails");
    log_.clear();
    // remove returns false when lvremove fails, and logs the command and its output.
    lvm_scene("vg-root", {{"fail", {{"lvremove", {{"status", 5}, {"output", "in use\n"}}}}}});
    SnapshotLVM lvm;
    std::string device;
    ASSERT_TRUE(lvm.create("/dev/dm-0", "vg-root", "/", "T2", 512, device));
    EXPECT_FALSE(lvm.remove(""));
    EXPECT_TRUE(logged("SnapshotLVM: command: "));
    EXPECT_TRUE(logged("in use"));
  }
}

// Before any create there is no snapshot path, so remove fails without running any program.
TEST_F(SnapshotStrategiesTest, LvmRemoveBeforeCreateFails) {
  SnapshotLVM lvm;
  EXPECT_FALSE(lvm.remove("/dev/dm-0"));
  EXPECT_TRUE(logged("SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"));
  EXPECT_TRUE(programs().empty());
}

// The free minor is one past the largest in use, whatever the order: {0, 1, 5} gives 6, {5, 0}
// gives 6, and an empty list gives 0.
TEST_F(SnapshotStrategiesTest, DattobdFreeMinorIsAfterTheLargestInUse) {
  struct Case {
    std::vector<std::pair<std::string, int>> existing;
    std::string minor;
  } cases[] = {
      {{}, "0"},
      {{{"/dev/sda1", 0}, {"/dev/sdb1", 1}, {"/dev/sdc1", 5}}, "6"},
      {{{"/dev/sdc1", 5}, {"/dev/sda1", 0}}, "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    datto_scene(c.existing);
    SnapshotDattobd dattobd;
    std::string minor;
    EXPECT_TRUE(dattobd.get_dattobd_free_minor(minor));
    EXPECT_EQ(c.minor, minor);
  }
}

// A missing status file, broken JSON, or a wrong shape at any level makes both queries fail with
// the function's signature and the reason. exists is set to false and minor keeps its value.
// remove then succeeds without running dbdctl.
TEST_F(SnapshotStrategiesTest, DattobdStatusFileThatCannotBeUsed) {
  const std::string exists_sig =
      "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, "
      "std::__cxx11::string&) const";
  const std::string minor_sig =
      "bool SnapshotDattobd::get_dattobd_free_minor(std::__cxx11::string&)";
  struct Case {
    std::string text;  // empty: no status file
    std::string error;
  } cases[] = {
      {"", ": command: "},
      {"{\"devices\": [", ": json parsing failed: "},
      {"[]", ": json value is not an object"},
      {"{}", ": json object value is empty"},
      {R"({"devices": {}})", ": json value is not an array"},
      {R"({"devices": [3]})", ": json value is not an object"},
      {R"({"devices": [{}]})", ": json object value is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log_.clear();
    datto_scene({});
    if (c.text.empty())
      boost::filesystem::remove(at("proc/datto-info"));
    else
      write("proc/datto-info", c.text);
    SnapshotDattobd dattobd;
    bool exists = true;
    std::string minor = "kept";
    EXPECT_FALSE(dattobd.is_dattobd_snapshot_exists("/dev/sda1", exists, minor));
    EXPECT_FALSE(exists);
    EXPECT_EQ("kept", minor);
    EXPECT_TRUE(logged(exists_sig + c.error)) << log_;
    EXPECT_FALSE(dattobd.get_dattobd_free_minor(minor));
    EXPECT_TRUE(logged(minor_sig + c.error)) << log_;
    // The status file is unreadable: nothing is known to destroy.
    EXPECT_TRUE(dattobd.remove("/dev/sda1"));
    EXPECT_TRUE(calls("dbdctl").empty());
  }
}

// Without a devices key, the existence query succeeds and reports no snapshot, but no free minor
// can be found.
TEST_F(SnapshotStrategiesTest, DattobdStatusFileWithoutDevices) {
  datto_scene({});
  write("proc/datto-info", R"({"version": "0.11.0"})");
  SnapshotDattobd dattobd;
  bool exists = true;
  std::string minor;
  EXPECT_TRUE(dattobd.is_dattobd_snapshot_exists("/dev/sda1", exists, minor));
  EXPECT_FALSE(exists);
  EXPECT_FALSE(dattobd.get_dattobd_free_minor(minor));
}

// A minor that is not a number raises std::invalid_argument out of the call rather than a false
// result.
TEST_F(SnapshotStrategiesTest, DattobdMinorThatIsNotANumberThrows) {
  datto_scene({});
  write("proc/datto-info", R"({"devices": [{"minor": "x", "block_device": "/dev/sda1"}]})");
  SnapshotDattobd dattobd;
  std::string minor;
  EXPECT_THROW(dattobd.get_dattobd_free_minor(minor), std::invalid_argument);
}

// A minor of the status file is at least 0; the largest one of an int leaves no minor after it.
TEST_F(SnapshotStrategiesTest, DattobdMinorOutsideTheMinorsHasNoFreeMinorAfterIt) {
  // The largest int has no successor, so the call returns false. A negative minor throws. In both
  // cases the output is left unchanged.
  struct Case {
    const char* minor;
    bool throws;
  } cases[] = {{"2147483647", false}, {"-1", true}, {"-2147483648", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    datto_scene({});
    write("proc/datto-info", std::string(R"({"devices": [{"minor": )") + c.minor +
                                 R"(, "block_device": "/dev/sda1"}]})");
    SnapshotDattobd dattobd;
    std::string minor = "kept";
    if (c.throws) {
      EXPECT_THROW(dattobd.get_dattobd_free_minor(minor), std::invalid_argument);
    } else {
      EXPECT_FALSE(dattobd.get_dattobd_free_minor(minor));
    }
    EXPECT_EQ(minor, "kept");
  }
}

// check refuses when the driver is not loaded, when the device already has a snapshot, or when the
// status file cannot be parsed. For an existing snapshot it logs the snapshot's path and the
// dbdctl command that destroys it.
TEST_F(SnapshotStrategiesTest, DattobdCheckRefusesWhatCannotBeSnapshotted) {
  {
    SCOPED_TRACE("driver not loaded");
    datto_scene({}, false);
    SnapshotDattobd dattobd;
    EXPECT_FALSE(dattobd.check("/dev/sda1"));
    EXPECT_TRUE(logged("Dattobd is not ready or not installed"));
  }
  {
    SCOPED_TRACE("snapshot exists");
    log_.clear();
    datto_scene({{"/dev/sdb1", 0}, {"/dev/sda1", 3}});
    SnapshotDattobd dattobd;
    EXPECT_FALSE(dattobd.check("/dev/sda1"));
    EXPECT_TRUE(
        logged("Can't create dattobd snapshot of the device /dev/sda1. The snapshot "
               "exists: " +
               datto("3")));
    EXPECT_TRUE(
        logged("You can remove it by hand if you are sure it is obsoleted. Command to "
               "destroy the snapshot: dbdctl destroy 3"));
  }
  {
    SCOPED_TRACE("status file unreadable");
    log_.clear();
    datto_scene({});
    write("proc/datto-info", "garbage");
    SnapshotDattobd dattobd;
    EXPECT_FALSE(dattobd.check("/dev/sda1"));
    EXPECT_TRUE(
        logged("SnapshotDattobd::check: can't check weather dattobd snapshot exists for "
               "the device: /dev/sda1"));
  }
}

// With minor 4 in use, the snapshot takes minor 5. Its cow file is ".krevanto_dattobd_" plus the
// task id, placed in the mount point. remove destroys only that minor, and a second remove finds
// nothing of that origin and runs nothing.
TEST_F(SnapshotStrategiesTest, DattobdSnapshotIsMadeOnAFreeMinorAndDestroyed) {
  datto_scene({{"/dev/sdb1", 4}});
  SnapshotDattobd dattobd;
  ASSERT_TRUE(dattobd.check("/dev/sda1")) << log_;
  EXPECT_TRUE(logged("Free dattobd minor to create a snapshot: 5"));
  std::string device;
  // 1048575 bytes are less than one MiB of cache.
  ASSERT_TRUE(dattobd.create("/dev/sda1", "unused", "/srv/my data", "T9", 1048575, device)) << log_;
  EXPECT_EQ(datto("5"), device);
  EXPECT_EQ((std::vector<std::string>{"setup-snapshot", "-f", "0", "/dev/sda1",
                                      "/srv/my data/.krevanto_dattobd_T9", "5"}),
            calls("dbdctl").at(0).argv);
  EXPECT_TRUE(logged("Dattobd snapshot was created: " + datto("5")));

  ASSERT_TRUE(dattobd.remove("/dev/sda1"));
  EXPECT_EQ((std::vector<std::string>{"destroy", "5"}), calls("dbdctl").at(1).argv);
  EXPECT_TRUE(logged("Dattobd snapshot was destroyed: " + datto("5")));
  // Only /dev/sdb1's snapshot at minor 4 remains.
  ASSERT_EQ(1u, state()["dattobd"].as_object()["devices"].as_array().size());
  // Nothing left of that origin: nothing to do.
  EXPECT_TRUE(dattobd.remove("/dev/sda1"));
  EXPECT_EQ(2u, calls("dbdctl").size());
}

// The cache is the size divided by 1048576, rounded down: 1048575 gives 0, 1048576 gives 1, and
// 10485765 gives 10.
TEST_F(SnapshotStrategiesTest, DattobdCacheIsWholeMebibytes) {
  struct Case {
    uintmax_t size;
    std::string cache;
  } cases[] = {{1048575, "0"}, {1048576, "1"}, {10 * 1048576 + 5, "10"}};
  for (const auto& c : cases) {
    datto_scene({});
    SnapshotDattobd dattobd;
    ASSERT_TRUE(dattobd.check("/dev/sda1"));
    std::string device;
    ASSERT_TRUE(dattobd.create("/dev/sda1", "", "/", "T", c.size, device)) << log_;
    // The cache value follows "setup-snapshot" and "-f".
    EXPECT_EQ(c.cache, calls("dbdctl").back().argv.at(2));
    ASSERT_TRUE(dattobd.remove("/dev/sda1"));
  }
}

// A failed setup-snapshot makes create return false with device unchanged. A failed destroy makes
// remove return false after trying the right minor.
TEST_F(SnapshotStrategiesTest, DattobdToolFailures) {
  const std::string create_sig =
      "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const "
      "string&, uintmax_t, std::__cxx11::string&)";
  {
    SCOPED_TRACE("setup-snapshot fails");
    // The fail key names the program and its subcommand, so only setup-snapshot fails.
    datto_scene({}, true,
                {{"fail", {{"dbdctl setup-snapshot", {{"status", 1}, {"output", "busy\n"}}}}}});
    SnapshotDattobd dattobd;
    ASSERT_TRUE(dattobd.check("/dev/sda1"));
    std::string device = "unchanged";
    EXPECT_FALSE(dattobd.create("/dev/sda1", "", "/", "T", 1 << 20, device));
    EXPECT_EQ("unchanged", device);
    EXPECT_TRUE(logged(create_sig + ": command: "));
    EXPECT_TRUE(logged("busy"));
  }
  {
    SCOPED_TRACE("destroy fails");
    log_.clear();
    datto_scene({{"/dev/sda1", 2}}, true,
                {{"fail", {{"dbdctl destroy", {{"status", 1}, {"output", "no\n"}}}}}});
    SnapshotDattobd dattobd;
    EXPECT_FALSE(dattobd.remove("/dev/sda1"));
    EXPECT_TRUE(logged("virtual bool SnapshotDattobd::remove(const string&): command: "));
    EXPECT_EQ((std::vector<std::string>{"destroy", "2"}), calls("dbdctl").back().argv);
  }
}

}  // namespace
