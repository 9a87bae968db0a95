// The saved machine, template and image documents of a backup: written from the cloud, edited in
// place and read back.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "one_documents.h"
#include "opennebula/opennebula_documents.h"
#include "opennebula/opennebula_xml.h"

using namespace kr_opennebula_common;
using Lines = std::vector<std::string>;

namespace {

// A compact picture of an element tree: NAME=text for an element with text only, NAME{...} for
// one with child elements, children separated by blanks; whitespace between elements is left out.
std::string outline(xmlDoc* document, const xmlNode* element) {
  // Children are collected before anything is returned, because whether any child element exists
  // decides between the NAME{...} form and the NAME=text form.
  std::string children;
  for (const xmlNode* child = element->children; child; child = child->next) {
    // Only element nodes count, so the whitespace text, comments and other nodes between elements
    // never show up in the picture.
    if (child->type != XML_ELEMENT_NODE) continue;
    if (!children.empty()) children += ' ';
    children += outline(document, child);
  }
  // libxml2 stores names as unsigned xmlChar strings, so the name is cast to char before it
  // becomes a std::string.
  const std::string name = reinterpret_cast<const char*>(element->name);
  // An element that has both text and child elements shows only its children, so its own text is
  // dropped from the picture.
  if (!children.empty()) return name + "{" + children + "}";
  // For example, <IMAGE>root &amp; boot</IMAGE> is expected to come out as IMAGE=root & boot in
  // the tests below.
  return name + "=" + xml::text(document, element);
}

std::string outline_of_file(const std::string& path) {
  // A missing or malformed file leaves the document null, which is tested on the next line before
  // anything dereferences it.
  xml::Document document(xmlParseFile(path.c_str()));
  // The marker string makes a failed parse show up as a readable mismatch in EXPECT_EQ instead of
  // a crash.
  if (!document) return "(not parsed)";
  return outline(document.get(), xmlDocGetRootElement(document.get()));
}

std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored, so before/after comparisons detect any rewrite;
  // a file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps only log lines that begin with the level prefix and strips its 7 characters; for example,
// "Error: x" becomes "x". The check rfind(prefix, 0) == 0 is a starts-with test.
Lines errors(const LogCapture& log) {
  Lines found;
  for (const std::string& line : log.lines())
    if (line.rfind("Error: ", 0) == 0) found.push_back(line.substr(7));
  return found;
}

// Four disks with distinct cases: a FILE disk with image ID 7 and an escaped name, a CDROM with ID
// 8, an fs disk with no IMAGE_ID, and an RBD_CDROM whose IMAGE_ID is empty. There are also two
// NAME elements, of which only the first is the machine's name.
const char kSavedVm[] =
    "<?xml version=\"1.0\"?>\n"
    "<TEMPLATE><CPU>1</CPU>"
    "<DISK><DISK_ID>0</DISK_ID><IMAGE>root &amp; boot</IMAGE><IMAGE_ID>7</IMAGE_ID>"
    "<SIZE>10240</SIZE><TYPE>FILE</TYPE></DISK>"
    "<DISK><IMAGE>install</IMAGE><IMAGE_ID>8</IMAGE_ID><SIZE>500</SIZE><TYPE>CDROM</TYPE></DISK>"
    "<DISK><SIZE>1024</SIZE><TYPE>fs</TYPE></DISK>"
    "<DISK><IMAGE>tools</IMAGE><IMAGE_ID></IMAGE_ID><SIZE>100</SIZE><TYPE>RBD_CDROM</TYPE></DISK>"
    "<TM_MAD_SYSTEM>ceph</TM_MAD_SYSTEM>"
    "<NAME>web</NAME><NAME>second</NAME></TEMPLATE>\n";

}  // namespace

// The fixture takes answer, image, datastore, write_file, under_root and log from OneImageCase;
// saved_vm returns the path that write_file gives back for the sample machine document.
class SavedDocumentsTest : public OneImageCase {
 protected:
  std::string saved_vm() { return write_file("/backup/vm.xml", kSavedVm); }
};

// ---------------------------------------------------------------------------------------------
// Writing the documents from the cloud

TEST_F(SavedDocumentsTest, MachineDocumentKeepsWhatARestoreNeeds) {
  // In this reply, disks 1 and 2 are fs disks and disk 3 lists FILE before fs. GRAPHICS, OS and
  // NIC repeat children, and ID, STATE and USER_TEMPLATE sit outside TEMPLATE, so the expected
  // outline shows what the writer keeps.
  answer({"onevm", "show", "42", "-x"},
         "<VM><ID>42</ID><NAME>web &amp; &lt;db&gt;</NAME><STATE>3</STATE><TEMPLATE>"
         "<DISK><DISK_ID>0</DISK_ID><TYPE>FILE</TYPE></DISK>"
         "<DISK><DISK_ID>1</DISK_ID><TYPE>fs</TYPE></DISK>"
         "<DISK><DISK_ID>2</DISK_ID><TYPE>fs</TYPE></DISK>"
         "<DISK><DISK_ID>3</DISK_ID><TYPE>FILE</TYPE><TYPE>fs</TYPE></DISK>"
         "<GRAPHICS><LISTEN>0.0.0.0</LISTEN><PORT>5942</PORT><PORT>5943</PORT></GRAPHICS>"
         "<OS><BOOT>disk0</BOOT><BOOT>disk0,nic0</BOOT><ARCH>x86_64</ARCH></OS>"
         "<NIC><IP>10.0.0.1</IP><IP>10.0.0.2</IP><MAC>02:00:00:00:00:01</MAC>"
         "<IP6_GLOBAL>2001:db8::1</IP6_GLOBAL><IP6_LINK>fe80::1</IP6_LINK><NETWORK>lan</NETWORK>"
         "</NIC>"
         "<NIC><MAC>02:00:00:00:00:02</MAC><NETWORK>wan</NETWORK></NIC>"
         "</TEMPLATE><USER_TEMPLATE><X>1</X></USER_TEMPLATE></VM>");
  const std::string file = under_root("/backup/vm.xml");
  boost::filesystem::create_directories(under_root("/backup"));
  ASSERT_EQ(create_vm_xml("42", file, ""), 0) << log.all();
  // Only the TEMPLATE subtree is saved, with NAME appended last. Disks 1 and 2 of type fs are
  // gone, but disk 3, whose first TYPE is FILE, stays. Both PORTs, the second BOOT, the first IP,
  // MAC and both IP6 entries are removed.
  EXPECT_EQ(outline_of_file(file),
            "TEMPLATE{DISK{DISK_ID=0 TYPE=FILE} DISK{DISK_ID=3 TYPE=FILE TYPE=fs} "
            "GRAPHICS{LISTEN=0.0.0.0} OS{BOOT=disk0 ARCH=x86_64} "
            "NIC{IP=10.0.0.2 NETWORK=lan} NIC{NETWORK=wan} NAME=web & <db>}");
  EXPECT_TRUE(log.has("Info", "Virtual machine ID: 42")) << log.all();
  EXPECT_TRUE(log.has("Info", "VM will be restored with the name: web & <db>")) << log.all();
  std::string name;
  EXPECT_EQ(get_VM_name_from_file(file, name), 0);
  EXPECT_EQ(name, "web & <db>");

  // A new name goes in as given, whatever characters it holds.
  const std::string new_name = "copy \"1\" & <'2'>";
  // The second call writes the same path again; the quotes, ampersand and angle brackets come back
  // unchanged when the name is read.
  ASSERT_EQ(create_vm_xml("42", file, new_name), 0) << log.all();
  EXPECT_EQ(get_VM_name_from_file(file, name), 0);
  EXPECT_EQ(name, new_name);
}

TEST_F(SavedDocumentsTest, MachineDocumentFailures) {
  const std::string sig =
      "int kr_opennebula_common::create_vm_xml(const std::string&, const std::string&, const "
      "std::string&)";
  const std::string file = under_root("/backup/vm.xml");
  boost::filesystem::create_directories(under_root("/backup"));
  // Exit status 255 marks a failing command, so case 1 expects three error lines that end with the
  // command's output.
  answer({"onevm", "show", "1", "-x"}, "no such VM", 255);
  answer({"onevm", "show", "2", "-x"}, "VM 2");
  answer({"onevm", "show", "3", "-x"}, "<VM_POOL/>");
  answer({"onevm", "show", "4", "-x"}, "<VM><ID>4</ID><NAME>t</NAME></VM>");
  answer({"onevm", "show", "5", "-x"}, "<VM><TEMPLATE/></VM>");
  struct Case {
    const char* vm;
    std::string file;
    Lines errors;
  } cases[] = {
      {"1", file, {": can't get info for VM: 1", "Command was: ", "Command output: no such VM"}},
      {"2", file, {": document not parsed successfully"}},
      {"3", file, {": document of the wrong type, root node != VM:"}},
      // No TEMPLATE, no document: a backup must not go on without it.
      {"4", file, {": no TEMPLATE element in the description of VM: 4, nothing written"}},
      {"5", under_root("/missing/vm.xml"), {": can't save: " + under_root("/missing/vm.xml")}},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so the line counts compare against one call only.
    log.clear();
    EXPECT_EQ(create_vm_xml(c.vm, c.file, "n"), 1) << c.vm;
    // No case may leave a file behind, including the save failure of case 5.
    EXPECT_FALSE(boost::filesystem::exists(c.file)) << c.vm;
    const Lines lines = errors(log);
    ASSERT_EQ(lines.size(), c.errors.size()) << c.vm << "\n" << log.all();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string expected = c.errors[i][0] == ':' ? sig + c.errors[i] : c.errors[i];
      // Only a prefix is compared, so any text after the expected part, such as the offending root
      // name, may vary.
      EXPECT_EQ(lines[i].rfind(expected, 0), 0u) << lines[i];
    }
  }
}

TEST_F(SavedDocumentsTest, TemplateDocumentNamesImagesByName) {
  // Disk 1 already has IMAGE and IMAGE_ID, disk 2 has only IMAGE_ID 8, and disk 3 refers to no
  // image at all.
  answer({"onetemplate", "show", "base", "-x"},
         "<VMTEMPLATE><ID>5</ID><UNAME>ops &amp; dev</UNAME><NAME>base</NAME><TEMPLATE>"
         "<DISK><IMAGE>root</IMAGE><IMAGE_ID>7</IMAGE_ID></DISK>"
         "<DISK><IMAGE_ID>8</IMAGE_ID><DEV_PREFIX>vd</DEV_PREFIX></DISK>"
         "<DISK><TYPE>fs</TYPE><SIZE>1024</SIZE></DISK>"
         "<MEMORY>512</MEMORY></TEMPLATE></VMTEMPLATE>");
  // The description given for image 8 supplies the name that replaces its ID in disk 2.
  image("8", "<ID>8</ID><NAME>data &lt;1&gt;</NAME>");
  const std::string file = under_root("/backup/template.xml");
  boost::filesystem::create_directories(under_root("/backup"));
  ASSERT_EQ(create_template_xml("base", file, ""), 0) << log.all();
  // Disk 2 loses IMAGE_ID and gains IMAGE from image 8 and IMAGE_UNAME from the template's UNAME,
  // after its existing DEV_PREFIX. Disk 1 keeps both of its elements, and NAME is appended last.
  EXPECT_EQ(outline_of_file(file),
            "TEMPLATE{DISK{IMAGE=root IMAGE_ID=7} "
            "DISK{DEV_PREFIX=vd IMAGE=data <1> IMAGE_UNAME=ops & dev} "
            "DISK{TYPE=fs SIZE=1024} MEMORY=512 NAME=base}");
  EXPECT_TRUE(log.has("Info", "Change image ID: 8 to image name: data <1> in XML template file"))
      << log.all();
  EXPECT_TRUE(log.has("Info", "Add IMAGE_UNAME : ops & dev to XML template file")) << log.all();
  EXPECT_TRUE(log.has("Info", "Template will be restored with the name: base")) << log.all();
  std::string name;
  // Writing again with a new name replaces the stored template name, ampersand included.
  ASSERT_EQ(create_template_xml("base", file, "base & copy"), 0) << log.all();
  EXPECT_EQ(get_template_name_from_file(file, name), 0);
  EXPECT_EQ(name, "base & copy");
}

TEST_F(SavedDocumentsTest, TemplateDocumentFailures) {
  const std::string file = under_root("/backup/template.xml");
  boost::filesystem::create_directories(under_root("/backup"));
  answer({"onetemplate", "show", "denied", "-x"}, "[one.template.info] denied", 255);
  answer({"onetemplate", "show", "bodiless", "-x"}, "<VMTEMPLATE><NAME>b</NAME></VMTEMPLATE>");
  answer({"onetemplate", "show", "vm", "-x"}, "<VM/>");
  answer({"onetemplate", "show", "lost", "-x"},
         "<VMTEMPLATE><TEMPLATE><DISK><IMAGE_ID>9</IMAGE_ID></DISK></TEMPLATE></VMTEMPLATE>");
  // The template "lost" names image 9, whose lookup fails, so the template cannot be written with
  // image names.
  answer({"oneimage", "show", "9", "-x"}, "not found", 255);

  EXPECT_EQ(create_template_xml("denied", file, ""), 1);
  Lines lines = errors(log);
  // A failed command logs two lines: the signature with "command: ", then the command's output
  // word for word.
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_NE(lines[0].find(
                "create_template_xml(const std::string&, const std::string&, const std::string&): "
                "command: "),
            std::string::npos);
  EXPECT_EQ(lines[1], "[one.template.info] denied");
  log.clear();
  EXPECT_EQ(create_template_xml("bodiless", file, ""), 1);
  EXPECT_TRUE(log.has("Error", ": no TEMPLATE element in the description of VM template: bodiless"))
      << log.all();
  log.clear();
  EXPECT_EQ(create_template_xml("vm", file, ""), 1);
  EXPECT_TRUE(log.has("Error", ": document of the wrong type, root node != VMTEMPLATE:"))
      << log.all();
  // Nothing removes the file between these calls, so this single check covers all four failing
  // calls.
  EXPECT_EQ(create_template_xml("lost", file, ""), 1);
  EXPECT_FALSE(boost::filesystem::exists(file));
}

// ---------------------------------------------------------------------------------------------
// Editing saved documents

TEST_F(SavedDocumentsTest, NewNamesAreStoredAsGiven) {
  // "&amp;" is passed literally to show that input is not entity-decoded, and "" shows that an
  // empty name is stored and read back.
  const std::string names[] = {"plain", "a & b", "<x>", "q\"uote'", "&amp;", ""};
  const std::string vm = saved_vm();
  const std::string vm_template = write_file(
      "/backup/template.xml", "<TEMPLATE><MEMORY>1</MEMORY><NAME>base</NAME></TEMPLATE>");
  // Each name is written into both documents and read back before the next one overwrites it.
  for (const std::string& name : names) {
    std::string read;
    ASSERT_EQ(change_name_in_VM_xml(vm, name), 0) << name << log.all();
    EXPECT_EQ(get_VM_name_from_file(vm, read), 0);
    EXPECT_EQ(read, name);
    ASSERT_EQ(change_name_in_template_xml(vm_template, name), 0) << name << log.all();
    EXPECT_EQ(get_template_name_from_file(vm_template, read), 0);
    EXPECT_EQ(read, name);
  }
  // Only the first NAME is the machine's.
  EXPECT_NE(outline_of_file(vm).find("NAME= NAME=second"), std::string::npos);
}

TEST_F(SavedDocumentsTest, NamesMissingFromTheDocument) {
  // The only NAME sits inside DISK, so a nested NAME is not taken as the document's name.
  const std::string file =
      write_file("/backup/nameless.xml", "<TEMPLATE><DISK><NAME>x</NAME></DISK></TEMPLATE>\n");
  const std::string before = read_file(file);
  std::string name = "old";
  EXPECT_EQ(change_name_in_VM_xml(file, "n"), 1);
  EXPECT_EQ(change_name_in_template_xml(file, "n"), 1);
  EXPECT_EQ(get_VM_name_from_file(file, name), 1);
  EXPECT_EQ(get_template_name_from_file(file, name), 1);
  // A failed read leaves the output string untouched.
  EXPECT_EQ(name, "old");
  // The file is unchanged byte for byte after both failed edits.
  EXPECT_EQ(read_file(file), before);
  const Lines lines = errors(log);
  // There is one error per call, in call order.
  ASSERT_EQ(lines.size(), 4u) << log.all();
  EXPECT_NE(lines[0].find(": can't change VM name in XML file " + file), std::string::npos);
  EXPECT_NE(lines[1].find(": can't change template name in the file: " + file), std::string::npos);
  EXPECT_NE(lines[2].find(": can't get VM name from file: " + file), std::string::npos);
  EXPECT_NE(lines[3].find(": can't get template name from the file: " + file), std::string::npos);
}

TEST_F(SavedDocumentsTest, CdromsAreRemoved) {
  // Removed are the CDROM and RBD_CDROM disks, plus the disk with CDROM as its second TYPE. Kept
  // are the fs disk, the disk without TYPE, the lowercase cdrom (the match is case-sensitive) and
  // the CDROM element that is not a DISK.
  const std::string file = write_file(
      "/backup/vm.xml",
      "<TEMPLATE><DISK><TYPE>CDROM</TYPE><ID>a</ID></DISK><DISK><TYPE>RBD_CDROM</TYPE></DISK>"
      "<DISK><TYPE>fs</TYPE></DISK><DISK><TYPE>FILE</TYPE><TYPE>CDROM</TYPE></DISK>"
      "<DISK><ID>b</ID></DISK><DISK><TYPE>cdrom</TYPE></DISK><CDROM><TYPE>CDROM</TYPE></CDROM>"
      "</TEMPLATE>");
  ASSERT_EQ(remove_cdrom_from_VM_xml(file), 0) << log.all();
  EXPECT_EQ(outline_of_file(file),
            "TEMPLATE{DISK{TYPE=fs} DISK{ID=b} DISK{TYPE=cdrom} CDROM{TYPE=CDROM}}");
  // Nothing to remove: saved as it is.
  ASSERT_EQ(remove_cdrom_from_VM_xml(file), 0);
  EXPECT_EQ(outline_of_file(file),
            "TEMPLATE{DISK{TYPE=fs} DISK{ID=b} DISK{TYPE=cdrom} CDROM{TYPE=CDROM}}");
}

TEST_F(SavedDocumentsTest, ImagesOfAMachineChange) {
  const std::string file = saved_vm();
  // Only the ID matches: the ID changes.
  ASSERT_EQ(change_image_in_VM_xml(file, "other", "x", "8", "18"), 0) << log.all();
  std::vector<std::string> ids;
  ASSERT_EQ(get_VM_image_ID_list_from_xml(file, ids), 0);
  // IDs come only from disks that have an IMAGE_ID element, in order; the RBD_CDROM's empty one
  // gives "".
  EXPECT_EQ(ids, (Lines{"7", "18", ""}));
  // Names compare as text, entities read; the new name is stored as given.
  ASSERT_EQ(change_image_in_VM_xml(file, "root & boot", "root <new>", "7", "17"), 0) << log.all();
  ASSERT_EQ(get_VM_image_ID_list_from_xml(file, ids), 0);
  EXPECT_EQ(ids, (Lines{"17", "18", ""}));
  EXPECT_EQ(outline_of_file(file).rfind("TEMPLATE{CPU=1 DISK{DISK_ID=0 IMAGE=root <new> ", 0), 0u);

  const std::string before = read_file(file);
  // Neither the name "none" nor the ID 99 matches any disk, so the call returns 1 with one error
  // and the file keeps its bytes.
  EXPECT_EQ(change_image_in_VM_xml(file, "none", "x", "99", "100"), 1);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(errors(log), Lines{"int kr_opennebula_common::change_image_in_VM_xml(const "
                               "std::string&, const std::string&, "
                               "const std::string&, const std::string&, const std::string&): can't "
                               "find records to change: " +
                               file});
}

TEST_F(SavedDocumentsTest, TemplateImagesGetTheirRestoreNames) {
  const std::string file = write_file(
      "/backup/template.xml",
      "<TEMPLATE><DISK><IMAGE>root &amp; boot</IMAGE><IMAGE_UNAME>ops</IMAGE_UNAME></DISK>"
      "<DISK><IMAGE>data</IMAGE></DISK><DISK><TYPE>fs</TYPE></DISK><NAME>t</NAME></TEMPLATE>");
  std::vector<oneimage> images(3);
  images[0].name = "data";
  images[0].restore_name = "data-old";
  images[1].name = "root & boot";
  images[1].restore_name = "root <restored>";
  images[2].name = "data";
  images[2].restore_name = "data-restored";  // the later record of a name wins
  ASSERT_EQ(change_image_name_in_template_xml(file, images), 0) << log.all();
  // The fs disk without IMAGE is untouched, and IMAGE_UNAME stays next to the renamed image.
  EXPECT_EQ(outline_of_file(file),
            "TEMPLATE{DISK{IMAGE=root <restored> IMAGE_UNAME=ops} DISK{IMAGE=data-restored} "
            "DISK{TYPE=fs} NAME=t}");

  // An image the archive does not hold: nothing written, also not the disks before it.
  const std::string before = read_file(file);
  // The single record left still carries restore_name "data-old". Disk 0 matches it, but disk 1's
  // "data-restored" matches nothing, so the call fails. The unchanged file shows that disk 0's
  // rename was not written either.
  images.resize(1);
  images[0].name = "root <restored>";
  EXPECT_EQ(change_image_name_in_template_xml(file, images), 1);
  EXPECT_EQ(read_file(file), before);
  EXPECT_TRUE(log.has("Error",
                      ": can't find an image in the archive that corresponds to: "
                      "data-restored"))
      << log.all();
}

TEST_F(SavedDocumentsTest, ImageDocumentLosesItsUsers) {
  // VMS appears twice directly under IMAGE and once inside TEMPLATE.
  const std::string file =
      write_file("/backup/image.xml",
                 "<IMAGE><ID>7</ID><VMS><ID>42</ID></VMS><NAME>root</NAME><VMS><ID>43</ID></VMS>"
                 "<TEMPLATE><VMS>kept</VMS></TEMPLATE></IMAGE>");
  ASSERT_EQ(convert_image_xml(file), 0) << log.all();
  // Both VMS elements directly under IMAGE are removed, and the one inside TEMPLATE stays.
  EXPECT_EQ(outline_of_file(file), "IMAGE{ID=7 NAME=root TEMPLATE{VMS=kept}}");
}

// ---------------------------------------------------------------------------------------------
// Reading saved documents

TEST_F(SavedDocumentsTest, ImageIdsAndSizesAndDriver) {
  const std::string file = saved_vm();
  // The stale entry checks that the list is replaced, not appended to.
  std::vector<std::string> ids{"stale"};
  ASSERT_EQ(get_VM_image_ID_list_from_xml(file, ids), 0);
  EXPECT_EQ(ids, (Lines{"7", "8", ""}));
  // The preset 5 must not be added in: the result is 10340, not 10345.
  unsigned int size = 5;
  ASSERT_EQ(get_total_vm_disks_size_mb(file, size), 0);
  EXPECT_EQ(size, 10340u);  // FILE 10240 + RBD_CDROM 100; CDROM and fs left out
  EXPECT_EQ(get_vm_tm_mad_type(file), TM_MAD_CEPH);

  struct Case {
    const char* systems;
    TM_MAD_TYPE value;
  } cases[] = {
      {"<TM_MAD_SYSTEM>shared</TM_MAD_SYSTEM>", TM_MAD_SHARED},
      {"<TM_MAD_SYSTEM>nfs</TM_MAD_SYSTEM>", TM_MAD_NONE},
      {"<TM_MAD_SYSTEM>nfs</TM_MAD_SYSTEM><TM_MAD_SYSTEM>ssh</TM_MAD_SYSTEM>", TM_MAD_SSH},
      {"<TM_MAD_SYSTEM/><TM_MAD_SYSTEM>ssh</TM_MAD_SYSTEM>", TM_MAD_NONE},
      {"", TM_MAD_NONE},
  };
  for (const Case& c : cases) {
    // Each case writes the same path afresh, so only that case's elements are read.
    const std::string path =
        write_file("/backup/driver.xml", std::string("<TEMPLATE>") + c.systems + "</TEMPLATE>");
    EXPECT_EQ(get_vm_tm_mad_type(path), c.value) << c.systems;
  }

  // Disk 1 has no TYPE and two SIZEs, disk 2 lists BLOCK before fs, and disk 3 is fs with a
  // non-numeric size.
  const std::string odd = write_file(
      "/backup/odd.xml",
      "<TEMPLATE><DISK><SIZE>1</SIZE><SIZE>2</SIZE></DISK><DISK><TYPE>BLOCK</TYPE><TYPE>fs</TYPE>"
      "<SIZE>4</SIZE></DISK><DISK><TYPE>fs</TYPE><SIZE>big</SIZE></DISK></TEMPLATE>");
  ASSERT_EQ(get_total_vm_disks_size_mb(odd, size), 0);
  // 7 = 1 + 2 + 4: both sizes of the untyped disk and the BLOCK/fs disk are counted. The fs disk's
  // "big" is never parsed.
  EXPECT_EQ(size, 7u);
  const std::string bad = write_file(
      "/backup/bad.xml", "<TEMPLATE><DISK><TYPE>FILE</TYPE><SIZE>big</SIZE></DISK></TEMPLATE>");
  // A counted disk with a non-numeric SIZE throws instead of returning an error code.
  EXPECT_THROW(get_total_vm_disks_size_mb(bad, size), std::invalid_argument);
}

TEST_F(SavedDocumentsTest, ImageRecordsOfASavedMachine) {
  const std::string file =
      write_file("/backup/vm.xml",
                 "<TEMPLATE><DISK><IMAGE_ID>3</IMAGE_ID></DISK><DISK><IMAGE_ID>4</IMAGE_ID></DISK>"
                 "</TEMPLATE>");
  // Image 3 lives on ceph datastore 102. Image 4's datastore 103 has no TM_MAD in its description,
  // which is what makes the second lookup fail.
  image("3",
        "<ID>3</ID><NAME>root</NAME><DISK_TYPE>3</DISK_TYPE><DATASTORE_ID>102</DATASTORE_ID>"
        "<SOURCE>one/one-3</SOURCE>");
  image("4", "<ID>4</ID><DATASTORE_ID>103</DATASTORE_ID><SOURCE>/x</SOURCE>");
  datastore("102", 0, "ceph");
  datastore("103", "<ID>103</ID><TYPE>0</TYPE>");
  // The canned reply to rbd info for image 3's SOURCE gives the id c3, which is expected as
  // unique_signature.
  answer({"rbd", "info", "one/one-3", "--id", "libvirt", "--format", "xml"},
         "<image><id>c3</id></image>");
  std::vector<oneimage> images(2);
  EXPECT_EQ(get_VM_image_list_from_xml(file, images), 1);
  ASSERT_EQ(images.size(), 1u);  // cleared first; the record read before the failure stays
  EXPECT_EQ(images[0].name, "root");
  EXPECT_EQ(images[0].unique_signature, "c3");
  EXPECT_TRUE(log.has("Error", ": wrong datastore TM_MAD")) << log.all();

  const std::string one =
      write_file("/backup/one.xml", "<TEMPLATE><DISK><IMAGE_ID>3</IMAGE_ID></DISK></TEMPLATE>");
  // With only image 3 listed, the call succeeds, and the size of 1 again shows the earlier
  // contents were cleared.
  EXPECT_EQ(get_VM_image_list_from_xml(one, images), 0);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].id, "3");
}

// ---------------------------------------------------------------------------------------------
// Files that are no saved document of the kind asked for

TEST_F(SavedDocumentsTest, UnusableFilesFailWithTheirLine) {
  const std::string missing = under_root("/backup/missing.xml");
  const std::string garbage = write_file("/backup/garbage.xml", "not xml");
  const std::string image = write_file("/backup/image.xml", "<IMAGE><ID>1</ID></IMAGE>");
  const std::string vm = saved_vm();
  std::string text;
  std::vector<std::string> ids;
  std::vector<oneimage> images;
  unsigned int size = 0;
  struct Case {
    const char* what;
    std::function<int(const std::string&)> call;
    const char* not_parsed;
    // The last two cases expect no path after the wrong-type message, so their text ends at
    // TEMPLATE.
    std::string wrong_type;  // for the IMAGE document
  } cases[] = {
      {"change_name_in_VM_xml", [](const std::string& f) { return change_name_in_VM_xml(f, "n"); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"change_name_in_template_xml",
       [](const std::string& f) { return change_name_in_template_xml(f, "n"); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"remove_cdrom_from_VM_xml", [](const std::string& f) { return remove_cdrom_from_VM_xml(f); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"change_image_in_VM_xml",
       [](const std::string& f) { return change_image_in_VM_xml(f, "a", "b", "1", "2"); },
       ": Document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"change_image_name_in_template_xml",
       [&](const std::string& f) { return change_image_name_in_template_xml(f, images); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"get_VM_name_from_file",
       [&](const std::string& f) { return get_VM_name_from_file(f, text); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"get_template_name_from_file",
       [&](const std::string& f) { return get_template_name_from_file(f, text); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"get_VM_image_ID_list_from_xml",
       [&](const std::string& f) { return get_VM_image_ID_list_from_xml(f, ids); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"get_VM_image_list_from_xml",
       [&](const std::string& f) { return get_VM_image_list_from_xml(f, images); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE: " + image},
      {"get_total_vm_disks_size_mb",
       [&](const std::string& f) { return get_total_vm_disks_size_mb(f, size); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE"},
      {"get_vm_tm_mad_type", [](const std::string& f) { return -get_vm_tm_mad_type(f); },
       ": document not parsed successfully: ",
       ": document of the wrong type, root node != TEMPLATE"},
  };
  for (const Case& c : cases) {
    // A missing file and a file that is not XML must both give exactly one error line, naming the
    // function followed by '(' and then the message with the path.
    for (const std::string& file : {missing, garbage}) {
      log.clear();
      EXPECT_EQ(c.call(file), 1) << c.what << " " << file;
      const Lines lines = errors(log);
      ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << log.all();
      EXPECT_NE(lines[0].find(std::string(c.what) + "("), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.not_parsed + file), std::string::npos) << lines[0];
    }
    log.clear();
    const std::string before = read_file(image);
    EXPECT_EQ(c.call(image), 1) << c.what;
    const Lines lines = errors(log);
    ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << log.all();
    // find("): ") finds the end of the parameter list; the +1 skips the ')', so the rest from ":
    // document..." is compared exactly.
    EXPECT_EQ(lines[0].substr(lines[0].find("): ") + 1), c.wrong_type) << c.what;
    // A wrong-type document is left exactly as it was.
    EXPECT_EQ(read_file(image), before) << c.what;
  }

  // The image editor wants an IMAGE document.
  log.clear();
  EXPECT_EQ(convert_image_xml(vm), 1);
  EXPECT_NE(errors(log).at(0).find(": document of the wrong type, root node != IMAGE: " + vm),
            std::string::npos);
  log.clear();
  EXPECT_EQ(convert_image_xml(missing), 1);
  EXPECT_NE(errors(log).at(0).find(": document not parsed successfully: " + missing),
            std::string::npos);

  // Clearing comes first: a file that fails leaves no stale entries.
  ids = {"stale"};
  // The missing file fails, yet ids was emptied first.
  EXPECT_EQ(get_VM_image_ID_list_from_xml(missing, ids), 1);
  EXPECT_TRUE(ids.empty());
}

// Writes with the size of every file this process writes limited to `bytes`: a write past it
// fails as on a full disk. Nothing else of the test writes a file meanwhile.
template <class Body>
void with_file_size_limit(rlim_t bytes, Body body) {
  // Only the soft limit is changed; the hard limit is copied from old_limit.
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the test
  // process.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  limit.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // An ASSERT failure above returns from this function before body runs, so the limit is then
  // never lowered.
  body();
  // The limit is restored before the handler, so no SIGXFSZ can arrive with the default handler
  // back while the limit is still low.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
}

TEST_F(SavedDocumentsTest, AnEditThatCannotBeWrittenKeepsTheOldDocument) {
  const std::string file = saved_vm();
  const std::string before = read_file(file);
  // The VMS element would be removed by convert_image_xml, so any write that got through would
  // change the file.
  const std::string image = write_file("/backup/image.xml", "<IMAGE><VMS/><ID>1</ID></IMAGE>");
  int vm_result = -1, image_result = -1;
  // 16 bytes is smaller than either document, so both saves must fail.
  with_file_size_limit(16, [&] {
    vm_result = change_name_in_VM_xml(file, "new");
    image_result = convert_image_xml(image);
  });
  EXPECT_EQ(vm_result, 1);
  EXPECT_EQ(image_result, 1);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(read_file(image), "<IMAGE><VMS/><ID>1</ID></IMAGE>");
  const Lines lines = errors(log);
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_NE(lines[0].find(": can't save: " + file), std::string::npos);
  EXPECT_NE(lines[1].find(": can't save: " + image), std::string::npos);
  // No half-written file is left beside the documents.
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(under_root("/backup")))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the two documents remain in the directory, so neither failed save left a temporary file.
  EXPECT_EQ(names, (Lines{"image.xml", "vm.xml"}));
}

TEST_F(SavedDocumentsTest, AnEditKeepsModeAndLinks) {
  const std::string real = saved_vm();
  boost::filesystem::permissions(real, boost::filesystem::owner_read |
                                           boost::filesystem::owner_write |
                                           boost::filesystem::group_read);
  const std::string link = under_root("/backup/current.xml");
  // The relative target "vm.xml" resolves inside /backup, next to the link.
  boost::filesystem::create_symlink("vm.xml", link);
  ASSERT_EQ(change_name_in_VM_xml(link, "through the link"), 0) << log.all();
  // The link must stay a link, with the new text in its target.
  EXPECT_TRUE(boost::filesystem::is_symlink(link));
  std::string name;
  EXPECT_EQ(get_VM_name_from_file(real, name), 0);
  EXPECT_EQ(name, "through the link");
  EXPECT_EQ(boost::filesystem::status(real).permissions(), boost::filesystem::owner_read |
                                                               boost::filesystem::owner_write |
                                                               boost::filesystem::group_read);
}

TEST_F(SavedDocumentsTest, AnEditKeepsEveryHardLink) {
  const std::string file = saved_vm();
  const std::string other = under_root("/backup/copy-of-vm.xml");
  // The second name shares the inode, so an edit that replaced the file would split the two names.
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // A longer and then a shorter document, so that the file both grows and shrinks in place.
  for (const std::string& name : {std::string(200, 'n'), std::string("short")}) {
    // Editing through the second name must show up under the first. The 200-character name grows
    // the file and "short" shrinks it, so stale bytes past the new end would also be caught.
    ASSERT_EQ(change_name_in_VM_xml(other, name), 0) << log.all();
    std::string read;
    EXPECT_EQ(get_VM_name_from_file(file, read), 0);
    EXPECT_EQ(read, name);
    EXPECT_EQ(read_file(file), read_file(other));
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode, a link count of 2 and the same mode show the file was written in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(SavedDocumentsTest, AHardLinkedDocumentThatCannotBeWrittenKeepsItsOldText) {
  const std::string file = saved_vm();
  const std::string other = under_root("/backup/copy-of-vm.xml");
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
  const std::string before = read_file(file);
  int result = -1;
  // The limit allows only 8 bytes beyond the current size, and a 64-character name in place of
  // "web" needs more, so the in-place write must fail.
  with_file_size_limit(before.size() + 8,
                       [&] { result = change_name_in_VM_xml(file, std::string(64, 'n')); });
  EXPECT_EQ(result, 1);
  // Both names must still read the old text, so the failed write left no truncated or partly
  // written file.
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(read_file(other), before);
  EXPECT_TRUE(log.has("Error", ": can't save: " + file)) << log.all();
}
