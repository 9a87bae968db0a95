/*
 * Tests the restore side of the module: choosing and creating the restore directory, building the
 * archiver command line, applying a replica, cleaning up after a restore and detecting sparse
 * restored files. The fixture replaces the archiver with a shell script. The script writes each
 * argument it receives as a line of a file and exits with the code in KRFD_EXIT. Tests therefore
 * compare the recorded arguments with expected vectors. Most tests are tables: each case starts
 * from options(), applies its own setup, clears the log, then checks return values, log lines and
 * files, removing what it created so the next case starts clean.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/framework/framework_fixture.h"

namespace fs = boost::filesystem;

namespace {

// Builds on FrameworkFixture, so at(), write(), read(), log_ and logged() come from there.
class RestoreTest : public FrameworkFixture {
 protected:
  void SetUp() override {
    FrameworkFixture::SetUp();
    // work/keep/file belongs to the client; the close_restore cases check it survives every
    // cleanup.
    fs::create_directories(at("work/keep"));
    write("work/keep/file", "the client's");
    // An archiver that writes each argument on a line of its own and ends with KRFD_EXIT.
    krfd_ = write("opt/krevanto/bin/krfd",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + at("argv") +
                      "\necho 'KRFD PID: 77'\necho 'Unpacked: 100%'\necho chatter\n"
                      "exit ${KRFD_EXIT:-0}\n");
    // Makes the script executable so the module can run it.
    chmod(krfd_.c_str(), 0755);
  }
  void TearDown() override {
    // Clears the exit code so a failing archiver set in one test cannot carry over into the next.
    unsetenv("KRFD_EXIT");
    FrameworkFixture::TearDown();
  }

  // With record id 7 and tmp_operation_directory at work, the restore directory expected in server
  // mode is work/7.rest. The meta file path is what the command line carries after -m.
  KrModuleOptions options(KrModuleOperations operation = Restore) const {
    KrModuleOptions o;
    o.operation = operation;
    o.record_id = "7";
    o.tmp_operation_directory = at("work");
    o.media_server = "media";
    o.task_id = "42";
    o.reference_meta_file = "/w/7.rest/a.snap_dir/a.meta";
    return o;
  }

  std::vector<std::string> argv() const {
    std::vector<std::string> words;
    // When the archiver never ran, the file is missing, the stream fails and the result is an
    // empty vector.
    std::ifstream file(at("argv"));
    for (std::string line; std::getline(file, line);) words.push_back(line);
    return words;
  }

  // Full path of the script, matched at the start of the logged command when the archiver fails.
  std::string krfd_;
};

// The expected directory is the work directory plus a name plus ".rest". In the autonomous cases
// the name comes from the archive's stem: the text after the first full separator (in any letter
// case) up to the next one, or the whole stem when there is no separator. For example,
// db_FULL_monday_full_x gives monday.
TEST_F(RestoreTest, RestoreDirectoryChoice) {
  struct Case {
    std::string name;
    std::function<void(KrModuleOptions&)> setup;
    std::string directory;  // below the test root; empty: the choice fails
    std::string error;
  };
  const Case cases[] = {
      {"record id", [](KrModuleOptions&) {}, "work/7.rest", ""},
      {"autonomous, full chain",
       [](KrModuleOptions& o) {
         o.autonomous = true;
         o.record_id = "/b/db_full_monday.krfd";
         o.archive_name = "/b/db_full_monday.krfd";
       },
       "work/monday.rest", ""},
      {"autonomous, no separator",
       [](KrModuleOptions& o) {
         o.autonomous = true;
         o.archive_name = "/b/db.krfd";
       },
       "work/db.rest", ""},
      {"autonomous, separators in any case",
       [](KrModuleOptions& o) {
         o.autonomous = true;
         o.archive_name = "/b/db_FULL_monday_full_x.krfd";
       },
       "work/monday.rest", ""},
      {"autonomous: the record id is an archive path and names nothing",
       [](KrModuleOptions& o) {
         o.autonomous = true;
         o.record_id = "../../b/x.krfd";
         o.archive_name = "../../b/x.krfd";
       },
       "work/x.rest", ""},
      {"autonomous with a client-defined storage: the record id",
       [](KrModuleOptions& o) {
         o.autonomous = true;
         o.archive_name = "/b/db.krfd";
         o.record_id = "r9";
       },
       "work/r9.rest", ""},
      {"record id that leaves the work directory",
       [](KrModuleOptions& o) { o.record_id = "../escape"; }, "",
       "Error: virtual int KrModuleUniversal::define_restore_directory(): wrong record ID "
       "\"../escape\""},
      {"record id with a slash", [](KrModuleOptions& o) { o.record_id = "a/b"; }, "",
       "wrong record ID \"a/b\""},
      {"empty record id", [](KrModuleOptions& o) { o.record_id = ""; }, "", "wrong record ID \"\""},
      {"a file where the restore directory goes",
       [this](KrModuleOptions&) { write("work/7.rest", "not a directory"); }, "",
       "Error: virtual int KrModuleUniversal::define_restore_directory(): filesystem error: "},
  };
  // The case order matters: the last case leaves a plain file at work/7.rest, which the checks
  // after the loop rely on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KrModuleOptions o = options();
    c.setup(o);
    OpenModule m(o);
    // Only the client-defined case is picked out by its name. Once a storage is loaded, the
    // expected directory comes from the record id r9, not from the archive name.
    if (c.name.find("client-defined") != std::string::npos)
      m.client_defined_storages.push_back({3, 0, ""});
    // Clearing the log confines logged() to this case's output.
    log_.clear();
    if (c.directory.empty()) {
      // On failure the call returns 1 and own_restore_directory stays empty, so no later cleanup
      // can treat any directory as the module's own.
      EXPECT_EQ(m.define_restore_directory(), 1);
      EXPECT_TRUE(logged(c.error)) << log_;
      EXPECT_EQ(m.own_restore_directory, "");
    } else {
      EXPECT_EQ(m.define_restore_directory(), 0) << log_;
      // On success tmp_operation_directory is moved into the new directory and recorded as owned,
      // which is what later allows close_restore to remove it.
      EXPECT_EQ(m.opts().tmp_operation_directory, at(c.directory));
      EXPECT_EQ(m.own_restore_directory, at(c.directory));
      EXPECT_TRUE(fs::is_directory(at(c.directory)));
      // Removed so a later case sees no leftover directory.
      fs::remove_all(at(c.directory));
    }
  }
  // "../escape" would have resolved to escape.rest at the test root; nothing may appear there.
  EXPECT_FALSE(fs::exists(at("escape.rest")));
  // The failed case must leave the blocking file untouched rather than replace it.
  EXPECT_EQ(read(at("work/7.rest")), "not a directory");
}

// An archive to patch names a directory that must already exist. The module neither creates it nor
// records it as owned, so close_restore keeps it.
TEST_F(RestoreTest, ArchiveToPatchIsUsedButNeverCreatedOrOwned) {
  KrModuleOptions o = options();
  o.archive_to_patch = "old";
  {
    OpenModule m(o);
    EXPECT_EQ(m.define_restore_directory(), 1);
    EXPECT_TRUE(
        logged("Error: virtual int KrModuleUniversal::define_restore_directory(): catalog "
               "'archive to patch' doesn't exist: " +
               at("work/old.rest")))
        << log_;
    EXPECT_FALSE(fs::exists(at("work/old.rest")));
  }
  fs::create_directories(at("work/old.rest"));
  OpenModule m(o);
  EXPECT_EQ(m.define_restore_directory(), 0);
  EXPECT_EQ(m.opts().tmp_operation_directory, at("work/old.rest"));
  EXPECT_EQ(m.own_restore_directory, "");
}

struct CommandCase {
  std::string name;
  std::function<void(OpenModule&)> setup;
  // An empty tail also means make_restore is expected to return false and leave no argv file.
  std::vector<std::string> tail;  // the arguments after "-b 16384"; empty: no archiver run
  std::string log;
};

TEST_F(RestoreTest, UnpackCommandLine) {
  // The path expected after -s: the tasks directory, a double slash, then a name ending in the
  // task id 42.
  const std::string secret = at("opt/krevanto/var/tasks") + "//task_secret_42";
  const std::string key = write("keys/k", "key");
  const std::vector<std::string> server = {
      "-R", "7", "-M", "media", "-T", "42", "-s", secret, "-m", "/w/7.rest/a.snap_dir/a.meta"};
  // Builds the server-mode arguments followed by the case's own extra arguments.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = server;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const CommandCase cases[] = {
      {"server mode", [](OpenModule&) {}, with({"-d", at("work")}),
       "Info: The archive '7' has been unpacked successfully"},
      {"autonomous",
       [](OpenModule& m) {
         m.opts().autonomous = true;
         m.opts().archive_name = "/b/db_full_x.krfd";
       },
       {"-r", "/b/db_full_x.krfd", "-d", at("work")},
       ""},
      {"an archive of a client-defined local directory",
       [](OpenModule& m) {
         m.opts().autonomous = true;
         // The archive name has the form storage@id@path. The loaded storage with id 4 matches it,
         // so only the path after the second @ is expected after -r.
         m.opts().archive_name = "local-directory@4@/b/db_full_x.krfd";
         m.client_defined_storages.push_back({1, 4, "/b"});
       },
       {"-r", "/b/db_full_x.krfd", "-d", at("work")},
       "Info: Rename restored object to: /b/db_full_x.krfd"},
      {"everything the client may add",
       [&](OpenModule& m) {
         m.opts().crypto_algorithm = "kuznyechik";
         m.opts().key_file = key;
         m.opts().parallelism = 3;
         m.opts().granular_list = "disk a,disk b";
         m.opts().set_to_numeric = true;
         // Extra archiver flags are expected as name:value after -e.
         m.krfd_flags = {{"network_parallelism", "2"}};
       },
       with({"-d", at("work"), "-C", "kuznyechik", "-k", key, "-p", "3", "-f", "disk a,disk b",
             "--set-to-numeric", "-e", "network_parallelism:2"}),
       ""},
      {"values with shell characters stay single arguments",
       [&](OpenModule& m) {
         // Each value must reach the script as one argument; no file named injected may appear.
         // The failure log below shows each value wrapped in single quotes.
         m.opts().record_id = "7'; touch " + at("injected") + "; '";
         m.opts().media_server = "m $(touch " + at("injected") + ")";
         m.opts().tmp_operation_directory = at("work/a b`touch x`");
         m.opts().reference_meta_file = "/w/it's.meta";
       },
       {"-R", "7'; touch " + at("injected") + "; '", "-M", "m $(touch " + at("injected") + ")",
        "-T", "42", "-s", secret, "-m", "/w/it's.meta", "-d", at("work/a b`touch x`")},
       ""},
      {"crypto without a key file",
       [](OpenModule& m) { m.opts().crypto_algorithm = "kuznyechik"; },
       {},
       "Error: bool KrModuleUniversal::make_restore(const bool&): you must define key file"},
      {"crypto with a missing key file",
       [](OpenModule& m) {
         m.opts().crypto_algorithm = "kuznyechik";
         m.opts().key_file = "/no/key";
       },
       {},
       "Error: bool KrModuleUniversal::make_restore(const bool&): there is no key file: /no/key"},
      {"an s3 archive of a client-defined storage",
       [](OpenModule& m) {
         m.opts().autonomous = true;
         m.opts().archive_name = "s3@3@x";
         m.client_defined_storages.push_back({3, 0, ""});
       },
       {},
       "Error: bool KrModuleUniversal::make_restore(const bool&): unsupported client defined "
       "storage here: s3@3@x"},
      {"an archive name without its storage while storages are loaded",
       [](OpenModule& m) {
         m.opts().autonomous = true;
         m.opts().archive_name = "/b/plain.krfd";
         m.client_defined_storages.push_back({1, 4, "/b"});
       },
       {},
       "Error: bool KrModuleUniversal::make_restore(const bool&): unsupported client defined "
       "storage here: /b/plain.krfd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file lets a case that must not run the archiver prove it did not.
    fs::remove(at("argv"));
    OpenModule m(options());
    c.setup(m);
    log_.clear();
    // make_restore is expected to succeed exactly when the archiver was expected to run.
    EXPECT_EQ(m.make_restore(false), !c.tail.empty()) << log_;
    EXPECT_TRUE(logged(c.log)) << log_;
    if (c.tail.empty()) {
      EXPECT_FALSE(fs::exists(at("argv")));
      continue;
    }
    // Every restore command starts with sha2, -2 and block size 16384.
    std::vector<std::string> expected = {"-a", "sha2", "-2", "-b", "16384"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(argv(), expected);
    // The PID is expected back at 0 after the run, although the script prints a PID line.
    EXPECT_EQ(m.krfd_pid, 0);
  }
  EXPECT_FALSE(fs::exists(at("injected")));
}

// The storage with id 7 matches default@7@. make_restore is expected to succeed and log a skip,
// without running the archiver or rewriting the archive name.
TEST_F(RestoreTest, DefaultStorageArchiveIsNotUnpackedHere) {
  OpenModule m(options());
  m.opts().autonomous = true;
  m.opts().archive_name = "default@7@db_full_x";
  m.client_defined_storages.push_back({3, 7, ""});
  EXPECT_TRUE(m.make_restore(false)) << log_;
  EXPECT_TRUE(logged("Info: Module default storage. Skipping krfd run.")) << log_;
  EXPECT_FALSE(fs::exists(at("argv")));
  EXPECT_EQ(m.opts().archive_name, "default@7@db_full_x");
}

// A replica run takes its hash algorithm and block size from the module's krd_ fields instead of
// the restore defaults. It is expected to yield 18 arguments ending in -E and no unpack-success
// message.
TEST_F(RestoreTest, ReplicaRunAndArchiverFailure) {
  OpenModule m(options(ApplyReplica));
  m.krd_hash_length = 512;
  m.krd_block_size = 4096;
  m.krd_hash_algorithm = "streebog";
  EXPECT_TRUE(m.apply_replica());
  const auto words = argv();
  ASSERT_EQ(words.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 5),
            (std::vector<std::string>{"-a", "streebog", "-5", "-b", "4096"}));
  EXPECT_EQ(words.back(), "-E");
  EXPECT_FALSE(logged("has been unpacked successfully"));

  // Exit code 1 is expected to make make_restore fail, log the full quoted command, and log each
  // unrecognised script line with an "krfd out" prefix.
  setenv("KRFD_EXIT", "1", 1);
  log_.clear();
  EXPECT_FALSE(m.make_restore(false));
  EXPECT_TRUE(logged("Error: bool KrModuleUniversal::make_restore(const bool&): '" + krfd_ +
                     "' -a 'streebog' -5"))
      << log_;
  EXPECT_TRUE(logged(" -R '7' -M 'media' -T '42' -s "));
  EXPECT_TRUE(logged("Error: krfd out: chatter"));
  EXPECT_FALSE(logged("has been unpacked successfully"));

  // Exit code 100 is expected to count as success, with defect_flag set.
  setenv("KRFD_EXIT", "100", 1);
  EXPECT_TRUE(m.make_restore(false));
  EXPECT_TRUE(m.defect_flag);
}

// The snapshot directory is removed in every case. The restore directory is removed only when this
// is the last file, removal is allowed, and the module created the directory itself.
TEST_F(RestoreTest, CloseRestoreRemovesOnlyItsOwnDirectory) {
  struct Case {
    std::string name;
    KrModuleOperations operation;
    std::string patch;  // -i
    bool last;
    bool allowed;  // remove_tmp_operation_directory
    bool removed;
    std::string log;
  };
  const Case cases[] = {
      {"last file", Restore, "", true, true, true,
       "Info: Remove temporary operation directory: " + at("work/7.rest")},
      {"not the last file", Restore, "", false, true, false, ""},
      {"removal not allowed", Restore, "", true, false, false, ""},
      {"archive to patch", Restore, "old", true, true, false,
       "Info: Keep operation directory: " + at("work/old.rest")},
      {"replica application", ApplyReplica, "", true, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KrModuleOptions o = options(c.operation);
    o.archive_to_patch = c.patch;
    // An archive to patch uses its own name instead of the record id, such as work/old.rest.
    const std::string directory = at("work/" + (c.patch.empty() ? "7" : c.patch) + ".rest");
    // write() takes a path relative to the test root, so the root and its separator are cut off.
    write(directory.substr(root_.string().size() + 1) + "/restored", "data");
    OpenModule m(o);
    // Running this first both creates the directory and records whether the module owns it.
    ASSERT_EQ(m.define_restore_directory(), 0);
    // The meta snapshot unpacks into the restore directory.
    fs::create_directories(directory + "/a.snap_dir");
    m.reference_snapshot_directory = directory + "/a.snap_dir";
    m.last = c.last;
    m.remove_tmp_operation_directory = c.allowed;
    log_.clear();
    m.close_restore();
    EXPECT_FALSE(fs::exists(directory + "/a.snap_dir"));
    EXPECT_TRUE(logged("Info: Remove obsolete snapshot directory: " + directory + "/a.snap_dir"));
    EXPECT_EQ(fs::exists(directory), !c.removed);
    EXPECT_TRUE(logged(c.log)) << log_;
    // The client's file beside the restore directory must survive every case.
    EXPECT_EQ(read(at("work/keep/file")), "the client's");
    // Clears leftovers so each case starts with a fresh directory.
    fs::remove_all(directory);
  }
}

// Covers three calls: no snapshot set, one already gone, and one whose status query fails. Each
// must return normally, logging only the failure.
TEST_F(RestoreTest, ReferenceSnapshotRemovalNeverThrows) {
  OpenModule m(options());
  m.remove_reference_snapshot_directory();  // none unpacked
  m.reference_snapshot_directory = at("work/gone.snap_dir");
  m.remove_reference_snapshot_directory();  // already gone
  // Nothing existed in the first two calls, so no removal is logged.
  EXPECT_FALSE(logged("Remove obsolete snapshot directory"));

  // A name too long for the file system makes the directory query itself fail.
  m.reference_snapshot_directory = at(std::string(300, 'x') + ".snap_dir");
  m.remove_reference_snapshot_directory();
  EXPECT_TRUE(
      logged("Error: void KrModuleUniversal::remove_reference_snapshot_directory(): "
             "boost::filesystem: "))
      << log_;
}

TEST_F(RestoreTest, SparseCheck) {
  // 8192 bytes written in full, so all blocks are allocated and the file is not sparse.
  const std::string dense = write("work/dense.img", std::string(8192, 'd'));
  const std::string sparse = at("work/sparse.img");
  {
    const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Writing one byte at offset 1 MiB gives a file of 1048577 bytes with almost no allocated
    // blocks, which makes it sparse.
    ASSERT_EQ(pwrite(fd, "x", 1, 1 << 20), 1);
    close(fd);
  }
  const std::string kSignature =
      "int KrModuleUniversal::check_file_to_restore_for_sparse(const string&) const";
  OpenModule m(options());
  EXPECT_EQ(m.check_file_to_restore_for_sparse(dense), 0);
  EXPECT_EQ(log_.find("sparse"), std::string::npos) << log_;

  // A missing file only warns and returns 0, so the restore is not stopped.
  EXPECT_EQ(m.check_file_to_restore_for_sparse(at("work/missing")), 0);
  EXPECT_TRUE(logged("Warning: " + kSignature + ": unable to check sparse status of \"" +
                     at("work/missing") + "\" file, error: No such file or directory"))
      << log_;

  log_.clear();
  // A sparse file is expected to return 7. The log then reports the free space of the work
  // directory.
  EXPECT_EQ(m.check_file_to_restore_for_sparse(sparse), 7);
  EXPECT_TRUE(logged("Error: " + kSignature + ": file \"" + sparse +
                     "\" is a sparse file, i.e. it doesn't contain all the data required for "
                     "restore. Probably it is not enough free space in a \"" +
                     at("work") + "\" folder. Free space is: "))
      << log_;

  // A file system that cannot be asked counts as all free; one of size 0 as unknown.
  m.opts().tmp_operation_directory = at("nowhere");
  log_.clear();
  EXPECT_EQ(m.check_file_to_restore_for_sparse(sparse), 7);
  EXPECT_TRUE(logged("Warning: " + kSignature + ": unable to get space info of \"" + at("nowhere") +
                     "\", error: system:2"))
      << log_;
  EXPECT_TRUE(logged("Free space is: 100.000000% ")) << log_;

  // /proc is expected to report a total size of 0, which the module is expected to report as
  // Unknown.
  m.opts().tmp_operation_directory = "/proc";
  log_.clear();
  EXPECT_EQ(m.check_file_to_restore_for_sparse(sparse), 7);
  EXPECT_TRUE(logged("Free space is: Unknown ")) << log_;
}

}  // namespace
