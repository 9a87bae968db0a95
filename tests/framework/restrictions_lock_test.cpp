/*
 * Tests the module's local restriction list and its per-resource lock. RestrictionsTest points a
 * module at a restriction file and a work directory below the test root, runs it with standard
 * output captured, and checks exit statuses and log lines. LockFrameTest adds the lock file's
 * path. A forked child probes that file with fcntl to see whether the run still holds its lock.
 * LockWitness runs that probe each time an Error line is logged, so it must be installed as a
 * default logger before the module is built.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/module_resource_lock.h"
#include "tests/framework/framework_fixture.h"

namespace fs = boost::filesystem;

namespace {

class RestrictionsTest : public FrameworkFixture {
 protected:
  // The restriction list and work directory resolve below the test root through at(), while
  // module_path stays absolute; its last path component, kr_module_test, becomes the lock's module
  // name. Restrictions are on here, so tests that want them off must clear local_restrictions.
  KrModuleOptions options(KrModuleOperations operation, const std::string& resource) const {
    KrModuleOptions o;
    o.module_path = "/opt/krevanto/bin/kr_module_test";
    o.operation = operation;
    o.resource = resource;
    o.tmp_operation_directory = at("work");
    o.archive_name = "arch";
    o.local_restrictions = true;
    o.restriction_list_path = at("opt/krevanto/etc/restrictions");
    return o;
  }

  // Captures what the module prints so it stays out of the test output; the status passes through
  // unchanged.
  unsigned run(OpenModule& module) {
    testing::internal::CaptureStdout();
    const unsigned status = module.run();
    stdout_ = testing::internal::GetCapturedStdout();
    return status;
  }

  // Overwritten by each call of run.
  std::string stdout_;
};

// Each line is compared as a whole string. "vm2 " keeps its trailing space and so does not refuse
// "vm2"; "VM1" differs in case and "vm" is only a prefix, so both are allowed. "#" and "*" have no
// special meaning, and an empty line is kept as an entry.
TEST_F(RestrictionsTest, LinesMatchWholeResourceNamesOnly) {
  struct Case {
    std::string name;
    const char* content;  // nullptr: no restriction list at all
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, bool>> resources;  // resource, allowed
  };
  const Case cases[] = {
      {"no list", nullptr, {}, {{"vm1", true}}},
      {"exact lines",
       "vm1\nvm2 \n",
       {"vm1", "vm2 "},
       {{"vm1", false}, {"vm2", true}, {"vm2 ", false}, {"VM1", true}, {"vm", true}}},
      {"last line without a newline", "a\nvm1", {"a", "vm1"}, {{"vm1", false}}},
      {"empty lines count", "a\n\nb\n", {"a", "", "b"}, {{"b", false}, {"c", true}}},
      {"no comments or patterns", "#vm1\nvm*\n", {"#vm1", "vm*"}, {{"vm1", true}, {"vm*", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at("opt/krevanto/etc/restrictions");
    // The file is removed first so a case without content sees no list at all, not the previous
    // case's list.
    fs::remove(path);
    if (c.content) write("opt/krevanto/etc/restrictions", c.content);
    for (const auto& [resource, allowed] : c.resources) {
      // A new module for each resource, so nothing read for an earlier resource carries over.
      OpenModule module{options(Backup, resource)};
      log_.clear();
      EXPECT_EQ(module.read_local_restrictions(), c.lines);
      EXPECT_EQ(module.check_local_restrictions(), allowed) << resource;
      // Neither reading nor checking writes a log line, whether the resource is allowed or
      // refused.
      EXPECT_EQ(log_, "");
    }
  }
}

// The list is refused as soon as any of its resources appears among the restrictions, and the
// Error names that resource.
TEST_F(RestrictionsTest, ABackupListIsRefusedForAnyListedResource) {
  ResourceList list;
  list.resources = {"vm1", "vm2"};
  // An empty restriction vector refuses nothing.
  EXPECT_TRUE(list.check_local_restrictions({}));
  EXPECT_TRUE(list.check_local_restrictions({"vm3", "vm"}));
  EXPECT_FALSE(list.check_local_restrictions({"vm3", "vm2"}));
  EXPECT_TRUE(
      logged("Error: bool ResourceList::check_local_restrictions(const "
             "std::vector<std::__cxx11::basic_string<char> >&) const: Unable to backup "
             "this resource from ResourceList: vm2. Local restriction"))
      << log_;
}

// Status 11 and a single module call show that the refusal comes right after the configuration is
// loaded, before the module is asked about the resource. The work directories are already made and
// stay in place.
TEST_F(RestrictionsTest, RestrictedResourcesEndWithElevenBeforeTheModuleIsAsked) {
  write("opt/krevanto/etc/restrictions", "vm1\n");
  struct Case {
    KrModuleOperations operation;
    std::string resource;
    std::string error;  // empty: the life cycle itself writes no line
  };
  const Case cases[] = {
      {Backup, "vm1",
       "Error: Backup module: Unable to backup this resource \"vm1\". Local restriction."},
      {CreateReplica, "vm1",
       "Error: Backup module: Unable to backup this resource \"vm1\" due to the local "
       "restriction."},
      {BackupList, "/lists/l.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    fs::remove_all(at("work"));
    KrModuleOptions o = options(c.operation, c.resource);
    // The BackupList case is refused because of the vm1 in this list. The other cases are refused
    // on their own resource name.
    o.resource_list.resources = {"vm0", "vm1"};
    OpenModule module{o};
    log_.clear();
    EXPECT_EQ(run(module), 11u);
    EXPECT_EQ(module.calls, std::vector<std::string>{"load_module_config"});
    if (c.error.empty()) {
      // Only the list's own refusal.
      EXPECT_EQ(log_.find("Backup module"), std::string::npos) << log_;
      EXPECT_TRUE(logged("from ResourceList: vm1. Local restriction")) << log_;
    } else {
      EXPECT_TRUE(logged(c.error)) << log_;
    }
    // The refusal comes after the work directories were made, and leaves them.
    EXPECT_TRUE(fs::is_directory(at("work/arch.snap_dir/leveldb")));
  }
}

// With the option off the check is skipped, so the run goes on past the configuration to
// resource_exists, its second call.
TEST_F(RestrictionsTest, WithoutTheOptionNothingIsRefused) {
  write("opt/krevanto/etc/restrictions", "vm1\n");
  KrModuleOptions o = options(Backup, "vm1");
  o.local_restrictions = false;
  OpenModule module{o};
  module.config_loads = true;
  run(module);
  // Guards the index on the next line.
  ASSERT_GE(module.calls.size(), 3u);
  EXPECT_EQ(module.calls[1], "resource_exists");
}

// Whether a process other than this one holds a lock on `path` (fcntl locks are per process, so
// only another process can tell).
bool locked_for_others(const std::string& path) {
  // Runs the probe in a forked child because an fcntl lock never conflicts with its own process.
  // The child exits 0 if the file is free, 1 if it is held and 2 if it cannot probe. Only exit 1
  // counts as locked, so a failed probe reads as unlocked. _exit keeps the child from running the
  // test framework's exit handlers.
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(2);
    // Value-initialisation sets l_start and l_len to 0, so the probe covers the whole file.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0) _exit(2);
    _exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// A log destination that notes, for every Error line, whether the lock file is locked just then.
class LockWitness : public KrDestination::KrLogger {
 public:
  // The vector is not owned and must outlive the logger.
  LockWitness(std::string path, std::vector<bool>* seen) : path_(std::move(path)), seen_(seen) {}

 protected:
  // Each line containing "Error: " adds one probe result; all other lines are dropped.
  int write_log_impl(const std::string& text) override {
    if (text.find("Error: ") != std::string::npos) seen_->push_back(locked_for_others(path_));
    return 0;
  }

 private:
  std::string path_;
  std::vector<bool>* seen_;
};

class LockFrameTest : public RestrictionsTest {
 protected:
  // Built with the handler's own functions, so the test follows its directory and naming scheme.
  std::string lock_file(const std::string& module, const std::string& resource) const {
    return (krevanto::module::resource_lock_file_handler::make_lock_files_dir_path() /
            krevanto::module::resource_lock_file_handler::make_lock_file_name(module, resource))
        .string();
  }
};

// Backup, BackupList and CreateReplica are keyed by the resource; Restore and ApplyReplica by
// record_id. The run ends with 2 because the configuration fails to load. The lock file outlives
// run but is no longer held, and it is deleted only when the module is destroyed.
TEST_F(LockFrameTest, EachOperationLocksItsKey) {
  struct Case {
    KrModuleOperations operation;
    std::string key;
  };
  for (const Case& c :
       {Case{Backup, "vm1"}, Case{BackupList, "/lists/l.json"}, Case{CreateReplica, "vm1"},
        Case{Restore, "rec-7"}, Case{ApplyReplica, "rec-7"}}) {
    SCOPED_TRACE(c.operation);
    KrModuleOptions o = options(c.operation, c.operation == BackupList ? "/lists/l.json" : "vm1");
    o.record_id = "rec-7";
    o.single_backup_per_resource = true;
    o.local_restrictions = false;
    // Held through a unique_ptr so the module can be destroyed partway through each pass.
    auto module = std::make_unique<OpenModule>(o);
    module->config_loads = false;  // end the operation right after the lock
    log_.clear();
    EXPECT_EQ(run(*module), 2u);
    // The expected text has no space before the quote, as the module logs it.
    EXPECT_TRUE(logged("Debug: resource\"" + c.key + "\" locked.")) << log_;
    EXPECT_EQ(module->resource_locker.module_name(), "kr_module_test");
    EXPECT_EQ(module->resource_locker.resource_name(), c.key);
    const std::string file = lock_file("kr_module_test", c.key);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(locked_for_others(file));  // released when run returned
    module.reset();
    EXPECT_FALSE(fs::exists(file));  // and the file goes with the module
  }
}

// Without the option the lock directory is never created.
TEST_F(LockFrameTest, WithoutSingleBackupPerResourceNothingIsLocked) {
  KrModuleOptions o = options(Backup, "vm1");
  o.single_backup_per_resource = false;
  OpenModule module{o};
  module.config_loads = false;
  EXPECT_EQ(run(module), 2u);
  EXPECT_FALSE(logged("locked."));
  EXPECT_FALSE(
      fs::exists(krevanto::module::resource_lock_file_handler::make_lock_files_dir_path()));
}

// A regular file where the lock directory's parent belongs makes create_directories fail. The run
// ends with 2 before any module call, and the locker keeps an empty resource name.
TEST_F(LockFrameTest, ALockThatCannotBeSetUpEndsWithTwo) {
  fs::remove_all(at("opt/krevanto/var"));
  write("opt/krevanto/var", "a file where the lock directory's parent should be");
  KrModuleOptions o = options(Backup, "vm1");
  o.single_backup_per_resource = true;
  OpenModule module{o};
  EXPECT_EQ(run(module), 2u);
  EXPECT_TRUE(module.calls.empty());
  // The Error gives the file system's reason and where it was met.
  EXPECT_TRUE(
      logged("Error: bool KrModuleUniversal::reassign_resource_locker(const string&): "
             "\"vm1\" resource locking failed (boost::filesystem::create_directories: File exists"))
      << log_;
  EXPECT_TRUE(logged("\"" + at("opt/krevanto/var") + "\")!")) << log_;
  EXPECT_EQ(module.resource_locker.resource_name(), "");
}

// The module name is the last component of module_path, so "bin/mod_a" becomes "mod_a". The first
// keying is silent; a change of pair warns with both the old and the new pair.
TEST_F(LockFrameTest, ReKeyingAnotherPairWarns) {
  OpenModule module{options(Backup, "vm1")};
  module.opts().module_path = "bin/mod_a";
  ASSERT_TRUE(module.reassign_resource_locker("r1"));
  EXPECT_FALSE(logged("Warning"));
  module.opts().module_path = "mod_b";
  ASSERT_TRUE(module.reassign_resource_locker("r2"));
  EXPECT_TRUE(
      logged("Warning: lock resource changes for [ module, resource ] pair { \"mod_a\", "
             "\"r1\" } -> { \"mod_b\", \"r2\" }!"))
      << log_;
  EXPECT_EQ(module.resource_locker.module_name(), "mod_b");
}

// A regular file at the work path makes a filesystem call throw. run reports it with 13, and by
// then the lock is already released. An Error from the operation itself, here status 5 for an
// empty archive name, is logged while the lock is still held.
TEST_F(LockFrameTest, AnExceptionIsReportedAfterTheLockIsReleased) {
  write("work", "a file where the work directory should be");
  KrModuleOptions o = options(Backup, "vm1");
  o.single_backup_per_resource = true;
  o.local_restrictions = false;
  std::vector<bool> locked_at_error;
  // Installed before the module is built, so every Error of both runs is probed.
  KrLogStream::set_default_loggers(
      std::make_unique<CapturedLog>(&log_),
      std::make_unique<LockWitness>(lock_file("kr_module_test", "vm1"), &locked_at_error));
  OpenModule module{o};
  EXPECT_EQ(run(module), 13u);
  EXPECT_TRUE(logged("Error: unsigned int KrModuleUniversal::run(): filesystem error: ")) << log_;
  // The first run logged exactly one Error line.
  EXPECT_EQ(locked_at_error, std::vector<bool>{false});
  EXPECT_EQ(module.calls, std::vector<std::string>{"load_module_config"});

  // An Error of the operation itself is written while the lock is held.
  o.archive_name.clear();
  OpenModule unnamed{o};
  EXPECT_EQ(run(unnamed), 5u);
  EXPECT_EQ(locked_at_error, (std::vector<bool>{false, true}));
}

}  // namespace
