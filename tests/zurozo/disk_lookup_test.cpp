// Local disks of the Krevanto VM found by serial, against the lsblk and udevadm stand-ins.
#include "zurozo/disk_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/kr_paths.h"
#include "tests/zurozo/host_doubles_fixture.h"
#include "zurozo/openstack.h"

namespace {

const std::string kVolume = "0b7f3c2e-5a41-4c2b-9a8e-1f2d3c4b5a69";
const std::string kTruncated = "0b7f3c2e-5a41-4c2b-9";  // virtio keeps 20 characters
const std::string kOther = "77aa0c41-0d3e-4f7e-8a55-5c9b1e0f2d10";
// Another volume whose id shares the first 20 characters with kVolume.
const std::string kTwin = "0b7f3c2e-5a41-4c2b-9b00-6d1e2f3a4b5c";
// A third volume, beside kOther.
const std::string kThird = "5c1e9a7d-2b3f-4e8a-9d6c-0a1b2c3d4e5f";
// A fourth one.
const std::string kFourth = "9e4d2c1b-7a6f-4b3e-8c2d-1f0e9d8c7b6a";
// What udev shows of a LUN logged in inside the guest: its WWN, which names no volume.
const std::string kLunSerials =
    "E: ID_BUS=scsi\nE: ID_VENDOR=LIO-ORG\nE: ID_SERIAL=36001405d7c1b2a3e4f5a6b7c8d9e0f1a\n"
    "E: ID_SERIAL_SHORT=6001405d7c1b2a3e4f5a6b7c8d9e0f1a";
const std::string kListPrefix =
    "int openstack::get_block_devices_list(std::vector<std::__cxx11::basic_string<char> >&): ";
const std::string kSerialPrefix =
    "int openstack::get_disk_serial_number(const string&, std::__cxx11::string&): ";
const std::string kWaitPrefix =
    "int openstack::get_attached_block_device_name(const string&, const string&, "
    "std::__cxx11::string&): ";

// A device of the stand-ins' state: name, serial ("" for none), type, parent ("" for none).
std::string device(const std::string& name, const std::string& serial,
                   const std::string& type = "disk", const std::string& parent = "") {
  return R"({"path": "/dev/)" + name + R"(", "size": 1073741824, "type": ")" + type +
         R"(", "serial": )" + (serial.empty() ? "null" : "\"" + serial + "\"") + R"(, "parent": )" +
         (parent.empty() ? "null" : "\"" + parent + "\"") + "}";
}
// A disk on virtio-scsi, as udev shows QEMU's SCSI disks.
std::string scsi_disk(const std::string& name, const std::string& serial) {
  std::string text = device(name, serial);
  return text.substr(0, text.size() - 1) + R"(, "bus": "scsi"})";
}
std::string state(const std::vector<std::string>& devices) {
  std::string text = R"({"devices": [)";
  for (std::size_t i = 0; i < devices.size(); ++i) text += (i ? ", " : "") + devices[i];
  return text + "]}";
}

constexpr unsigned int kNever = 100000;

// A volume that the cloud lists as attached to the Krevanto VM from scan `from` until before
// `until` (scan n: the n-th run of lsblk; the cloud is read after the scan), whose attachment is
// done ("in-use") from scan `done_from` on, "attaching" before.
// The attachment's id is "att-<volume id>", and another one from scan `again_from` on (the
// volume detached and attached again). A `status` other than "" is what block storage reads of the
// volume, with no attachment ("available": a stale attachment), until before scan `status_until`.
struct CloudAttachment {
  std::string id;
  unsigned int from = 1, until = kNever, done_from = 1, again_from = kNever;
  unsigned long long gib = 1;  // the volume's size (0: not known, which fits any disk)
  std::string status = "";
  unsigned int status_until = kNever;
};
std::string attachment_of(const std::string& volume) { return "att-" + volume; }

// The cloud as the lookup reads it: this volume is listed all along, with `others` beside it.
struct ScriptedCloud {
  std::map<std::string, std::string> before;  // the volumes listed before, with their attachments
  std::vector<CloudAttachment> others;
  bool readable = true;
  std::map<std::string, std::string> detaching = {};  // of `before`: detachments under way then
};

// One disk of a scripted sequence of scans: listed from scan `from` until before `until`, known
// to udev from `read_from`, processed by udev from `processed_from` (before that udevadm shows only
// what the kernel gives: no serial, no USEC_INITIALIZED), and showing `serial` from `serial_from`
// until before `serial_until`, as virtio-blk (ID_SERIAL), virtio-scsi, ATA or Xen shows it. Each
// disk of a script is one appearance, with a DISKSEQ and a USEC_INITIALIZED of its own.
enum class Bus { virtio, scsi, ata, xen };
struct ScriptedDisk {
  std::string name;
  unsigned int from = 1, until = kNever, read_from = 0, processed_from = 0;
  bool diskseq = true;    // the kernel gives one (since Linux 5.15)
  bool unlisted = false;  // only at the reported path: lsblk lists it only when given that path
  std::string serial;
  unsigned int serial_from = 1, serial_until = kNever;
  Bus bus = Bus::virtio;
  unsigned long long bytes = 1ull << 30;
  bool virtual_device = false;     // nbd, loop, dm: udev's device path is under /devices/virtual
  std::string extra_udev;          // further property lines
  int slot = -1;                   // the PCI slot of its device path (-1: one after its name)
  bool leaves_once_sized = false;  // at the reported path: gone once lsblk has given its size

  ScriptedDisk& sized(unsigned long long b) {
    bytes = b;
    return *this;
  }
  ScriptedDisk& made_by_the_guest() {
    virtual_device = true;
    return *this;
  }
  ScriptedDisk& with_udev(const std::string& lines) {
    extra_udev = lines;
    return *this;
  }
  ScriptedDisk& unprocessed_until(unsigned int scan) {
    processed_from = scan;
    return *this;
  }
  ScriptedDisk& without_diskseq() {
    diskseq = false;
    return *this;
  }
  ScriptedDisk& only_at_the_reported_path() {
    unlisted = true;
    return *this;
  }
  ScriptedDisk& at_slot(int pci_slot) {
    slot = pci_slot;
    return *this;
  }
  ScriptedDisk& leaves_once_lsblk_gave_its_size() {
    leaves_once_sized = true;
    return *this;
  }
  std::string devpath() const {
    if (virtual_device) return "/devices/virtual/block/" + name;
    if (bus == Bus::xen)
      return "/devices/vbd-" + std::to_string(51712 + 16 * (name.back() - 'a')) + "/block/" + name;
    const int at = slot >= 0 ? slot : name.back() % 8;
    return "/devices/pci0000:00/0000:00:0" + std::to_string(at) + ".0/virtio" + std::to_string(at) +
           "/block/" + name;
  }

  ScriptedDisk& listed(unsigned int first, unsigned int end = kNever) {
    from = first;
    until = end;
    return *this;
  }
  ScriptedDisk& unknown_to_udev_until(unsigned int scan) {
    read_from = scan;
    return *this;
  }
  ScriptedDisk& shows(const std::string& text, unsigned int first = 1, unsigned int end = kNever) {
    serial = text;
    serial_from = first;
    serial_until = end;
    return *this;
  }
  ScriptedDisk& on(Bus b) {
    bus = b;
    return *this;
  }
  std::string udev_lines() const {
    switch (bus) {
      case Bus::scsi:
        return "E: ID_SCSI=1\nE: ID_SERIAL=0QEMU_QEMU_HARDDISK_" + serial +
               "\nE: ID_SERIAL_SHORT=" + serial + "\nE: ID_SCSI_SERIAL=" + serial;
      case Bus::ata:
        return "E: ID_ATA=1\nE: ID_SERIAL=QEMU_HARDDISK_" + serial +
               "\nE: ID_SERIAL_SHORT=" + serial;
      case Bus::xen:
      case Bus::virtio:
        break;
    }
    return "E: ID_SERIAL=" + serial;
  }
};
ScriptedDisk disk(const std::string& name) {
  ScriptedDisk d;
  d.name = name;
  return d;
}

class DiskLookupTest : public HostDoublesTest {
 protected:
  // The state before the attachment: the disks `names` as udev shows them now, of 1 GiB (the boot
  // disk vda of 20) or of the size of the first disk of `sized` under that name, the attachments
  // `cloud` listed, and the nodes in the device directory now.
  openstack::StateBefore state_before(const std::vector<std::string>& names,
                                      const ScriptedCloud& cloud,
                                      const std::vector<ScriptedDisk>& sized = {}) {
    openstack::StateBefore out;
    for (const auto& name : names) {
      openstack::LocalDisk disk;
      disk.name = name;
      disk.bytes = name == "vda" ? 20ull << 30 : 1ull << 30;  // the scripts' boot disk
      for (auto d = sized.rbegin(); d != sized.rend(); ++d)
        if (d->name == name) disk.bytes = d->bytes;
      openstack::read_udev_properties(disk);
      out.disks.push_back(disk);
    }
    out.attachments = cloud.before;
    out.detaching = cloud.detaching;
    for (const auto& entry : boost::filesystem::directory_iterator(path("/dev")))
      out.nodes.insert(path("/dev/") + entry.path().filename().string());
    return out;
  }

  // The view that the lookup gets of `cloud`, scan by scan.
  openstack::AttachmentsView view(const ScriptedCloud& cloud) {
    openstack::AttachmentsView out;
    out.list_attached = [this, &cloud](std::vector<std::string>& ids) {
      if (!cloud.readable) return 6;
      const unsigned int scan = scan_now();
      ids.clear();
      for (const auto& other : cloud.others)
        if (scan >= other.from && scan < other.until) ids.push_back(other.id);
      ids.push_back(kVolume);
      return 0;
    };
    out.attachment_state = [this, &cloud](std::string const& id, std::string& status,
                                          std::string& attachment) {
      const unsigned int scan = scan_now();
      status = "in-use";
      attachment = attachment_of(id);
      for (const auto& other : cloud.others) {
        if (other.id != id || scan < other.from || scan >= other.until) continue;
        if (!other.status.empty() && scan < other.status_until) {
          status = other.status;
          attachment.clear();
        } else if (scan < other.done_from) {
          status = "attaching";
          attachment.clear();
        } else if (scan >= other.again_from) {
          attachment += "-again";
        }
      }
      return 0;
    };
    out.volume_gib = [&cloud](std::string const& id, unsigned long long& gib) {
      gib = 1;
      for (const auto& other : cloud.others)
        if (other.id == id) gib = other.gib;
      return 0;
    };
    return out;
  }

  // Replaces lsblk and udevadm by scripts that play `disks` scan by scan, beside the boot disk vda,
  // there all along. Scan n is lsblk's n-th listing; lsblk given a path (the node at the reported
  // path) answers for the disk of `disks` only there, whose node the listing of its first scan
  // makes at `reported`. Only shell builtins run, so that long waits stay quick.
  void script_scans(const std::vector<ScriptedDisk>& disks, const std::string& reported = "") {
    const std::string runs_file = krevanto::shell_quote(path("/lsblk.runs"));
    // Made when a disk has left the reported path for good.
    const std::string left_file = krevanto::shell_quote(path("/lsblk.left"));
    boost::filesystem::remove(path("/lsblk.left"));
    const std::string count =
        "n=0\nwhile read -r line; do n=$((n + 1)); done < " + runs_file + "\n";
    auto between = [](unsigned int first, unsigned int end) {
      return "[ \"$n\" -ge " + std::to_string(first) + " ] && [ \"$n\" -lt " + std::to_string(end) +
             " ]";
    };
    auto entry = [](const ScriptedDisk& d) {
      return "{\"name\": \"" + d.name +
             "\", \"type\": \"disk\", \"size\": " + std::to_string(d.bytes) + "}";
    };
    // lsblk given a path does not scan.
    std::string lsblk = "#!/bin/sh\n: >> " + runs_file + "\n" + count + "if [ -n \"$6\" ]; then\n";
    for (const auto& d : disks)
      if (d.unlisted)
        lsblk += "  case \"$6\" in */" + d.name + ") " + between(d.from, d.until) +
                 " && { printf '%s' '{\"blockdevices\": [" + entry(d) + "]}'; " +
                 (d.leaves_once_sized ? "rm -f \"$6\"; : > " + left_file + "; " : "") +
                 "exit 0; };; esac\n";
    lsblk += "  echo \"lsblk: $6: not a block device\" >&2\n  exit 32\nfi\necho run >> " +
             runs_file + "\nn=$((n + 1))\n" +
             "printf '%s' '{\"blockdevices\": [{\"name\": \"vda\", \"type\": \"disk\", "
             "\"size\": 21474836480}'\n";
    std::string udevadm = "#!/bin/sh\n" + count +
                          "if [ \"$2\" = --name=vda ]; then printf '%s\\n' 'P: /devices/pci0000:00/"
                          "0000:00:04.0/virtio1/block/vda' 'E: DEVPATH=/devices/pci0000:00/"
                          "0000:00:04.0/virtio1/block/vda' 'E: DISKSEQ=1' "
                          "'E: USEC_INITIALIZED=1000000'; exit 0; fi\n";
    // Several disks may come under one name, one after the other.
    for (std::size_t i = 0; i < disks.size(); ++i) {
      const ScriptedDisk& d = disks[i];
      if (d.unlisted) {
        const std::string node = krevanto::shell_quote(reported);
        lsblk += between(d.from, d.until) + " && [ ! -e " + left_file + " ] && : > " + node + "\n";
        if (d.until != kNever)
          lsblk += "[ \"$n\" -eq " + std::to_string(d.until) + " ] && rm -f " + node + "\n";
      } else {
        lsblk += between(d.from, d.until) + " && printf '%s' ', " + entry(d) + "'\n";
      }
      udevadm += "if [ \"$2\" = --name=" + d.name + " ] && " +
                 between(std::max(d.from, d.read_from), d.until) +
                 "; then\n  echo 'P: " + d.devpath() + "'\n  echo 'E: DEVPATH=" + d.devpath() +
                 "'\n  echo 'E: DEVNAME=/dev/" + d.name +
                 "'\n  echo 'E: DEVTYPE=disk'\n  echo 'E: MAJOR=252'\n  echo 'E: MINOR=" +
                 std::to_string(16 * (i + 1)) + "'\n  echo 'E: SUBSYSTEM=block'\n";
      if (d.diskseq) udevadm += "  echo 'E: DISKSEQ=" + std::to_string(10 + i) + "'\n";
      udevadm += "  [ \"$n\" -ge " + std::to_string(d.processed_from) + " ] || exit 0\n" +
                 "  echo 'E: USEC_INITIALIZED=" + std::to_string(2000000 + 1000 * i) + "'\n";
      if (!d.extra_udev.empty()) udevadm += "  echo '" + d.extra_udev + "'\n";
      if (!d.serial.empty())
        udevadm +=
            "  " + between(d.serial_from, d.serial_until) + " && echo '" + d.udev_lines() + "'\n";
      udevadm += "  exit 0\nfi\n";
    }
    lsblk += "echo ']}'\n";
    udevadm += "echo 'Unknown device' >&2\nexit 1\n";
    for (const auto& script :
         {std::make_pair("lsblk", lsblk), std::make_pair("udevadm", udevadm)}) {
      const std::string target = path(std::string("/usr/bin/") + script.first);
      boost::filesystem::remove(target);
      write_file(target, script.second);
      boost::filesystem::permissions(target, boost::filesystem::owner_all);
    }
    boost::filesystem::remove(path("/lsblk.runs"));
  }

  // The state before the attachment as the scripts show it at the first scan: the disks `names`
  // beside vda.
  openstack::StateBefore scripted_state_before(const std::vector<std::string>& names,
                                               const ScriptedCloud& cloud,
                                               const std::vector<ScriptedDisk>& disks = {}) {
    write_file(path("/lsblk.runs"), "run\n");
    std::vector<std::string> listed{"vda"};
    listed.insert(listed.end(), names.begin(), names.end());
    openstack::StateBefore before = state_before(listed, cloud, disks);
    boost::filesystem::remove(path("/lsblk.runs"));
    return before;
  }

 private:
  // The scripted lsblk counts its runs; the host stand-in logs its calls.
  unsigned int scan_now() const {
    const int scripted = runs("lsblk");
    return scripted > 0 ? static_cast<unsigned int>(scripted)
                        : static_cast<unsigned int>(calls("lsblk").size());
  }
};

TEST_F(DiskLookupTest, ListHoldsTheDisksInLsblkOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::vector<std::string> disks;
  };
  const std::vector<Case> cases = {
      {"partition of a disk is not a disk",
       {device("vda", ""), device("vda1", "", "part", "vda"), device("vdb", kVolume)},
       {"vda", "vdb"}},
      {"loop and rom devices are left out",
       {device("loop0", "", "loop"), device("sr0", "", "rom"), device("vdc", "")},
       {"vdc"}},
      {"no devices", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices(state(c.devices));
    std::vector<std::string> disks{"kept"};
    EXPECT_EQ(openstack::get_block_devices_list(disks), 0) << log_.all();
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.disks.begin(), c.disks.end());
    EXPECT_EQ(disks, expected);
  }
  EXPECT_EQ(log_.count("Error"), 0) << log_.all();
}

TEST_F(DiskLookupTest, ListRefusesOutputOfTheWrongShape) {
  struct Case {
    std::string output;
    int exit_status;
    int result;
    std::string error;
  };
  const std::string lsblk = krevanto::paths::lsblk();
  const std::vector<Case> cases = {
      {"lsblk: failed to access sysfs\n", 32, 6,
       "This command produced an error: " + lsblk +
           " --json \n: command output: lsblk: failed to access sysfs"},
      {"[]", 0, 6, "json value is not block devices object"},
      {"{}", 0, 6, "block devices object is empty"},
      {R"({"blockdevices": {}})", 0, 6, "json is not an array of block devices"},
      {R"({"blockdevices": [1]})", 0, 6, "json value is not block device object"},
      {R"({"blockdevices": [{}]})", 0, 6, "json object is empty. Expected block device info"},
      {R"({"blockdevices": [)", 0, 2, "boost::json: "},
      {R"({"blockdevices": [{"name": 7, "type": "disk"}]})", 0, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    scripted_program("lsblk", {c.output}, c.exit_status);
    log_.clear();
    std::vector<std::string> disks;
    EXPECT_EQ(openstack::get_block_devices_list(disks), c.result);
    EXPECT_TRUE(log_.has("Error", kListPrefix + c.error)) << log_.all();
  }
}

TEST_F(DiskLookupTest, ListSkipsDiskNamesThatAreNotPlain) {
  scripted_program("lsblk", {R"({"blockdevices": [{"name": "vdb; touch x", "type": "disk"},
      {"name": "-x", "type": "disk"}, {"name": "..", "type": "disk"},
      {"name": "vdc", "type": "disk"}]})"});
  std::vector<std::string> disks;
  EXPECT_EQ(openstack::get_block_devices_list(disks), 0);
  EXPECT_EQ(disks, std::vector<std::string>{"vdc"});
  EXPECT_EQ(log_.count("Warning"), 3) << log_.all();
}

TEST_F(DiskLookupTest, SerialOfOneDisk) {
  devices(state({device("vda", ""), device("vda1", "", "part", "vda"), device("vdb", kVolume),
                 device("vdc", "", "part", "vdb")}));
  struct Case {
    std::string device;
    int result;
    std::string serial;
  };
  const std::vector<Case> cases = {
      {"vdb", 0, kVolume}, {"/dev/vdb", 0, kVolume},
      {"vdc", 0, kVolume},  // a partition carries its disk's serial
      {"vda", 1, ""},      {"vda1", 1, ""},
      {"vdz", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    log_.clear();
    std::string serial = "unchanged";
    EXPECT_EQ(openstack::get_disk_serial_number(c.device, serial), c.result);
    EXPECT_EQ(serial, c.result == 0 ? c.serial : "unchanged");
    EXPECT_EQ(log_.count("Error"), c.result) << log_.all();
  }
  EXPECT_EQ(calls("udevadm").size(), cases.size());
  // Only grep's failure tells of the missing property.
  log_.clear();
  std::string serial;
  openstack::get_disk_serial_number("vda", serial);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "Error: " + kSerialPrefix +
                              "This command produced an error: " + krevanto::paths::udevadm() +
                              " info --name='vda' | grep ID_SERIAL \n: command output:"});
}

TEST_F(DiskLookupTest, SerialLookupRefusesNamesThatAreNotPlain) {
  devices(state({device("vdb", kVolume)}));
  for (const std::string name :
       {"vdb; touch x", "$(touch x)", "../vdb", "/dev/../vdb", "-x", "", "/etc/vdb", "vd b"}) {
    SCOPED_TRACE(name);
    log_.clear();
    std::string serial;
    EXPECT_EQ(openstack::get_disk_serial_number(name, serial), 1);
    EXPECT_TRUE(log_.has("Error", kSerialPrefix + "device name is not plain")) << log_.all();
  }
  EXPECT_TRUE(calls("udevadm").empty());
}

TEST_F(DiskLookupTest, WaitFindsTheDiskBehindOneWithoutSerial) {
  devices(state({device("vda", ""), device("vdb", kOther), device("vdc", kVolume)}));
  std::string name;
  EXPECT_EQ(openstack::get_attached_block_device_name(kVolume, "krevanto", name), 0);
  EXPECT_EQ(name, "vdc");
  EXPECT_EQ(calls("lsblk").size(), 1u);
  EXPECT_TRUE(log_.has("Error", kWaitPrefix + "unable to get serial number of block device 'vda' "
                                              "inside the VM 'krevanto'"))
      << log_.all();
}

TEST_F(DiskLookupTest, WaitForASerialThatNeverShowsUpEndsAfter299Scans) {
  scripted_program("lsblk", {R"({"blockdevices": []})"});
  std::string name = "unchanged";
  EXPECT_EQ(openstack::get_attached_block_device_name(kVolume, "krevanto", name), 1);
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(runs("lsblk"), 299);
  EXPECT_EQ(log_.lines().back(), "Error: " + kWaitPrefix +
                                     "can't get device name of the disk attached to VM "
                                     "'krevanto', break by timeout 300");
}

TEST_F(DiskLookupTest, VolumeDevice) {
  const std::string dev = krevanto::paths::dev_dir();
  const std::string attached = path("/dev/vdb");
  const std::vector<std::string> boot_disk{"vda"};
  const ScriptedCloud alone;  // the cloud lists this volume only, and listed none before
  ScriptedCloud other_attaching;
  other_attaching.others = {{kOther}};
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    const std::vector<std::string>* before;  // null: the disks could not be listed
    const ScriptedCloud* cloud;
    bool attachment_exists;
    int result;
    std::string device;
    std::size_t scans;
  };
  const std::vector<std::string> with_vdb{"vda", "vdb"};
  const std::vector<Case> cases = {
      {"full id",
       {device("vda", ""), device("vdb", kOther), device("vdc", kVolume)},
       &boot_disk,
       &other_attaching,
       true,
       0,
       dev + "/vdc",
       1},
      {"first 20 characters",
       {device("vda", ""), device("vdb", kTruncated)},
       &boot_disk,
       &other_attaching,
       false,
       0,
       dev + "/vdb",
       1},
      {"full id wins over the truncated one",
       {device("vdb", kTruncated), device("vdc", kVolume)},
       &boot_disk,
       &alone,
       true,
       0,
       dev + "/vdc",
       1},
      {"virtio-scsi",
       {device("vda", ""), scsi_disk("sdb", kOther), scsi_disk("sdc", kVolume)},
       &boot_disk,
       &other_attaching,
       true,
       0,
       dev + "/sdc",
       1},
      {"virtio-scsi found before the only new disk",
       {scsi_disk("sda", kVolume), device("vdb", "")},
       &boot_disk,
       &alone,
       true,
       0,
       dev + "/sda",
       1},
      {"a name of another volume is found without the lists from before",
       {device("vda", ""), device("vdb", kTruncated)},
       nullptr,
       &alone,
       true,
       0,
       dev + "/vdb",
       1},
      // The cloud lists no other attachment: the disk is this volume's at once.
      {"only new disk, without serial",
       {device("vda", ""), device("vdb", "")},
       &boot_disk,
       &alone,
       true,
       0,
       dev + "/vdb",
       2},
      {"only new disk, a serial that names no volume",
       {device("vda", ""), device("vdc", "QM00005")},
       &boot_disk,
       &alone,
       false,
       0,
       dev + "/vdc",
       2},
      {"only new disk while the cloud lists another attachment",
       {device("vda", ""), device("vdb", "")},
       &boot_disk,
       &other_attaching,
       true,
       1,
       "",
       2},
      {"new disk of another volume is never taken",
       {device("vda", ""), device("vdb", kOther)},
       &boot_disk,
       &alone,
       true,
       1,
       "",
       2},
      {"new virtio-scsi disk of another volume is never taken",
       {device("vda", ""), scsi_disk("vdb", kOther)},
       &boot_disk,
       &alone,
       true,
       1,
       "",
       2},
      {"new disk of another attachment that names itself, the other new one is taken",
       {device("vda", ""), scsi_disk("sdb", kOther), device("vdc", "")},
       &boot_disk,
       &other_attaching,
       false,
       0,
       dev + "/vdc",
       2},
      {"new disk of a volume the cloud does not list: the disks do not add up",
       {device("vda", ""), scsi_disk("sdb", kOther), device("vdc", "")},
       &boot_disk,
       &alone,
       false,
       1,
       "",
       2},
      {"two new disks without serial: not even the reported path settles it",
       {device("vda", ""), device("vdb", ""), device("vdc", "")},
       &boot_disk,
       &alone,
       true,
       1,
       "",
       2},
      {"disks not listed before: not the reported path either",
       {device("vda", ""), device("vdb", "")},
       nullptr,
       &alone,
       true,
       1,
       "",
       2},
      {"reported path names a disk that was there before",
       {device("vda", ""), device("vdb", "")},
       &with_vdb,
       &alone,
       true,
       1,
       "",
       2},
      {"shorter prefix is not the volume",
       {device("vdb", kVolume.substr(0, 8))},
       &with_vdb,
       &alone,
       true,
       1,
       "",
       2},
      {"no new disk and no attachment device yet",
       {device("vda", "")},
       &boot_disk,
       &alone,
       false,
       1,
       "",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devices(state(c.devices));
    boost::filesystem::remove(attached);
    const openstack::StateBefore before = state_before(c.before ? *c.before : boot_disk, *c.cloud);
    if (c.attachment_exists) write_file(attached, "");
    boost::filesystem::remove(path("/host-doubles/calls.jsonl"));
    log_.clear();
    std::string found = "unchanged";
    EXPECT_EQ(
        openstack::find_volume_device_by_serial(kVolume, 1, attached, c.before ? &before : nullptr,
                                                view(*c.cloud), "krevanto", found, 2),
        c.result)
        << log_.all();
    EXPECT_EQ(found, c.result == 0 ? c.device : "unchanged");
    EXPECT_EQ(log_.count("Warning"), 0) << log_.all();
    EXPECT_EQ(log_.count("Error"), c.result) << log_.all();
    EXPECT_EQ(calls("lsblk").size(), c.scans);
  }
  EXPECT_TRUE(log_.has("Error", "can't find the block device of volume '" + kVolume +
                                    "' attached to VM 'krevanto', break by timeout 2"));
}

TEST_F(DiskLookupTest, VolumeDeviceThatShowsUpLate) {
  devices(state({device("vda", ""), device("vdb", kVolume), device("vdc", "")}));
  const std::string without =
      R"({"blockdevices": [{"name": "vda", "type": "disk", "size": 21474836480}]})";
  const ScriptedCloud cloud;
  const openstack::StateBefore before = state_before({"vda"}, cloud);
  for (const std::string disk : {"vdb", "vdc"}) {
    SCOPED_TRACE(disk);
    const std::string with =
        R"({"blockdevices": [{"name": "vda", "type": "disk", "size": 21474836480},
                             {"name": ")" +
        disk + R"(", "type": "disk", "size": 1073741824}]})";
    boost::filesystem::remove(path("/lsblk.runs"));
    scripted_program("lsblk", {without, without, with});
    // The attachment's path exists all along (it names the boot disk here), yet the wait holds
    // out for the disk, with or without its serial, and takes it as soon as it shows up.
    write_file(path("/dev/vda"), "");
    std::string found;
    EXPECT_EQ(openstack::find_volume_device_by_serial(kVolume, 1, path("/dev/vda"), &before,
                                                      view(cloud), "krevanto", found),
              0)
        << log_.all();
    EXPECT_EQ(found, krevanto::paths::dev_dir() + "/" + disk);
    // A disk that names no volume is listed once more, after the cloud's answers.
    EXPECT_EQ(runs("lsblk"), disk == "vdb" ? 3 : 4);
  }
}

// A guest whose listing never shows the volume's disk (no serial, no entry of its own) has it
// only at the path the attachment reported: taken as soon as the cloud shows that no other
// attachment can have made it, and only when what lsblk and udev show of the node there fits
// this volume's disk as they would for a listed disk.
TEST_F(DiskLookupTest, UnlistedDiskAtTheReportedPath) {
  boost::filesystem::create_directories(path("/elsewhere"));
  // The attachment may name the device directory by another path, such as a link to it.
  boost::filesystem::create_directory_symlink(path("/dev"), path("/dev-link"));
  const std::string other_truncated = kOther.substr(0, openstack::virtio_serial_length);
  ScriptedCloud leaving;  // another attachment under way until scan 4
  leaving.others = {{kOther, 1, 4}};
  const ScriptedCloud alone;
  ScriptedCloud attached_before;  // a volume attached before whose disk is late
  attached_before.before = {{kOther, attachment_of(kOther)}};
  attached_before.others = {{kOther}};
  const std::string node = "vdb";
  const std::string refused = "; new disk(s) that are not this volume's: '" + path("/dev/vdb");
  struct Case {
    const char* name;
    std::string reported;
    ScriptedDisk disk;
    const ScriptedCloud* cloud;
    unsigned int limit;
    int scans;                            // 0: not taken, after `limit` scans
    std::string error;                    // the end of the Error of a failure
    bool there_before = false;            // a node stood at the reported path before the attachment
    std::vector<ScriptedDisk> then = {};  // disks that come at the reported path later
    int listings_again = 0;               // of a failure: the listings after the cloud's answers
  };
  const std::vector<Case> cases = {
      {"in the device directory", path("/dev/vdb"), disk(node), &leaving, 8, 5, ""},
      {"by a link to the device directory", path("/dev-link/vdb"), disk(node), &leaving, 8, 5, ""},
      {"outside the device directory nothing tells", path("/elsewhere/vdb"), disk(node), &leaving,
       8, 0, ""},
      {"udev has not processed it at first", path("/dev/vdb"), disk(node).unprocessed_until(3),
       &alone, 8, 4, ""},
      {"a hot-plugged disk of another size", path("/dev/vdb"), disk(node).sized(2ull << 30), &alone,
       30, 0, refused + "' (2147483648 bytes, not the size of the volume (1 GiB))"},
      {"the late disk of a volume attached before, of another size", path("/dev/vdb"),
       disk(node).sized(3ull << 30), &attached_before, 30, 0,
       refused + "' (3221225472 bytes, not the size of the volume (1 GiB))"},
      {"a disk that the guest made", path("/dev/vdb"), disk(node).made_by_the_guest(), &alone, 30,
       0, refused + "' (not a device of the hypervisor (/devices/virtual/block/vdb))"},
      {"the late disk of a volume attached before, unprocessed first, names it after",
       path("/dev/vdb"), disk(node).unprocessed_until(4).shows(other_truncated), &attached_before,
       30, 0, ""},
      {"a node that udev does not know", path("/dev/vdb"), disk(node).unknown_to_udev_until(kNever),
       &alone, 30, 0,
       "; new disk(s) in doubt: '" + path("/dev/vdb") + "'; udev does not know the new disk yet"},
      // Looked at, the node must be there: one that has gone may come back as another disk.
      {"gone right after lsblk gave its size", path("/dev/vdb"),
       disk(node).leaves_once_lsblk_gave_its_size(), &alone, 8, 0, ""},
      {"a node that stood there before the attachment", path("/dev/vdb"), disk(node), &alone, 30, 0,
       "; the node at the path its attachment reported ('" + path("/dev/vdb") +
           "') was there before the attachment",
       true},
      // The node checked is the node taken: not another that came in its place while the cloud
      // was read, even of the same size.
      {"replaced by another volume's disk while the cloud is read",
       path("/dev/vdb"),
       disk(node).listed(1, 2),
       &alone,
       8,
       0,
       "",
       false,
       {disk(node).listed(2).shows(other_truncated)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedDisk> unlisted{c.disk};
    unlisted.insert(unlisted.end(), c.then.begin(), c.then.end());
    for (ScriptedDisk& d : unlisted) d.only_at_the_reported_path();
    script_scans(unlisted, c.reported);
    boost::filesystem::remove(path("/dev/vdb"));
    boost::filesystem::remove(path("/elsewhere/vdb"));
    if (c.there_before) write_file(path("/dev/vdb"), "");
    const openstack::StateBefore before = scripted_state_before({}, *c.cloud);
    log_.clear();
    std::string found = "unchanged";
    EXPECT_EQ(openstack::find_volume_device_by_serial(kVolume, 1, c.reported, &before,
                                                      view(*c.cloud), "krevanto", found, c.limit),
              c.scans != 0 ? 0 : 1)
        << log_.all();
    EXPECT_EQ(runs("lsblk"), c.scans != 0 ? c.scans : static_cast<int>(c.limit) + c.listings_again);
    if (c.scans == 0) {
      EXPECT_EQ(found, "unchanged");
      EXPECT_EQ(log_.count("Warning"), 0) << log_.all();
      EXPECT_TRUE(log_.has("Error", "can't find the block device of volume '" + kVolume +
                                        "' attached to VM 'krevanto', break by timeout " +
                                        std::to_string(c.limit) + c.error))
          << log_.all();
      EXPECT_EQ(log_.has("Error", "was there before the attachment"), c.there_before) << log_.all();
      continue;
    }
    EXPECT_EQ(found, c.reported);
    EXPECT_EQ(log_.count("Error"), 0) << log_.all();
    EXPECT_TRUE(log_.has(
        "Warning", "No local disk of VM 'krevanto' shows itself as volume '" + kVolume +
                       "'; using the device path reported by its attachment: '" + c.reported + "'"))
        << log_.all();
  }
}

// Another task attaches a volume to the Krevanto VM at the same moment as this one: its disk may
// appear first, without a serial, with one that names no volume, or with its own serial that
// udev publishes seconds later. The cloud lists its attachment before its disk appears.
TEST_F(DiskLookupTest, DiskOfAConcurrentAttachmentIsNeverTaken) {
  const std::string dev = krevanto::paths::dev_dir();
  const std::string other_truncated = kOther.substr(0, openstack::virtio_serial_length);
  const std::string in_doubt = "; new disk(s) in doubt: ";
  const std::string several =
      "; more than one disk that names no volume appeared since the attachment, none of them "
      "surely this volume's";
  const std::string under_way =
      "the cloud lists other attachments to VM 'krevanto' under way: volume(s) '" + kOther;
  auto unmatched = [](int volumes) {
    return "the disks of VM 'krevanto' do not match its " + std::to_string(volumes) +
           " attached volumes as they did before the attachment";
  };
  struct Case {
    const char* name;
    std::vector<ScriptedDisk> disks;  // besides the boot disk vda, there before
    ScriptedCloud cloud;
    std::string reported;  // the node at this reported path exists ("" for none)
    unsigned int limit;
    std::string device;  // "" for none
    int scans;
    std::string error;  // the end of the Error of a failure
    bool listed_before = true;
    std::vector<std::string> also_before = {};  // disks listed before the attachment beside vda
    bool reported_node = true;  // the node at the reported path exists from the start
  };
  const std::vector<Case> cases = {
      {"virtio: the other disk first, its serial late; own disk after",
       {disk("vdb").shows(other_truncated, 5), disk("vdc").listed(4).shows(kTruncated, 4)},
       {{}, {{kOther}}},
       "vdb",
       300,
       dev + "/vdc",
       4,
       ""},
      {"virtio: both serials late; the other disk's serial settles it",
       {disk("vdb").shows(other_truncated, 5), disk("vdc").listed(4).shows(kTruncated, 7)},
       {{}, {{kOther}}},
       "vdb",
       300,
       dev + "/vdc",
       6,
       ""},
      {"virtio-scsi: the other disk first, its serial late; own disk after",
       {disk("sdb").on(Bus::scsi).shows(kOther, 5),
        disk("sdc").on(Bus::scsi).listed(4).shows(kVolume, 6)},
       {{}, {{kOther}}},
       "sdb",
       300,
       dev + "/sdc",
       6,
       ""},
      {"sata: a lone disk of this volume, while another attachment is under way",
       {disk("sdb").on(Bus::ata).listed(3).shows(kTruncated)},
       {{}, {{kOther, 1, kNever, kNever}}},
       "",
       300,
       dev + "/sdb",
       3,
       ""},
      {"own disk unknown to udev at first keeps the choice open",
       {disk("vdb"), disk("vdc").listed(3).unknown_to_udev_until(20).shows(kTruncated, 20)},
       {{}, {{kOther}}},
       "vdb",
       300,
       dev + "/vdc",
       20,
       ""},
      {"no serials: two new disks wait until the other one and its attachment leave",
       {disk("vdb").listed(1, 25), disk("vdc").listed(4)},
       {{}, {{kOther, 1, 27}}},
       "vdb",
       300,
       dev + "/vdc",
       28,
       ""},
      {"no serials: two new disks that stay are never chosen, not by the reported path either",
       {disk("vdb"), disk("vdc").listed(4)},
       {{}, {{kOther}}},
       "vdb",
       30,
       "",
       30,
       in_doubt + "'vdb', 'vdc'" + several + "; " + under_way +
           "' (attached since this attachment began)"},
      {"drive names: two new disks that name no volume are never chosen",
       {disk("sdb").on(Bus::scsi).shows("drive-scsi0-0-0-1"),
        disk("sdc").on(Bus::scsi).listed(2).shows("drive-scsi0-0-0-2")},
       {{}, {{kOther}}},
       "sdb",
       30,
       "",
       30,
       in_doubt + "'sdb', 'sdc'" + several + "; " + under_way},
      {"ATA: two new QM0000N disks are never chosen",
       {disk("sdb").on(Bus::ata).shows("QM00005"), disk("sdc").on(Bus::ata).shows("QM00006")},
       {{}, {{kOther}}},
       "sdb",
       30,
       "",
       30,
       in_doubt + "'sdb', 'sdc'" + several},
      {"drive names: the other disk first at the reported path, own disk three scans later",
       {disk("sdb").on(Bus::scsi).listed(9, 24).shows("drive-scsi0-0-0-2"),
        disk("sdc").on(Bus::scsi).listed(12).shows("drive-scsi0-0-0-3")},
       {{}, {{kOther, 9, 24}}},
       "sdb",
       300,
       dev + "/sdc",
       25,
       "",
       true,
       {},
       false},
      {"a lone new disk that names no volume, no other attachment",
       {disk("vdb").listed(12).on(Bus::ata).shows("QM00005")},
       {},
       "",
       300,
       dev + "/vdb",
       13,
       ""},
      {"a disk that appears late without serial, own disk's serial later",
       {disk("vdb").listed(12), disk("vdc").listed(15).shows(kTruncated, 18)},
       {{}, {{kOther, 12}}},
       "",
       300,
       dev + "/vdc",
       18,
       ""},
      {"a disk that appears late, its serial later still; own disk without serial",
       {disk("vdb").listed(12).shows(other_truncated, 17), disk("vdc").listed(15)},
       {{}, {{kOther, 12}}},
       "",
       300,
       dev + "/vdc",
       18,
       ""},
      {"a disk that showed another volume's serial once and lost it is never taken",
       {disk("vdb").shows(other_truncated, 1, 3)},
       {{}, {{kOther}}},
       "vdb",
       30,
       "",
       30,
       ""},
      {"a disk that showed another volume's serial once and lost it leaves the new one",
       {disk("vdb").shows(other_truncated, 1, 3), disk("vdc").listed(6)},
       {{}, {{kOther}}},
       "vdb",
       300,
       dev + "/vdc",
       7,
       ""},
      {"the reported path names the other disk",
       {disk("vdb").shows(other_truncated, 5)},
       {{}, {{kOther}}},
       "vdb",
       30,
       "",
       30,
       ""},
      {"a volume attached just before ours, its disk after ours without serial",
       {disk("vdb").listed(6), disk("vdc").listed(2)},
       {{{kOther, ""}}, {{kOther, 1, kNever, 6}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb', 'vdc'" + several},
      {"a volume attached just before ours, its disk after ours naming itself late",
       {disk("vdb").listed(6).shows(other_truncated, 8), disk("vdc").listed(2)},
       {{{kOther, ""}}, {{kOther, 1, kNever, 6}}},
       "",
       300,
       dev + "/vdc",
       9,
       ""},
      {"a lone new disk while a volume attached before is still attaching is named in the failure",
       {disk("vdc").listed(2)},
       {{{kOther, ""}}, {{kOther, 1, kNever, kNever}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdc'; " + under_way + "' (attaching)"},
      {"a disk of a volume attached before leaves ahead of its attachment",
       {disk("vdb").listed(1, 5), disk("vdc").listed(6)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 8}}},
       "",
       300,
       dev + "/vdc",
       9,
       "",
       true,
       {"vdb"}},
      // Its disk gone before the attachment, its attachment not yet: the disks of the machine
      // add up as before once the volume is attached again, yet the new disk is not this one's.
      {"a volume attached before, detached and attached again since, its new disk first",
       {disk("vdb").listed(3)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, kNever, 1, 3}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; " + under_way + "' (attached again since this attachment began)"},
      {"the cloud's attachments cannot be read",
       {disk("vdc").listed(2)},
       {{}, {}, false},
       "",
       30,
       "",
       30,
       in_doubt + "'vdc'; the cloud's list of the attachments of VM 'krevanto' could not be read"},
      {"no listing from before the attachment: two new disks without serial, not the reported path",
       {disk("vdb"), disk("vdc").listed(2)},
       {},
       "vdb",
       30,
       "",
       30,
       "",
       false},
      // Disks that are no volume at all come and go on the machine: qemu-nbd's, a LUN logged in
      // inside the guest, a hot-plugged disk. None of them is a disk the hypervisor plugged in
      // for this volume, whatever the cloud lists.
      {"virtio: a disk that qemu-nbd made appears first, own disk names itself after",
       {disk("nbd0").made_by_the_guest(), disk("vdb").listed(3).shows(kTruncated)},
       {},
       "",
       300,
       dev + "/vdb",
       3,
       ""},
      {"no serials: a disk that qemu-nbd made appears first and stays, own disk after",
       {disk("nbd0").made_by_the_guest(), disk("vdb").listed(3)},
       {},
       "",
       300,
       dev + "/vdb",
       4,
       ""},
      {"no serials: a LUN logged in inside the guest appears first, own disk after",
       {disk("sdb").with_udev(kLunSerials), disk("vdb").listed(3)},
       {},
       "",
       300,
       dev + "/vdb",
       4,
       ""},
      {"no serials: a LUN whose unit serial looks like a volume id stays, own disk after",
       {disk("sdb").with_udev(kLunSerials + "\nE: ID_SCSI_SERIAL=" + kOther),
        disk("vdb").listed(3)},
       {},
       "",
       300,
       dev + "/vdb",
       4,
       ""},
      {"drive names: a LUN first, own disk with its drive name after",
       {disk("sdb").with_udev(kLunSerials),
        disk("sdc").on(Bus::scsi).listed(3).shows("drive-scsi0-0-0-1")},
       {},
       "",
       300,
       dev + "/sdc",
       4,
       ""},
      {"no serials: a hot-plugged disk of another size first, own disk taken once it has left",
       {disk("vdb").sized(5ull << 30).listed(1, 6), disk("vdc").listed(3)},
       {},
       "",
       300,
       dev + "/vdc",
       7,
       ""},
      {"a lone new disk of another size is never taken",
       {disk("vdb").sized(3ull << 30).listed(2)},
       {},
       "",
       30,
       "",
       30,
       "; new disk(s) that are not this volume's: 'vdb' (3221225472 bytes, not the size of the "
       "volume (1 GiB))"},
      {"a lone disk that qemu-nbd made, or a lone LUN, is never taken, and the failure says why",
       {disk("nbd0").made_by_the_guest().listed(2), disk("sdb").with_udev(kLunSerials).listed(3)},
       {},
       "",
       30,
       "",
       30,
       "; new disk(s) that are not this volume's: 'nbd0' (not a device of the hypervisor "
       "(/devices/virtual/block/nbd0)), 'sdb' (a serial number that is no volume's "
       "('36001405d7c1b2a3e4f5a6b7c8d9e0f1a'))"},
      {"an encrypted volume's disk, a header smaller than the volume, is taken",
       {disk("vdb").sized((1ull << 30) - (16ull << 20)).listed(2)},
       {},
       "",
       300,
       dev + "/vdb",
       3,
       ""},
      {"another attachment ends between the scan and the cloud's read: its disk is not taken",
       {disk("vdb").listed(1, 5), disk("vdc").listed(7)},
       {{}, {{kOther, 1, 4}}},
       "",
       300,
       dev + "/vdc",
       8,
       ""},
      {"a disk listed before whose volume shares this one's first 20 characters is not taken",
       {disk("vdb").shows(kTruncated), disk("vdc").listed(3).shows(kTruncated)},
       {{{kTwin, attachment_of(kTwin)}}, {{kTwin}}},
       "",
       300,
       dev + "/vdc",
       3,
       "",
       true,
       {"vdb"}},
      // The kernel gives a new disk the lowest free name: this volume's disk may come under the
      // name of a disk that was there before the attachment and has gone since.
      {"a volume attached before leaves, this volume's disk comes under the name of its disk",
       {disk("vdb").listed(1, 3), disk("vdb").listed(5)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 3}}},
       "",
       300,
       dev + "/vdb",
       6,
       "",
       true,
       {"vdb"}},
      {"virtio: this volume's disk comes under the name of another volume's between two scans",
       {disk("vdb").listed(1, 3).shows(other_truncated), disk("vdb").listed(3).shows(kTruncated)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 3}}},
       "",
       300,
       dev + "/vdb",
       3,
       "",
       true,
       {"vdb"}},
      {"drive names: this volume's disk comes under the name of a LUN between two scans",
       {disk("sdb").with_udev(kLunSerials).listed(1, 3),
        disk("sdb").on(Bus::scsi).listed(3).shows("drive-scsi0-0-0-1")},
       {},
       "",
       300,
       dev + "/sdb",
       4,
       "",
       true,
       {"sdb"}},
      {"an unlisted disk of an earlier volume stands at the reported path",
       {},
       {{{kOther, attachment_of(kOther)}}, {{kOther}}},
       "vdb",
       30,
       "",
       30,
       ""},
      // Until udev has processed a disk it shows only what the kernel gives: no serial yet.
      {"virtio: the late disk of a volume attached before, unprocessed first, names it after",
       {disk("vdb").listed(2).unprocessed_until(4).shows(other_truncated),
        disk("vdc").listed(6).shows(kTruncated)},
       {{{kOther, attachment_of(kOther)}}, {{kOther}}},
       "",
       300,
       dev + "/vdc",
       6,
       ""},
      {"virtio-scsi: the late disk of a volume attached before, unprocessed first, names it after",
       {disk("sdb").on(Bus::scsi).listed(2).unprocessed_until(4).shows(kOther),
        disk("sdc").on(Bus::scsi).listed(6).shows(kVolume)},
       {{{kOther, attachment_of(kOther)}}, {{kOther}}},
       "",
       300,
       dev + "/sdc",
       6,
       ""},
      {"no serial of its own: the late disk of a volume attached before is unprocessed first",
       {disk("vdb").listed(2).unprocessed_until(4).shows(other_truncated), disk("vdc").listed(6)},
       {{{kOther, attachment_of(kOther)}}, {{kOther}}},
       "",
       300,
       dev + "/vdc",
       7,
       ""},
      {"a lone new disk that udev never processes is never taken",
       {disk("vdb").listed(2).unprocessed_until(kNever)},
       {},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; udev does not know the new disk yet"},
      // A disk listed before may leave and this volume's disk come under its name and device path
      // between two scans (SCSI's target and LUN, Xen's vbd, a virtio slot used again): udev's
      // DISKSEQ and USEC_INITIALIZED tell the two apart.
      {"no serials: this volume's disk comes under the name and device path of one listed before",
       {disk("vdb").listed(1, 3), disk("vdb").listed(3)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 3}}},
       "",
       300,
       dev + "/vdb",
       4,
       "",
       true,
       {"vdb"}},
      {"Xen: this volume's disk comes under the name and device path of one listed before",
       {disk("xvdb").on(Bus::xen).listed(1, 3), disk("xvdb").on(Bus::xen).listed(3)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 3}}},
       "",
       300,
       dev + "/xvdb",
       4,
       "",
       true,
       {"xvdb"}},
      {"drive names: this volume's disk comes under the name, path and drive name of one before",
       {disk("sdb").on(Bus::scsi).listed(1, 3).shows("drive-scsi0-0-0-1"),
        disk("sdb").on(Bus::scsi).listed(3).shows("drive-scsi0-0-0-1")},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 3}}},
       "",
       300,
       dev + "/sdb",
       4,
       "",
       true,
       {"sdb"}},
      {"no DISKSEQ: USEC_INITIALIZED tells this volume's disk from one listed before",
       {disk("vdb").without_diskseq().listed(1, 3), disk("vdb").without_diskseq().listed(3)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 3}}},
       "",
       300,
       dev + "/vdb",
       4,
       "",
       true,
       {"vdb"}},
      {"the disk of another attachment names it and leaves, this volume's comes under its name",
       {disk("vdb").listed(2, 5).shows(other_truncated), disk("vdb").listed(5)},
       {{}, {{kOther, 2, 5}}},
       "",
       300,
       dev + "/vdb",
       6,
       ""},
      {"a disk listed before, unprocessed then, is the same disk once udev has processed it",
       {disk("vdb").unprocessed_until(3), disk("vdc").listed(5)},
       {{{kOther, attachment_of(kOther)}}, {{kOther}}},
       "",
       300,
       dev + "/vdc",
       6,
       "",
       true,
       {"vdb"}},
      // The kernel shows where a disk sits before udev has processed it: one that the guest made
      // is no volume's, and its leaving changes nothing that the cloud must account for.
      {"no serials: a disk that qemu-nbd made, unprocessed before the attachment, leaves first",
       {disk("nbd0").made_by_the_guest().unprocessed_until(3).listed(1, 4),
        disk("vdb").shows(other_truncated), disk("vdc").listed(5)},
       {{{kOther, attachment_of(kOther)}}, {{kOther}}},
       "",
       30,
       dev + "/vdc",
       6,
       "",
       true,
       {"nbd0", "vdb"}},
      {"no serials: a new disk that qemu-nbd made, unprocessed, is not this volume's",
       {disk("nbd0").made_by_the_guest().unprocessed_until(kNever).listed(2),
        disk("vdb").listed(3)},
       {},
       "",
       300,
       dev + "/vdb",
       4,
       ""},
      // A volume attached before that the cloud no longer lists owes no disk: a late disk, or an
      // attachment that never got done, holds the lookup only while it may still come.
      {"no serials: a volume in use before, its disk not there yet, is detached; own disk after",
       {disk("vdb").listed(6)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 4}}},
       "",
       30,
       dev + "/vdb",
       7,
       ""},
      {"no serials: a volume still attaching before fails to attach; own disk there meanwhile",
       {disk("vdb").listed(2)},
       {{{kOther, ""}}, {{kOther, 1, 4, kNever}}},
       "",
       30,
       dev + "/vdb",
       5,
       ""},
      {"no serials: the late disk of a volume attached before leaves with its attachment",
       {disk("vdb").listed(2, 5), disk("vdc").listed(3)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, 5}}},
       "",
       30,
       dev + "/vdc",
       6,
       ""},
      // A disk listed before that leaves may have been a volume's only while a volume attached
      // before, whose size it fits, is still listed.
      {"no serials: a disk listed before, no volume attached, is unplugged; own disk after",
       {disk("vdb").listed(1, 4), disk("vdc").listed(5)},
       {},
       "",
       30,
       dev + "/vdc",
       6,
       "",
       true,
       {"vdb"}},
      {"no serials: a disk listed before, of no attached volume's size, is unplugged",
       {disk("vdb").sized(2ull << 30), disk("vdc").listed(1, 4), disk("vdd").listed(5)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, kNever, 1, kNever, 2}}},
       "",
       30,
       dev + "/vdd",
       6,
       "",
       true,
       {"vdb", "vdc"}},
      // After the cloud's answers the disks must still be the same disks, not others of the same
      // size under the same names.
      {"a disk in doubt is replaced under its name by another volume's while the cloud is read",
       {disk("vdb").listed(1, 2), disk("vdb").listed(2).shows(other_truncated),
        disk("vdc").listed(5).shows(kTruncated)},
       {{}, {{kOther, 2}}},
       "",
       30,
       dev + "/vdc",
       5,
       ""},
      // Without DISKSEQ the own disk, unprocessed under the name of a processed disk that left,
      // is a new disk that udev does not know yet: it keeps the choice open.
      {"no DISKSEQ: own disk unprocessed under a name that left, a hot-plugged disk beside it",
       {disk("vdb").without_diskseq().listed(1, 3),
        disk("vdb").without_diskseq().listed(3).unprocessed_until(6), disk("vdc").listed(4)},
       {},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb', 'vdc'" + several,
       true,
       {"vdb"}},
      // Volumes X (kOther) and C (kThird) are attached before, their disks vdb and vdc listed. X's
      // disk leaves at scan 3 and comes back as another appearance at 5 (a guest that deletes and
      // rescans a SCSI disk), while C is detached, its disk gone at 2 and its attachment at 4. X,
      // still listed, owes a disk: the disk that comes back may be its own, and C's end cannot
      // excuse it.
      {"no serials: X's disk comes back while C is detached; own disk late",
       {disk("vdb").listed(1, 3), disk("vdb").listed(5), disk("vdc").listed(1, 2),
        disk("vdd").listed(20)},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}},
        {{kOther}, {kThird, 1, 4}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb', 'vdd'" + several,
       true,
       {"vdb", "vdc"}},
      {"no serials: X's disk comes back while C is detached; no own disk",
       {disk("vdb").listed(1, 3), disk("vdb").listed(5), disk("vdc").listed(1, 2)},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}},
        {{kOther}, {kThird, 1, 4}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; " + unmatched(2),
       true,
       {"vdb", "vdc"}},
      // C's disk was never listed: its late disk names it, and leaves with it. X still owes a
      // disk, whichever of the two the disk listed before was.
      {"no serials: X's disk comes back while C, with a late disk, is detached",
       {disk("vdb").listed(1, 3), disk("vdb").listed(5),
        disk("vdc").listed(2, 4).shows(kThird.substr(0, openstack::virtio_serial_length))},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}},
        {{kOther}, {kThird, 1, 4}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; " + unmatched(2),
       true,
       {"vdb"}},
      {"no serials: X's disk comes back while a stale attachment, without disk, is dropped",
       {disk("vdb").listed(1, 3), disk("vdb").listed(5)},
       {{{kOther, attachment_of(kOther)}, {kThird, ""}},
        {{kOther}, {kThird, 1, 4, 1, kNever, 1, "available"}},
        true,
        {{kThird, ""}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; " + unmatched(2),
       true,
       {"vdb"}},
      // A disk there before and still there, of X's size, need not be X's: one volume gone
      // explains one disk gone, not two.
      {"no serials: X's disk comes back while C is detached, beside a disk of its size",
       {disk("vdb").listed(1, 3), disk("vdb").listed(5), disk("vdc").listed(1, 2), disk("vde")},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}},
        {{kOther}, {kThird, 1, 4}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; " + unmatched(2),
       true,
       {"vdb", "vdc", "vde"}},
      {"no serials but C's: X's disk comes back while C is detached, beside a disk of its size",
       {disk("vdb").listed(1, 3), disk("vdb").listed(5),
        disk("vdc").listed(1, 2).shows(kThird.substr(0, openstack::virtio_serial_length)),
        disk("vde")},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}},
        {{kOther}, {kThird, 1, 4}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; " + unmatched(2),
       true,
       {"vdb", "vdc", "vde"}},
      {"no serials: X's disk comes back while no volume leaves; own disk late",
       {disk("vdb").listed(1, 3), disk("vdb").listed(5), disk("vdc"), disk("vdd").listed(20)},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}}, {{kOther}, {kThird}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb', 'vdd'" + several,
       true,
       {"vdb", "vdc"}},
      {"no serials: C is detached while X's disk stays; own disk late",
       {disk("vdb"), disk("vdc").listed(1, 2), disk("vdd").listed(20)},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}},
        {{kOther}, {kThird, 1, 4}}},
       "",
       30,
       dev + "/vdd",
       21,
       "",
       true,
       {"vdb", "vdc"}},
      // The same with Y in use without a disk in the guest (a stale attachment, or a disk not yet
      // shown): Y owes no disk unless one that left may have been its own.
      {"no serials: C is detached while X's disk stays, Y (2 GiB) has no disk; own disk late",
       {disk("vdb"), disk("vdc").listed(1, 2), disk("vdd").listed(20)},
       {{{kOther, attachment_of(kOther)},
         {kThird, attachment_of(kThird)},
         {kFourth, attachment_of(kFourth)}},
        {{kOther}, {kThird, 1, 4}, {kFourth, 1, kNever, 1, kNever, 2}}},
       "",
       30,
       dev + "/vdd",
       21,
       "",
       true,
       {"vdb", "vdc"}},
      {"no serials: C is detached while X's disk stays, Y (1 GiB) has no disk; own disk late",
       {disk("vdb"), disk("vdc").listed(1, 2), disk("vdd").listed(20)},
       {{{kOther, attachment_of(kOther)},
         {kThird, attachment_of(kThird)},
         {kFourth, attachment_of(kFourth)}},
        {{kOther}, {kThird, 1, 4}, {kFourth}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdd'; " + unmatched(3),
       true,
       {"vdb", "vdc"}},
      // A volume whose disk names it owes that disk once: attached again, or its disk gone and
      // back, the disk that names it pays for the one that left.
      {"X's disk names it; X attached again, its disk gone and back; own disk without serial",
       {disk("vdb").listed(1, 3).shows(other_truncated),
        disk("vdb").listed(5).shows(other_truncated), disk("vdc").listed(8)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, kNever, 1, 3}}},
       "",
       30,
       dev + "/vdc",
       9,
       "",
       true,
       {"vdb"}},
      {"X's disk names it; its disk gone and back; own disk without serial",
       {disk("vdb").listed(1, 3).shows(other_truncated),
        disk("vdc").listed(5).shows(other_truncated), disk("vdd").listed(8)},
       {{{kOther, attachment_of(kOther)}}, {{kOther}}},
       "",
       30,
       dev + "/vdd",
       9,
       "",
       true,
       {"vdb"}},
      // What a volume still listed owes is what may be its own among the disks that left, one for
      // each volume: X (2 GiB) lost its disk and a hot-plugged disk of its size left too; X's disk
      // comes back, and this volume's disk is of another size.
      {"no serials: X's disk and a disk of its size leave, X's comes back; own disk of 1 GiB",
       {disk("vdb").sized(2ull << 30).listed(1, 3), disk("vdc").sized(2ull << 30).listed(1, 3),
        disk("vdb").sized(2ull << 30).listed(5), disk("vdd").listed(8)},
       {{{kOther, attachment_of(kOther)}}, {{kOther, 1, kNever, 1, kNever, 2}}},
       "",
       30,
       dev + "/vdd",
       9,
       "",
       true,
       {"vdb", "vdc"}},
      {"no serials: X in use without its disk, C's disk gone and back, both of 2 GiB; own of 1",
       {disk("vdb").sized(2ull << 30).listed(1, 3), disk("vdb").sized(2ull << 30).listed(5),
        disk("vdd").listed(8)},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}},
        {{kOther, 1, kNever, 1, kNever, 2}, {kThird, 1, kNever, 1, kNever, 2}}},
       "",
       30,
       dev + "/vdd",
       9,
       "",
       true,
       {"vdb"}},
      // A kernel without DISKSEQ: a disk listed before, unprocessed then (the kernel's device path
      // kept, slot 5), leaves; this volume's disk comes under its name at slot 6, and a disk of the
      // same size is hot-plugged after it.
      {"no DISKSEQ: own disk under the name of an unprocessed one that left, at another path",
       {disk("vdb").without_diskseq().at_slot(5).unprocessed_until(kNever).listed(1, 3),
        disk("vdb").without_diskseq().at_slot(6).listed(3), disk("vdc").listed(6)},
       {},
       "",
       30,
       dev + "/vdb",
       4,
       "",
       true,
       {"vdb"}},
      {"with DISKSEQ: own disk under the name of an unprocessed one that left, at another path",
       {disk("vdb").at_slot(5).unprocessed_until(kNever).listed(1, 3),
        disk("vdb").at_slot(6).listed(3), disk("vdc").listed(6)},
       {},
       "",
       30,
       dev + "/vdb",
       4,
       "",
       true,
       {"vdb"}},
      // Both disks of C (size not known: it fits any disk) and X (1 GiB) may have left: vdb, listed
      // first, fits both, vdc (2 GiB) only C. Each volume owes one, and both come back.
      {"no serials: two disks leave, one fits two volumes, the other one; both come back",
       {disk("vdb").listed(1, 3), disk("vdc").sized(2ull << 30).listed(1, 3), disk("vdb").listed(5),
        disk("vdc").sized(2ull << 30).listed(5)},
       {{{kOther, attachment_of(kOther)}, {kThird, attachment_of(kThird)}},
        {{kOther}, {kThird, 1, kNever, 1, kNever, 0}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; " + unmatched(3),
       true,
       {"vdb", "vdc"}},
      // X was being detached before, its disk already gone; it is attached again during the
      // lookup, with another attachment, and its new disk comes first: not a rollback.
      {"no serials: a volume detaching before is attached again, its new disk first",
       {disk("vdb").listed(6)},
       {{{kOther, ""}},
        {{kOther, 1, kNever, 1, 5, 1, "detaching", 5}},
        true,
        {{kOther, attachment_of(kOther)}}},
       "",
       30,
       "",
       30,
       in_doubt + "'vdb'; " + under_way + "' (its attachment was not done when this one began)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_scans(c.disks);
    for (const char* node : {"vdb", "sdb"})
      boost::filesystem::remove(path(std::string("/dev/") + node));
    const std::string reported = path("/dev/" + (c.reported.empty() ? "vdb" : c.reported));
    if (!c.reported.empty() && c.reported_node) write_file(reported, "");
    log_.clear();

    std::string found = "unchanged";
    // Before the attachment the disks show what they show at the first scan.
    std::vector<std::string> listed;
    listed.insert(listed.end(), c.also_before.begin(), c.also_before.end());
    const openstack::StateBefore before = scripted_state_before(listed, c.cloud, c.disks);
    const int result = openstack::find_volume_device_by_serial(
        kVolume, 1, reported, c.listed_before ? &before : nullptr, view(c.cloud), "krevanto", found,
        c.limit);
    EXPECT_EQ(result, c.device.empty() ? 1 : 0) << log_.all();
    EXPECT_EQ(found, c.device.empty() ? "unchanged" : c.device);
    EXPECT_EQ(runs("lsblk"), c.scans);
    EXPECT_EQ(log_.count("Warning"), 0) << log_.all();
    if (c.device.empty()) {
      EXPECT_EQ(log_.count("Error"), 1) << log_.all();
      EXPECT_TRUE(log_.has("Error", "can't find the block device of volume '" + kVolume +
                                        "' attached to VM 'krevanto', break by timeout " +
                                        std::to_string(c.limit) + c.error))
          << log_.all();
    } else {
      EXPECT_EQ(log_.count("Error"), 0) << log_.all();
      EXPECT_TRUE(log_.has("Debug", "is the local disk '" + c.device + "'")) << log_.all();
    }
  }
}

// A disk that names no volume has the volume's size in bytes, or is smaller by no more than the
// largest header that cryptsetup writes at the front of an encrypted volume (136 MiB).
TEST_F(DiskLookupTest, SizeOfADiskThatNamesNoVolume) {
  constexpr unsigned long long MiB = 1ull << 20, GiB = 1ull << 30;
  struct Case {
    unsigned long long volume_gib;
    unsigned long long bytes;
    bool taken;
  };
  const std::vector<Case> cases = {
      {1, GiB, true},
      {1, GiB - 2 * MiB, true},    // LUKS1
      {1, GiB - 16 * MiB, true},   // LUKS2 by default
      {1, GiB - 136 * MiB, true},  // LUKS2 with the largest metadata and keyslots areas
      {1, GiB - 137 * MiB, false},
      {1, 100 * MiB, false},
      {1, GiB + 512, false},
      {10, 19 * GiB / 2, false},
      {2048, 2048 * GiB - 512 * MiB, false},
      {2048, 2048 * GiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes for " + std::to_string(c.volume_gib) + " GiB");
    script_scans({disk("vdb").listed(2).sized(c.bytes)});
    const ScriptedCloud cloud;
    const openstack::StateBefore before = scripted_state_before({}, cloud);
    log_.clear();
    std::string found;
    EXPECT_EQ(openstack::find_volume_device_by_serial(kVolume, c.volume_gib, "", &before,
                                                      view(cloud), "krevanto", found, 5),
              c.taken ? 0 : 1)
        << log_.all();
    if (c.taken) {
      EXPECT_EQ(found, krevanto::paths::dev_dir() + "/vdb");
      continue;
    }
    EXPECT_TRUE(log_.has("Error", "; new disk(s) that are not this volume's: 'vdb' (" +
                                      std::to_string(c.bytes) +
                                      " bytes, not the size of the volume (" +
                                      std::to_string(c.volume_gib) + " GiB))"))
        << log_.all();
  }
}

// Another volume is detaching from the Krevanto VM while the state before is read: the cloud
// lists its attachment until a little after the guest has let its disk go. The volume's own disk
// is taken once the detachment has ended; the wait is bounded.
// A detachment from the Krevanto VM under way before the attachment: block storage reads the
// other volume `detaching`, or `available` while the compute service still lists it. Real clouds
// keep such volumes for good. A disk that names the volume is taken without waiting for it; a
// disk that names no volume is taken once the cloud lists it no more, and while it lists a stuck
// one, never: one Warning names that volume, once for the whole task.
TEST_F(DiskLookupTest, DetachmentUnderWayBeforeTheAttachment) {
  const std::string dev = krevanto::paths::dev_dir();
  struct Scene {
    const char* name;
    bool other;                 // the other volume is listed before the attachment
    const char* status;         // what block storage reads of it
    unsigned int listed_until;  // the lsblk run from which the cloud lists it no more
    unsigned int disk_until;    // the lsblk run from which its disk has gone (1: gone before)
    // The lsblk run from which the detachment has failed and been rolled back: block storage
    // reads the volume `in-use` again, with the attachment it had.
    unsigned int rolled_back_from = kNever;
    // Of a lookup that never takes a disk that names no volume, unless stuck: why.
    const char* failure = nullptr;
  };
  const std::vector<Scene> scenes = {
      {"no detachment", false, "", 0, 0},
      {"a detachment that ends after a few reads", true, "detaching", 6, 5},
      {"a volume stuck detaching, its disk still there", true, "detaching", kNever, kNever},
      {"a stale attachment of an available volume, its disk gone", true, "available", kNever, 1},
      {"a detachment rolled back, its disk still there", true, "detaching", kNever, kNever, 5},
      {"a detachment rolled back, its disk gone before the attachment", true, "detaching", kNever,
       1, 5},
      // The volume, attached as before, owes the disk that left: it may come back.
      {"a detachment rolled back after its disk left", true, "detaching", kNever, 4, 5,
       "new disk(s) in doubt: 'vdc'; the disks of VM 'krevanto' do not match its 2 attached "
       "volumes as they did before the attachment"},
  };
  struct OwnDisk {
    const char* bus;
    ScriptedDisk own;  // this volume's disk, from the lookup's first scan on
  };
  const std::vector<OwnDisk> buses = {
      {"virtio", disk("vdc").listed(3).shows(kTruncated)},
      {"virtio-scsi", disk("sdc").on(Bus::scsi).listed(3).shows(kVolume)},
      {"no serial", disk("vdc").listed(3)},
  };
  constexpr unsigned int kScans = 40;  // past the bound of a stuck detachment
  for (const Scene& scene : scenes) {
    for (const OwnDisk& bus : buses) {
      SCOPED_TRACE(std::string(scene.name) + ", " + bus.bus);
      const bool named = !bus.own.serial.empty();
      std::vector<ScriptedDisk> disks;
      if (scene.other && scene.disk_until > 1)
        disks.push_back(disk("vdb").listed(1, scene.disk_until));
      disks.push_back(bus.own);
      std::set<std::string> stuck;
      // Two attachments of one task, the second as the first.
      for (int attachment = 1; attachment <= 2; ++attachment) {
        script_scans(disks);
        log_.clear();
        unsigned int list_reads = 0;
        bool looking = false;
        openstack::AttachmentsView cloud;
        cloud.list_attached = [&](std::vector<std::string>& ids) {
          ++list_reads;
          ids.clear();
          if (scene.other && static_cast<unsigned int>(runs("lsblk")) < scene.listed_until)
            ids.push_back(kOther);
          if (looking) ids.push_back(kVolume);
          return 0;
        };
        cloud.attachment_state = [&](std::string const& id, std::string& status,
                                     std::string& attachment) {
          status = id == kVolume ? "in-use" : scene.status;
          if (static_cast<unsigned int>(runs("lsblk")) >= scene.rolled_back_from) status = "in-use";
          attachment = status == "available" ? "" : attachment_of(id);
          return 0;
        };
        openstack::StateBefore before;
        std::string failure;
        ASSERT_EQ(openstack::read_state_before(cloud, kVolume, "krevanto", before, failure), 0)
            << log_.all();
        EXPECT_EQ(list_reads, 2u);
        EXPECT_EQ(before.detaching.size(), scene.other ? 1u : 0u);
        looking = true;
        std::string found;
        const int result = openstack::find_volume_device_by_serial(
            kVolume, 1, "", &before, cloud, "krevanto", found, kScans, &stuck);
        const bool stuck_scene =
            scene.other && scene.listed_until == kNever && scene.rolled_back_from == kNever;
        if (named) {
          // Taken at the first scan of the lookup, the cloud read only before the attachment.
          EXPECT_EQ(result, 0) << log_.all();
          EXPECT_EQ(found, dev + "/" + bus.own.name);
          EXPECT_EQ(runs("lsblk"), 3);
          EXPECT_EQ(list_reads, 2u);
          EXPECT_EQ(log_.count("Warning"), 0) << log_.all();
          continue;
        }
        if (!stuck_scene && scene.failure == nullptr) {
          EXPECT_EQ(result, 0) << log_.all();
          EXPECT_EQ(found, dev + "/vdc");
          // Listed once more after the cloud's answers.
          const unsigned int freed = std::min(scene.listed_until, scene.rolled_back_from);
          EXPECT_EQ(runs("lsblk"), scene.other ? static_cast<int>(freed) + 1 : 4);
          EXPECT_EQ(log_.count("Warning"), 0) << log_.all();
          continue;
        }
        EXPECT_EQ(result, 1) << log_.all();
        EXPECT_EQ(runs("lsblk"), static_cast<int>(kScans) + 2);
        if (!stuck_scene) {
          EXPECT_EQ(log_.count("Warning"), 0) << log_.all();
          EXPECT_TRUE(log_.has("Error", scene.failure)) << log_.all();
          continue;
        }
        const std::string warning = "The detachment of volume '" + kOther +
                                    "' from VM 'krevanto' has not ended in 30 seconds: while the "
                                    "cloud lists it, only a disk that names volume '" +
                                    kVolume + "' can be taken";
        // Named once for the whole task.
        EXPECT_EQ(log_.count("Warning"), attachment == 1 ? 1 : 0) << log_.all();
        if (attachment == 1) {
          EXPECT_TRUE(log_.has("Warning", warning)) << log_.all();
        }
        EXPECT_TRUE(log_.has("Error", "under way: volume(s) '" + kOther + "' (" + scene.status +
                                          ", its detachment is stuck)"))
            << log_.all();
        EXPECT_EQ(stuck, std::set<std::string>{kOther});
      }
    }
  }
}

TEST_F(DiskLookupTest, LocalDisksWithTheirSizes) {
  const std::string prefix =
      "int openstack::list_local_disks(std::vector<openstack::LocalDisk>&): ";
  struct Case {
    const char* name;
    std::string output;
    int exit_status;
    int result;
    std::vector<std::pair<std::string, unsigned long long>> disks;
    std::string error;  // the end of the Error ("" for none)
  };
  const std::vector<Case> cases = {
      {"sizes as numbers and as digits; other types left out",
       R"({"blockdevices": [{"name": "vda", "type": "disk", "size": 21474836480},
           {"name": "loop0", "type": "loop", "size": 4096},
           {"name": "vdb", "type": "disk", "size": "1073741824"}]})",
       0,
       0,
       {{"vda", 21474836480ull}, {"vdb", 1073741824ull}},
       ""},
      {"a size that cannot be read is none",
       R"({"blockdevices": [{"name": "vdb", "type": "disk", "size": "1G"},
           {"name": "vdc", "type": "disk", "size": -1}, {"name": "vdd", "type": "disk"},
           {"name": "vde", "type": "disk", "size": null},
           {"name": "vdf", "type": "disk", "size": "99999999999999999999"}]})",
       0,
       0,
       {{"vdb", 0}, {"vdc", 0}, {"vdd", 0}, {"vde", 0}, {"vdf", 0}},
       ""},
      {"a name that is not plain is skipped",
       R"({"blockdevices": [{"name": "vdb; x", "type": "disk", "size": 1}]})",
       0,
       0,
       {},
       ""},
      {"no devices", R"({"blockdevices": []})", 0, 0, {}, ""},
      {"lsblk fails", "lsblk: unknown column\n", 1, 6, {}, "This command produced an error: "},
      {"not an object", "[]", 0, 6, {}, "json value is not block devices object"},
      {"no list", R"({"blockdevices": {}})", 0, 6, {}, "json is not an array of block devices"},
      {"no list at all", R"({})", 0, 6, {}, "json is not an array of block devices"},
      {"an entry that is no object",
       R"({"blockdevices": [7]})",
       0,
       6,
       {},
       "json value is not block device object"},
      {"an entry without a name",
       R"({"blockdevices": [{"type": "disk"}]})",
       0,
       6,
       {},
       "block device without a name or type"},
      {"a name that is no text",
       R"({"blockdevices": [{"name": 7, "type": "disk"}]})",
       0,
       6,
       {},
       "block device without a name or type"},
      {"cut short", R"({"blockdevices": [)", 0, 2, {}, "boost::json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove(path("/lsblk.runs"));
    scripted_program("lsblk", {c.output}, c.exit_status);
    log_.clear();
    std::vector<openstack::LocalDisk> disks;
    EXPECT_EQ(openstack::list_local_disks(disks), c.result);
    std::vector<std::pair<std::string, unsigned long long>> read;
    for (const auto& disk : disks) read.emplace_back(disk.name, disk.bytes);
    EXPECT_EQ(read, c.disks);
    EXPECT_EQ(log_.count("Error"), c.error.empty() ? 0 : 1) << log_.all();
    if (!c.error.empty()) {
      EXPECT_TRUE(log_.has("Error", prefix + c.error)) << log_.all();
    }
  }
}

// The cloud's attachments, the local disks and the cloud's attachments again: read until the
// two reads of the cloud agree, so that an attachment that ends (or begins) meanwhile is never
// counted on one side only.
TEST_F(DiskLookupTest, StateBeforeTheAttachment) {
  devices(state({device("vda", ""), device("vdb", kOther)}));
  write_file(path("/dev/vda"), "");
  struct Case {
    const char* name;
    // What the cloud lists at each read (the last one repeats), and whether it can be read.
    std::vector<std::vector<std::string>> lists;
    bool lsblk_works;
    int result;
    unsigned int list_reads;
    std::map<std::string, std::string> attachments;
    std::string log;  // a Warning, or the failure
  };
  const std::vector<Case> cases = {
      {"the same twice", {{kOther}}, true, 0, 2, {{kOther, attachment_of(kOther)}}, ""},
      {"a detachment ends while the disks are read: read again",
       {{kOther}, {}},
       true,
       0,
       4,
       {},
       ""},
      {"an attachment begins while the disks are read: read again",
       {{}, {kOther}},
       true,
       0,
       4,
       {{kOther, attachment_of(kOther)}},
       ""},
      {"never the same: only a disk that names the volume will be taken",
       {{kOther}, {}, {kOther}, {}, {kOther}, {}},
       true,
       1,
       6,
       {},
       "The attachments of VM 'krevanto' changed while they were read with its local disks, 3 "
       "times, before volume '" +
           kVolume + "' is attached: only a disk that names the volume will be taken"},
      {"the disks cannot be listed",
       {{kOther}},
       false,
       1,
       2,
       {},
       "The local disks of VM 'krevanto' could not be listed before volume '" + kVolume +
           "' is attached: only a disk that names the volume will be taken"},
      {"the cloud cannot be read",
       {},
       true,
       2,
       1,
       {},
       "unable to list the volumes attached to VM 'krevanto' before volume '" + kVolume +
           "' is attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.lsblk_works) scripted_program("lsblk", {"lsblk: failed\n"}, 1);
    log_.clear();
    unsigned int reads = 0;
    openstack::AttachmentsView cloud;
    cloud.list_attached = [&](std::vector<std::string>& ids) {
      ++reads;
      if (c.lists.empty()) return 6;
      ids = c.lists[std::min<std::size_t>(reads, c.lists.size()) - 1];
      return 0;
    };
    cloud.attachment_state = [](std::string const& id, std::string& status,
                                std::string& attachment) {
      status = "in-use";
      attachment = attachment_of(id);
      return 0;
    };
    openstack::StateBefore before;
    std::string failure;
    EXPECT_EQ(openstack::read_state_before(cloud, kVolume, "krevanto", before, failure), c.result);
    EXPECT_EQ(reads, c.list_reads);
    if (c.result == 2) {
      EXPECT_EQ(failure, c.log);
      continue;
    }
    EXPECT_EQ(log_.count("Warning"), c.log.empty() ? 0 : 1) << log_.all();
    if (!c.log.empty()) {
      EXPECT_TRUE(log_.has("Warning", c.log)) << log_.all();
      continue;
    }
    EXPECT_EQ(before.attachments, c.attachments);
    ASSERT_EQ(before.disks.size(), 2u);
    EXPECT_EQ(before.disks[1].name, "vdb");
    EXPECT_EQ(before.disks[1].serial, kOther);
    EXPECT_EQ(before.disks[1].bytes, 1073741824u);
    EXPECT_EQ(before.nodes, std::set<std::string>{path("/dev/vda")});
  }
}

// A disk that leaves while udev is asked about it would be counted as one udev does not know:
// the disks are listed again, and all of it read again when they differ.
TEST_F(DiskLookupTest, StateBeforeWhileADiskLeaves) {
  devices(state({device("vda", "")}));
  const std::string with =
      R"({"blockdevices": [{"name": "vda", "type": "disk", "size": 1073741824},
                           {"name": "nbd0", "type": "disk", "size": 1073741824}]})";
  const std::string without =
      R"({"blockdevices": [{"name": "vda", "type": "disk", "size": 1073741824}]})";
  scripted_program("lsblk", {with, without});
  openstack::AttachmentsView cloud;
  cloud.list_attached = [](std::vector<std::string>& ids) {
    ids.clear();
    return 0;
  };
  cloud.attachment_state = [](std::string const&, std::string&, std::string&) { return 0; };
  openstack::StateBefore before;
  std::string failure;
  ASSERT_EQ(openstack::read_state_before(cloud, kVolume, "krevanto", before, failure), 0);
  EXPECT_EQ(runs("lsblk"), 4);
  ASSERT_EQ(before.disks.size(), 1u);
  EXPECT_EQ(before.disks[0].name, "vda");
  EXPECT_TRUE(before.disks[0].known_to_udev);
}

// A disk that udev does not show while the state before is read (one appearing or leaving at that
// instant) shows nothing that would tell another disk under its name from it. vdb (1 GiB, no
// serial, PCI slot 5) is listed before the attachment; it leaves, this volume's disk comes under
// its name at slot 6, and a disk of the same size without serial is hot-plugged as vdc. The state
// before takes the lsblk runs 1 and 2, and each read again two more.
TEST_F(DiskLookupTest, StateBeforeWithADiskThatUdevDoesNotShow) {
  const std::string dev = krevanto::paths::dev_dir();
  struct Scene {
    const char* name;
    std::vector<ScriptedDisk> disks;
    int read;            // what reading the state before gives
    std::string device;  // "" for none
    int runs;
  };
  const std::vector<Scene> scenes = {
      {"udev never shows it: only a disk that names the volume can be taken",
       {disk("vdb").at_slot(5).unknown_to_udev_until(kNever).listed(1, 7),
        disk("vdb").at_slot(6).listed(7), disk("vdc").listed(7)},
       1,
       "",
       6 + 10},
      {"udev never shows it, a kernel without DISKSEQ; the hot-plugged disk comes later",
       {disk("vdb").without_diskseq().at_slot(5).unknown_to_udev_until(kNever).listed(1, 7),
        disk("vdb").without_diskseq().at_slot(6).listed(7), disk("vdc").listed(9)},
       1,
       "",
       6 + 10},
      {"udev shows it at the second read: own disk taken, the hot-plugged disk later",
       {disk("vdb").at_slot(5).unknown_to_udev_until(3).listed(1, 5),
        disk("vdb").at_slot(6).listed(5), disk("vdc").listed(8)},
       0,
       dev + "/vdb",
       6},
      {"control, known to udev: own disk taken, the hot-plugged disk later",
       {disk("vdb").at_slot(5).listed(1, 3), disk("vdb").at_slot(6).listed(3),
        disk("vdc").listed(6)},
       0,
       dev + "/vdb",
       4},
      {"control, known to udev: both at once, neither taken",
       {disk("vdb").at_slot(5).listed(1, 3), disk("vdb").at_slot(6).listed(3),
        disk("vdc").listed(3)},
       0,
       "",
       2 + 10},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    script_scans(scene.disks);
    log_.clear();
    bool looking = false;
    openstack::AttachmentsView cloud;
    cloud.list_attached = [&](std::vector<std::string>& ids) {
      ids.clear();
      if (looking) ids.push_back(kVolume);
      return 0;
    };
    cloud.attachment_state = [](std::string const& id, std::string& status,
                                std::string& attachment) {
      status = "in-use";
      attachment = attachment_of(id);
      return 0;
    };
    cloud.volume_gib = [](std::string const&, unsigned long long& gib) {
      gib = 1;
      return 0;
    };
    openstack::StateBefore before;
    std::string failure;
    const int read = openstack::read_state_before(cloud, kVolume, "krevanto", before, failure);
    EXPECT_EQ(read, scene.read) << log_.all();
    if (scene.read == 1) {
      EXPECT_TRUE(log_.has("Warning",
                           "udev does not show the local disk 'vdb' of VM 'krevanto' "
                           "before volume '" +
                               kVolume +
                               "' is attached: only a disk that names the volume will "
                               "be taken"))
          << log_.all();
    }
    looking = true;
    std::string found = "unchanged";
    const int result = openstack::find_volume_device_by_serial(
        kVolume, 1, "", read == 0 ? &before : nullptr, cloud, "krevanto", found, 10);
    EXPECT_EQ(result, scene.device.empty() ? 1 : 0) << log_.all();
    EXPECT_EQ(found, scene.device.empty() ? "unchanged" : scene.device);
    EXPECT_EQ(runs("lsblk"), scene.runs);
  }
}

// A detachment that ended while the state before was read left a volume counted that has no
// disk: the disk that names no volume is taken all the same, once the state is read again.
TEST_F(DiskLookupTest, DiskFoundAfterADetachmentDuringTheStateBefore) {
  devices(state({device("vda", "")}));
  unsigned int reads = 0;
  openstack::AttachmentsView cloud;
  cloud.list_attached = [&](std::vector<std::string>& ids) {
    // The other volume's detachment ends after the first read; this volume is listed from the
    // lookup on.
    ids = ++reads == 1 ? std::vector<std::string>{kOther} : std::vector<std::string>{};
    if (reads > 4) ids.push_back(kVolume);
    return 0;
  };
  cloud.attachment_state = [](std::string const& id, std::string& status, std::string& attachment) {
    status = "in-use";
    attachment = attachment_of(id);
    return 0;
  };
  openstack::StateBefore before;
  std::string failure;
  ASSERT_EQ(openstack::read_state_before(cloud, kVolume, "krevanto", before, failure), 0);
  devices(state({device("vda", ""), device("vdb", "")}));
  std::string found;
  EXPECT_EQ(
      openstack::find_volume_device_by_serial(kVolume, 1, "", &before, cloud, "krevanto", found, 5),
      0)
      << log_.all();
  EXPECT_EQ(found, path("/dev/vdb"));
}

// Why a disk was taken is in the log.
TEST_F(DiskLookupTest, LogSaysWhyTheDiskWasTaken) {
  const ScriptedCloud cloud;
  const openstack::StateBefore before = state_before({"vda"}, cloud);
  devices(state({device("vda", ""), device("vdb", "")}));
  std::string found;
  ASSERT_EQ(openstack::find_volume_device_by_serial(kVolume, 1, "", &before, view(cloud),
                                                    "krevanto", found),
            0);
  EXPECT_TRUE(log_.has("Debug", "Volume '" + kVolume + "' is the local disk '" + found +
                                    "' (the only new disk, which names no volume, while the cloud "
                                    "lists no other attachment to VM 'krevanto' under way)"))
      << log_.all();
  log_.clear();
  devices(state({device("vda", ""), device("vdb", kTruncated)}));
  ASSERT_EQ(openstack::find_volume_device_by_serial(kVolume, 1, "", &before, view(cloud),
                                                    "krevanto", found),
            0);
  EXPECT_TRUE(log_.has("Debug", "' (its serial number)")) << log_.all();
}

TEST_F(DiskLookupTest, VolumeDeviceRefusesBadInput) {
  devices(state({device("vdb", "")}));
  struct Case {
    std::string volume;
    std::string attachment;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "/dev/vdb", "volume id is empty"},
      {kVolume, "/dev/../etc/passwd", "reported a device path that is not plain"},
      {kVolume, "/dev/vdb; touch x", "reported a device path that is not plain"},
      {kVolume, "vdb", "reported a device path that is not plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attachment);
    log_.clear();
    std::string found;
    EXPECT_EQ(
        openstack::find_volume_device_by_serial(c.volume, 1, c.attachment, nullptr,
                                                openstack::AttachmentsView(), "krevanto", found),
        1);
    EXPECT_TRUE(log_.has("Error", c.error)) << log_.all();
  }
  EXPECT_TRUE(calls().empty());
}

}  // namespace
