// Records, enumeration texts, the driver table, the XML parse and the command pattern's blocks.
#include <gtest/gtest.h>

#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "one_double_fixture.h"
#include "opennebula/opennebula_records.h"
#include "opennebula/opennebula_xml.h"
#include "tests/cloud/log_capture.h"

using namespace kr_opennebula_common;

TEST(OpenNebulaRecords, DiskTypeTexts) {
  // Values 10, 255 and -1 are not enumerators; disk_type_to_str gives them the empty string rather
  // than throwing.
  const std::pair<int, const char*> cases[] = {
      {0, "FILE"},
      {1, "CDROM"},
      {2, "BLOCK"},
      {3, "RBD"},
      {4, "RBD_CDROM"},
      {5, "GLUSTER"},
      {6, "GLUSTER_CDROM"},
      {7, "SHEEPDOG"},
      {8, "SHEEPDOG_CDROM"},
      {9, "ISCSI"},
      {10, ""},
      {255, ""},
      {-1, ""},
  };
  for (const auto& [value, text] : cases) {
    // static_cast lets values outside the enumeration reach the function.
    opennebula_disk_type type = static_cast<opennebula_disk_type>(value);
    EXPECT_EQ(disk_type_to_str(type), text) << value;
  }
}

TEST(OpenNebulaRecords, ImageTypeTexts) {
  // Six image types have texts; 6 and -1 fall outside them and give an empty string.
  const std::pair<int, const char*> cases[] = {
      {0, "OS"},      {1, "CDROM"},   {2, "DATABLOCK"}, {3, "KERNEL"},
      {4, "RAMDISK"}, {5, "CONTEXT"}, {6, ""},          {-1, ""},
  };
  for (const auto& [value, text] : cases) {
    opennebula_image_type type = static_cast<opennebula_image_type>(value);
    EXPECT_EQ(type_to_str(type), text) << value;
  }
}

TEST(OpenNebulaRecords, DriverTableHoldsTenPairsInKeyOrder) {
  // TM_MAD_TYPE_STR iterates in key order, so -1 with its empty text comes first; comparing whole
  // vectors checks both the contents and the order.
  const std::vector<std::pair<int, std::string>> expected = {
      {-1, ""},        {0, "qcow2"},  {1, "ceph"}, {2, "fs_lvm"}, {3, "lvm_lvm"},
      {4, "lvm_thin"}, {5, "shared"}, {6, "ssh"},  {7, "dev"},    {8, "iscsi"},
  };
  std::vector<std::pair<int, std::string>> actual;
  for (const auto& entry : TM_MAD_TYPE_STR) actual.emplace_back(entry.first, entry.second);
  EXPECT_EQ(actual, expected);
  // 9 is the first key past the table; at throws out_of_range, which the datastore search turns
  // into a logged error.
  EXPECT_THROW(TM_MAD_TYPE_STR.at(static_cast<TM_MAD_TYPE>(9)), std::out_of_range);
}

TEST(OpenNebulaRecords, NullAddresses) {
  EXPECT_EQ(krevanto_common::null_ip_addrs::NULL_IPV4_ADDR, "0.0.0.0");
  EXPECT_EQ(krevanto_common::null_ip_addrs::NULL_IPV6_ADDR, "::");
}

TEST(OpenNebulaRecords, DriverBackwardLookup) {
  struct Case {
    const char* text;
    bool found;
    TM_MAD_TYPE value;
  } cases[] = {
      {"ceph", true, TM_MAD_CEPH},    {"", true, TM_MAD_NONE},
      {"Ceph", false, TM_MAD_NONE},   {"iscsi", true, TM_MAD_ISCSI},
      {"qcow2 ", false, TM_MAD_NONE}, {"lvm_lvm", true, TM_MAD_LVM_LVM},
  };
  for (const Case& c : cases) {
    // The value starts at TM_MAD_SSH, which no case expects, so a successful lookup is seen to
    // overwrite it.
    TM_MAD_TYPE value = TM_MAD_SSH;
    EXPECT_EQ(find_tm_mad(c.text, value), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_EQ(tm_mad_from_str(c.text), c.value) << c.text;
  }
}

TEST(OpenNebulaRecords, FreshRecords) {
  // A fresh oneimage has an unknown disk type but IMAGE_TYPE_OS as its type, a size of zero, and
  // every string field empty.
  const oneimage image;
  EXPECT_EQ(image.disk_type, DISK_TYPE_UNKNOWN);
  EXPECT_EQ(image.type, IMAGE_TYPE_OS);
  EXPECT_EQ(image.size, 0u);
  for (const std::string* field :
       {&image.id, &image.name, &image.restore_name, &image.datastore_id, &image.dev_prefix,
        &image.driver, &image.persistent, &image.unique_signature, &image.source})
    EXPECT_TRUE(field->empty());

  const opennebula_vm_state state;
  // Both VM state fields start at -1, which is not a real state.
  EXPECT_EQ(state.state, -1);
  EXPECT_EQ(state.lcm_state, -1);

  const opennebula_device_info device;
  EXPECT_EQ(device.storage_type, 1u);
  EXPECT_EQ(device.device_type, 2u);
  EXPECT_EQ(device.aux_kind, 1u);
  EXPECT_EQ(device.tm_mad, TM_MAD_NONE);
  EXPECT_FALSE(device.persistent);
  EXPECT_EQ(device.size, 0u);
  EXPECT_TRUE(device.files.empty());
}

TEST(OpenNebulaParse, DocumentsThatAreNoneFailWithTheirLine) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"",
       "int kr_opennebula_common::parse_xml_document(const std::string&, xmlDoc*&): XML "
       "document not parsed successfully"},
      {"not xml at all", ": XML document not parsed successfully"},
      {"<VM><ID>1</ID>", ": XML document not parsed successfully"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // The pointer starts non-null; on failure only the return value and the log are checked, not
    // what the pointer was set to.
    xmlDoc* document = reinterpret_cast<xmlDoc*>(0x1);
    EXPECT_EQ(parse_xml_document(c.text, document), 1) << c.text;
    EXPECT_TRUE(log.has("Error", c.line)) << log.all();
  }
}

TEST(OpenNebulaParse, ADocumentWithARootBelongsToTheCaller) {
  LogCapture log;
  xmlDoc* document = nullptr;
  ASSERT_EQ(parse_xml_document("<VM><ID>7</ID></VM>", document), 0);
  ASSERT_NE(document, nullptr);
  // A successful parse leaves the document to the caller, so the test wraps it in xml::Document as
  // its owner.
  xml::Document owner(document);
  EXPECT_TRUE(xml::is_element(xmlDocGetRootElement(document), "VM"));
  EXPECT_EQ(log.count("Error"), 0);
}

TEST(OpenNebulaXml, ElementTexts) {
  LogCapture log;
  // The document mixes an empty NAME, an escaped ampersand, a comment that mentions NAME, text
  // between the two IDs, a nested DRIVER and a lowercase id, so each helper is seen to count only
  // direct element children of the exact name.
  const std::string output =
      "<IMAGE><NAME/><SOURCE>a &amp; b</SOURCE><!-- NAME --><ID>1</ID>text<ID>2</ID>"
      "<TEMPLATE><DRIVER>qcow2</DRIVER></TEMPLATE><id>3</id></IMAGE>";
  xml::Document document = xml::parse_direct(output, "IMAGE", "sig");
  ASSERT_TRUE(document);
  xmlNode* top = xmlDocGetRootElement(document.get());
  EXPECT_EQ(xml::text(document.get(), xml::first_child(top, "NAME")), "");
  EXPECT_EQ(xml::text(document.get(), xml::first_child(top, "SOURCE")), "a & b");
  // joined_text concatenates the two direct ID children without a separator, "1" + "2" = "12", and
  // skips the lowercase id.
  EXPECT_EQ(xml::joined_text(document.get(), top, "ID"), "12");
  EXPECT_EQ(xml::children(top, "ID").size(), 2u);
  EXPECT_EQ(xml::first_child(top, "DRIVER"), nullptr);  // only direct children
  EXPECT_EQ(xml::first_child(top, "text"), nullptr);    // a text node is no element
  EXPECT_EQ(xml::joined_text(document.get(), xml::first_child(top, "TEMPLATE"), "DRIVER"), "qcow2");
}

TEST(OpenNebulaXml, DirectParseFailures) {
  // not_parsed is the text logged after "sig" when parsing fails; tail is appended after the
  // wrong-root line.
  struct Case {
    const char* output;
    const char* not_parsed;
    const char* tail;
    const char* line;
  } cases[] = {
      {"", ": document not parsed successfully", "", "sig: document not parsed successfully"},
      {"oops", ": Document not parsed successfully", "", "sig: Document not parsed successfully"},
      {"<VM/>", ": document not parsed successfully", "",
       "sig: document of the wrong type, root node != IMAGE"},
      {"<VM/>", ": document not parsed successfully", ": ",
       "sig: document of the wrong type, root node != IMAGE: "},
      {"<image/>", ": document not parsed successfully", "",
       "sig: document of the wrong type, root node != IMAGE"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(xml::parse_direct(c.output, "IMAGE", "sig", c.not_parsed, c.tail)) << c.output;
    // The capture drops the blank that ends some lines.
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    std::string line = std::string("Error: ") + c.line;
    while (line.back() == ' ') line.pop_back();
    EXPECT_EQ(log.lines()[0], line);
  }
}

TEST(OpenNebulaXml, CheckedParseFailures) {
  struct Case {
    const char* output;
    const char* own_line;
    const char* tail;
    std::size_t lines;
    const char* last;  // the last line, after "Error: "
  } cases[] = {
      // The parser's own line alone, or followed by the caller's.
      {"oops", nullptr, "", 1, "int kr_opennebula_common::parse_xml_document("},
      {"oops", ": can't parse xml data", "", 2, "sig: can't parse xml data"},
      {"<VM/>", ": can't parse xml data", "", 1,
       "sig: document of the wrong type, root node != IMAGE"},
      {"<VM/>", nullptr, ": ", 1, "sig: document of the wrong type, root node != IMAGE:"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(xml::parse_checked(c.output, "IMAGE", "sig", c.own_line, c.tail)) << c.output;
    ASSERT_EQ(log.lines().size(), c.lines) << log.all();
    // rfind at position 0 tests whether the last line starts with the expected text, so anything
    // after it is allowed.
    EXPECT_EQ(log.lines().back().rfind(std::string("Error: ") + c.last, 0), 0u) << log.all();
  }
  LogCapture log;
  // A document with the expected IMAGE root parses without logging anything.
  EXPECT_TRUE(xml::parse_checked("<IMAGE><ID>1</ID></IMAGE>", "IMAGE", "sig"));
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

class OneCommandPattern : public OneDoubleTest {};

TEST_F(OneCommandPattern, QueryReportsEachFailureOnce) {
  answer({"oneimage", "show", "1", "-x"}, "<IMAGE><ID>1</ID></IMAGE>");
  answer({"oneimage", "show", "2", "-x"}, "[gone]", 255);
  answer({"oneimage", "show", "3", "-x"}, "<VM/>");
  // The command text is built with program_word from the tool's path, so it matches the argv
  // scripted for oneimage.
  const std::string oneimage = xml::program_word(krevanto::paths::oneimage());

  // query runs the command, reports a failure in the chosen Report form, and then parses the
  // output, expecting an IMAGE root.
  const xml::Document found =
      xml::query(oneimage + " show 1 -x", xml::Report::CommandWas, "sig", "IMAGE");
  ASSERT_TRUE(found);
  EXPECT_EQ(xml::joined_text(found.get(), xmlDocGetRootElement(found.get()), "ID"), "1");
  EXPECT_TRUE(log.lines().empty()) << log.all();

  // A failed command is reported and not parsed.
  EXPECT_FALSE(xml::query(oneimage + " show 2 -x", xml::Report::CommandWas, "sig", "IMAGE"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Error: sig: command was: " + oneimage + " show 2 -x",
                                      "Error: Command output: [gone]"}));

  log.clear();
  // The extra arguments give the not-parsed text and the tail; the wrong root takes the tail ": ",
  // whose blank the capture drops.
  EXPECT_FALSE(xml::query(oneimage + " show 3 -x", xml::Report::CommandWas, "sig", "IMAGE",
                          ": Document not parsed successfully", ": "));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "Error: sig: document of the wrong type, root node != IMAGE:"});

  // run_reported keeps the output for the caller either way.
  log.clear();
  std::string output;
  // With OwnText the failure takes three lines: "sig" with the given text, then the command and
  // then the output. The count still being 3 after the successful run shows that success adds no
  // line.
  EXPECT_FALSE(xml::run_reported(oneimage + " show 2 -x", output, xml::Report::OwnText, "sig",
                                 ": can't show image 2"));
  EXPECT_EQ(output, "[gone]");
  EXPECT_EQ(log.count("Error"), 3) << log.all();
  EXPECT_TRUE(xml::run_reported(oneimage + " show 1 -x", output, xml::Report::OwnText, "sig"));
  EXPECT_EQ(output, "<IMAGE><ID>1</ID></IMAGE>");
  EXPECT_EQ(log.count("Error"), 3) << log.all();
}

TEST_F(OneCommandPattern, FailureReports) {
  struct Case {
    xml::Report report;
    std::vector<std::string> lines;
  } cases[] = {
      {xml::Report::CommandThenOutput, {"Error: sig: command CMD", "Error: OUT"}},
      {xml::Report::CommandOutput, {"Error: sig: command CMD", "Error: Command output: OUT"}},
      {xml::Report::CommandWas, {"Error: sig: command was: CMD", "Error: Command output: OUT"}},
      {xml::Report::FollowingFailed,
       {"Error: sig: the following command failed: CMD", "Error: Command output: OUT"}},
      {xml::Report::ProducedAnError,
       {"Error: sig: command CMD produced an error", "Error: Command output: OUT"}},
      {xml::Report::CantGetInfoForVm,
       {"Error: sig: can't get info for VM: SUBJ", "Error: Command was: CMD",
        "Error: Command output: OUT"}},
      {xml::Report::CantGetPoolOfHosts,
       {"Error: sig: can't get pool of hosts, command wasCMD", "Error: Command output: OUT"}},
      {xml::Report::OwnText,
       {"Error: sigSUBJ", "Error: Command was: CMD", "Error: Command output: OUT"}},
      {xml::Report::FollowingProducedAnError,
       {"Error: sig: the following command produced an error: CMD", "Error: Command output: OUT"}},
  };
  for (const Case& c : cases) {
    log.clear();
    xml::report_failure(c.report, "sig", "CMD", "OUT", "SUBJ");
    EXPECT_EQ(log.lines(), c.lines) << static_cast<int>(c.report);
  }
}

TEST_F(OneCommandPattern, TheStandInAnswersLogsAndRefuses) {
  answer({"onevm", "show", "it's 42", "-x"}, "<VM/>\n");
  // Two answers share one argv: the first is used once, and the later one then answers every
  // repeat, as the loop below shows.
  answer({"onevm", "show", "7", "-x"}, "first", 0);
  answer({"onevm", "show", "7", "-x"}, "then", 3, "err\n");
  const std::string onevm = xml::program_word(krevanto::paths::onevm());

  std::string output = "old";
  EXPECT_EQ(xml::run(onevm + " show " + krevanto::shell_quote("it's 42") + " -x", output), 0);
  EXPECT_EQ(output, "<VM/>\n");
  EXPECT_EQ(xml::run(onevm + " show 7 -x", output), 0);
  EXPECT_EQ(output, "first");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(xml::run(onevm + " show 7 -x", output), 3);
    // The output holds the standard output followed by the error text, and run returns the
    // scripted status 3.
    EXPECT_EQ(output, "thenerr\n");
  }

  // From here on, an argv with no answer yields status 97 and output naming an unexpected call.
  allow_unexpected_calls();
  EXPECT_EQ(xml::run(onevm + " show 8 -x", output), 97);
  EXPECT_NE(output.find("one_double: unexpected call"), std::string::npos);
  const auto logged = calls();
  // calls() records every run in order: the four scripted ones and then the unexpected one, which
  // is flagged.
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_FALSE(logged[3].unexpected);
  EXPECT_TRUE(logged[4].unexpected);
}

TEST_F(OneCommandPattern, RemoteWordsAreWhatTheHostsShellSees) {
  // The answer's argv holds the path as one word, with its space and apostrophe, just as the
  // host's shell must pass it.
  answer({"ssh", "root@h1", "/bin/readlink", "-f", "/a b/it's"}, "/x\n");
  answer({"rbd", "info", "one/one-1"}, "id\n");
  const std::string ssh = xml::program_word(krevanto::paths::ssh());
  std::string output;
  // Quoted once for each shell: the value arrives whole.
  const std::string remote = "/bin/readlink -f " + krevanto::shell_quote("/a b/it's");
  EXPECT_EQ(xml::run(xml::on_host("h1", remote), output), 0);
  EXPECT_EQ(output, "/x\n");
  // rbd comes from the search path.
  EXPECT_EQ(xml::run("rbd info one/one-1", output), 0);
  EXPECT_EQ(output, "id\n");

  // Quoted for the local shell only, the host's shell splits the value: no answer fits.
  allow_unexpected_calls();
  // This answer has the path as one word, but the run below splits it into "/a" and "b/c", so it
  // never matches.
  answer({"ssh", "root@h1", "/bin/readlink", "-f", "/a b/c"}, "/x\n");
  EXPECT_EQ(xml::run(ssh + " root@h1 /bin/readlink -f " + krevanto::shell_quote("/a b/c"), output),
            97);
  // A remote pipeline is refused: the callers run the rest of a pipeline locally.
  EXPECT_EQ(xml::run(ssh + " root@h1 " + krevanto::shell_quote("/bin/true | /bin/cat"), output),
            97);
  const auto logged = calls();
  // Two scripted runs and two refused ones; the third entry shows the split argv.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[2].argv,
            (std::vector<std::string>{"ssh", "root@h1", "/bin/readlink", "-f", "/a", "b/c"}));
  EXPECT_TRUE(logged[2].unexpected);
  EXPECT_TRUE(logged[3].unexpected);
}
