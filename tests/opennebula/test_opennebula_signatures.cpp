// Image records from oneimage, and the unique signatures that identify an image's content.
#include <boost/filesystem.hpp>

#include "common/kr_paths.h"
#include "one_documents.h"
#include "opennebula/opennebula_images.h"

using namespace kr_opennebula_common;
using Words = std::vector<std::string>;

namespace {

// The digest expected for content "abc", used wherever the tests write "abc" to a file.
const char* const kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";
// A second digest, returned by scripted md5sum answers, that differs from kAbcMd5 so a changed
// image can be told apart.
const char* const kOtherMd5 = "d41d8cd98f00b204e9800998ecf8427e";
const char* const kUuid = "Qx1w2E-aBcD-eFgH-iJkL-mNoP-qRsT-uVwXyZ";  // no MD5: 38 characters

// Deterministic content in which byte i is (7i + 3) mod 256; for example byte 0 is 3, byte 1 is 10
// and byte 37 is 262 mod 256 = 6.
std::string bytes(std::size_t count) {
  std::string data(count, '\0');
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<char>((i * 7 + 3) % 256);
  return data;
}

// A listing with a header, a fixed volume lv-one-1 holding "other-uuid", and then the given volume
// in vg-one whose last column is the given uuid.
std::string lvs_output(const std::string& volume, const std::string& uuid) {
  return "  LV VG #Seg Attr LSize Maj Min KMaj KMin LV_UUID\n"
         "  lv-one-1 vg-one 1 -wi-ao---- 1.00g -1 -1 253 1 other-uuid\n"
         "  " +
         volume + " vg-one 1 -wi-ao---- 10.00g -1 -1 253 3 " + uuid + "\n";
}

}  // namespace

class OneSignatures : public OneImageCase {
 protected:
  // An LVM volume: a link named like the volume to a "device" file with `content`.
  std::string lvm_volume(const std::string& volume, const std::string& content) {
    // The device file sits at /dev/dm-<volume>, which is the path the tests later pass to md5sum
    // through under_root.
    const std::string device = write_file("/dev/dm-" + volume, content);
    // The returned link is the image source; resolving it leads to the device, which is what the
    // source becomes after a signature is calculated.
    return link("/dev/vg-one/" + volume, device);
  }
};

TEST_F(OneSignatures, Md5OfFiles) {
  struct Case {
    std::string content;
    const char* md5;
  } cases[] = {
      {"abc", kAbcMd5},
      {bytes(1), "8666683506aacd900bbd5a74ac4edf68"},
      {bytes(4096), "d105289f5617c241f52a191c6b2fc809"},  // one full block
      {bytes(8193), "4240ffc639e2b72d71ab671c0c39cf7e"},  // two full blocks and one byte
  };
  // The same path is rewritten for each case, and the digest starts as "previous" so that each
  // result is seen to be written.
  for (const Case& c : cases) {
    const std::string path = write_file("/images/f", c.content);
    std::string md5 = "previous";
    EXPECT_EQ(calc_md5sum(path, md5), 0) << c.content.size();
    EXPECT_EQ(md5, c.md5) << c.content.size();
  }
  EXPECT_EQ(log.count("Error"), 0) << log.all();
}

TEST_F(OneSignatures, Md5OfEmptyAndMissingFiles) {
  const std::string empty = write_file("/images/empty", "");
  std::string md5;
  EXPECT_EQ(calc_md5sum(empty, md5), 1);
  EXPECT_TRUE(log.has("Error", ": got empty md5sum for the file: " + empty)) << log.all();
  // The second call on the same empty file returns 0 and leaves "kept": the result follows whether
  // the output ends up empty, not the file alone, since the first call with an empty output
  // returned 1.
  md5 = "kept";
  EXPECT_EQ(calc_md5sum(empty, md5), 0);  // an empty file is not hashed
  EXPECT_EQ(md5, "kept");

  // A missing file returns 1 with "can't open file" and the path.
  EXPECT_EQ(calc_md5sum(under_root("/images/none"), md5), 1);
  EXPECT_TRUE(log.has("Error", ": can't open file: " + under_root("/images/none"))) << log.all();
}

TEST_F(OneSignatures, Md5OfBlockDevices) {
  // The path holds a space and an apostrophe and must reach md5sum as one argument; the digest is
  // the first word of the output.
  answer({"md5sum", "/dev/vg one/it's"}, std::string(kOtherMd5) + "  /dev/vg one/it's\n");
  // md5sum fails with no output: the call returns 1, empties the digest, and logs the empty digest
  // as the reason.
  answer({"md5sum", "/dev/none"}, "", 1, "md5sum: /dev/none: No such file or directory\n");
  std::string md5;
  EXPECT_EQ(calc_md5sum_for_block_device("/dev/vg one/it's", md5), 0);
  EXPECT_EQ(md5, kOtherMd5);
  EXPECT_EQ(calc_md5sum_for_block_device("/dev/none", md5), 1);
  EXPECT_EQ(md5, "");
  EXPECT_TRUE(log.has("Error", ": got empty md5sum for: /dev/none")) << log.all();
}

TEST_F(OneSignatures, LvmUuid) {
  answer({"lvs", "--verbose"}, lvs_output("lv-one-7", kUuid));
  std::string uuid;
  EXPECT_EQ(get_image_uuid("/dev/vg-one/lv-one-7", uuid), 0);
  EXPECT_EQ(uuid, kUuid);
  EXPECT_EQ(get_image_uuid("/dev/vg-one/lv-one-9", uuid), 1);
  EXPECT_TRUE(log.has("Error", ": got empty uuid for: /dev/vg-one/lv-one-9")) << log.all();
  // A source without a slash is refused before lvs runs, which the call count below confirms.
  EXPECT_EQ(get_image_uuid("lv-one-7", uuid), 1);
  EXPECT_TRUE(log.has("Error", ": got wrong source: lv-one-7")) << log.all();
  EXPECT_EQ(calls().size(), 2u);  // a source without "/" asks nothing
}

TEST_F(OneSignatures, LvmUuidOfTheVolumeNamedExactly) {
  const char* const kTenUuid = "Ten10E-aBcD-eFgH-iJkL-mNoP-qRsT-uVwXyZ";
  // The listing puts lv-one-10 before lv-one-1, lists lv-one-2 in two volume groups, and has
  // vg-lv-one-3, whose name contains lv-one-3, so only an exact match on the volume name column
  // counts.
  answer({"lvs", "--verbose"}, std::string("  LV VG #Seg Attr LSize Maj Min KMaj KMin LV_UUID\n") +
                                   "  lv-one-10 vg-one 1 -wi-ao---- 1.00g -1 -1 253 1 " + kTenUuid +
                                   "\n  lv-one-1 vg-one 1 -wi-ao---- 1.00g -1 -1 253 2 " + kUuid +
                                   "\n  lv-one-2 vg-one 1 -wi-ao---- 1.00g -1 -1 253 3 u-two\n"
                                   "  lv-one-2 vg-two 1 -wi-ao---- 1.00g -1 -1 253 4 u-2b\n"
                                   "  vg-lv-one-3 vg-one 1 -wi-ao---- 1.00g -1 -1 253 5 u-3\n");
  struct Case {
    std::string source;
    int result;
    std::string uuid;
    std::string error;
  } cases[] = {
      {"/dev/vg-one/lv-one-1", 0, kUuid, ""},
      {"/dev/vg-one/lv-one-10", 0, kTenUuid, ""},
      // A name that is only a part of another volume's name, or of another field, names none.
      {"/dev/vg-one/lv-one-3", 1, "", ": got empty uuid for: /dev/vg-one/lv-one-3"},
      {"/dev/vg-one/vg-one", 1, "", ": got empty uuid for: /dev/vg-one/vg-one"},
      {"/dev/vg-one/lv-one-2", 1, "before",
       ": more than one logical volume named lv-one-2 for: /dev/vg-one/lv-one-2"},
  };
  for (const Case& c : cases) {
    log.clear();
    std::string uuid = "before";
    EXPECT_EQ(get_image_uuid(c.source, uuid), c.result) << c.source;
    EXPECT_EQ(uuid, c.uuid) << c.source;
    if (!c.error.empty()) {
      EXPECT_TRUE(log.has("Error", c.error)) << log.all();
    }
  }
}

TEST_F(OneSignatures, LvmUuidWhenLvsFails) {
  // lvs exits with 5 and a message on its error stream; the uuid stays "before", and the report
  // names lvs by its full path and quotes the message.
  answer({"lvs", "--verbose"}, "", 5, "/dev/mapper/control: open failed: Permission denied\n");
  std::string uuid = "before";
  EXPECT_EQ(get_image_uuid("/dev/vg-one/lv-one-7", uuid), 1);
  EXPECT_EQ(uuid, "before");
  EXPECT_TRUE(log.has("Error", ": the following command produced an error: " +
                                   under_root("/usr/sbin/lvs") + " --verbose"))
      << log.all();
  EXPECT_TRUE(log.has("Error", "Command output: /dev/mapper/control: open failed")) << log.all();
}

TEST_F(OneSignatures, CephImageId) {
  // Each rbd call carries --id libvirt --format xml after the source.
  const Words one_12{"rbd", "info", "one/one-12", "--id", "libvirt", "--format", "xml"};
  // Two id elements: the first one is returned.
  answer(one_12, "<image><name>one-12</name><id>5e3a1b2c</id><id>second</id></image>\n");
  answer({"rbd", "info", "one/one-13", "--id", "libvirt", "--format", "xml"},
         "<image><name>one-13</name></image>\n");
  answer({"rbd", "info", "one/one-14", "--id", "libvirt", "--format", "xml"}, "<images/>\n");
  answer({"rbd", "info", "one/one-15", "--id", "libvirt", "--format", "xml"}, "", 2,
         "rbd: error opening image one-15\n");
  std::string id;
  EXPECT_EQ(get_ceph_image_id("one/one-12", id), 0);
  EXPECT_EQ(id, "5e3a1b2c");
  id.clear();
  EXPECT_EQ(get_ceph_image_id("one-12", id), 0);  // no pool: the whole source
  EXPECT_EQ(id, "5e3a1b2c");

  // With no id element the message names the image without its pool and quotes the whole output.
  EXPECT_EQ(get_ceph_image_id("one/one-13", id), 1);
  EXPECT_TRUE(log.has("Error",
                      ": unable to get id of CEPH image \"one-13\" in 'rbd info' command "
                      "output: <image><name>one-13</name></image>"))
      << log.all();
  EXPECT_EQ(get_ceph_image_id("one/one-14", id), 1);
  // The root is checked against the lowercase "image", so <images/> is a wrong root.
  EXPECT_TRUE(log.has("Error", ": document of the wrong type, root node != image:")) << log.all();
  EXPECT_EQ(get_ceph_image_id("one/one-15", id), 1);
  // The failed rbd command is logged by its bare name, with the source single-quoted.
  EXPECT_TRUE(log.has("Error",
                      ": the following command produced an error: rbd info "
                      "'one/one-15' --id libvirt --format xml"))
      << log.all();
  // The failures left the id as the first lookup set it.
  EXPECT_EQ(id, "5e3a1b2c");
}

TEST_F(OneSignatures, CalculateBySourceAndDriver) {
  const std::string file = write_file("/images/abc", "abc");
  const std::string file_link = link("/ds/1/disk", file);
  const std::string volume = lvm_volume("lv-one-7", "abc");
  const std::string device = under_root("/dev/dm-lv-one-7");
  answer({"lvs", "--verbose"}, lvs_output("lv-one-7", kUuid));
  // md5sum is answered only for the device path, so a block image is hashed through its resolved
  // device and not through the link.
  answer({"md5sum", device}, std::string(kOtherMd5) + "  " + device + "\n");
  answer({"rbd", "info", "one/one-12", "--id", "libvirt", "--format", "xml"},
         "<image><id>5e3a1b2c</id></image>");

  struct Case {
    const char* what;
    opennebula_disk_type disk_type;
    opennebula_image_type type;
    std::string source;
    TM_MAD_TYPE tm_mad;
    bool md5_for_block_device;
    // The call's result is expected to be true exactly when a signature is expected.
    std::string signature;  // empty: no signature
    std::string source_after;
  } cases[] = {
      {"file by link", DISK_TYPE_FILE, IMAGE_TYPE_OS, file_link, TM_MAD_QCOW2, false, kAbcMd5,
       file},
      {"lvm uuid", DISK_TYPE_BLOCK, IMAGE_TYPE_OS, volume, TM_MAD_LVM_LVM, false, kUuid, device},
      {"lvm md5", DISK_TYPE_BLOCK, IMAGE_TYPE_DATABLOCK, volume, TM_MAD_LVM_LVM, true, kOtherMd5,
       device},
      {"block elsewhere", DISK_TYPE_BLOCK, IMAGE_TYPE_CDROM, volume, TM_MAD_FS_LVM, false,
       kOtherMd5, device},
      {"kernel", DISK_TYPE_BLOCK, IMAGE_TYPE_KERNEL, volume, TM_MAD_LVM_LVM, false, "", device},
      {"ceph", DISK_TYPE_RBD, IMAGE_TYPE_OS, "one/one-12", TM_MAD_CEPH, false, "5e3a1b2c",
       "one/one-12"},
  };
  for (const Case& c : cases) {
    log.clear();
    oneimage image;
    image.disk_type = c.disk_type;
    image.type = c.type;
    image.source = c.source;
    EXPECT_EQ(calculate_unique_signature(image, c.tm_mad, c.md5_for_block_device),
              !c.signature.empty())
        << c.what;
    EXPECT_EQ(image.unique_signature, c.signature) << c.what;
    EXPECT_EQ(image.source, c.source_after) << c.what;
    // The Info line names the source as given, while the Error line names the resolved source.
    EXPECT_TRUE(log.has("Info", ": determining unique signature for the image source: " + c.source))
        << c.what;
    EXPECT_EQ(log.has("Error",
                      ": can't determine unique signature for the image source: " + c.source_after),
              c.signature.empty())
        << c.what << "\n"
        << log.all();
  }
}

TEST_F(OneSignatures, CalculateRefusals) {
  oneimage image;
  image.disk_type = DISK_TYPE_CDROM;
  EXPECT_FALSE(calculate_unique_signature(image, TM_MAD_QCOW2, false));
  // A CDROM disk is refused by name before its source is looked at.
  EXPECT_TRUE(log.has("Error", ": unsupported disk type: CDROM")) << log.all();

  log.clear();
  image.disk_type = DISK_TYPE_FILE;
  // A dangling link fails without the "can't determine unique signature" line that other failures
  // add.
  image.source = link("/ds/1/gone", "nowhere");
  EXPECT_FALSE(calculate_unique_signature(image, TM_MAD_QCOW2, false));
  EXPECT_FALSE(log.has("Error", "can't determine unique signature")) << log.all();
}

TEST_F(OneSignatures, ImageAttributes) {
  const std::string file = write_file("/images/web", "abc");
  // The document has TYPE both before and after DISK_TYPE, and SIZE 2048 in MB, which becomes 2048
  // × 1024 × 1024 = 2147483648 bytes.
  image("7",
        "<ID>7</ID><NAME>web &amp; db</NAME><TYPE>2</TYPE><DISK_TYPE>0</DISK_TYPE><TYPE>5</TYPE>"
        "<SIZE>2048</SIZE><DATASTORE_ID>100</DATASTORE_ID><PERSISTENT>1</PERSISTENT><SOURCE>" +
            file +
            "</SOURCE><TEMPLATE><DEV_PREFIX>vd</DEV_PREFIX><DRIVER>qcow2</DRIVER></TEMPLATE>");
  datastore("100", 0, "qcow2");
  oneimage record;
  // The preset restore_name shows that reading the attributes leaves it alone.
  record.restore_name = "restored";
  EXPECT_EQ(get_image_attributes("7", record, false), 0) << log.all();
  EXPECT_EQ(record.id, "7");
  EXPECT_EQ(record.name, "web & db");
  EXPECT_EQ(record.restore_name, "restored");
  EXPECT_EQ(record.datastore_id, "100");
  EXPECT_EQ(record.dev_prefix, "vd");
  EXPECT_EQ(record.driver, "qcow2");
  EXPECT_EQ(record.type, IMAGE_TYPE_DATABLOCK);  // the TYPE after DISK_TYPE is not read
  EXPECT_EQ(record.disk_type, DISK_TYPE_FILE);
  EXPECT_EQ(record.persistent, "1");
  EXPECT_EQ(record.size, 2147483648ull);
  EXPECT_EQ(record.source, file);
  EXPECT_EQ(record.unique_signature, kAbcMd5);
  // The disk type was given: the datastore is asked only for its driver.
  EXPECT_EQ(call_vectors(), (std::vector<Words>{{"oneimage", "show", "7", "-x"},
                                                {"onedatastore", "show", "100", "-x"}}));
}

TEST_F(OneSignatures, ImageAttributesDeriveTheDiskType) {
  const std::string file = write_file("/images/abc", "abc");
  const std::string volume = lvm_volume("lv-one-3", "x");
  answer({"rbd", "info", "one/one-2", "--id", "libvirt", "--format", "xml"},
         "<image><id>ceph-2</id></image>");
  answer({"lvs", "--verbose"}, lvs_output("lv-one-3", kUuid));
  struct Case {
    std::string image;
    std::string source;
    int datastore_type;
    std::string tm_mad;
    int result;
    opennebula_disk_type disk_type;
    std::string line;  // the Error line of a failure
  } cases[] = {
      {"1", file, 2, "ssh", 0, DISK_TYPE_FILE, ""},
      {"2", "one/one-2", 0, "ceph", 0, DISK_TYPE_RBD, ""},
      {"3", volume, 0, "lvm_lvm", 0, DISK_TYPE_BLOCK, ""},
      {"4", file, 0, "shared", 0, DISK_TYPE_FILE, ""},
      {"5", file, 0, "fs_lvm", 1, DISK_TYPE_UNKNOWN, ": unsupported TM_MAD type: fs_lvm"},
      {"6", file, 1, "qcow2", 1, DISK_TYPE_UNKNOWN, ": unsupported datastore type: \"1\""},
  };
  // All images and datastores are registered before any is read, so each lookup meets the complete
  // set.
  for (const Case& c : cases) {
    image(c.image, "<ID>" + c.image + "</ID><DATASTORE_ID>ds" + c.image +
                       "</DATASTORE_ID><SOURCE>" + c.source + "</SOURCE>");
    datastore("ds" + c.image, c.datastore_type, c.tm_mad);
  }
  for (const Case& c : cases) {
    log.clear();
    oneimage record;
    EXPECT_EQ(get_image_attributes(c.image, record, false), c.result) << c.image;
    EXPECT_EQ(record.disk_type, c.disk_type) << c.image;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has("Error", c.line)) << log.all();
    }
  }
}

TEST_F(OneSignatures, ImageAttributesFailures) {
  image("1", "<ID>1</ID><DATASTORE_ID>100</DATASTORE_ID><SOURCE>/x</SOURCE>");
  // The datastore has no TM_MAD, so reading stops after two commands, with the ID already stored
  // in the record.
  datastore("100", "<ID>100</ID><TYPE>0</TYPE>");  // no driver
  oneimage record;
  EXPECT_EQ(get_image_attributes("1", record, false), 1);
  EXPECT_TRUE(log.has("Error", ": wrong datastore TM_MAD")) << log.all();
  EXPECT_EQ(record.id, "1");      // what was read stays
  EXPECT_EQ(calls().size(), 2u);  // no disk type derived

  log.clear();
  // The source names a file that does not exist, so the signature step fails and the attributes
  // call returns 1.
  image("2", "<ID>2</ID><DISK_TYPE>0</DISK_TYPE><DATASTORE_ID>101</DATASTORE_ID><SOURCE>" +
                 under_root("/none") + "</SOURCE>");
  datastore("101", 0, "qcow2");
  EXPECT_EQ(get_image_attributes("2", record, false), 1);
  EXPECT_TRUE(log.has("Error", ": can't calculate image unique signature")) << log.all();

  // SIZE 0x10 is read as hexadecimal: 16 MB × 1048576 = 16777216 bytes.
  image("3",
        "<ID>3</ID><SIZE>0x10</SIZE><DISK_TYPE>3</DISK_TYPE><DATASTORE_ID>102</DATASTORE_ID>"
        "<SOURCE>one/one-3</SOURCE>");
  datastore("102", 0, "ceph");
  answer({"rbd", "info", "one/one-3", "--id", "libvirt", "--format", "xml"},
         "<image><id>c3</id></image>");
  oneimage hex;
  EXPECT_EQ(get_image_attributes("3", hex, false), 0);
  EXPECT_EQ(hex.size, 16777216ull);

  // Numbers that are none reach the caller.
  image("4", "<ID>4</ID><SIZE>big</SIZE>");
  image("5", "<ID>5</ID><DISK_TYPE>file</DISK_TYPE>");
  EXPECT_THROW(get_image_attributes("4", record, false), std::invalid_argument);
  EXPECT_THROW(get_image_attributes("5", record, false), std::invalid_argument);
}

TEST_F(OneSignatures, DoesImageExist) {
  const std::string file = write_file("/images/abc", "abc");
  const std::string volume = lvm_volume("lv-one-7", "x");
  const std::string device = under_root("/dev/dm-lv-one-7");
  datastore("100", 0, "qcow2");
  datastore("101", 0, "lvm_lvm");
  datastore("102", 0, "ceph");
  datastore("103", 2, "ssh");
  // Image 4 has no DISK_TYPE, so its disk type comes from datastore 103, a type-2 ssh datastore.
  image("1", "<SOURCE>" + file + "</SOURCE><DISK_TYPE>0</DISK_TYPE>");
  image("2", "<SOURCE>" + volume + "</SOURCE><DISK_TYPE>2</DISK_TYPE><TYPE>0</TYPE>");
  image("3", "<SOURCE>one/one-3</SOURCE><DISK_TYPE>3</DISK_TYPE>");
  image("4", "<SOURCE>" + file + "</SOURCE>");  // disk type from a file datastore
  answer({"oneimage", "show", "3"}, "IMAGE 3\n");
  answer({"lvs", "--verbose"}, lvs_output("lv-one-7", kUuid));
  answer({"md5sum", device}, std::string(kOtherMd5) + "  " + device + "\n");
  answer({"rbd", "info", "one/one-3", "--id", "libvirt", "--format", "xml"},
         "<image><id>c3</id></image>");

  struct Case {
    const char* what;
    std::string id;
    std::string datastore;
    std::string stored;
    bool md5_for_block_device;
    bool exists;
  } cases[] = {
      {"same file", "1", "100", kAbcMd5, false, true},
      {"changed file", "1", "100", kOtherMd5, false, false},
      {"file in a file datastore", "4", "103", kAbcMd5, false, true},
      {"uuid asked", "2", "101", kUuid, true, true},
      {"md5 asked", "2", "101", kOtherMd5, true, true},
      {"md5 of a volume", "2", "101", kOtherMd5, false, true},
      {"uuid not asked", "2", "101", kUuid, false, true},
      {"other volume", "2", "101", "Zz9y8X-0000-0000-0000-0000-0000-000000", false, false},
      {"ceph by id", "3", "102", "", false, true},
      {"ceph id", "3", "102", "c3", false, true},
      {"other ceph id", "3", "102", "c4", false, false},
  };
  for (const Case& c : cases) {
    log.clear();
    oneimage record;
    record.id = c.id;
    record.datastore_id = c.datastore;
    record.unique_signature = c.stored;
    EXPECT_EQ(does_image_exist(record, c.md5_for_block_device), c.exists) << c.what << "\n"
                                                                          << log.all();
    if (!c.exists) {
      EXPECT_TRUE(log.has("Error", ": unique signature is wrong, Image ID: " + c.id)) << c.what;
    }
  }
}

TEST_F(OneSignatures, DoesImageExistFailures) {
  answer({"oneimage", "show", "1", "-x"}, "[one.image.info] Error\n", 255);
  answer({"oneimage", "show", "2", "-x"}, "<IMAGE");
  answer({"oneimage", "show", "3", "-x"}, "<VM/>");
  image("4", "<DISK_TYPE>0</DISK_TYPE>");
  image("5", "<SOURCE>/x</SOURCE><DISK_TYPE>zero</DISK_TYPE>");
  image("6", "<SOURCE>/x</SOURCE><DISK_TYPE>1</DISK_TYPE>");
  image("7", "<SOURCE>/x</SOURCE><DISK_TYPE>0</DISK_TYPE>");
  datastore("100", 0, "qcow2");
  datastore("101", 0, "nfs");
  struct Case {
    std::string id;
    std::string datastore;
    std::string line;
  } cases[] = {
      {"1", "100", ": command " + under_root("/usr/bin/oneimage") + " show '1' -x"},
      {"2", "100", ": failed to parse xml doc"},
      {"3", "100", ": document of the wrong type, root node != IMAGE"},
      {"4", "100", ": can't get source of image ID: 4"},
      {"6", "100", ": unsupported disk type: CDROM"},
      {"7", "101", ": wrong datastore TM_MAD"},
  };
  for (const Case& c : cases) {
    log.clear();
    oneimage record;
    record.id = c.id;
    record.datastore_id = c.datastore;
    EXPECT_FALSE(does_image_exist(record, false)) << c.id;
    EXPECT_TRUE(log.has("Error", c.line)) << log.all();
  }
  oneimage record;
  record.id = "5";
  record.datastore_id = "100";
  // A DISK_TYPE that is no number throws out of does_image_exist instead of answering false.
  EXPECT_THROW(does_image_exist(record, false), std::invalid_argument);
}

TEST_F(OneSignatures, FindImageBySignature) {
  const std::string file = write_file("/images/abc", "abc");
  const std::string volume = lvm_volume("lv-one-2", "x");
  const std::string device = under_root("/dev/dm-lv-one-2");
  // Image 3 is left unscripted for the first scan: the check below shows the scan stops at the
  // match on image 2 and never asks for image 3.
  image_pool("<IMAGE><ID>1</ID></IMAGE><IMAGE><ID>2</ID></IMAGE><IMAGE><ID>3</ID></IMAGE>");
  // A volume of an lvm_lvm datastore: an MD5 asked for by the signature's length.
  image("1",
        "<ID>1</ID><NAME>vol</NAME><DISK_TYPE>2</DISK_TYPE><DATASTORE_ID>101</DATASTORE_ID>"
        "<SOURCE>" +
            volume + "</SOURCE>");
  image("2",
        "<ID>2</ID><NAME>abc</NAME><DISK_TYPE>0</DISK_TYPE><DATASTORE_ID>100</DATASTORE_ID>"
        "<SOURCE>" +
            file + "</SOURCE>");
  datastore("100", 0, "qcow2");
  datastore("101", 0, "lvm_lvm");
  answer({"md5sum", device}, std::string(kOtherMd5) + "  " + device + "\n");

  oneimage found;
  EXPECT_EQ(find_image_by_unique_signature(kAbcMd5, found), 0) << log.all();
  EXPECT_EQ(found.id, "2");
  EXPECT_EQ(found.name, "abc");
  // Image 1 is skipped because its volume digest differs; image 2 then matches.
  EXPECT_TRUE(log.has("Info", " skip"));
  EXPECT_TRUE(log.has("Info", " correct image was found"));
  for (const Words& call : call_vectors()) EXPECT_NE(call, (Words{"oneimage", "show", "3", "-x"}));

  // No image matches: 1 without a line of its own; image 3 cannot be read and ends the scan.
  log.clear();
  found = oneimage();
  // Now image 3 fails to show: an unmatched signature walks images 1 and 2, and image 3 ends the
  // scan with 1 while found stays empty.
  answer({"oneimage", "show", "3", "-x"}, "gone\n", 255);
  EXPECT_EQ(find_image_by_unique_signature("ffffffffffffffffffffffffffffffff", found), 1);
  EXPECT_TRUE(log.has("Error", ": can't get attributes for image: 3")) << log.all();
  EXPECT_EQ(found.id, "");
}

TEST_F(OneSignatures, FindImageWithoutImageList) {
  // Without the image list there is nothing to scan, so the search fails at once.
  answer({"oneimage", "list", "-x"}, "denied\n", 255);
  oneimage found;
  EXPECT_EQ(find_image_by_unique_signature(kAbcMd5, found), 1);
  EXPECT_TRUE(log.has("Error", ": can't get list of image IDs")) << log.all();
}
