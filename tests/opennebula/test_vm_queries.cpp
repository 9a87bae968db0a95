// Machines, VM templates and hosts through onevm, onetemplate and onehost.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/kr_utils_common.h"
#include "one_documents.h"
#include "opennebula/opennebula_vms.h"

using namespace kr_opennebula_common;
using Argv = std::vector<std::string>;
using Lines = std::vector<std::string>;

namespace {

// The option that show_vm appends. Answer keys must equal the argument vector of the call exactly,
// so the library's show calls are expected to end in this "-x".
const char kShowOptions[] = "-x";

// The machine is one element of the vector. A name with spaces, such as "web & db", stays one
// argument, and its answer matches only that whole string.
Argv show_vm(const std::string& vm) { return {"onevm", "show", vm, kShowOptions}; }
Argv show_template(const std::string& name) { return {"onetemplate", "show", name, "-x"}; }
// Compared as a whole vector in Workplace, where calls equal to it are counted.
const Argv kHostList{"onehost", "list", "-x"};
const Argv kVmList{"onevm", "list", "-x"};

// The machine of most cases: two disks, a CD-ROM without number, and a context.
const char kVm42[] =
    "<VM><ID>42</ID><NAME>web &amp; db</NAME><STATE>3</STATE><LCM_STATE>3</LCM_STATE>"
    "<DEPLOY_ID>one-42</DEPLOY_ID><TEMPLATE>"
    "<DISK><DISK_ID>0</DISK_ID><SOURCE>/var/lib/one/datastores/1/aa</SOURCE>"
    "<TARGET>vda</TARGET></DISK>"
    "<DISK><TARGET>vdb</TARGET><DISK_ID>1</DISK_ID><SOURCE>/var/lib/one/datastores/1/bb</SOURCE>"
    "</DISK>"
    "<DISK><TARGET>hda</TARGET><SOURCE>/iso/boot.iso</SOURCE></DISK>"
    "<DISK><DISK_ID>3</DISK_ID><TARGET>hdb</TARGET></DISK>"
    "<CONTEXT><NETWORK>YES</NETWORK><ETH0_MAC>02:00:0a:00:00:2a</ETH0_MAC></CONTEXT>"
    "</TEMPLATE></VM>";

// Host 3 lists VM 420 before VM 42, so only a whole-ID comparison finds 42 there and "4" finds
// nothing. Host 5 has no NAME and lists only VM 50. Hosts 0 and 3 give HOSTNAME values that
// NodeIdOfThisMachine does not expect to match.
const char kHosts[] =
    "<HOST_POOL>"
    "<HOST><ID>0</ID><NAME>node-a</NAME><VMS><ID>7</ID><ID>8</ID></VMS>"
    "<TEMPLATE><HOSTNAME>node-a.example</HOSTNAME></TEMPLATE></HOST>"
    "<HOST><ID>3</ID><NAME>node-b</NAME><VMS><ID>420</ID><ID>42</ID></VMS>"
    "<TEMPLATE><HOSTNAME>node-b.example</HOSTNAME></TEMPLATE></HOST>"
    "<HOST><ID>5</ID><VMS><ID>50</ID></VMS></HOST>"
    "</HOST_POOL>";

// The texts of the Error lines so far.
Lines errors(const LogCapture& log) {
  // Only lines starting with "Error: " are kept, and the 7-character prefix is cut off. For
  // example, "Error: x" becomes "x". rfind with position 0 is a starts-with test.
  Lines found;
  for (const std::string& line : log.lines())
    if (line.rfind("Error: ", 0) == 0) found.push_back(line.substr(7));
  return found;
}

}  // namespace

// Fixture that brings the scripted tool answers, the captured log and the call record from
// OneImageCase.
class VmQueriesTest : public OneImageCase {
 protected:
  // A fresh test root, scenario and log for the next case of a table.
  void restart() {
    // TearDown and then SetUp give the case a fresh test root and scenario.
    TearDown();
    SetUp();
    // Cleared after SetUp, so only lines from the following calls are compared.
    log.clear();
  }
};

// Each table case asks about a VM ID of its own ("1" to "6"), so the answers of different cases
// never share a key.
TEST_F(VmQueriesTest, MachineState) {
  const std::string sig =
      "int kr_opennebula_common::get_VM_state(const std::string&, opennebula_vm_state&)";
  // state and lcm_state expect -1 wherever the element is missing, because the test never sets
  // them before the call.
  struct Case {
    const char* what;
    std::string output;
    int result;
    int state, lcm_state;
    Lines errors;
  } cases[] = {
      {"both", "<VM><STATE>3</STATE><LCM_STATE>3</LCM_STATE></VM>", 0, 3, 3, {}},
      {"no lcm_state",
       "<VM><STATE>8</STATE></VM>",
       0,
       8,
       -1,
       {sig + ": VM lcm_state wasn't found in XML"}},
      {"no state",
       "<VM><LCM_STATE>2</LCM_STATE></VM>",
       1,
       -1,
       2,
       {sig + ": VM state wasn't found in XML"}},
      {"the later element wins",
       "<VM><STATE>1</STATE><LCM_STATE>0</LCM_STATE><STATE>5</STATE></VM>",
       0,
       5,
       0,
       {}},
      {"only direct children",
       "<VM><TEMPLATE><STATE>3</STATE></TEMPLATE></VM>",
       1,
       -1,
       -1,
       {sig + ": VM state wasn't found in XML"}},
      {"another root",
       "<IMAGE><STATE>3</STATE></IMAGE>",
       1,
       -1,
       -1,
       {sig + ": document of the wrong type, root node != VM"}},
  };
  // ++n before use gives "1" for the first case.
  int n = 0;
  for (const Case& c : cases) {
    const std::string vm = std::to_string(++n);
    answer(show_vm(vm), c.output);
    // Lines from earlier cases would otherwise join this case's error list.
    log.clear();
    opennebula_vm_state state;
    // A missing LCM_STATE still returns 0 with an error line. A missing STATE returns 1.
    EXPECT_EQ(get_VM_state(vm, state), c.result) << c.what;
    EXPECT_EQ(state.state, c.state) << c.what;
    EXPECT_EQ(state.lcm_state, c.lcm_state) << c.what;
    EXPECT_EQ(errors(log), c.errors) << c.what;
  }

  // Exit status 255 is a command failure. It yields one line naming the command and one line with
  // the raw output.
  answer(show_vm("x"), "[not found]", 255);
  log.clear();
  opennebula_vm_state state;
  EXPECT_EQ(get_VM_state("x", state), 1);
  const Lines lines = errors(log);
  // Stops before lines[0] and lines[1] are read when the count is wrong.
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[0].rfind(sig + ": command ", 0), 0u);
  EXPECT_EQ(lines[1], "[not found]");

  answer(show_vm("y"), "<VM><STATE>running</STATE></VM>");
  // A non-numeric STATE is not caught: the conversion's invalid_argument reaches the caller.
  EXPECT_THROW(get_VM_state("y", state), std::invalid_argument);
}

// Host list as in kHosts. VM 42 maps to node-b through host 3, and VM 7 maps to node-a through
// host 0.
TEST_F(VmQueriesTest, HostOfAMachine) {
  answer(kHostList, kHosts);
  std::string host = "old";
  EXPECT_EQ(get_VM_host("42", host), 0);
  EXPECT_EQ(host, "node-b");
  EXPECT_EQ(get_VM_host("7", host), 0);
  EXPECT_EQ(host, "node-a");
  // IDs are compared whole; a machine that no host lists is quietly not found.
  log.clear();
  // The sentinel shows that the failed lookups leave the output untouched.
  host = "old";
  EXPECT_EQ(get_VM_host("4", host), 1);
  EXPECT_EQ(get_VM_host("web", host), 1);
  EXPECT_EQ(host, "old");
  EXPECT_TRUE(log.lines().empty()) << log.all();
  // A host without a NAME is not given the name of the host before it.
  EXPECT_EQ(get_VM_host("50", host), 1);
  EXPECT_EQ(host, "old");
  EXPECT_TRUE(log.has("Error", ": the host that lists VM 50 has no NAME")) << log.all();
}

// The three answers to the same vector are used in turn by the three calls below, as the expected
// errors show: first a failed command, then a wrong root, then text that does not parse.
TEST_F(VmQueriesTest, HostListFailures) {
  const std::string sig = "int kr_opennebula_common::get_VM_host(const std::string&, std::string&)";
  answer(kHostList, "denied", 1);
  answer(kHostList, "<VM_POOL/>");
  answer(kHostList, "garbage");
  std::string host;
  EXPECT_EQ(get_VM_host("42", host), 1);
  Lines lines = errors(log);
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[0].rfind(sig + ": can't get pool of hosts, command was", 0), 0u);
  // "was" is never followed by a space in that line, so the command text is not printed after it
  // there.
  EXPECT_EQ(lines[0].find("was "), std::string::npos);
  EXPECT_EQ(lines[1], "Command output: denied");
  log.clear();
  EXPECT_EQ(get_VM_host("42", host), 1);
  // The wrong-root message ends with a colon.
  EXPECT_EQ(errors(log), Lines{sig + ": document of the wrong type, root node != HOST_POOL:"});
  log.clear();
  EXPECT_EQ(get_VM_host("42", host), 1);
  ASSERT_EQ(errors(log).size(), 1u) << log.all();
  EXPECT_NE(errors(log)[0].find("XML document not parsed successfully"), std::string::npos);
}

// A workplace is the host name from the host list together with the DEPLOY_ID from the VM's own
// show output.
TEST_F(VmQueriesTest, Workplace) {
  answer(show_vm("42"), kVm42);
  answer(kHostList, kHosts);
  std::string host, deploy;
  EXPECT_EQ(get_VM_workplace("42", host, deploy), 0);
  EXPECT_EQ(host, "node-b");
  EXPECT_EQ(deploy, "one-42");

  // No host lists the machine: the deployment ID is written all the same.
  answer(show_vm("9"), "<VM><DEPLOY_ID>one-9a</DEPLOY_ID><DEPLOY_ID>one-9</DEPLOY_ID></VM>");
  // Both outputs start as "old", so it can be seen which one the failure still writes.
  host = deploy = "old";
  EXPECT_EQ(get_VM_workplace("9", host, deploy), 1);
  EXPECT_EQ(host, "old");
  // The later of two DEPLOY_ID elements is the one kept.
  EXPECT_EQ(deploy, "one-9");
  EXPECT_TRUE(log.has("Error",
                      "get_VM_workplace(const std::string&, std::string&, std::string&): "
                      "can't get VM hostname"))
      << log.all();

  // VM 10 has no DEPLOY_ID, and the show for VM 11 fails with status 1.
  answer(show_vm("10"), "<VM><ID>10</ID></VM>");
  answer(show_vm("11"), "", 1);
  host = deploy = "old";
  EXPECT_EQ(get_VM_workplace("10", host, deploy), 1);
  // Without a DEPLOY_ID the deployment output keeps its value.
  EXPECT_EQ(deploy, "old");
  EXPECT_EQ(get_VM_workplace("11", host, deploy), 1);
  // Host lists are asked for VMs 42, 9 and 10, which makes 3. VM 10 is among them, so a missing
  // DEPLOY_ID does not stop the host lookup.
  int host_lists = 0;
  for (const Argv& call : call_vectors()) host_lists += call == kHostList;
  EXPECT_EQ(host_lists, 3);  // the failed show asks no host
}

// The matching host's HOSTNAME must equal the node name whole. The first host's node + ".other"
// does not match. The second host matches only through its second TEMPLATE, and its first ID, "4",
// is the one returned.
TEST_F(VmQueriesTest, NodeIdOfThisMachine) {
  const std::string node = kr_utils_common::get_nodename();
  answer(kHostList,
         "<HOST_POOL><HOST><ID>0</ID><TEMPLATE><HOSTNAME>" + node +
             ".other</HOSTNAME></TEMPLATE></HOST>"
             "<HOST><ID>4</ID><ID>5</ID><NAME>x</NAME><TEMPLATE><HOSTNAME>elsewhere</HOSTNAME>"
             "</TEMPLATE><TEMPLATE><HOSTNAME>" +
             node + "</HOSTNAME></TEMPLATE></HOST></HOST_POOL>");
  std::string id;
  EXPECT_EQ(get_node_id_for_current_host(id), 0);
  EXPECT_EQ(id, "4");
  EXPECT_TRUE(
      log.has("Info", "get_node_id_for_current_host(std::string&): current host name: " + node))
      << log.all();

  // Fresh scenario, so the earlier answer to kHostList is gone before kHosts is set.
  restart();
  answer(kHostList, kHosts);
  id = "old";
  // No host matches: the result is 1 and the ID is cleared to empty, with no error line.
  EXPECT_EQ(get_node_id_for_current_host(id), 1);
  EXPECT_EQ(id, "");
  EXPECT_TRUE(errors(log).empty()) << log.all();
}

// The VM's name is passed to "onevm show" in place of an ID, and the ID is read from the answer.
TEST_F(VmQueriesTest, MachineIdByName) {
  const std::string sig =
      "int kr_opennebula_common::get_vm_id_by_name(const std::string&, std::string&)";
  answer(show_vm("web & db"), kVm42);
  answer(show_vm("nameless"), "<VM><NAME>nameless</NAME></VM>");
  answer(show_vm("gone"), "not found", 255);
  std::string id = "old";
  EXPECT_EQ(get_vm_id_by_name("web & db", id), 0);
  EXPECT_EQ(id, "42");
  id = "old";
  // An answer without ID fails and leaves the output unchanged, with one error line.
  EXPECT_EQ(get_vm_id_by_name("nameless", id), 1);
  EXPECT_EQ(id, "old");
  EXPECT_EQ(get_vm_id_by_name("gone", id), 1);
  const Lines lines = errors(log);
  // One line for the missing ID, and then the command line and output line of the failed show.
  ASSERT_EQ(lines.size(), 3u) << log.all();
  EXPECT_EQ(lines[0], sig + ": can't get ID for VM: nameless");
  EXPECT_EQ(lines[1].rfind(sig + ": the following command failed: ", 0), 0u);
  EXPECT_EQ(lines[2], "Command output: not found");
}

// disk_id starts at -5 in every case, to show that an unmatched target leaves it alone. Targets
// are compared whole, so "vd" and "" find nothing. An unmatched target writes no log line.
TEST_F(VmQueriesTest, DiskIdByTarget) {
  answer(show_vm("42"), kVm42);
  struct Case {
    const char* target;
    int result;
    int disk_id;
  } cases[] = {
      {"vda", 0, 0}, {"vdb", 0, 1}, {"hdb", 0, 3}, {"vdc", 1, -5}, {"vd", 1, -5}, {"", 1, -5},
  };
  for (const Case& c : cases) {
    log.clear();
    int disk_id = -5;
    EXPECT_EQ(get_VM_diskID("42", c.target, disk_id), c.result) << c.target;
    EXPECT_EQ(disk_id, c.disk_id) << c.target;
    EXPECT_TRUE(log.lines().empty()) << c.target << "\n" << log.all();
  }
  // The disk with the target has no number: the next disk's number is not taken for it.
  int disk_id = -5;
  // hda is the third disk and has no DISK_ID, while the fourth disk's DISK_ID is 3. The expected
  // -5 shows that value is not used.
  EXPECT_EQ(get_VM_diskID("42", "hda", disk_id), 1);
  EXPECT_EQ(disk_id, -5);
  EXPECT_TRUE(log.has("Error", ": disk with target hda of VM 42 has no DISK_ID")) << log.all();

  // Status 2 counts as a failure, just as 255 does.
  answer(show_vm("43"), "fails", 2);
  log.clear();
  EXPECT_EQ(get_VM_diskID("43", "vda", disk_id), 1);
  const Lines lines = errors(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("get_VM_diskID(const std::string&, const std::string&, int&): command "),
            std::string::npos);
  EXPECT_EQ(lines[1], "Command output: fails");

  answer(show_vm("44"),
         "<VM><TEMPLATE><DISK><TARGET>vda</TARGET><DISK_ID>zero</DISK_ID></DISK>"
         "</TEMPLATE></VM>");
  // A non-numeric DISK_ID throws out of the call.
  EXPECT_THROW(get_VM_diskID("44", "vda", disk_id), std::invalid_argument);
}

TEST_F(VmQueriesTest, DiskIdAndSource) {
  const std::string sig =
      "int kr_opennebula_common::get_disk_id_and_source(const std::string&, const std::string&, "
      "int&, std::string&)";
  answer(show_vm("42"), kVm42);
  // VM 43's vda has an empty SOURCE element and its vdb an empty DISK_ID. These give the two
  // reported cases below.
  answer(show_vm("43"),
         "<VM><TEMPLATE><DISK><TARGET>vda</TARGET><DISK_ID>2</DISK_ID><SOURCE/></DISK>"
         "<DISK><TARGET>vdb</TARGET><DISK_ID></DISK_ID><SOURCE>s</SOURCE></DISK></TEMPLATE></VM>");
  // The result is 0 when the target is found, even if one of the values is missing (hda, hdb). An
  // unmatched target returns 1 without an error line.
  struct Case {
    const char* vm;
    const char* target;
    int result;
    int disk_id;
    const char* source;
    Lines errors;
  } cases[] = {
      {"42", "vdb", 0, 1, "/var/lib/one/datastores/1/bb", {}},
      // What the disk lacks keeps its value.
      {"42", "hda", 0, -5, "/iso/boot.iso", {}},
      {"42", "hdb", 0, 3, "old", {}},
      {"42", "sda", 1, -5, "old", {}},
      // The empty source is assigned before it is reported.
      {"43", "vda", 1, 2, "", {sig + ": got empty disk source"}},
      {"43", "vdb", 1, -5, "old", {sig + ": got empty disk ID"}},
  };
  for (const Case& c : cases) {
    log.clear();
    int disk_id = -5;
    std::string source = "old";
    EXPECT_EQ(get_disk_id_and_source(c.vm, c.target, disk_id, source), c.result) << c.target;
    EXPECT_EQ(disk_id, c.disk_id) << c.target;
    EXPECT_EQ(source, c.source) << c.target;
    EXPECT_EQ(errors(log), c.errors) << c.target;
  }

  answer(show_vm("44"), "gone", 255);
  // "<<" does not parse. Only the second error line is checked.
  answer(show_vm("45"), "<<");
  log.clear();
  int disk_id = 0;
  std::string source;
  EXPECT_EQ(get_disk_id_and_source("44", "vda", disk_id, source), 1);
  Lines lines = errors(log);
  ASSERT_EQ(lines.size(), 3u) << log.all();
  EXPECT_EQ(lines[0], sig + ": can't get info for VM: 44");
  EXPECT_EQ(lines[1].rfind("Command was: ", 0), 0u);
  EXPECT_EQ(lines[2], "Command output: gone");
  log.clear();
  // The first error line for VM 45 is left unchecked.
  EXPECT_EQ(get_disk_id_and_source("45", "vda", disk_id, source), 1);
  lines = errors(log);
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[1], sig + ": can't parse xml data");
}

// Unlike STATE and DEPLOY_ID, the first ETH0_MAC found is taken.
TEST_F(VmQueriesTest, FirstContextMac) {
  const std::string sig =
      "int kr_opennebula_common::get_eth0_mac_addr(const std::string&, std::string&)";
  answer(show_vm("42"), kVm42);
  // The first CONTEXT has only ETH1_MAC, so "m2" from the second CONTEXT wins over the later "m3"
  // and over "m4" in a second TEMPLATE.
  answer(show_vm("43"),
         "<VM><TEMPLATE><CONTEXT><ETH1_MAC>m1</ETH1_MAC></CONTEXT><CONTEXT><ETH0_MAC>m2</ETH0_MAC>"
         "<ETH0_MAC>m3</ETH0_MAC></CONTEXT></TEMPLATE><TEMPLATE><CONTEXT><ETH0_MAC>m4</ETH0_MAC>"
         "</CONTEXT></TEMPLATE></VM>");
  // An ETH0_MAC that is not inside a CONTEXT is not found, and nothing is logged.
  answer(show_vm("44"), "<VM><TEMPLATE><ETH0_MAC>m</ETH0_MAC></TEMPLATE></VM>");
  // The wrong-root line ends with a colon.
  answer(show_vm("45"), "<VM_POOL/>");
  std::string mac = "old";
  EXPECT_EQ(get_eth0_mac_addr("42", mac), 0);
  EXPECT_EQ(mac, "02:00:0a:00:00:2a");
  EXPECT_EQ(get_eth0_mac_addr("43", mac), 0);
  EXPECT_EQ(mac, "m2");
  log.clear();
  mac = "old";
  EXPECT_EQ(get_eth0_mac_addr("44", mac), 1);
  EXPECT_EQ(mac, "old");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(get_eth0_mac_addr("45", mac), 1);
  EXPECT_EQ(errors(log), Lines{sig + ": document of the wrong type, root node != VM:"});
}

TEST_F(VmQueriesTest, MachineNames) {
  // A VM without NAME is skipped, the empty VM adds nothing, and a NAME directly under VM_POOL is
  // ignored. Entities are decoded, so "b &lt;2&gt;" becomes "b <2>".
  answer(kVmList,
         "<VM_POOL><VM><ID>1</ID><NAME>a</NAME></VM><VM><NAME>b &lt;2&gt;</NAME></VM><VM/>"
         "<NAME>not a vm</NAME></VM_POOL>");
  // Names are appended: "kept" stays first.
  std::vector<std::string> names{"kept"};
  EXPECT_EQ(get_vm_name_list(names), 0);
  EXPECT_EQ(names, (Lines{"kept", "a", "b <2>"}));
  EXPECT_TRUE(does_VM_name_exist("b <2>"));
  EXPECT_FALSE(does_VM_name_exist("not a vm"));
  // Names are compared with case, so "A" does not match "a".
  EXPECT_FALSE(does_VM_name_exist("A"));
  EXPECT_TRUE(errors(log).empty()) << log.all();
}

// does_VM_name_exist takes the failed answer and get_vm_name_list takes the unparsable one, in
// call order.
TEST_F(VmQueriesTest, MachineNamesCannotBeHad) {
  answer(kVmList, "denied", 1);
  answer(kVmList, "<VM_POOL");
  std::vector<std::string> names;
  EXPECT_FALSE(does_VM_name_exist("a"));
  Lines lines = errors(log);
  ASSERT_EQ(lines.size(), 3u) << log.all();
  // The failed command gives two lines, and does_VM_name_exist then adds its own line.
  EXPECT_NE(lines[0].find(" produced an error"), std::string::npos);
  EXPECT_EQ(lines[1], "Command output: denied");
  EXPECT_NE(lines[2].find("does_VM_name_exist(const std::string&): can't get list of VMs names"),
            std::string::npos);
  log.clear();
  EXPECT_EQ(get_vm_name_list(names), 1);
  lines = errors(log);
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_NE(lines[1].find("get_vm_name_list("), std::string::npos);
  EXPECT_NE(lines[1].find("): can't parse xml data"), std::string::npos);
}

// These vectors have no "-x" and the outputs are not XML. Only the exit status decides, and a
// failure logs nothing.
TEST_F(VmQueriesTest, ExistenceTestsReadOnlyTheStatus) {
  answer({"onevm", "show", "42"}, "VIRTUAL MACHINE 42");
  answer({"onevm", "show", "43"}, "", 255);
  answer({"onetemplate", "show", "base"}, "TEMPLATE base");
  answer({"onetemplate", "show", "gone"}, "[TemplateInfo] Error", 255);
  EXPECT_TRUE(does_VM_id_exist("42"));
  EXPECT_FALSE(does_VM_id_exist("43"));
  EXPECT_TRUE(does_template_name_exist("base"));
  EXPECT_FALSE(does_template_name_exist("gone"));
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

// A 255 reply saying the VM is already in POWEROFF counts as success with one warning. Any other
// failure returns 1.
TEST_F(VmQueriesTest, PowerOff) {
  const std::string sig = "int kr_opennebula_common::shutdown_hard(const std::string&)";
  const std::string name = "db \"primary\"";
  answer({"onevm", "poweroff", "1", "--hard"}, "");
  answer({"onevm", "poweroff", name, "--hard"},
         "[one.vm.action] This action is not available for state POWEROFF", 255);
  answer({"onevm", "poweroff", "3", "--hard"}, "[one.vm.action] User denied", 255);
  EXPECT_EQ(shutdown_hard("1"), 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(shutdown_hard(name), 0);
  // The warning prints the name in quotes, with its inner quotes escaped by backslashes.
  EXPECT_EQ(
      log.lines(),
      Lines{"Warning: Trying to send poweroff command to shutdown VM: \"db \\\"primary\\\"\""});
  log.clear();
  EXPECT_EQ(shutdown_hard("3"), 1);
  const Lines lines = errors(log);
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_EQ(lines[0].rfind(sig + ": command was: ", 0), 0u);
  EXPECT_EQ(lines[1], "Command output: [one.vm.action] User denied");
}

TEST_F(VmQueriesTest, TerminateAndDeleteTemplate) {
  answer({"onevm", "terminate", "1"}, "");
  answer({"onevm", "terminate", "2"}, "no", 255);
  answer({"onetemplate", "delete", "clone", "--recursive"}, "");
  answer({"onetemplate", "delete", "base", "--recursive"}, "in use", 255);
  EXPECT_EQ(terminate_vm("1"), 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(terminate_vm("2"), 1);
  Lines lines = errors(log);
  ASSERT_EQ(lines.size(), 3u) << log.all();
  EXPECT_EQ(lines[0],
            "int kr_opennebula_common::terminate_vm(const std::string&): unable to terminate the "
            "VM: 2");
  EXPECT_EQ(lines[1].rfind("Command was: ", 0), 0u);
  EXPECT_EQ(lines[2], "Command output: no");

  log.clear();
  EXPECT_EQ(delete_template("clone"), 0);
  // The Info line names the template twice.
  EXPECT_EQ(log.lines(), Lines{"Info: Delete template clone: clone"});
  log.clear();
  EXPECT_EQ(delete_template("base"), 1);
  const std::string sig = "int kr_opennebula_common::delete_template(const std::string&)";
  lines = errors(log);
  ASSERT_EQ(lines.size(), 3u) << log.all();
  // The failure lines call the argument a template clone, whatever its name.
  EXPECT_EQ(lines[0], sig + ": unable to delete template clone: base");
  EXPECT_EQ(lines[1].rfind(sig + ": command: ", 0), 0u);
  EXPECT_EQ(lines[2], "Command output: in use");
}

// The NAME entity &quot; is decoded. Three different failures follow: no NAME, a wrong root, and a
// failed command.
TEST_F(VmQueriesTest, TemplateName) {
  const std::string sig =
      "int kr_opennebula_common::get_template_name(const std::string&, std::string&)";
  answer(show_template("5"), "<VMTEMPLATE><ID>5</ID><NAME>base &quot;1&quot;</NAME></VMTEMPLATE>");
  answer(show_template("6"), "<VMTEMPLATE><ID>6</ID></VMTEMPLATE>");
  answer(show_template("7"), "<VM/>");
  answer(show_template("8"), "denied", 255);
  std::string name = "old";
  EXPECT_EQ(get_template_name("5", name), 0);
  EXPECT_EQ(name, "base \"1\"");
  name = "old";
  EXPECT_EQ(get_template_name("6", name), 1);
  EXPECT_EQ(get_template_name("7", name), 1);
  EXPECT_EQ(get_template_name("8", name), 1);
  // None of the three failures changes the output.
  EXPECT_EQ(name, "old");
  const Lines lines = errors(log);
  ASSERT_EQ(lines.size(), 4u) << log.all();
  EXPECT_EQ(lines[0], sig + ": can't find template name");
  EXPECT_EQ(lines[1], sig + ": document of the wrong type, root node != VMTEMPLATE");
  EXPECT_EQ(lines[2].rfind(sig + ": command was: ", 0), 0u);
  EXPECT_EQ(lines[3], "Command output: denied");
}

// Every answer is keyed by an argument vector holding this string as a single element. Exactly 5
// recorded calls shows that each function made one call whose vector matched, quotes, semicolons
// and $( ) included.
TEST_F(VmQueriesTest, OutsideValuesReachTheToolsAsOneWord) {
  const std::string odd = "x' -x; touch /tmp/kr-one-pwned; echo '$(id)";
  answer({"onevm", "show", odd}, "", 255);
  answer({"onevm", "poweroff", odd, "--hard"}, "");
  answer({"onevm", "terminate", odd}, "");
  answer({"onetemplate", "delete", odd, "--recursive"}, "");
  answer(show_template(odd), "<VMTEMPLATE><NAME>n</NAME></VMTEMPLATE>");
  EXPECT_FALSE(does_VM_id_exist(odd));
  EXPECT_EQ(shutdown_hard(odd), 0);
  EXPECT_EQ(terminate_vm(odd), 0);
  EXPECT_EQ(delete_template(odd), 0);
  std::string name;
  EXPECT_EQ(get_template_name(odd, name), 0);
  EXPECT_EQ(call_vectors().size(), 5u);
}

// Disks give an IMAGE_ID directly or an IMAGE name, which is resolved through "oneimage show
// <name> -x". A disk with neither, like the fs disk here, adds nothing.
TEST_F(VmQueriesTest, TemplateImagesByIdAndByName) {
  answer(show_template("ids"),
         "<VMTEMPLATE><TEMPLATE><DISK><IMAGE_ID>7</IMAGE_ID></DISK><DISK><IMAGE_ID>9</IMAGE_ID>"
         "</DISK><DISK><TYPE>fs</TYPE><SIZE>1024</SIZE></DISK></TEMPLATE></VMTEMPLATE>");
  answer(show_template("names"),
         "<VMTEMPLATE><TEMPLATE><DISK><IMAGE>root &amp; boot</IMAGE><IMAGE_UNAME>oneadmin"
         "</IMAGE_UNAME></DISK><DISK><IMAGE>data</IMAGE></DISK></TEMPLATE></VMTEMPLATE>");
  answer(show_template("mixed"),
         "<VMTEMPLATE><TEMPLATE><DISK><IMAGE>data</IMAGE></DISK><DISK><IMAGE_ID>7</IMAGE_ID>"
         "</DISK></TEMPLATE></VMTEMPLATE>");
  // The name is matched after "&amp;" is decoded to "&".
  answer({"oneimage", "show", "root & boot", "-x"}, "<IMAGE><ID>11</ID></IMAGE>");
  answer({"oneimage", "show", "data", "-x"}, "<IMAGE><ID>12</ID></IMAGE>");
  struct Case {
    const char* vm_template;
    Lines ids;
  } cases[] = {
      {"ids", {"7", "9"}},
      {"names", {"11", "12"}},
      // A disk that names its image is listed even when other disks use IDs.
      {"mixed", {"12", "7"}},
  };
  // Each list starts with "kept", so the test checks that IDs are appended in disk order.
  for (const Case& c : cases) {
    std::vector<std::string> ids{"kept"};
    EXPECT_EQ(get_simple_template_image_list(c.vm_template, ids), 0) << log.all();
    Lines expected{"kept"};
    expected.insert(expected.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(ids, expected) << c.vm_template;
  }
  EXPECT_TRUE(errors(log).empty()) << log.all();
}

// The signature must match the logged text exactly, including the std::__cxx11 spelling of the
// string type.
TEST_F(VmQueriesTest, TemplateImageFailures) {
  const std::string sig =
      "int kr_opennebula_common::get_simple_template_image_list(const std::string&, "
      "std::vector<std::__cxx11::basic_string<char> >&)";
  answer(show_template("t"),
         "<VMTEMPLATE><TEMPLATE><DISK><IMAGE_ID>7</IMAGE_ID></DISK><DISK><IMAGE>gone</IMAGE>"
         "</DISK><DISK><IMAGE_ID>8</IMAGE_ID></DISK></TEMPLATE></VMTEMPLATE>");
  answer({"oneimage", "show", "gone", "-x"}, "not found", 255);
  answer(show_template("vm"), "<VM/>");
  answer(show_template("denied"), "denied", 255);
  std::vector<std::string> ids;
  // The image name "gone" cannot be resolved, so the call returns 1.
  EXPECT_EQ(get_simple_template_image_list("t", ids), 1);
  // ID 7 from before the failing disk stays, and ID 8 after it is not added.
  EXPECT_EQ(ids, Lines{"7"});
  EXPECT_TRUE(log.has("Error", sig + ": can't get ID of the image 'gone'")) << log.all();
  log.clear();
  EXPECT_EQ(get_simple_template_image_list("vm", ids), 1);
  EXPECT_EQ(errors(log), Lines{sig + ": document of the wrong type, root node != VMTEMPLATE:"});
  log.clear();
  EXPECT_EQ(get_simple_template_image_list("denied", ids), 1);
  ASSERT_EQ(errors(log).size(), 2u);
  // The command line comes first. The output line follows it.
  EXPECT_EQ(errors(log)[0].rfind(sig + ": command was: ", 0), 0u);

  // The records list reports the failure of the ID list with its own line.
  log.clear();
  // get_template_image_list builds on the ID list and adds its own error line when that list
  // fails.
  std::vector<oneimage> images;
  EXPECT_EQ(get_template_image_list("denied", images), 1);
  EXPECT_TRUE(images.empty());
  EXPECT_TRUE(log.has("Error", ": can't get simple template image list of: denied")) << log.all();
}

// Image 3 lives in datastore 102, of type 0 with driver "ceph", so its unique_signature comes from
// the scripted "rbd info" answer. Image 4's datastore 103 has no driver and fails.
TEST_F(VmQueriesTest, TemplateImageRecords) {
  answer(show_template("t"),
         "<VMTEMPLATE><TEMPLATE><DISK><IMAGE_ID>3</IMAGE_ID></DISK><DISK><IMAGE>four</IMAGE>"
         "</DISK></TEMPLATE></VMTEMPLATE>");
  answer(show_template("one"),
         "<VMTEMPLATE><TEMPLATE><DISK><IMAGE_ID>3</IMAGE_ID></DISK></TEMPLATE></VMTEMPLATE>");
  answer({"oneimage", "show", "four", "-x"}, "<IMAGE><ID>4</ID></IMAGE>");
  image("3",
        "<ID>3</ID><NAME>root</NAME><SIZE>10</SIZE><DISK_TYPE>3</DISK_TYPE>"
        "<DATASTORE_ID>102</DATASTORE_ID><SOURCE>one/one-3</SOURCE>");
  image("4", "<ID>4</ID><NAME>four</NAME><DATASTORE_ID>103</DATASTORE_ID><SOURCE>/x</SOURCE>");
  datastore("102", 0, "ceph");
  datastore("103", "<ID>103</ID><TYPE>0</TYPE>");  // no driver: the image cannot be read
  answer({"rbd", "info", "one/one-3", "--id", "libvirt", "--format", "xml"},
         "<image><id>c3</id></image>");

  std::vector<oneimage> images;
  // Template "one" lists only image 3, which reads fully.
  EXPECT_EQ(get_template_image_list("one", images), 0) << log.all();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].id, "3");
  EXPECT_EQ(images[0].name, "root");
  EXPECT_EQ(images[0].unique_signature, "c3");

  // The records read before a failure stay.
  EXPECT_EQ(get_template_image_list("t", images), 1);
  // The second record is image 3 of template "t". Image 4 failed on its datastore and adds no
  // record.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].id, "3");
  EXPECT_TRUE(log.has("Error", ": wrong datastore TM_MAD")) << log.all();
}
