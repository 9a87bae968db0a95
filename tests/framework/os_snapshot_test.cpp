// File-system snapshots of the module host, end to end through the stand-ins of
// tests/doubles/snapshots: the device under a resource, the snapshot, its read-only mount, the
// hook scripts, and what is left after failures and removals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/framework/snapshot_doubles_fixture.h"

namespace {

namespace json = boost::json;
using Strings = std::vector<std::string>;

// Each test starts from a module whose resource /srv/data/file.txt lies in the host tree, with LVM
// snapshots on, task id T1 and work directory "work", so the single snapshot's directory is
// work/T1. The script hook.sh exists and exits 0.
class OsSnapshotTest : public SnapshotDoublesFixture {
 protected:
  void SetUp() override {
    SnapshotDoublesFixture::SetUp();
    KrModuleOptions options;
    options.resource = host("/srv/data/file.txt");
    options.tmp_operation_directory = at("work");
    options.task_id = "T1";
    module = std::make_unique<SnapshotModule>(options);
    module->use_snapshot = true;
    module->snapshot_type = "lvm";
    write("srv/data/file.txt", "live data");
    write("data/other.txt", "other data");
    boost::filesystem::create_directories(at("work"));
    hook("hook.sh", 0);
  }

  // /dev/mapper/vg-root (node /dev/dm-0) is mounted on /srv; /dev/sdb1 on /data.
  json::object lvm_scene(const std::string& fstype = "ext4", uintmax_t size = 10737418240) {
    add_mount("/dev/mapper/vg-root", host("/srv"), fstype);
    add_mount("/dev/sdb1", host("/data"));
    // By default vg-root holds 10737418240 bytes, so the default 10% share gives the 1073741824
    // bytes expected in the logs.
    return {
        {"links", {{"/dev/mapper/vg-root", "/dev/dm-0"}}},
        {"devices",
         {{"/dev/dm-0", {{"name", "vg-root"}, {"size", size}, {"type", "lvm"}, {"fstype", fstype}}},
          {"/dev/sdb1", {{"name", "sdb1"}, {"size", 1073741824}, {"type", "part"}}}}},
        {"volumes", json::array{json::string(host("/dev/mapper/vg-root"))}},
        {"dattobd", {{"loaded", true}, {"devices", json::array()}}}};
  }

  // The expected name of vg-root's LVM snapshot for task T1. The task id is part of it, which is
  // why a task id such as "../T1" is refused.
  std::string lvm_snapshot() const { return host("/dev/mapper/vg-root--kr--snap--T1"); }

  // A hook script in the host's script directory that notes its argument and exits `status`.
  std::string hook(const std::string& name, int status) {
    // The script appends "<its name> <first argument>" to hooks.log, so hooks() shows which hook
    // ran with which word, in order.
    const std::string path =
        write("opt/krevanto/scripts/" + name,
              "#!/bin/sh\necho \"$(basename \"$0\") $1\" >> '" + at("hooks.log") +
                  "'\necho output of \"$0\"\nexit " + std::to_string(status) + "\n");
    // Execute permission lets the module start the script directly.
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string hooks() const { return read(at("hooks.log")); }

  // The logical volume snapshots that currently exist in the scene.
  json::object lvm_snapshots() { return state()["lvm_snapshots"].as_object(); }
  std::string mounts() const { return read(at("proc/mounts")); }

  // Drops the told failures from the stand-ins' scene and keeps what they made.
  void stop_failing() {
    auto current = state();
    current.erase("fail");
    // Rewriting the state without "fail" lets a later removal succeed on whatever the failed run
    // left.
    write("snapshot-doubles/state.json", json::serialize(current));
  }

  // Some tests replace it with a fresh module built from the current options, so one case's
  // snapshot bookkeeping and defect flag don't reach the next.
  std::unique_ptr<SnapshotModule> module;
};

TEST_F(OsSnapshotTest, SizeIsAShareOfTheDeviceInWholeSectors) {
  struct Case {
    int percent;
    uintmax_t device, snapshot;
  } cases[] = {
      {50, 512, 512},  // 256 bytes round up to one sector
      {50, 510, 0},    // 255 bytes round down to none
      {10, 1000, 0},  {100, 1023, 1024}, {10, 1073741824, 107374080}, {100, 0, 0},
  };
  // The share is rounded to the nearest 512-byte sector. 10% of 1073741824 is 107374182.4 bytes,
  // 209715.2 sectors, giving 209715 × 512 = 107374080. 100% of 1023 is about 1.998 sectors, giving
  // 1024. 10% of 1000 is 100 bytes, about 0.2 sectors, giving 0.
  for (const auto& c : cases) {
    module->snapshot_size = c.percent;
    EXPECT_EQ(c.snapshot, module->calculate_OS_snapshot_size(c.device))
        << c.percent << "% of " << c.device;
  }
}

TEST_F(OsSnapshotTest, WithoutSnapshotsNothingRunsAndNothingIsTouched) {
  module->use_snapshot = false;
  std::string device, directory, point;
  // Both creation paths refuse at once, both removals report success with nothing to remove, and
  // no program starts.
  EXPECT_FALSE(module->create_OS_snapshot(device, true, directory, point));
  EXPECT_FALSE(module->create_OS_snapshot_multiple(host("/srv"), device, true, directory, point));
  EXPECT_TRUE(logged("Snapshots are not used "));
  EXPECT_FALSE(module->defect_flag);
  EXPECT_TRUE(module->remove_OS_snapshot());
  EXPECT_TRUE(module->remove_all_OS_snapshots());
  EXPECT_TRUE(programs().empty());
}

TEST_F(OsSnapshotTest, SnapshotOfTheResourceIsMountedReadOnlyBetweenTheHooksAndRemoved) {
  struct Case {
    std::string fstype, options;
  } cases[] = {{"ext4", "ro,norecovery"}, {"xfs", "ro,norecovery,nouuid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fstype);
    // Each case starts with an empty mount table and no hook log or recorded calls, so the checks
    // see only this case.
    write("proc/mounts", "");
    boost::filesystem::remove(at("hooks.log"));
    boost::filesystem::remove(at("snapshot-doubles/calls.jsonl"));
    scene(lvm_scene(c.fstype));
    module->before_snapshot_script = at("opt/krevanto/scripts/hook.sh");
    module->after_snapshot_script = at("opt/krevanto/scripts/hook.sh");
    module->defect_flag = false;
    std::string device, directory, point;
    ASSERT_TRUE(module->create_OS_snapshot(device, true, directory, point)) << log_;
    EXPECT_EQ(lvm_snapshot(), device);
    EXPECT_EQ(at("work/T1"), directory);
    EXPECT_EQ(host("/srv"), point);
    EXPECT_FALSE(module->defect_flag);
    // Both hooks ran once, around the snapshot's creation, with the words "before" and "after".
    EXPECT_EQ("hook.sh before\nhook.sh after\n", hooks());
    EXPECT_EQ((Strings{"-o", c.options, lvm_snapshot(), at("work/T1")}), calls("mount").at(0).argv);
    // These six programs ran, in this order. The hook scripts are not among the recorded programs.
    EXPECT_EQ((Strings{"stat", "realpath", "lsblk", "lsblk", "lvcreate", "mount"}), programs());
    EXPECT_TRUE(logged("Resource mountpoint: " + host("/srv")));
    EXPECT_TRUE(logged("Resource is located at the block device: /dev/dm-0"));
    EXPECT_TRUE(logged("Block device /dev/dm-0, name: vg-root, size: 10737418240 bytes"));
    EXPECT_TRUE(logged("Expected OS snapshot size: 1073741824 bytes"));
    EXPECT_TRUE(logged("Try to use snapshot to make a backup: lvm"));
    EXPECT_TRUE(
        logged("Run script '" + at("opt/krevanto/scripts/hook.sh") + "' before snapshot creation"));
    EXPECT_TRUE(logged("Mount: " + at("work/T1") + ", block device: " + lvm_snapshot()));

    // Removal unmounts lazily and by force (-lf), removes the logical volume and deletes work/T1.
    // It leaves neither an LVM snapshot nor a mount line.
    EXPECT_TRUE(module->remove_all_OS_snapshots()) << log_;
    EXPECT_EQ((Strings{"-lf", lvm_snapshot()}), calls("umount").at(0).argv);
    EXPECT_EQ((Strings{"-y", lvm_snapshot()}), calls("lvremove").at(0).argv);
    EXPECT_FALSE(boost::filesystem::exists(at("work/T1")));
    EXPECT_TRUE(lvm_snapshots().empty());
    EXPECT_EQ(std::string::npos, mounts().find(lvm_snapshot()));
    EXPECT_TRUE(logged("Unmount successful: " + at("work/T1") + ", block device: " +
                       lvm_snapshot() + "; remove obsoleted: " + at("work/T1")));
  }
}

// Failures before any snapshot is made: nothing made, the defect flag stays set.
TEST_F(OsSnapshotTest, FailuresBeforeTheSnapshotLeaveTheDefectFlagSet) {
  // Every Error line from create_OS_snapshot starts with this signature.
  const std::string sig =
      "bool KrModuleUniversal::create_OS_snapshot(std::__cxx11::string&, bool, "
      "std::__cxx11::string&, std::__cxx11::string&)";
  struct Case {
    std::string name;
    std::function<void(json::object&)> arrange;
    std::string log;
  } cases[] = {
      {"resource missing", [this](json::object&) { module->opts().resource = host("/nowhere"); },
       "Can't get block device info: "},
      {"size zero",
       [this](json::object& s) {
         // 10% of 1000 bytes is 100 bytes, which rounds to zero sectors.
         s["devices"].as_object()["/dev/dm-0"].as_object()["size"] = 1000;
       },
       sig + ": unable to create a snapshot with a size of zero"},
      {"not a logical volume",
       [](json::object& s) { s["devices"].as_object()["/dev/dm-0"].as_object()["type"] = "disk"; },
       "Unable to use LVM snapshot for non-LVM volume: disk, skip"},
      {"task id not a file name", [this](json::object&) { module->opts().task_id = "../T1"; },
       sig + ": the task id can't name a snapshot: \"../T1\""},
      {"before hook fails",
       [this](json::object&) { module->before_snapshot_script = hook("fail.sh", 3); },
       "Script returns code is not NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("proc/mounts", "");
    log_.clear();
    // A fresh module per case copies the current options; arrange may change them, and the end of
    // the loop restores them.
    module = std::make_unique<SnapshotModule>(module->opts());
    module->use_snapshot = true;
    module->snapshot_type = "lvm";
    json::object s = lvm_scene();
    c.arrange(s);
    scene(s);
    // point is preset to "given" to show a failure leaves it untouched.
    std::string device, directory, point = "given";
    EXPECT_FALSE(module->create_OS_snapshot(device, true, directory, point));
    EXPECT_TRUE(module->defect_flag);
    EXPECT_TRUE(logged(c.log)) << log_;
    EXPECT_EQ("", device);
    EXPECT_EQ("given", point);
    EXPECT_TRUE(calls("lvcreate").empty());
    // Nothing was made, so there is nothing to remove and no failure to report.
    EXPECT_TRUE(module->remove_all_OS_snapshots());
    EXPECT_TRUE(module->remove_OS_snapshot());
    EXPECT_TRUE(calls("lvremove").empty());
    // These are restored because the next case's module copies these options.
    module->opts().resource = host("/srv/data/file.txt");
    module->opts().task_id = "T1";
  }
}

TEST_F(OsSnapshotTest, FailedSnapshotRunsTheErrorHook) {
  json::object s = lvm_scene();
  // lvcreate fails with status 5. Only the error hook runs, with the word "error", and the after
  // hook is never reached.
  s["fail"] = {{"lvcreate", {{"status", 5}, {"output", "no free extents"}}}};
  scene(s);
  module->error_snapshot_script = hook("error.sh", 0);
  module->after_snapshot_script = hook("after.sh", 0);
  std::string device, directory, point;
  EXPECT_FALSE(module->create_OS_snapshot(device, true, directory, point));
  EXPECT_EQ("error.sh error\n", hooks());
  EXPECT_TRUE(logged("Run script '" + at("opt/krevanto/scripts/error.sh") +
                     "' after snapshot creation failed"));
  EXPECT_FALSE(module->os_snapshot);
  EXPECT_TRUE(module->defect_flag);
  EXPECT_TRUE(calls("mount").empty());
  // Nothing to remove afterwards.
  EXPECT_TRUE(module->remove_all_OS_snapshots());
  EXPECT_TRUE(calls("lvremove").empty());
}

// A snapshot that was made but cannot be mounted or used is not left on the host.
TEST_F(OsSnapshotTest, SnapshotThatCannotBeUsedIsRemovedAtOnce) {
  struct Case {
    std::string name;
    bool multiple;
    bool mount_fails;
  } cases[] = {
      {"mount fails", false, true},
      {"after hook fails", false, false},
      {"mount fails, one of several", true, true},
      {"after hook fails, one of several", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("proc/mounts", "");
    log_.clear();
    // A fresh work directory for each case, so work/one does not exist before the call.
    boost::filesystem::remove_all(at("work"));
    boost::filesystem::create_directories(at("work"));
    json::object s = lvm_scene();
    if (c.mount_fails) s["fail"] = {{"mount", {{"status", 32}, {"output", "wrong fs type"}}}};
    scene(s);
    // With no after hook, the failure comes from the mount. Otherwise the mount succeeds and the
    // hook's exit status 1 fails the snapshot afterwards.
    module->after_snapshot_script = c.mount_fails ? "" : hook("fail.sh", 1);
    // For one of several, the caller supplies work/one as the mount directory.
    std::string device, directory = c.multiple ? at("work/one") : "", point;
    const bool made = c.multiple ? module->create_OS_snapshot_multiple(host("/srv/data"), device,
                                                                       true, directory, point)
                                 : module->create_OS_snapshot(device, true, directory, point);
    EXPECT_FALSE(made);
    EXPECT_TRUE(module->defect_flag);
    EXPECT_EQ((Strings{"-y", lvm_snapshot()}), calls("lvremove").at(0).argv);
    EXPECT_TRUE(lvm_snapshots().empty());
    EXPECT_TRUE(logged("The snapshot of /dev/dm-0 could not be used and was removed")) << log_;
    EXPECT_FALSE(module->os_snapshot);
    EXPECT_TRUE(module->os_snapshots.empty());
    EXPECT_EQ(std::string::npos, mounts().find(lvm_snapshot()));
    // Only when the mount succeeded is there something to unmount, after which the mount directory
    // is deleted.
    if (!c.mount_fails) {
      EXPECT_EQ((Strings{"-lf", lvm_snapshot()}), calls("umount").at(0).argv);
      EXPECT_FALSE(boost::filesystem::exists(directory));
    }
    // Nothing is left for the removals to do.
    boost::filesystem::remove(at("snapshot-doubles/calls.jsonl"));
    EXPECT_TRUE(module->remove_all_OS_snapshots());
    EXPECT_TRUE(calls("lvremove").empty());
  }
}

TEST_F(OsSnapshotTest, SnapshotThatCannotBeRemovedAfterAFailureStaysForTheRemovals) {
  for (bool multiple : {false, true}) {
    SCOPED_TRACE(multiple ? "one of several" : "single");
    write("proc/mounts", "");
    module = std::make_unique<SnapshotModule>(module->opts());
    module->use_snapshot = true;
    module->snapshot_type = "lvm";
    json::object s = lvm_scene();
    // The mount fails and lvremove fails too, so the snapshot stays on the host.
    s["fail"] = {{"mount", {{"status", 32}}}, {"lvremove", {{"status", 5}}}};
    scene(s);
    std::string device, directory = multiple ? at("work/one") : "", point;
    EXPECT_FALSE(
        multiple ? module->create_OS_snapshot_multiple(host("/srv"), device, true, directory, point)
                 : module->create_OS_snapshot(device, true, directory, point));
    EXPECT_TRUE(logged("The snapshot of /dev/dm-0 could not be used and could not be removed"));
    EXPECT_EQ(1u, lvm_snapshots().size());
    // The several-snapshot path keeps the leftover in os_snapshots for remove_all_OS_snapshots;
    // the single path leaves it for remove_OS_snapshot.
    EXPECT_EQ(multiple ? 1u : 0u, module->os_snapshots.size());
    // The existing directory that the mount was refused is not the snapshot's to remove.
    if (multiple) {
      EXPECT_EQ("", module->os_snapshots.at(0).mount_directory);
    }

    stop_failing();
    EXPECT_TRUE(multiple ? module->remove_all_OS_snapshots() : module->remove_OS_snapshot())
        << log_;
    EXPECT_TRUE(lvm_snapshots().empty());
    // work/one was not the snapshot's, so the removals left it, and it is deleted here for the
    // next pass.
    boost::filesystem::remove_all(at("work/one"));
  }
}

TEST_F(OsSnapshotTest, SeveralDattobdSnapshotsAreMountedAndRemovedTogether) {
  json::object s = lvm_scene();
  s["devices"].as_object()["/dev/dm-0"].as_object()["type"] = "lvm";
  scene(s);
  module->snapshot_type = "dattobd";
  std::string first_device, first_dir = at("work/srv"), first_point;
  // The first call finds its device through the resource path /srv/data.
  ASSERT_TRUE(module->create_OS_snapshot_multiple(host("/srv/data"), first_device, true, first_dir,
                                                  first_point))
      << log_;
  // A device that the caller names, with the mount point it gives.
  std::string second_device = "/dev/sdb1", second_dir = at("work/data"),
              second_point = host("/data");
  ASSERT_TRUE(
      module->create_OS_snapshot_multiple("ignored", second_device, true, second_dir, second_point))
      << log_;
  // Minors are handed out in order, 0 then 1, and the device names follow them.
  EXPECT_EQ(host("/dev/datto0"), first_device);
  EXPECT_EQ(host("/dev/datto1"), second_device);
  EXPECT_EQ(host("/srv"), first_point);
  EXPECT_EQ(host("/data"), second_point);
  EXPECT_FALSE(module->defect_flag);
  ASSERT_EQ(2u, module->os_snapshots.size());
  EXPECT_EQ("/dev/dm-0", module->os_snapshots[0].block_device);
  EXPECT_EQ(at("work/srv"), module->os_snapshots[0].mount_directory);
  EXPECT_EQ("/dev/sdb1", module->os_snapshots[1].block_device);
  const auto setups = calls("dbdctl");
  // 10% of the 10737418240-byte device is 1073741824 bytes, 1024 units of 1048576 bytes. For the
  // 1073741824-byte sdb1, 10% is 107374182.4 bytes, 102.4 such units, written 102. The
  // copy-on-write file lies under the mount point with the task id in its name, and the last
  // argument is the minor.
  EXPECT_EQ((Strings{"setup-snapshot", "-f", "1024", "/dev/dm-0",
                     host("/srv") + "/.krevanto_dattobd_T1", "0"}),
            setups.at(0).argv);
  EXPECT_EQ((Strings{"setup-snapshot", "-f", "102", "/dev/sdb1",
                     host("/data") + "/.krevanto_dattobd_T1", "1"}),
            setups.at(1).argv);
  EXPECT_EQ((Strings{"-o", "ro,norecovery", host("/dev/datto1"), at("work/data")}),
            calls("mount").at(1).argv);

  // Removal destroys both dattobd devices, deletes both mount directories and leaves no datto
  // mount.
  EXPECT_TRUE(module->remove_all_OS_snapshots()) << log_;
  EXPECT_TRUE(state()["dattobd"].as_object()["devices"].as_array().empty());
  EXPECT_FALSE(boost::filesystem::exists(at("work/srv")));
  EXPECT_FALSE(boost::filesystem::exists(at("work/data")));
  EXPECT_EQ(std::string::npos, mounts().find("datto"));
}

TEST_F(OsSnapshotTest, RemovalFindsTheDeviceThatWasSnapshotted) {
  scene(lvm_scene());
  module->snapshot_type = "dattobd";
  // The caller names a device other than the one under the resource.
  std::string device = "/dev/sdb1", directory, point = host("/data");
  // With the mount flag false, nothing is mounted, and the caller's device is replaced by the
  // snapshot device.
  ASSERT_TRUE(module->create_OS_snapshot(device, false, directory, point)) << log_;
  EXPECT_EQ(host("/dev/datto0"), device);
  EXPECT_TRUE(calls("mount").empty());
  EXPECT_TRUE(module->remove_OS_snapshot()) << log_;
  // The destroy call targets minor 0, the minor of the snapshot that was made.
  EXPECT_EQ((Strings{"destroy", "0"}), calls("dbdctl").back().argv);
  EXPECT_TRUE(state()["dattobd"].as_object()["devices"].as_array().empty());
}

TEST_F(OsSnapshotTest, MountDirectories) {
  scene(lvm_scene());
  const std::string sig =
      "bool KrModuleUniversal::mount_OS_snapshot_multiple(const string&, std::__cxx11::string&, "
      "const string&) const";
  // work/T1 exists before any mount, as does work/taken with a file in it.
  boost::filesystem::create_directories(at("work/T1"));
  write("work/taken/keep.txt", "keep");
  // One of several needs a directory of its own ...
  std::string directory = at("work/taken");
  EXPECT_FALSE(module->mount_OS_snapshot_multiple("/dev/sdb1", directory, "-o ro"));
  EXPECT_TRUE(logged(sig + ": Create directory failed: " + at("work/taken")));
  // ... and without one it gets the task's.
  directory.clear();
  // The task's directory is taken but already exists, so this call also fails without mounting.
  EXPECT_FALSE(module->mount_OS_snapshot_multiple("/dev/sdb1", directory, "-o ro"));
  EXPECT_EQ(at("work/T1"), directory);
  EXPECT_TRUE(calls("mount").empty());
  // The single snapshot reuses the task's directory.
  directory = "ignored";
  // The single mount accepts the existing work/T1 and overwrites the directory it was passed.
  EXPECT_TRUE(module->mount_OS_snapshot("/dev/sdb1", directory, "-o ro,norecovery")) << log_;
  EXPECT_EQ(at("work/T1"), directory);
  // A failing mount names the command and the output on one line.
  directory = at("work/new");
  // /dev/unknown is not in the scene, so the mount fails and its output is logged.
  EXPECT_FALSE(module->mount_OS_snapshot_multiple("/dev/unknown", directory, "-o ro,norecovery"));
  EXPECT_TRUE(logged(sig + ": command: "));
  EXPECT_TRUE(logged("; result: mount: " + at("work/new") +
                     ": special device /dev/unknown does "
                     "not exist."));
  EXPECT_EQ("keep", read(at("work/taken/keep.txt")));
}

TEST_F(OsSnapshotTest, UnmountRemovesOnlyWhatIsNoLongerMounted) {
  const std::string sig = "bool KrModuleUniversal::umount_OS_snapshot() const";
  scene({{"devices", {{"/dev/snap", json::object()}, {"/dev/other", json::object()}}}});
  {
    SCOPED_TRACE("no directory");
    // Without work/T1 there is nothing to unmount: success, and no program runs.
    EXPECT_TRUE(module->umount_OS_snapshot());
    EXPECT_TRUE(programs().empty());
  }
  {
    SCOPED_TRACE("directory without a mount");
    write("work/T1/left.txt", "x");
    // The directory exists but is not in the mount table: success without running umount, and the
    // directory and its file are left.
    EXPECT_TRUE(module->umount_OS_snapshot());
    EXPECT_TRUE(boost::filesystem::exists(at("work/T1/left.txt")));
    boost::filesystem::remove_all(at("work/T1"));
  }
  {
    SCOPED_TRACE("umount fails");
    boost::filesystem::create_directories(at("work/T1"));
    add_mount("/dev/snap", at("work/T1"));
    scene({{"devices", {{"/dev/snap", json::object()}}},
           {"fail", {{"umount", {{"status", 32}, {"output", "target is busy"}}}}}});
    // umount fails with status 32; the command and its output are logged and the directory stays.
    EXPECT_FALSE(module->umount_OS_snapshot());
    EXPECT_TRUE(logged(sig + ": command: "));
    EXPECT_TRUE(logged("; result: target is busy"));
    EXPECT_TRUE(boost::filesystem::exists(at("work/T1")));
  }
  {
    SCOPED_TRACE("the device is mounted elsewhere too");
    // umount takes the device's latest mount, which is not the snapshot directory's: the
    // directory is still a mount point and its content is not deleted.
    write("proc/mounts", "");
    write("work/T1/file-of-the-mounted-system", "precious");
    add_mount("/dev/snap", at("work/T1"));
    add_mount("/dev/snap", at("elsewhere"));
    scene({{"devices", {{"/dev/snap", json::object()}}}});
    EXPECT_FALSE(module->umount_OS_snapshot());
    EXPECT_TRUE(logged(sig + ": " + at("work/T1") +
                       " is still a mount point (/dev/snap), it is "
                       "not removed"));
    EXPECT_EQ("precious", read(at("work/T1/file-of-the-mounted-system")));
  }
  {
    SCOPED_TRACE("work directory named through a link");
    // The mount table names the directory as mount resolved it.
    write("proc/mounts", "");
    boost::filesystem::remove_all(at("work/T1"));
    boost::filesystem::create_directories(at("work/T1"));
    // work-link points to work, and the options below name the work directory through it.
    boost::filesystem::create_directory_symlink(at("work"), at("work-link"));
    add_mount("/dev/snap", at("work/T1"));
    module->opts().tmp_operation_directory = at("work-link");
    // The mount table entry still matches, so umount runs and work/T1 is deleted.
    EXPECT_TRUE(module->umount_OS_snapshot()) << log_;
    EXPECT_EQ((Strings{"-lf", "/dev/snap"}), calls("umount").back().argv);
    EXPECT_FALSE(boost::filesystem::exists(at("work/T1")));
    module->opts().tmp_operation_directory = at("work");
    boost::filesystem::create_directories(at("work/T1"));
  }
  {
    SCOPED_TRACE("a task id that is no file name has no directory");
    // ".." names no directory, so there is nothing to unmount and work/T1 is left alone.
    module->opts().task_id = "..";
    EXPECT_TRUE(module->umount_OS_snapshot());
    EXPECT_TRUE(boost::filesystem::exists(at("work/T1")));
  }
}

TEST_F(OsSnapshotTest, HookScriptsRunOnlyFromTheScriptDirectory) {
  const std::string scripts = at("opt/krevanto/scripts");
  hook("fail.sh", 4);
  // A name holding a quote and a command substitution. The log shows it ran under its literal
  // name.
  hook("it's a $(hook).sh", 0);
  boost::filesystem::create_directories(scripts + "/adir");
  // This script would create outside-ran; the last check shows it never ran.
  write("tmp/outside.sh", "#!/bin/sh\ntouch '" + at("outside-ran") + "'\n");
  struct Case {
    std::string path, word;
    bool result;
    std::string ran, log;
  } cases[] = {
      {scripts + "/hook.sh", "before", true, "hook.sh before\n",
       "Run script. Script name: " + scripts + "/hook.sh before"},
      // A script elsewhere runs from the script directory under its own name.
      {"/tmp/hook.sh", "after", true, "hook.sh after\n", "Change script path to: " + scripts},
      {at("tmp/outside.sh"), "after", false, "",
       "Script doesn't exist: \"" + scripts + "/outside.sh\""},
      {scripts + "/../scripts/hook.sh", "after", true, "hook.sh after\n",
       "Change script path to: "},
      {scripts + "/adir", "error", false, "", "\"" + scripts + "/adir\" is not a regular file"},
      {scripts + "/fail.sh", "error", false, "fail.sh error\n", "Script returns code is not NULL"},
      {scripts + "/it's a $(hook).sh", "before", true, "it's a $(hook).sh before\n",
       "Script returned code: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    boost::filesystem::remove(at("hooks.log"));
    log_.clear();
    // fail.sh runs and writes its line, but its exit status 4 makes the call fail.
    EXPECT_EQ(c.result, module->run_script(c.path, c.word));
    EXPECT_EQ(c.ran, hooks());
    EXPECT_TRUE(logged(c.log)) << log_;
  }
  EXPECT_FALSE(boost::filesystem::exists(at("outside-ran")));
}

}  // namespace
