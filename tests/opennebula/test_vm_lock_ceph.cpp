// The onevm lock held by a VM_lock, and the Ceph disks and names of a machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "one_double_fixture.h"
#include "opennebula/opennebula_vm_lock.h"

using namespace kr_opennebula_common;
using Argv = std::vector<std::string>;

namespace {

// Machine 42 with a LOCK element carrying LOCKED, the reply that confirms a --manage lock.
const char kLockedVm[] =
    "<VM><ID>42</ID><LOCK><LOCKED>4</LOCKED><OWNER>0</OWNER></LOCK><NAME>web</NAME></VM>";

// Builds the argv `onevm <subcommand> <vm>` followed by `options`, in the shape that the double
// records and matches.
Argv onevm(const std::string& subcommand, const std::string& vm, const Argv& options = {}) {
  Argv argv{"onevm", subcommand, vm};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

class VmLockTest : public OneDoubleTest {
 protected:
  // A fresh test root, scenario and log for the next case of a table.
  void restart() {
    // TearDown before SetUp drops the previous row's answers and calls; the log is then cleared of
    // setup lines.
    TearDown();
    SetUp();
    log.clear();
  }
};

TEST_F(VmLockTest, TheObjectHoldsTheLockForItsLifetime) {
  answer(onevm("lock", "42", {"--manage"}), "");
  answer(onevm("show", "42", {"-x"}), kLockedVm);
  answer(onevm("unlock", "42"), "");
  {
    VM_lock lock("42");
    EXPECT_TRUE(lock.is_locked());
    EXPECT_TRUE(log.has("Info", "VM '42' has been locked")) << log.all();
    // Only lock and show have run while the object lives; the unlock is left to the destructor.
    EXPECT_EQ(call_vectors().size(), 2u);
  }
  EXPECT_EQ(call_vectors(),
            (std::vector<Argv>{onevm("lock", "42", {"--manage"}), onevm("show", "42", {"-x"}),
                               onevm("unlock", "42")}));
  EXPECT_TRUE(log.has("Info", "VM '42' has been unlocked")) << log.all();
  // A confirmed lock and a clean release give no warnings.
  EXPECT_EQ(log.count("Warning"), 0);
}

TEST_F(VmLockTest, ALockThatCannotBeConfirmedIsNotHeld) {
  const std::string sig =
      "void kr_opennebula_common::VM_lock::lock_manage_actions(const std::string&)";
  // One row per way the --manage lock fails to be confirmed, with the statuses and output of lock
  // and show and the warning prefixes expected in order.
  struct Case {
    const char* what;
    int lock_status;
    int show_status;
    std::string show_output;
    std::vector<std::string> warnings;
    // OpenNebula took the lock but its hold is unknown: it is given back at once.
    bool released = false;
  } cases[] = {
      {"lock refused",
       1,
       0,
       "",
       {
           sig + ": unable to lock VM: 42",
           "The following command failed: ",
           "Command output: already locked",
       }},
      {"show fails",
       0,
       255,
       "no such VM",
       {
           sig + ": unable to make sure that VM '42' is locked",
           "The following command failed: ",
           "Command output: no such VM",
       },
       true},
      {"show is no XML",
       0,
       0,
       "[VM 42]",
       {
           sig + ": XML document not parsed successfully, unable to make sure that VM '42' is "
                 "locked",
       },
       true},
      {"another root",
       0,
       0,
       "<IMAGE/>",
       // The logger folds the two blanks of this line into one on coloured levels.
       {
           sig + ": document of the wrong type, root node != VM, unable to make sure that VM "
                 "'42' is locked",
       },
       true},
      {"no LOCK", 0, 0, "<VM><ID>42</ID></VM>", {sig + ": unable to lock VM: 42"}},
      {"LOCK without LOCKED",
       0,
       0,
       "<VM><LOCK><OWNER>0</OWNER></LOCK></VM>",
       {sig + ": unable to lock VM: 42"}},
      {"only a later LOCK tells",
       0,
       0,
       "<VM><LOCK><OWNER>0</OWNER></LOCK><LOCK><LOCKED>1</LOCKED></LOCK></VM>",
       {sig + ": unable to lock VM: 42"}},
  };
  for (const Case& c : cases) {
    restart();
    // A non-zero lock status also gives the "already locked" output that the warning echoes.
    answer(onevm("lock", "42", {"--manage"}), c.lock_status ? "already locked" : "", c.lock_status);
    answer(onevm("show", "42", {"-x"}), c.show_output, c.show_status);
    // The unlock is always answered, so the count below shows whether a release was attempted.
    answer(onevm("unlock", "42"), "");
    {
      VM_lock lock("42");
      EXPECT_FALSE(lock.is_locked()) << c.what;
      // unlock() on an object that does not hold the lock returns false and runs nothing.
      EXPECT_FALSE(lock.unlock()) << c.what;
    }
    // The unlock command runs once for a lock given back, else neither unlock() nor the
    // destructor runs it.
    int unlocks = 0;
    for (const Argv& call : call_vectors()) unlocks += call[1] == "unlock";
    EXPECT_EQ(unlocks, c.released ? 1 : 0) << c.what;
    EXPECT_EQ(log.has("Info", "VM '42' has been unlocked"), c.released) << c.what;
    std::vector<std::string> warnings;
    for (const std::string& line : log.lines())
      if (line.rfind("Warning: ", 0) == 0) warnings.push_back(line.substr(9));
    ASSERT_EQ(warnings.size(), c.warnings.size()) << c.what << "\n" << log.all();
    // Warnings are matched by prefix, since lines such as "The following command failed: " carry
    // the command after it.
    for (std::size_t i = 0; i < warnings.size(); ++i)
      EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << c.what << ": " << warnings[i];
    EXPECT_EQ(log.count("Error"), 0) << c.what;
  }
}

TEST_F(VmLockTest, AFailedUnlockStaysHeldAndTheDestructorTriesAgain) {
  answer(onevm("lock", "42", {"--manage"}), "");
  answer(onevm("show", "42", {"-x"}), kLockedVm);
  // Both unlock answers fail, one for unlock() and one for the destructor.
  answer(onevm("unlock", "42"), "busy", 1);
  answer(onevm("unlock", "42"), "busy", 1);
  {
    VM_lock lock("42");
    ASSERT_TRUE(lock.is_locked());
    // unlock() returns true here although the command failed; the lock is still reported held.
    EXPECT_TRUE(lock.unlock());
    EXPECT_TRUE(lock.is_locked());
    EXPECT_TRUE(log.has("Warning", "VM_lock::unlock(): can't unlock VM: 42")) << log.all();
  }
  int unlocks = 0;
  for (const Argv& call : call_vectors()) unlocks += call[1] == "unlock";
  // The explicit unlock plus the destructor's retry.
  EXPECT_EQ(unlocks, 2);
}

TEST_F(VmLockTest, AnUnconfirmedLockThatCannotBeGivenBackStaysHeld) {
  answer(onevm("lock", "42", {"--manage"}), "");
  answer(onevm("show", "42", {"-x"}), "no such VM", 255);
  // The immediate give-back after the failed show is refused; the destructor's second attempt
  // succeeds.
  answer(onevm("unlock", "42"), "busy", 1);
  answer(onevm("unlock", "42"), "");
  {
    VM_lock lock("42");
    // Held as far as anyone knows, so that the destructor tries the release again.
    EXPECT_TRUE(lock.is_locked());
    EXPECT_TRUE(log.has("Warning", "VM_lock::unlock(): can't unlock VM: 42")) << log.all();
  }
  EXPECT_EQ(call_vectors(),
            (std::vector<Argv>{onevm("lock", "42", {"--manage"}), onevm("show", "42", {"-x"}),
                               onevm("unlock", "42"), onevm("unlock", "42")}));
  EXPECT_TRUE(log.has("Info", "VM '42' has been unlocked")) << log.all();
}

TEST_F(VmLockTest, ADefaultObjectRunsNothing) {
  {
    VM_lock lock;
    EXPECT_FALSE(lock.is_locked());
    EXPECT_FALSE(lock.unlock());
  }
  // A default object is never asked to lock, so neither scope end nor unlock() runs a command or
  // logs.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(VmLockTest, PlainLockReleasesTheMachineItLocked) {
  // A plain lock runs `onevm lock` without --manage and no show to confirm it.
  answer(onevm("lock", "42"), "");
  answer(onevm("unlock", "42"), "");
  answer(onevm("lock", "43"), "refused", 1);
  {
    VM_lock lock;
    EXPECT_TRUE(lock.lock("42"));
    EXPECT_TRUE(log.has("Info", "VM 42 has been locked")) << log.all();
    // The held machine is locked already; another one is not taken while this one is held.
    EXPECT_TRUE(lock.lock("42"));
    EXPECT_FALSE(lock.lock("43"));
    EXPECT_TRUE(lock.is_locked());
    EXPECT_TRUE(log.has("Warning", ": this lock already holds VM '42', not locking VM '43'"))
        << log.all();
  }
  // Machine 43 was never asked for, and only 42 is released.
  EXPECT_EQ(call_vectors(), (std::vector<Argv>{onevm("lock", "42"), onevm("unlock", "42")}));

  // A refused plain lock is quiet and leaves nothing to release.
  log.clear();
  {
    VM_lock lock;
    // The refused lock returns false, logs nothing and leaves the destructor nothing to release.
    EXPECT_FALSE(lock.lock("43"));
    EXPECT_FALSE(lock.is_locked());
  }
  EXPECT_TRUE(log.lines().empty()) << log.all();
  EXPECT_EQ(call_vectors().back(), onevm("lock", "43"));
}

TEST_F(VmLockTest, MachineNamesReachOnevmAsOneWord) {
  // A name full of shell quoting and substitution characters; it matches the answers only if it
  // reaches onevm as a single argv word.
  const std::string name = "db'; touch /tmp/x; echo '$(id) `id` \"a b\"";
  answer(onevm("lock", name, {"--manage"}), "");
  answer(onevm("show", name, {"-x"}), kLockedVm);
  answer(onevm("unlock", name), "");
  {
    VM_lock lock(name);
    EXPECT_TRUE(lock.is_locked()) << log.all();
  }
  // All three calls matched as one word each.
  EXPECT_EQ(call_vectors().size(), 3u);
}

class RbdDisksTest : public OneDoubleTest {};

TEST_F(RbdDisksTest, OnlyCephDisksThatAreNoCdromAreListed) {
  // Disk 1 is a Ceph CD-ROM, disk 2 is qcow2, disk 3 is Ceph without TYPE, and disk 4's driver is
  // spelled "Ceph"; of these, only disks 0 and 3 are expected in the result.
  answer(onevm("show", "42", {"-x"}),
         "<VM><ID>42</ID><TEMPLATE>"
         "<DISK><DISK_ID>0</DISK_ID><SOURCE>one/one-15</SOURCE><TARGET>vda</TARGET>"
         "<TM_MAD>ceph</TM_MAD><TYPE>RBD</TYPE></DISK>"
         "<DISK><DISK_ID>1</DISK_ID><SOURCE>one/one-16</SOURCE><TARGET>hda</TARGET>"
         "<TM_MAD>ceph</TM_MAD><TYPE>RBD_CDROM</TYPE></DISK>"
         "<DISK><DISK_ID>2</DISK_ID><SOURCE>/var/lib/one/17</SOURCE><TARGET>vdb</TARGET>"
         "<TM_MAD>qcow2</TM_MAD><TYPE>FILE</TYPE></DISK>"
         "<DISK><TM_MAD>ceph</TM_MAD><TARGET>vdc</TARGET><DISK_ID>3</DISK_ID>"
         "<SOURCE>one/one-18</SOURCE></DISK>"
         "<DISK><DISK_ID>4</DISK_ID><SOURCE>one/one-19</SOURCE><TM_MAD>Ceph</TM_MAD></DISK>"
         "</TEMPLATE></VM>");
  // The existing record is kept, so the call appends.
  std::vector<RBD_disk> disks(1);
  disks[0].image = "kept";
  ASSERT_EQ(get_vm_rbd_disks("42", disks), 0) << log.all();
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].image, "kept");
  // The image field is the number after the "one-" prefix of the source; the machine id and the
  // disk's own DISK_ID and TARGET follow.
  const std::vector<std::vector<std::string>> expected = {{"15", "42", "0", "vda"},
                                                          {"18", "42", "3", "vdc"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const RBD_disk& disk = disks[i + 1];
    EXPECT_EQ((std::vector<std::string>{disk.image, disk.vm_id, disk.disk_id, disk.target}),
              expected[i]);
  }
  EXPECT_TRUE(log.has("Info", "Run command: '")) << log.all();
}

TEST_F(RbdDisksTest, FailuresAndOddNames) {
  const std::string sig =
      "int kr_opennebula_common::get_vm_rbd_disks(const std::string&, "
      "std::vector<RBD_disk>&)";
  answer(onevm("show", "1", {"-x"}), "no such VM", 255);
  answer(onevm("show", "2", {"-x"}), "not xml");
  answer(onevm("show", "3", {"-x"}), "<VM_POOL/>");
  std::vector<RBD_disk> disks;
  EXPECT_EQ(get_vm_rbd_disks("1", disks), 1);
  EXPECT_TRUE(log.has("Error", sig + ": the following command produced an error: ")) << log.all();
  EXPECT_TRUE(log.has("Error", "Command output: no such VM")) << log.all();
  EXPECT_EQ(get_vm_rbd_disks("2", disks), 1);
  EXPECT_TRUE(log.has("Error", ": XML document not parsed successfully")) << log.all();
  log.clear();
  EXPECT_EQ(get_vm_rbd_disks("3", disks), 1);
  // Two lines: the Info line for the command run, then the single error.
  ASSERT_EQ(log.lines().size(), 2u) << log.all();  // the command's Info line, then the Error
  EXPECT_EQ(log.lines()[1], "Error: " + sig + ": document of the wrong type, root node != VM:");
  // None of the three failed calls adds a record.
  EXPECT_TRUE(disks.empty());

  // The machine argument is one word for the shell.
  const std::string odd = "42 && rm -rf /";
  answer(onevm("show", odd, {"-x"}), "<VM><TEMPLATE/></VM>");
  EXPECT_EQ(get_vm_rbd_disks(odd, disks), 0);

  // A Ceph source too short to hold the pool and prefix is out of range.
  answer(
      onevm("show", "5", {"-x"}),
      "<VM><TEMPLATE><DISK><TM_MAD>ceph</TM_MAD><SOURCE>one/one</SOURCE></DISK></TEMPLATE></VM>");
  // The out_of_range exception leaves get_vm_rbd_disks instead of becoming a return code.
  EXPECT_THROW(get_vm_rbd_disks("5", disks), std::out_of_range);
}

TEST(RbdNames, CephNamesComeApartAtTheirDashes) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;  // image, vm_id, disk_id
  } cases[] = {
      {"one-15-42-2", {"15", "42", "2"}},
      {"one-15-42-2-snap", {"15", "42", "2"}},
      {"one-15", {"15", "", ""}},
      {"one-15-42", {"15", "42", ""}},
      {"one-", {"", "", ""}},
      {"one-15--2", {"15", "", "2"}},
  };
  for (const Case& c : cases) {
    const RBD_disk disk = fill_rbd_disk_struct_from_target(c.name, "vdb");
    EXPECT_EQ((std::vector<std::string>{disk.image, disk.vm_id, disk.disk_id}), c.fields) << c.name;
    EXPECT_EQ(disk.target, "vdb");
  }
  // A name shorter than the prefix throws.
  EXPECT_THROW(fill_rbd_disk_struct_from_target("one", "vdb"), std::out_of_range);
}

TEST(RbdNames, DiskNamesAfterTheFirstDot) {
  struct Case {
    const char* path;
    int result;
    const char* out;
  } cases[] = {
      {"/var/lib/one/datastores/0/42/disk.1", 1, "1"},
      {"one/one-15", 0, "one-15"},
      {"/var/lib/one/datastores/0/42/", 1, ""},
      {"disk.1.snap", 1, "1.snap"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    // `out` starts non-empty so that each row shows it is overwritten, even with an empty result.
    std::string out = "old";
    EXPECT_EQ(parse_rbd_disk_name(c.path, out), c.result) << c.path;
    EXPECT_EQ(out, c.out) << c.path;
  }
}
