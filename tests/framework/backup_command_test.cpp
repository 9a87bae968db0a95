#include <sys/stat.h>

#include "tests/framework/framework_fixture.h"

namespace fs = boost::filesystem;

namespace {

class BackupCommandTest : public FrameworkFixture {
 protected:
  void SetUp() override {
    FrameworkFixture::SetUp();
    list_ = write("work/arch.list", "KRFD file list:\n   /dev/vdb : vdb\n");
    krfd_ = at("opt/krevanto/bin/krfd");
    prefix_ = "cd / && '" + krfd_ + "' -a 'sha2' -2  -b 16384";
    exclude_ =
        " -x '" + at("opt/krevanto/keys/master-key") + "," + at("opt/krevanto/keys/secret-key.pem");
    // An archiver that only notes that it ran.
    write("opt/krevanto/bin/krfd", "#!/bin/sh\necho ran >> " + at("krfd.ran") + "\n");
    chmod(krfd_.c_str(), 0755);
  }

  KrModuleOptions options() const {
    KrModuleOptions o;
    o.operation = Backup;
    o.resource = "vm1";
    o.tmp_operation_directory = at("work");
    o.archive_name = "arch";
    o.resource_list_file = list_;
    o.media_server = "media";
    o.task_id = "42";
    o.restriction_list_path = at("opt/krevanto/etc/restrictions");
    return o;
  }

  std::string list_, krfd_, prefix_, exclude_;
};

struct CommonCase {
  std::string name;
  std::function<void(OpenModule&)> setup;
  std::string command;  // empty: the check fails
  std::string error;
};

TEST_F(BackupCommandTest, CommonPartOfTheCommandLine) {
  const std::string& list = list_;
  const std::string keys = exclude_;
  const std::string restrictions = at("opt/krevanto/etc/restrictions");
  const CommonCase cases[] = {
      {"defaults", [](OpenModule&) {}, " -c '" + list + "'" + keys + "' -z 'None'", ""},
      {"tuning",
       [](OpenModule& m) {
         m.krd_hash_algorithm = "streebog";
         m.krd_hash_length = 512;
         m.krd_block_size = 65536;
         m.opts().parallelism = 4;
         m.krfd_flags = {{"worker_parallelism", "4"}};
         m.numeric_owner = true;
         m.opts().compress_type = 3;
         m.opts().memory_threshold = 100;
       },
       "!cd / && '" + krfd_ + "' -a 'streebog' -5  -b 65536 -c '" + list +
           "' -p 4 -e 'worker_parallelism:4'" + keys +
           "' --numeric-owner -z 'optimal' --memory-threshold 100",
       ""},
      {"restriction lines join the exclusions",
       [&](OpenModule& m) {
         m.opts().local_restrictions = true;
         std::ofstream(restrictions) << "vm9\nvm 10\n";
       },
       " -c '" + list + "'" + keys + ",vm9,vm 10' -z 'None'", ""},
      {"an empty restriction list leaves a lone comma",
       [&](OpenModule& m) {
         m.opts().local_restrictions = true;
         fs::remove(restrictions);
       },
       " -c '" + list + "'" + keys + ",' -z 'None'", ""},
      {"incremental",
       [](OpenModule& m) {
         m.opts().backup_type = 2;
         m.opts().reference_meta_file = "/w/r.snap_dir/r.meta";
       },
       " -c '" + list + "'" + keys + "' -S '/w/r.snap_dir/r.meta' -z 'None'", ""},
      {"differential",
       [](OpenModule& m) {
         m.opts().backup_type = 3;
         m.opts().reference_meta_file = "/w/r.meta";
       },
       " -c '" + list + "'" + keys + "' -S '/w/r.meta' -z 'None'", ""},
      {"incremental without a reference", [](OpenModule& m) { m.opts().backup_type = 2; }, "",
       "Error: bool KrModuleUniversal::make_backup_cmd_common(std::__cxx11::string&): you must "
       "define reference snapshot name (-s option)"},
      {"differential without a reference", [](OpenModule& m) { m.opts().backup_type = 3; }, "",
       "you must define reference snapshot name (-s option)"},
      {"unknown type", [](OpenModule& m) { m.opts().backup_type = 7; }, "",
       "make_backup_cmd_common(std::__cxx11::string&): wrong backup type: 7"},
      {"missing list file", [](OpenModule& m) { m.opts().resource_list_file = "/no/list"; }, "",
       "make_backup_cmd_common(std::__cxx11::string&): resource list file doesn't exist: /no/list"},
      {"list file that is a directory",
       [&](OpenModule& m) { m.opts().resource_list_file = at("work"); }, "",
       "resource list file is not a regular file: " + at("work")},
      {"a directory as the source",
       [&](OpenModule& m) {
         m.opts().resource_list_file.clear();
         m.opts().resource = at("work");
       },
       " -c . " + keys + "' -z 'None'", ""},
      {"a file as the source",
       [&](OpenModule& m) {
         m.opts().resource_list_file.clear();
         m.opts().resource = list;
       },
       " -c '" + list + "'" + keys + "' -z 'None'", ""},
      {"values with shell characters stay one word",
       [](OpenModule& m) {
         m.krd_hash_algorithm = "sha2; touch /tmp/x";
         m.opts().backup_type = 2;
         m.opts().reference_meta_file = "/w/it's.meta";
       },
       "!cd / && '" + krfd_ + "' -a 'sha2; touch /tmp/x' -2  -b 16384 -c '" + list + "'" + keys +
           "' -S '/w/it'\\''s.meta' -z 'None'",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenModule module{options()};
    c.setup(module);
    log_.clear();
    std::string command = "stale";
    const bool ok = module.make_backup_cmd_common(command);
    EXPECT_EQ(ok, !c.command.empty()) << log_;
    if (c.command.empty()) {
      EXPECT_TRUE(logged(c.error)) << log_;
    } else if (c.command[0] == '!') {
      EXPECT_EQ(command, c.command.substr(1));
    } else {
      EXPECT_EQ(command, prefix_ + c.command);
    }
  }
}

TEST_F(BackupCommandTest, DestinationSigningRestrictionsAndEncryption) {
  const std::string common = prefix_ + " -c '" + list_ + "'" + exclude_;
  const std::string server = " -M 'media' -N 'arch' -T '42' -s '" +
                             at("opt/krevanto/var/tasks//task_secret_42") + "' -m '" +
                             at("work/arch.snap_dir/arch.meta") + "'";
  const std::string key = write("key", "k");
  struct Case {
    std::string name;
    std::function<void(OpenModule&)> setup;
    std::string command;  // empty: refused before the archiver runs
    std::string error;
  };
  const Case cases[] = {
      {"server mode", [](OpenModule&) {}, common + "' -z 'None'" + server + " 2>&1", ""},
      {"autonomous",
       [](OpenModule& m) {
         m.opts().autonomous = true;
         m.opts().media_server.clear();
       },
       common + "' -z 'None' -n '" + at("work/arch.krfd") + "' -m '" +
           at("work/arch.snap_dir/arch.meta") + "' 2>&1",
       ""},
      {"signed, with a restriction list and encryption",
       [&](OpenModule& m) {
         m.opts().dgst = true;
         m.opts().local_restrictions = true;
         std::ofstream(m.opts().restriction_list_path) << "vm9\n";
         m.opts().crypto_algorithm = "gost";
         m.opts().key_file = key;
       },
       common + ",vm9' -z 'None'" + server + " -g '" + at("work/arch.signature") + "' --passin '" +
           at("opt/krevanto/keys/master-key") + "' --sign '" +
           at("opt/krevanto/keys/secret-key.pem") + "' -X '" + at("opt/krevanto/etc/restrictions") +
           "' -C 'gost' -k '" + key + "' 2>&1",
       ""},
      {"encryption without a key file", [](OpenModule& m) { m.opts().crypto_algorithm = "gost"; },
       "", "Error: you must define key file"},
      {"encryption with a missing key file",
       [](OpenModule& m) {
         m.opts().crypto_algorithm = "gost";
         m.opts().key_file = "/no/key";
       },
       "", "Error: there is no key file: /no/key"},
      {"server mode without a media server", [](OpenModule& m) { m.opts().media_server.clear(); },
       "",
       "Error: Backup module: you must define media server (-m option) for a backup in server "
       "mode."},
      {"server mode without a task id", [](OpenModule& m) { m.opts().task_id.clear(); }, "",
       "Error: Backup module: you must define task ID (-T option) for a backup in server mode."},
      {"a task id that leaves the tasks directory",
       [](OpenModule& m) { m.opts().task_id = "../../etc/x"; }, "",
       "Error: Backup module: wrong task ID \"../../etc/x\": it must not contain '/' or '..'."},
      {"a task id with a slash", [](OpenModule& m) { m.opts().task_id = "a/b"; }, "",
       "wrong task ID \"a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(at("krfd.ran"));
    OpenModule module{options()};
    c.setup(module);
    log_.clear();
    testing::internal::CaptureStdout();
    const bool ok = module.make_backup_locally();
    testing::internal::GetCapturedStdout();
    const bool runs = !c.command.empty();
    EXPECT_EQ(ok, runs) << log_;
    EXPECT_EQ(fs::exists(at("krfd.ran")), runs);
    if (runs)
      EXPECT_TRUE(logged(":krfd command: " + c.command)) << log_;
    else
      EXPECT_TRUE(logged(c.error)) << log_;
  }
}

TEST_F(BackupCommandTest, AFailedRunLogsTheCommandAndTheArchiverOutput) {
  write("opt/krevanto/bin/krfd", "#!/bin/sh\necho 'cannot read /dev/vdb'\nexit 1\n");
  OpenModule module{options()};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(module.make_backup_locally());
  testing::internal::GetCapturedStdout();
  // Error lines have their inner runs of blanks squeezed by the logger.
  EXPECT_TRUE(logged("Error: bool KrModuleUniversal::make_backup_locally(): cd / && '" + krfd_))
      << log_;
  EXPECT_TRUE(logged("Error: krfd out: cannot read /dev/vdb")) << log_;
}

TEST_F(BackupCommandTest, TheArchiverWritesWithUmask022AndTheProcessGoesOnWith077) {
  write("opt/krevanto/bin/krfd", "#!/bin/sh\numask > " + at("umask") + "\n");
  const mode_t before = umask(0);
  umask(before);
  OpenModule module{options()};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(module.make_backup_locally());
  testing::internal::GetCapturedStdout();
  const mode_t after = umask(before);
  EXPECT_EQ(read(at("umask")), "0022\n");
  EXPECT_EQ(after, 077u);
}

}  // namespace

namespace {

class CloseBackupTest : public BackupCommandTest {
 protected:
  // The state a successful archiver run leaves: meta file and leveldb directory.
  OpenModule& finished_backup(bool autonomous) {
    KrModuleOptions o = options();
    o.autonomous = autonomous;
    if (autonomous) o.media_server.clear();
    module_ = std::make_unique<OpenModule>(o);
    fs::create_directories(module_->leveldb_directory_path());
    std::ofstream(module_->meta_filename()) << "meta";
    if (autonomous) std::ofstream(module_->archive_filename()) << "archive";
    return *module_;
  }

  bool close(OpenModule& module, bool replica = false) {
    testing::internal::CaptureStdout();
    const bool ok = module.close_backup(replica);
    stdout_ = testing::internal::GetCapturedStdout();
    return ok;
  }

  std::unique_ptr<OpenModule> module_;
  std::string stdout_;
};

TEST_F(CloseBackupTest, ResultLinesByMode) {
  struct Case {
    bool autonomous;
    int storage_type;
    std::string first;  // the line before the three result lines, if any
    std::string main;
  };
  const Case cases[] = {
      {false, 2, "", "work/arch.snap"},
      {true, 0, "", "work/arch.krfd"},
      {true, 1, "CLIENT DEFINED STORAGE:local-directory@7\n", "work/arch.krfd"},
      {true, 2, "CLIENT DEFINED STORAGE:s3@7\n", "work/arch.krfd"},
      {true, 3, "CLIENT DEFINED STORAGE:default@7\n", "work/arch.krfd"},
      {true, 4, "", "work/arch.krfd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storage_type);
    OpenModule& module = finished_backup(c.autonomous);
    module.client_defined_storage_type = c.storage_type;
    module.client_defined_storage_id = 7;
    ASSERT_TRUE(close(module)) << log_;
    const std::string sign = c.autonomous ? "work/arch.krfd.signature" : "work/arch.signature";
    EXPECT_EQ(stdout_, c.first + "MAIN ARCHIVE FILENAME:" + at(c.main) +
                           "\nMAIN SNAPSHOT FILENAME:" + at("work/arch.snap") +
                           "\nMAIN ARCHIVE SIGN FILENAME:" + at(sign) + "\n");
    EXPECT_FALSE(fs::exists(at("work/arch.snap_dir")));
    EXPECT_TRUE(fs::exists(at("work/arch.snap")));
    fs::remove(at("work/arch.snap"));
  }
}

TEST_F(CloseBackupTest, ContentListing) {
  write("opt/krevanto/bin/krfd", "#!/bin/sh\necho \"$@\"\necho '- 5 disk.img'\n");
  OpenModule& module = finished_backup(true);
  module.file_list = true;
  ASSERT_TRUE(close(module)) << log_;
  EXPECT_NE(stdout_.find("MAIN ARCHIVE SIGN FILENAME:" + at("work/arch.krfd.signature") +
                         "\nFILE LISTING START:\n-l " + at("work/arch.snap_dir/arch.meta") +
                         " -v 1\n- 5 disk.img\nFILE LISTING END\n"),
            std::string::npos)
      << stdout_;

  // Not for a replica, nor when the main archive is not there.
  OpenModule& replica = finished_backup(true);
  replica.file_list = true;
  ASSERT_TRUE(close(replica, true));
  EXPECT_EQ(stdout_.find("FILE LISTING"), std::string::npos);
  OpenModule& missing = finished_backup(true);
  missing.file_list = true;
  fs::remove(missing.archive_filename());
  ASSERT_TRUE(close(missing));
  EXPECT_EQ(stdout_.find("FILE LISTING"), std::string::npos);
}

TEST_F(CloseBackupTest, APackingFailureFailsTheClosing) {
  OpenModule& module = finished_backup(false);
  fs::create_directories(at("work/arch.snap"));  // tar cannot write the packed snapshot there
  EXPECT_FALSE(close(module));
  EXPECT_TRUE(
      logged("Error: bool KrModuleUniversal::close_backup(const bool&): can't create the "
             "main snapshot file:"));
  EXPECT_EQ(stdout_, "");
  EXPECT_FALSE(fs::exists(at("work/arch.snap_dir/leveldb")));
  EXPECT_TRUE(fs::exists(at("work/arch.snap_dir/arch.meta")));
}

TEST_F(CloseBackupTest, AFailedListingFailsTheClosing) {
  write("opt/krevanto/bin/krfd", "#!/bin/sh\necho 'no meta'\nexit 1\n");
  OpenModule& module = finished_backup(true);
  module.file_list = true;
  EXPECT_FALSE(close(module));
  EXPECT_TRUE(
      logged("Error: bool KrModuleUniversal::close_backup(const bool&): command produced "
             "error: '" +
             krfd_ + "' -l '" + at("work/arch.snap_dir/arch.meta") + "' -v 1"))
      << log_;
  EXPECT_TRUE(logged("Error: no meta")) << log_;
  EXPECT_EQ(stdout_.find("FILE LISTING START:"), std::string::npos);
  EXPECT_TRUE(module.calls.empty());
}

TEST_F(CloseBackupTest, ArchivingModeDeletesTheResourceAndRemovesTheReference) {
  OpenModule& module = finished_backup(false);
  module.opts().archiving = true;
  module.opts().archiving_supported = true;
  fs::create_directories(at("work/ref.snap_dir"));
  module.reference_snapshot_directory = at("work/ref.snap_dir");
  ASSERT_TRUE(close(module));
  EXPECT_EQ(module.calls, std::vector<std::string>{"make_archiving"});
  EXPECT_FALSE(fs::exists(at("work/ref.snap_dir")));
  EXPECT_TRUE(logged("Info: Remove obsolete file: " + at("work/ref.snap_dir")));
  EXPECT_TRUE(
      logged("Info: The task to make a full backup of resource 'vm1' completed "
             "successfully\n\n"));

  OpenModule& unsupported = finished_backup(false);
  unsupported.opts().archiving = true;
  ASSERT_TRUE(close(unsupported));
  EXPECT_TRUE(unsupported.calls.empty());
}

TEST_F(CloseBackupTest, ArchivingThatLeavesTheResourceFailsTheClosing) {
  OpenModule& module = finished_backup(false);
  module.opts().archiving = true;
  module.opts().archiving_supported = true;
  module.archiving_result = false;
  EXPECT_FALSE(close(module));
  EXPECT_EQ(module.calls, std::vector<std::string>{"make_archiving"});
  EXPECT_FALSE(logged("completed successfully")) << log_;
}

TEST_F(BackupCommandTest, AppendSomeSpecial) {
  write("opt/krevanto/bin/krfd", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + at("args") + "\n");
  OpenModule module{options()};
  EXPECT_TRUE(module.append_some_special());  // nothing to add
  EXPECT_FALSE(fs::exists(at("args")));

  module.special_files = {{"/etc/hostname", "hostname"}};
  module.opts().resource_list_file.clear();
  EXPECT_FALSE(module.append_some_special());
  EXPECT_TRUE(
      logged("Debug: bool KrModuleUniversal::append_some_special(): "
             "options_.resource_list_file is empty"));

  module.opts().resource_list_file = at("work/special.list");
  module.opts().parallelism = 3;
  ASSERT_TRUE(module.append_some_special()) << log_;
  EXPECT_EQ(read(at("work/special.list")), "KRFD file list:\n   /etc/hostname : hostname\n");
  EXPECT_EQ(read(at("args")), "-a\nsha2\n-2\n-b\n16384\n-U\narch\n--add\n" +
                                  at("work/special.list") + "\n-M\nmedia\n-T\n42\n-s\n" +
                                  at("opt/krevanto/var/tasks//task_secret_42") + "\n-m\n" +
                                  at("work/arch.snap_dir/arch.meta") + "\n-p\n3\n-z\nNone\n");
  EXPECT_TRUE(logged("Info: bool KrModuleUniversal::append_some_special(): Execute command:cd '" +
                     at("work") + "' && '" + krfd_ + "' -a 'sha2' -2  -b 16384 -U 'arch'"))
      << log_;

  module.opts().autonomous = true;
  module.opts().dgst = true;
  ASSERT_TRUE(module.append_some_special()) << log_;
  EXPECT_EQ(read(at("args")), "-a\nsha2\n-2\n-b\n16384\n-u\n" + at("work/arch.krfd") + "\n--add\n" +
                                  at("work/special.list") + "\n-g\n" +
                                  at("work/arch.krfd.signature") + "\n--passin\n" +
                                  at("opt/krevanto/keys/master-key") + "\n--sign\n" +
                                  at("opt/krevanto/keys/secret-key.pem") + "\n-p\n3\n-z\nNone\n");

  write("opt/krevanto/bin/krfd", "#!/bin/sh\necho refused\nexit 1\n");
  EXPECT_FALSE(module.append_some_special());
  EXPECT_TRUE(logged("Error: base_backup command result: refused"));
}

}  // namespace
