// The disks of a machine with the files that hold them, from its directory or its running domain.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "common/kr_utils_common.h"
#include "one_double_fixture.h"
#include "opennebula/opennebula_vm_disks.h"
#include "opennebula/opennebula_xml.h"

using namespace kr_opennebula_common;
using Words = std::vector<std::string>;

namespace {

// Builds the JSON that `qemu-img info --output=json` gives for `file`, with a fixed virtual size
// of 10737418240 bytes (10 GiB). The `full-backing-filename` key is written only when `backing` is
// non-empty, so an empty `backing` ends the chain of files at `file`.
std::string qemu_img_json(const std::string& file, const std::string& backing) {
  std::string json = "{\n    \"virtual-size\": 10737418240,\n    \"filename\": \"" + file + "\",\n";
  if (!backing.empty()) json += "    \"full-backing-filename\": \"" + backing + "\",\n";
  return json + "    \"dirty-flag\": false\n}\n";
}

// Builds a host pool with one host (ID 0) named `name` whose VMS element lists each id in `vms` in
// order. An empty `vms` gives an empty VMS element, so no machine can be placed on any host.
std::string hosts(const std::string& name, const Words& vms) {
  std::string ids;
  for (const std::string& vm : vms) ids += "<ID>" + vm + "</ID>";
  return "<HOST_POOL><HOST><ID>0</ID><NAME>" + name + "</NAME><VMS>" + ids +
         "</VMS></HOST></HOST_POOL>";
}

// Wraps `disks` verbatim in the TEMPLATE of machine 42 (deploy ID one-42). Nothing is checked or
// closed, so a caller may leave the last DISK element open and close it itself.
std::string machine(const std::string& disks) {
  return "<VM><ID>42</ID><DEPLOY_ID>one-42</DEPLOY_ID><TEMPLATE>" + disks + "</TEMPLATE></VM>";
}

// Keeps only the log lines that start with "Error: " and strips that 7-character prefix.
// `rfind(prefix, 0) == 0` is a prefix test, not a search.
Words errors(const LogCapture& log) {
  Words found;
  for (const std::string& line : log.lines())
    if (line.rfind("Error: ", 0) == 0) found.push_back(line.substr(7));
  return found;
}

// The function signature that each error line of load_VM_devices starts with; the cases append the
// expected message suffix to it.
const char kLoadSignature[] =
    "int kr_opennebula_common::load_VM_devices(const std::string&, "
    "std::vector<opennebula_device_info>&, bool, bool, bool)";

}  // namespace

class VmDisksTest : public OneDoubleTest {
 protected:
  void SetUp() override {
    OneDoubleTest::SetUp();
    // The local node name, so that a case can place the machine on this node rather than on a
    // remote host.
    node_ = kr_utils_common::get_nodename();
  }
  // A fresh test root, scenario and log for the next case of a table.
  void restart() {
    // TearDown must run before SetUp so the previous case's root and answers are gone first; SetUp
    // here is the override, so `node_` is set again.
    TearDown();
    SetUp();
    // Clears the lines that SetUp or the previous case left, so each case counts only its own
    // errors.
    log.clear();
  }
  // Machine 42 on host h1 with `disks`, its running domain listing `listed`, and its disk 0: a
  // link to an image without a backing file.
  void answer_domain_on_h1(const std::string& disks, const std::string& listed) {
    answer({"onehost", "list", "-x"}, hosts("h1", {"42"}));
    answer({"onevm", "show", "42", "-x"}, machine(disks));
    // Lists the running domain's disks by asking virsh over qemu+ssh on h1 for the deploy ID
    // one-42; each output line is a target followed by its path.
    answer({"virsh", "-q", "-c", "qemu+ssh://root@h1/system", "-q", "domblklist", "one-42"},
           listed);
    // Resolves disk.0 through `readlink -f` over ssh; the doubled slash in the path matches the
    // path that domblklist reports.
    answer({"ssh", "root@h1", "/bin/readlink", "-f", "/var/lib/one//datastores/0/42/disk.0"},
           "/var/lib/one/datastores/1/top\n");
    // Reads the resolved image over ssh with `--force-share`, which lets qemu-img open an image
    // that a running domain holds; no backing file, so disk 0's chain is this one file.
    answer({"ssh", "root@h1", "/usr/bin/qemu-img", "info", "--force-share",
            "/var/lib/one/datastores/1/top", "--output=json"},
           qemu_img_json("/var/lib/one/datastores/1/top", ""));
  }
  std::string node_;
};

TEST_F(VmDisksTest, DisksFromTheMachineDirectory) {
  // Disk 0 resolves through two links: SOURCE names /images/current, and the machine directory's
  // disk.0 points at the image, whose backing file is base.
  const std::string image = write_file("/images/image.qcow2", "top");
  const std::string base = write_file("/images/base.qcow2", "base");
  const std::string source = link("/images/current", image);
  link("/ds/0/42/disk.0", image);
  // The machine sits on this node, so qemu-img is answered without ssh below.
  answer({"onehost", "list", "-x"}, hosts(node_, {"41", "42"}));
  // The log expects datastore 100 to be tried first and reported not found, then datastore 0;
  // datastore 0's doubled slashes are expected to come out as the single-slash directory logged
  // below.
  answer({"onedatastore", "list", "-x"},
         "<DATASTORE_POOL>"
         "<DATASTORE><ID>1</ID><TYPE>0</TYPE><BASE_PATH>" +
             under_root("/ds/1") +
             "</BASE_PATH></DATASTORE>"
             "<DATASTORE><ID>100</ID><TYPE>1</TYPE><BASE_PATH>" +
             under_root("/missing") +
             "</BASE_PATH></DATASTORE>"
             "<DATASTORE><ID>0</ID><BASE_PATH>" +
             root() + "//ds//0</BASE_PATH><TYPE>1</TYPE></DATASTORE></DATASTORE_POOL>");
  // Five disks: a persistent qcow2 file, a non-persistent Ceph RBD disk, a temporary fs disk, a
  // persistent Ceph disk without TARGET, and a Ceph CD-ROM.
  answer({"onevm", "show", "42", "-x"},
         machine("<DISK><DISK_ID>0</DISK_ID><DISK_TYPE>FILE</DISK_TYPE><IMAGE_ID>7</IMAGE_ID>"
                 "<PERSISTENT>YES</PERSISTENT><SIZE>10</SIZE><SOURCE>" +
                 source +
                 "</SOURCE><TARGET>vda</TARGET><TM_MAD>qcow2</TM_MAD><TYPE>FILE</TYPE></DISK>"
                 "<DISK><DISK_ID>1</DISK_ID><DISK_TYPE>RBD</DISK_TYPE><SOURCE>one/one-7</SOURCE>"
                 "<TARGET>vdb</TARGET><TM_MAD>ceph</TM_MAD><TYPE>RBD</TYPE></DISK>"
                 "<DISK><DISK_ID>2</DISK_ID><SIZE>1024</SIZE><TARGET>vdc</TARGET><TYPE>fs</TYPE>"
                 "</DISK>"
                 "<DISK><DISK_ID>3</DISK_ID><PERSISTENT>YES</PERSISTENT><SOURCE>one/one-8</SOURCE>"
                 "<TM_MAD>ceph</TM_MAD><TYPE>RBD</TYPE></DISK>"
                 "<DISK><DISK_ID>4</DISK_ID><DISK_TYPE>CDROM</DISK_TYPE><SOURCE>one/one-9"
                 "</SOURCE><TM_MAD>ceph</TM_MAD><TYPE>CDROM</TYPE></DISK>"));
  // The image names base as its backing file, and base names none, so the chain stops after two
  // files.
  answer({"qemu-img", "info", image, "--output=json"}, qemu_img_json(image, base));
  answer({"qemu-img", "info", base, "--output=json"}, qemu_img_json(base, ""));

  // One record is already present; five records afterwards show that the call appends four disks
  // and keeps what was there. The fs disk is not added.
  std::vector<opennebula_device_info> devices(1);
  // With the first two flags false, the disks are found through the machine directory rather than
  // the running domain; the third flag allows Ceph disks.
  ASSERT_EQ(load_VM_devices("42", devices, false, false, true), 0) << log.all();
  ASSERT_EQ(devices.size(), 5u);

  const opennebula_device_info& qcow2 = devices[1];
  EXPECT_EQ(qcow2.tm_mad, TM_MAD_QCOW2);
  EXPECT_EQ(qcow2.device_type, 2u);
  EXPECT_EQ(qcow2.storage_type, 1u);
  EXPECT_TRUE(qcow2.persistent);
  // SIZE is given in MiB: 10 × 1048576 = 10485760 bytes.
  EXPECT_EQ(qcow2.size, 10485760u);
  EXPECT_EQ(qcow2.image_id, "7");
  EXPECT_EQ(qcow2.disk_id, "0");
  EXPECT_EQ(qcow2.target, "vda");
  EXPECT_EQ(qcow2.source, image);
  // The files are the image, then each backing file that qemu-img reports, in chain order.
  EXPECT_EQ(qcow2.files, (Words{image, base}));
  // Without the domain there is no device path for the disk.
  EXPECT_TRUE(qcow2.device_file.empty());

  // Ceph disks without the domain: the machine's copy of a non-persistent image, else the image.
  const Words ceph_files[] = {{"one/one-7-42-1"}, {"one/one-8"}, {"one/one-9-42-4"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(devices[i + 2].tm_mad, TM_MAD_CEPH);
    EXPECT_EQ(devices[i + 2].files, ceph_files[i]) << i;
  }
  // The RBD disk has storage type 4, but the Ceph CD-ROM below has storage type 1.
  EXPECT_EQ(devices[2].storage_type, 4u);
  EXPECT_EQ(devices[4].device_type, 3u);  // the CD-ROM is listed
  EXPECT_EQ(devices[4].storage_type, 1u);

  const std::string directory = under_root("/ds/0/42");
  // "source: : " with its doubled colon is the logged text verbatim.
  for (const std::string& info :
       {"Trying to find path for VM '42' here: " + under_root("/missing/42") + " ...",
        std::string("not found"), "Trying to find path for VM '42' here: " + directory + " ...",
        std::string("Success"), "VM disk path: " + directory,
        "Disk found: " + directory + "/disk.0", "The disk is persistent, source: : " + image,
        std::string("The found disk is temporary (type: fs) - it won't be added to the backup")})
    EXPECT_TRUE(log.has("Info", info)) << info << "\n" << log.all();
  EXPECT_EQ(log.count("Error"), 0) << log.all();
}

TEST_F(VmDisksTest, DisksFromTheRunningDomain) {
  // A file disk, a Ceph disk and a temporary disk (whose DISK element the case closes).
  const std::string three_disks =
      "<DISK><DISK_ID>0</DISK_ID><SOURCE>/var/lib/one/datastores/1/abc</SOURCE>"
      "<TARGET>vda</TARGET><TM_MAD>qcow2</TM_MAD><TYPE>FILE</TYPE></DISK>"
      "<DISK><DISK_ID>1</DISK_ID><SOURCE>one/one-7</SOURCE><TARGET>vdb</TARGET>"
      "<TM_MAD>ceph</TM_MAD><TYPE>RBD</TYPE></DISK>"
      "<DISK><DISK_ID>2</DISK_ID><SIZE>1024</SIZE><TARGET>vdc</TARGET><TYPE>fs</TYPE>";
  // The domain reports disk paths under the doubled-slash directory and the Ceph disk by its
  // per-machine name one-7-42-1.
  const std::string three_listed =
      " vda      /var/lib/one//datastores/0/42/disk.0\n"
      " vdb      one/one-7-42-1\n"
      " vdc      /var/lib/one//datastores/0/42/disk.2\n";
  answer_domain_on_h1(three_disks + "<TM_MAD>ssh</TM_MAD></DISK>", three_listed);

  // The temporary disk's driver is not looked at until its TM_MAD walk: "ssh" is refused.
  std::vector<opennebula_device_info> devices;
  // The call fails with 1 but keeps the two records built before the temporary disk.
  EXPECT_EQ(load_VM_devices("42", devices, true, true, true), 1);
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_TRUE(log.has("Error", ": kr_module_quelm_vm does not yet support TM_MAD: ssh"))
      << log.all();

  restart();
  // This time the temporary disk has no TM_MAD and is accepted, and an lvm_lvm block disk follows
  // it.
  answer_domain_on_h1(three_disks +
                          "</DISK>"
                          "<DISK><DISK_ID>3</DISK_ID><SOURCE>/dev/vg/lv-one-9</SOURCE>"
                          "<TARGET>vdd</TARGET><TM_MAD>lvm_lvm</TM_MAD><TYPE>BLOCK</TYPE>"
                          "<DISK_TYPE>BLOCK</DISK_TYPE></DISK>",
                      three_listed + " vdd      /dev/vg/lv-one-9\n");
  // The logical volume is resolved with a plain readlink (no -f) over ssh.
  answer({"ssh", "root@h1", "/bin/readlink", "/dev/vg/lv-one-9"}, "/dev/dm-3\n");

  // Records from the failed call would otherwise stay, because the call appends.
  devices.clear();
  ASSERT_EQ(load_VM_devices("42", devices, true, true, true), 0) << log.all();
  ASSERT_EQ(devices.size(), 4u);
  // The device file is the path that domblklist gives; the files come from `readlink -f` of it
  // followed by qemu-img.
  EXPECT_EQ(devices[0].device_file, "/var/lib/one//datastores/0/42/disk.0");
  EXPECT_EQ(devices[0].files, Words{"/var/lib/one/datastores/1/top"});
  // The source stays the DISK element's SOURCE, not the resolved file.
  EXPECT_EQ(devices[0].source, "/var/lib/one/datastores/1/abc");
  // A Ceph disk of the domain is read through its device, not its Ceph name.
  EXPECT_EQ(devices[1].files, Words{"one/one-7-42-1"});
  EXPECT_EQ(devices[1].device_file, "one/one-7-42-1");
  // The temporary disk is listed with what its DISK element and the domain tell.
  EXPECT_EQ(devices[2].device_type, 5u);
  EXPECT_EQ(devices[2].disk_id, "2");
  // 1024 MiB × 1048576 = 1073741824 bytes.
  EXPECT_EQ(devices[2].size, 1073741824u);
  EXPECT_EQ(devices[2].target, "vdc");
  EXPECT_EQ(devices[2].device_file, "/var/lib/one//datastores/0/42/disk.2");
  EXPECT_TRUE(devices[2].files.empty());
  EXPECT_TRUE(log.has("Info", "The found disk is temporary (type: fs)")) << log.all();
  EXPECT_EQ(devices[3].tm_mad, TM_MAD_LVM_LVM);
  EXPECT_EQ(devices[3].storage_type, 2u);
  // An LVM disk's file is the readlink target, not the volume path.
  EXPECT_EQ(devices[3].files, Words{"/dev/dm-3"});
  // Neither the machine's directory nor Ceph names are asked for.
  for (const Words& call : call_vectors()) EXPECT_NE(call[0], "onedatastore");
}

TEST_F(VmDisksTest, DisksThatCannotBeRead) {
  // One failing disk per row: a description, the DISK elements after the good first disk, whether
  // Ceph is allowed, and the exact suffix of the one expected error.
  struct Case {
    const char* what;
    std::string disks;
    bool rbd_supported;
    std::string error;
  } cases[] = {
      {"known driver not handled", "<DISK><TM_MAD>lvm_thin</TM_MAD></DISK>", true,
       ": kr_module_quelm_vm does not yet support TM_MAD: lvm_thin"},
      {"unknown driver", "<DISK><TM_MAD>nfs</TM_MAD></DISK>", true,
       ": unsupported TM_MAD value: nfs"},
      {"Ceph without support",
       "<DISK><DISK_ID>x</DISK_ID><TYPE>floppy</TYPE><TM_MAD>ceph</TM_MAD></DISK>", false,
       ": module doesn't support Ceph RADOS block devices: required qemu version at least 2.11"},
      {"unknown type", "<DISK><TM_MAD>ceph</TM_MAD><TYPE>floppy</TYPE></DISK>", true,
       ": unsupported type: floppy"},
      {"no driver at DISK_ID",
       "<DISK><DISK_ID>0</DISK_ID><SOURCE>s</SOURCE><TARGET>vda</TARGET></DISK>", true,
       ": unsupported TM_MAD type: -1"},
      {"no driver at SOURCE", "<DISK><SOURCE>s</SOURCE><DISK_ID>0</DISK_ID></DISK>", true,
       ": unsupported TM_MAD type: -1"},
      {"no driver at TARGET", "<DISK><TARGET>vda</TARGET><DISK_ID>0</DISK_ID></DISK>", true,
       ": unsupported TM_MAD type:"},
      {"unknown disk type", "<DISK><TM_MAD>ceph</TM_MAD><DISK_TYPE>GLUSTER</DISK_TYPE></DISK>",
       true, ": unsupported disk type: GLUSTER"},
      {"size that is no number", "<DISK><TM_MAD>ceph</TM_MAD><SIZE>big</SIZE></DISK>", true,
       ": stoull"},
  };
  for (const Case& c : cases) {
    // Each row needs fresh answers and an empty log so that exactly one error line can be
    // asserted.
    restart();
    answer({"onehost", "list", "-x"}, hosts("h1", {"42"}));
    // A good disk first: its record stays when a later disk fails.
    answer({"onevm", "show", "42", "-x"},
           machine("<DISK><DISK_ID>0</DISK_ID><SOURCE>one/one-1</SOURCE><TM_MAD>ceph</TM_MAD>"
                   "</DISK>" +
                   c.disks));
    std::vector<opennebula_device_info> devices;
    EXPECT_EQ(load_VM_devices("42", devices, false, false, c.rbd_supported), 1) << c.what;
    // Without Ceph support, even the good first disk fails, so no record is kept.
    EXPECT_EQ(devices.size(), c.rbd_supported ? 1u : 0u) << c.what;
    const Words lines = errors(log);
    ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << log.all();
    // Exact equality: the whole line is the signature followed by the case's suffix.
    EXPECT_EQ(lines[0], kLoadSignature + c.error) << c.what;
  }
}

TEST_F(VmDisksTest, MachineThatCannotBeRead) {
  const std::string sig = kLoadSignature;
  answer({"onehost", "list", "-x"}, hosts("h1", {"1", "2", "3"}));
  // Exit status 255 is a failed show; its output is echoed in the third error line.
  answer({"onevm", "show", "1", "-x"}, "gone", 255);
  // An unclosed root fails to parse; the next show's root is not VM.
  answer({"onevm", "show", "2", "-x"}, "<VM");
  answer({"onevm", "show", "3", "-x"}, "<IMAGE/>");
  std::vector<opennebula_device_info> devices;
  EXPECT_EQ(load_VM_devices("1", devices, false, false, true), 1);
  // The failing command is echoed with the machine id quoted as one shell word.
  EXPECT_EQ(errors(log), (Words{sig + ": can't get info for VM: 1",
                                "Command was: " + xml::program_word(under_root("/usr/bin/onevm")) +
                                    " show '1' -x",
                                "Command output: gone"}));
  log.clear();
  EXPECT_EQ(load_VM_devices("2", devices, false, false, true), 1);
  EXPECT_EQ(errors(log), Words{sig + ": document not parsed successfully"});
  log.clear();
  EXPECT_EQ(load_VM_devices("3", devices, false, false, true), 1);
  EXPECT_EQ(errors(log), Words{sig + ": document of the wrong type, root node != VM:"});
  log.clear();
  // Machine 4 is listed on no host, so its host cannot be found.
  EXPECT_EQ(load_VM_devices("4", devices, false, false, true), 1);
  EXPECT_EQ(errors(log), Words{sig + ": can't get the hostname where VM resides"});
  // No failed call adds a record.
  EXPECT_TRUE(devices.empty());
}

TEST_F(VmDisksTest, MachineDirectoryOnAnotherHost) {
  // There are two type-1 base paths; the second holds a blank and an apostrophe and must reach
  // `test -d` over ssh as one argument.
  answer({"onedatastore", "list", "-x"},
         "<DATASTORE_POOL><DATASTORE><TYPE>1</TYPE><BASE_PATH>/var/lib/one//datastores/0"
         "</BASE_PATH></DATASTORE><DATASTORE><TYPE>2</TYPE><BASE_PATH>/files</BASE_PATH>"
         "</DATASTORE><DATASTORE><TYPE>1</TYPE><BASE_PATH>/srv/one it's/100</BASE_PATH>"
         "</DATASTORE></DATASTORE_POOL>");
  answer({"onevm", "show", "42", "-x"}, machine(""));
  answer({"onehost", "list", "-x"}, hosts("h1", {"42"}));
  // The first candidate, with its doubled slash collapsed, is missing (exit 1), so the search goes
  // on to the next one.
  answer({"ssh", "root@h1", "test", "-d", "/var/lib/one/datastores/0/42"}, "", 1);
  answer({"ssh", "root@h1", "test", "-d", "/srv/one it's/100/42"}, "");
  // On success the old value is overwritten with the found directory.
  std::string path = "old";
  EXPECT_EQ(get_real_vm_path("42", path), 0) << log.all();
  EXPECT_EQ(path, "/srv/one it's/100/42");

  // Found nowhere.
  restart();
  answer({"onedatastore", "list", "-x"},
         "<DATASTORE_POOL><DATASTORE><TYPE>1</TYPE><BASE_PATH>/ds</BASE_PATH></DATASTORE>"
         "</DATASTORE_POOL>");
  answer({"onevm", "show", "42", "-x"}, machine(""));
  answer({"onehost", "list", "-x"}, hosts("h1", {"42"}));
  answer({"ssh", "root@h1", "test", "-d", "/ds/42"}, "", 1);
  path = "old";
  EXPECT_EQ(get_real_vm_path("42", path), 1);
  // On failure `path` keeps its previous value.
  EXPECT_EQ(path, "old");
  EXPECT_EQ(errors(log),
            Words{"int kr_opennebula_common::get_real_vm_path(const std::string&, std::string&): "
                  "couldn't find real path to VM: 42. Please check VM configuration and VM's "
                  "files placement"});
}

TEST_F(VmDisksTest, MachineDirectoryFailures) {
  const std::string sig =
      "int kr_opennebula_common::get_real_vm_path(const std::string&, std::string&)";
  // A failed datastore listing gives two error lines: one starting with the signature and ":
  // command ", then the command's output.
  answer({"onedatastore", "list", "-x"}, "denied", 255);
  std::string path;
  EXPECT_EQ(get_real_vm_path("42", path), 1);
  Words lines = errors(log);
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[0].rfind(sig + ": command ", 0), 0u);
  EXPECT_EQ(lines[1], "denied");

  restart();
  answer({"onedatastore", "list", "-x"}, "<DATASTORE_POOL/>");
  answer({"onevm", "show", "42", "-x"}, machine(""));
  // An empty pool and a host that lists only machine 7 leave no place for machine 42.
  answer({"onehost", "list", "-x"}, hosts("h1", {"7"}));
  EXPECT_EQ(get_real_vm_path("42", path), 1);
  EXPECT_TRUE(log.has("Error", sig + ": can't get workplace for VM: 42")) << log.all();

  restart();
  answer({"onedatastore", "list", "-x"}, "<DATASTORE/>");
  EXPECT_EQ(get_real_vm_path("42", path), 1);
  // A root other than DATASTORE_POOL is refused before any machine lookup.
  EXPECT_EQ(errors(log), Words{sig + ": document of the wrong type, root node != DATASTORE_POOL"});
}

TEST_F(VmDisksTest, TemporaryDiskElement) {
  const std::string sig =
      "int kr_opennebula_common::get_temporary_disk_info(xmlDoc*, xmlNode*, "
      "opennebula_device_info&)";
  // SIZE 0x10 is read as hex: 16 MiB = 16777216 bytes. The second DISK has no DISK_ID, and NIC is
  // not a DISK.
  const std::string text =
      "<VM><DISK><DISK_ID>2</DISK_ID><SIZE>0x10</SIZE><TARGET>vdc</TARGET></DISK>"
      "<DISK><SIZE>1</SIZE></DISK><NIC/></VM>";
  // The document owns the parsed tree; the nodes below are valid only while it lives.
  xml::Document document(xmlParseMemory(text.data(), static_cast<int>(text.size())));
  ASSERT_TRUE(document);
  xmlNode* top = xmlDocGetRootElement(document.get());
  const std::vector<xmlNode*> disks = xml::children(top, "DISK");
  opennebula_device_info device;
  EXPECT_EQ(get_temporary_disk_info(document.get(), disks[0], device), 0);
  EXPECT_EQ(device.disk_id, "2");
  EXPECT_EQ(device.size, 16777216u);
  EXPECT_EQ(device.target, "vdc");

  opennebula_device_info other;
  // A DISK without DISK_ID fails and a non-DISK node fails; the two errors are asserted in call
  // order.
  EXPECT_EQ(get_temporary_disk_info(document.get(), disks[1], other), 1);
  EXPECT_EQ(get_temporary_disk_info(document.get(), xml::first_child(top, "NIC"), other), 1);
  EXPECT_EQ(errors(log), (Words{sig + ": got empty disk_id string",
                                sig + ": wrong XML node, expected 'DISK' info"}));
}
