// Client-defined storages: the records of the enciphered storage file, their loading and the
// choice of the storage a task works with, archive names that carry their storage, and the delete
// request.
#include <stdlib.h>

#include "common/kr_kuznyechik.h"
#include "tests/framework/framework_fixture.h"

namespace fs = boost::filesystem;

namespace {

using Info = KrModuleUniversal::ClientDefinedStorageInfo;
using Archive = KrModuleUniversal::ClientDefinedArchiveInfo;

// Credentials of an S3 storage that no log line may show.
const char* const kS3Secret = "S3-SECRET-KEY-0f9e";
// Written as the first line of the task secret file by default. Besides serving as the key, its
// text is searched for in the log to show that no line prints it.
const char* const kTaskSecret = "task secret of task 42";

// Fixture whose helpers write task 42's secret file and storage file under the fixture tree, where
// the module under test looks for them in these cases.
class StoragesTest : public FrameworkFixture {
 protected:
  // The task id must stay "42" for the module to find the files that write_storages names after
  // it. The work directory at("work") is the value ChoosingTheStorage expects to survive unless a
  // local-directory storage is taken.
  KrModuleOptions options(KrModuleOperations operation = Backup) const {
    KrModuleOptions o;
    o.operation = operation;
    o.task_id = "42";
    o.tmp_operation_directory = at("work");
    return o;
  }

  // The storage file of task 42 as the client writes it: `plain` enciphered under `secret`.
  void write_storages(const std::string& plain, const std::string& secret = kTaskSecret) {
    // The secret sits on the first line only. The second line is there because loading reads just
    // the first, as the "task secret empty" case shows with an empty first line.
    write("opt/krevanto/var/tasks/task_secret_42", secret + "\nsecond line\n");
    std::string key = secret;
    // The cipher key is exactly 32 bytes: shorter secrets are padded with zero bytes and longer
    // ones are cut. For example, the 22-byte default secret gets 10 zero bytes, and a 36-byte
    // secret loses its last 4.
    key.resize(32, '\0');
    // The storage file is ciphertext alone, with no header. The counter block comes from
    // product_counter_block(), and the loader must use the same block to read the records back.
    write("opt/krevanto/var/tasks/42.client_defined_storages",
          krevanto::crypto::kuznyechik_ctr(key, krevanto::crypto::product_counter_block(), plain));
  }

  // True when either credential appears anywhere in the captured log. Every failing path below
  // checks that it stays false.
  bool secrets_logged() const { return logged(kS3Secret) || logged(kTaskSecret); }
};

// The cases fix the method codes: 1 for local-directory, with the path as params; 2 for s3, with
// the JSON text of its value as params; 3 for an empty method object, with empty params. Keys of
// the method object are taken in order and the first recognised one wins, with unknown keys such
// as ftp passed over. So {ftp, local-directory, s3} gives 1, while {s3, local-directory} gives 2.
TEST_F(StoragesTest, StorageRecords) {
  // The s3 value carries kS3Secret, so refused records show that their error lines never include
  // it.
  const std::string s3 = std::string("{\"bucket\":\"b\",\"secret\":\"") + kS3Secret + "\"}";
  const struct {
    std::string line;
    bool ok;
    int method;
    std::string params;  // or the Error text when the record is refused
  } cases[] = {
      {R"({"id":5,"method":{}})", true, 3, ""},
      {R"({"method":{"local-directory":"/b/x"},"id":-2})", true, 1, "/b/x"},
      {R"({"id":5,"method":{"s3":)" + s3 + "}}", true, 2, s3},
      {R"({"id":5,"method":{"ftp":1,"local-directory":"/b","s3":{}}})", true, 1, "/b"},
      {R"({"id":5,"method":{"s3":"plain","local-directory":"/b"}})", true, 2, "\"plain\""},
      {R"({"id":"5","method":{"s3":)" + s3 + "}}", false, 0, ": id is not a number: "},
      {R"({"id":1.5,"method":{}})", false, 0, ": id is not a number: "},
      {R"({"id":9223372036854775808,"method":{}})", false, 0, ": id is not a number: "},
      {R"({"id":3000000000,"method":{}})", false, 0, ": id is not a number: "},
      {R"({"id":5,"methods":{"s3":)" + s3 + "}}", false, 0, ": storage record format is invalid: "},
      {R"({"method":{}})", false, 0, ": storage record format is invalid: "},
      {R"({"id":5,"method":"local-directory"})", false, 0, ": method is not an object"},
      {R"({"id":5,"method":{"ftp":)" + s3 + "}}", false, 0,
       ": can't parse client defined storage json string: "},
      {R"({"id":5,"method":{"s3":)" + s3, false, 0, ": boost::json: "},
      {"[1,2]", false, 0, ": json value is not an object"},
  };
  // The id must be a JSON integer: "5", 1.5, 2^63 and 3000000000 all get the same refusal, while
  // -2 is accepted. A missing id or a misnamed method key fails the format check. A non-object
  // method, a lone unknown key, truncated JSON and a non-object root each get their own message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared for each case so the empty-log and error-text checks see only this record's lines.
    log_.clear();
    Info info;
    // ASSERT stops the test on a wrong verdict, before the fields of a refused or half-filled Info
    // are compared.
    ASSERT_EQ(KrModuleUniversal::split_client_defined_storage_record(c.line, info), c.ok) << log_;
    if (c.ok) {
      EXPECT_EQ(info.method, c.method);
      EXPECT_EQ(info.params, c.params);
      // Only the second case contains "-2", so every other accepted record must carry id 5.
      EXPECT_EQ(info.id, c.line.find("-2") != std::string::npos ? -2 : 5);
      EXPECT_EQ(log_, "");
    } else {
      // The error line is the full function signature followed by the case's text, which for
      // refusals is held in params.
      EXPECT_TRUE(
          logged("Error: static bool KrModuleUniversal::split_client_defined_storage_"
                 "record(const string&, KrModuleUniversal::ClientDefinedStorageInfo&)" +
                 c.params))
          << log_;
      EXPECT_FALSE(secrets_logged()) << log_;
    }
  }
}

// Archive names are type@id@name, with s3 written as s3:id@name. Only the first two separators
// split, so "bucket@key" stays whole. The id is read leniently, since " 7x" gives 7, but an empty
// or oversized id, a missing or empty name, an unknown type or a plain path is refused. Fields of
// refused names are not compared.
TEST_F(StoragesTest, ArchiveNames) {
  const struct {
    std::string text;
    bool ok;
    int method, id;
    std::string name;
  } cases[] = {
      {"default@7@db_full_x", true, 3, 7, "db_full_x"},
      {"local-directory@4@/b/x.krfd", true, 1, 4, "/b/x.krfd"},
      {"s3:12@bucket@key", true, 2, 12, "bucket@key"},
      {"default@ 7x@n", true, 3, 7, "n"},
      {"default@@name", false, 0, 0, ""},
      {"default@7@", false, 3, 7, ""},
      {"default@7", false, 3, 7, ""},
      {"default", false, 0, 0, ""},
      {"default@99999999999@n", false, 0, 0, ""},
      {"ftp@1@x", false, 0, 0, ""},
      {"/b/x.krfd", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Archive info;
    EXPECT_EQ(KrModuleUniversal::split_client_defined_archive_name(c.text, info), c.ok);
    if (c.ok) {
      EXPECT_EQ(info.method, c.method);
      EXPECT_EQ(info.id, c.id);
      EXPECT_EQ(info.name, c.name);
    }
  }
  // Refusals are silent: no case, good or bad, writes a log line.
  EXPECT_EQ(log_, "");
}

// Loading deciphers the task's storage file with the first line of the task secret, parses it line
// by line and keeps the good records in file order. Unparsable lines are skipped without failing.
// Some setup faults return false, while others only log and still return true.
TEST_F(StoragesTest, LoadingTheStorageFile) {
  const std::string local = R"({"id":4,"method":{"local-directory":"/b"}})";
  const std::string s3 = std::string(R"({"id":6,"method":{"s3":{"secret":")") + kS3Secret + "\"}}}";
  // The empty line and the non-JSON line are skipped, leaving two records. The bad line carries
  // kS3Secret to show that skipping never echoes it.
  const std::string good = local + "\n\nnot json " + kS3Secret + "\n" + s3 + "\n";
  // Deciphered text ends at the first zero byte, so the text after the 11 zeros never becomes a
  // record.
  const std::string padded = good + std::string(11, '\0') + "ignored after the zero";
  const struct {
    std::string name;
    std::function<void(KrModuleOptions&)> setup;
    bool result;
    std::size_t loaded;
    std::string log;
  } cases[] = {
      {"records in file order, padding and bad lines skipped",
       [&](KrModuleOptions&) { write_storages(padded); }, true, 2,
       "Debug: CLient defined methods of access to the storage: 2"},
      {"text without a zero byte taken whole",
       [&](KrModuleOptions&) { write_storages(local + "\n" + s3); }, true, 2,
       "Debug: Found the file of methods: "},
      {"key longer than 32 bytes is cut",
       [&](KrModuleOptions&) {
         // Enciphered under the first 32 bytes only, because write_storages cuts the key.
         write_storages(good, std::string(32, 'k') + "tail");
         // The cut key alone must decipher it.
         write("opt/krevanto/var/tasks/task_secret_42", std::string(32, 'k') + "other\n");
       },
       true, 2, ""},
      {"a wrong key yields no records",
       [&](KrModuleOptions&) {
         write_storages(good);
         // Deciphering with another key yields text with no valid record. That is not an error:
         // the result stays true with zero records loaded.
         write("opt/krevanto/var/tasks/task_secret_42", "another secret\n");
       },
       true, 0, "Debug: 0 methods of access to client defined storage loaded"},
      {"no storage file",
       [&](KrModuleOptions&) { write("opt/krevanto/var/tasks/task_secret_42", "secret\n"); }, true,
       0, ""},
      {"no task id",
       [&](KrModuleOptions& o) {
         write_storages(good);
         // An empty task id skips loading and still succeeds, even with a valid storage file
         // present.
         o.task_id.clear();
       },
       true, 0, "client defined storages loading skipped"},
      {"task secret missing",
       [&](KrModuleOptions&) {
         write_storages(good);
         // A missing secret file is a failure. A missing storage file is not: the "no storage
         // file" case shows it simply leaves nothing to load.
         fs::remove(at("opt/krevanto/var/tasks/task_secret_42"));
       },
       false, 0,
       "Error: bool KrModuleUniversal::load_client_defined_storages(): task secret file doesn't "
       "exist: "},
      {"task secret empty",
       [&](KrModuleOptions&) {
         write_storages(good);
         // The first line is empty, so the secret counts as empty: an error is logged, yet the
         // result stays true with nothing loaded.
         write("opt/krevanto/var/tasks/task_secret_42", "\nsecond\n");
       },
       true, 0,
       "Error: bool KrModuleUniversal::load_client_defined_storages(): task secret is empty"},
      {"task id that leaves the tasks directory",
       [&](KrModuleOptions& o) {
         write_storages(good);
         // The id is refused with false even though the path it forms leads back to this task's
         // own files.
         o.task_id = "../tasks/42";
       },
       false, 0,
       "Error: bool KrModuleUniversal::load_client_defined_storages(): wrong task ID "
       "\"../tasks/42\""},
      {"storage file unreadable",
       [&](KrModuleOptions&) {
         write_storages(good);
         const std::string path = at("opt/krevanto/var/tasks/42.client_defined_storages");
         fs::remove(path);
         // A directory in place of the storage file makes reading fail, which returns false.
         fs::create_directory(path);
       },
       false, 0, "Error: bool KrModuleUniversal::load_client_defined_storages(): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tasks directory, so no file from the previous case is found.
    fs::remove_all(at("opt/krevanto/var/tasks"));
    fs::create_directories(at("opt/krevanto/var/tasks"));
    KrModuleOptions o = options();
    c.setup(o);
    // The module is built after setup because setup may change the options, as the task id cases
    // do.
    OpenModule m(o);
    // Cleared after construction so the log checks see only the lines written by loading.
    log_.clear();
    EXPECT_EQ(m.load_client_defined_storages(), c.result) << log_;
    EXPECT_EQ(m.client_defined_storages.size(), c.loaded) << log_;
    EXPECT_TRUE(logged(c.log)) << log_;
    EXPECT_FALSE(secrets_logged()) << log_;
    // The two records must come in file order: the local directory with id 4, then s3 with id 6.
    if (c.loaded == 2) {
      EXPECT_EQ(m.client_defined_storages[0].method, 1);
      EXPECT_EQ(m.client_defined_storages[0].id, 4);
      EXPECT_EQ(m.client_defined_storages[0].params, "/b");
      EXPECT_EQ(m.client_defined_storages[1].method, 2);
      EXPECT_EQ(m.client_defined_storages[1].id, 6);
    }
  }
}

// Deciphering needs the OpenSSL provider "gostprov". Pointing OPENSSL_MODULES at an empty
// directory keeps that provider from loading, which fails the loading and leaves no records.
TEST_F(StoragesTest, UnavailableCipherFailsTheLoading) {
  write_storages(R"({"id":4,"method":{}})");
  fs::create_directories(at("no-modules"));
  setenv("OPENSSL_MODULES", at("no-modules").c_str(), 1);
  OpenModule m(options());
  EXPECT_FALSE(m.load_client_defined_storages());
  // Restored before the remaining checks, and since an EXPECT failure above does not stop the
  // test, this line always runs.
  unsetenv("OPENSSL_MODULES");
  EXPECT_TRUE(m.client_defined_storages.empty());
  EXPECT_TRUE(
      logged("Error: bool KrModuleUniversal::load_client_defined_storages(): unable to "
             "load the OpenSSL provider \"gostprov\""))
      << log_;
}

// Storages are tried in list order. A type the module does not accept ends the choice at once,
// leaving type and id at 0. Type 3 is taken as it is. A local directory must exist and be a
// directory, or the next storage is tried, and the last one tried stays in type and id. A chosen
// directory needs autonomous support. Type 2 is refused by prepare itself.
TEST_F(StoragesTest, ChoosingTheStorage) {
  fs::create_directories(at("store"));
  write("plain-file", "x");
  const std::string store = at("store");
  const struct {
    std::string name;
    KrModuleOperations operation;
    // Each Info is written as {method, id, params}; for example {1, 4, store} expects type 1 and
    // id 4.
    std::vector<Info> storages;
    std::vector<int> supported;
    bool autonomous_supported;
    bool result;
    int type, id;
    std::vector<std::string> log;
  } cases[] = {
      {"refused type",
       Backup,
       {{3, 1, ""}, {1, 2, store}},
       {1},
       true,
       false,
       0,
       0,
       {"Info: The module doesn't support client defined storage type: 3"}},
      {"default storage needs no autonomous support",
       Restore,
       {{3, 9, ""}},
       {3},
       false,
       true,
       3,
       9,
       {"Info: bool KrModuleUniversal::client_defined_storage_prepare() Using module default "
        "storage."}},
      {"local directory",
       Backup,
       {{1, 4, store}, {3, 5, ""}},
       {1, 3},
       true,
       true,
       1,
       4,
       {"Info: Use client defined storage 'local-directory'@" + store,
        "Info: Unable to use remote backup host while you use client defined storage",
        "Info: Rename reference snapshot to: db_full_x.snap"}},
      {"missing directory, then the next",
       Backup,
       {{1, 4, store + "/none"}, {3, 5, ""}},
       {1, 3},
       true,
       true,
       3,
       5,
       {"Error: " + store + "/none doen't exist"}},
      {"no good directory",
       Backup,
       {{1, 4, at("plain-file")}, {1, 6, store + "/none"}},
       {1},
       true,
       false,
       1,
       6,
       {"Error: " + at("plain-file") + " is not a directory",
        "Error: There is no good client defined storage"}},
      {"local directory without autonomous support",
       Backup,
       {{1, 4, store}},
       {1},
       false,
       false,
       1,
       4,
       {"Error: To use client defined storage the module MUST support autonomous mode"}},
      {"s3 accepted by the module",
       Backup,
       {{2, 8, "{}"}},
       {2},
       true,
       false,
       2,
       8,
       {"Error: bool KrModuleUniversal::client_defined_storage_prepare(): unsupported client "
        "defined storage type: 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KrModuleOptions o = options(c.operation);
    o.autonomous_supported = c.autonomous_supported;
    o.remote_backup_host = "remote";
    o.reference_snapshot = "local-directory@4@db_full_x.snap";
    OpenModule m(o);
    // Set directly, so prepare runs without loading a storage file.
    m.client_defined_storages = c.storages;
    m.supported_storage_methods = c.supported;
    log_.clear();
    EXPECT_EQ(m.client_defined_storage_prepare(), c.result) << log_;
    EXPECT_EQ(m.client_defined_storage_type, c.type);
    EXPECT_EQ(m.client_defined_storage_id, c.id);
    for (const auto& line : c.log) EXPECT_TRUE(logged(line)) << line << "\n" << log_;
    // Autonomous mode is switched on exactly when prepare succeeds, in each of these cases.
    EXPECT_EQ(m.opts().autonomous, c.result);
    // Only a local directory that was actually taken clears the remote host and renames the
    // reference snapshot.
    const bool local = c.result && c.type == 1;
    // A usable directory becomes the work directory before the autonomous mode is asked for.
    const bool moved = c.type == 1 && (c.result || !c.autonomous_supported);
    // For example, the case without autonomous support still fails, yet its work directory has
    // already become store.
    EXPECT_EQ(m.opts().tmp_operation_directory, moved ? store : at("work"));
    EXPECT_EQ(m.opts().remote_backup_host, local ? "" : "remote");
    EXPECT_EQ(m.opts().reference_snapshot,
              local ? "db_full_x.snap" : "local-directory@4@db_full_x.snap");
  }
}

// In a restore, the meta file loses its storage prefix, so local-directory@4@/s/db.snap becomes
// /s/db.snap. A bare path is kept and logs no rename.
TEST_F(StoragesTest, RestoreFromALocalDirectoryRenamesTheSnapshotOnly) {
  fs::create_directories(at("store"));
  for (const std::string meta : {"local-directory@4@/s/db.snap", "/s/db.snap"}) {
    SCOPED_TRACE(meta);
    KrModuleOptions o = options(Restore);
    o.autonomous_supported = true;
    o.meta_file = meta;
    OpenModule m(o);
    m.client_defined_storages = {{1, 4, at("store")}};
    m.supported_storage_methods = {1};
    log_.clear();
    EXPECT_TRUE(m.client_defined_storage_prepare()) << log_;
    EXPECT_EQ(m.opts().meta_file, "/s/db.snap");
    EXPECT_EQ(logged("Info: Rename snapshot to: /s/db.snap"), meta != "/s/db.snap");
    // The restore directory is chosen below the work directory of the command line.
    EXPECT_EQ(m.opts().tmp_operation_directory, at("work"));
    EXPECT_TRUE(m.opts().autonomous);
  }
}

// Entries are appended, not replaced. Each value of the object is split at its first @ into a type
// code and the rest. An empty value is skipped, an unknown type is logged and skipped without
// failing, and an empty object yields one default entry {3, ""}. A non-object root or broken JSON
// returns false with nothing appended.
TEST_F(StoragesTest, DeleteRequestEntries) {
  const struct {
    std::string json;
    bool ok;
    std::vector<std::pair<int, std::string>> entries;
    std::string log;
  } cases[] = {
      {"{}", true, {{3, ""}}, ""},
      {R"({"a":"local-directory","b":"s3@1@x","c":"","d":"ftp@2@y","e":"local-directory@2@/b/y",
          "f":"s3"})",
       true,
       {{1, ""}, {2, "1@x"}, {1, "2@/b/y"}, {2, ""}},
       "Error: bool KrModuleUniversal::parse_json_of_client_defined_storage(const string&, "
       "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&): wrong client defined "
       "storage type here: ftp@2@y"},
      {"[]", false, {}, ": json value is not an object"},
      {"{", false, {}, ": exception: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    OpenModule m(options(DeleteFromClientDefinedStorage));
    // The pre-filled entry must stay first, which shows that the call appends.
    std::vector<std::pair<int, std::string>> entries = {{9, "kept"}};
    log_.clear();
    EXPECT_EQ(m.parse_json_of_client_defined_storage(c.json, entries), c.ok) << log_;
    auto expected = c.entries;
    expected.insert(expected.begin(), {9, "kept"});
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(logged(c.log)) << log_;
  }
}

// run() on a delete request loads the configuration first, then returns a status for each outcome:
// 0 on success, 2 when the configuration or snapshot unpacking fails, 14 for an empty request and
// 12 for unparsable JSON. The framework's own deletion only warns and lists each entry as Type:
// <code> <rest>.
TEST_F(StoragesTest, DeleteOperation) {
  const struct {
    std::string name;
    std::string json;
    std::string meta;
    bool config_loads;
    unsigned status;
    std::vector<std::string> log;
  } cases[] = {
      {"framework's deletion lists the entries",
       R"({"x":"s3@1@a","y":"local-directory@2@b"})",
       "",
       true,
       0,
       {"Warning: The module doesn't support deletion from client defined storage",
        "Warning: Type: 2 1@a", "Warning: Type: 1 2@b"}},
      {"empty object", "{}", "", true, 0, {"Warning: Type: 3"}},
      {"configuration not loaded",
       "{}",
       "",
       false,
       2,
       {"Error: Unable to load configuration from config file."}},
      {"no json", "", "", true, 14, {"Error: Empty json content"}},
      {"bad json",
       "{\"x\":",
       "",
       true,
       12,
       {"Error: unsigned int KrModuleUniversal::run(): can't parse json"}},
      {"snapshot not unpacked",
       "{}",
       "/s/x.bad",
       true,
       2,
       {"Error: Unable to unpack snapshot file: \"/s/x.bad\"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KrModuleOptions o = options(DeleteFromClientDefinedStorage);
    o.delete_json = c.json;
    o.meta_file = c.meta;
    OpenModule m(o);
    m.config_loads = c.config_loads;
    log_.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.run(), c.status) << log_;
    // No "MODULE PID:" line for this request.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (const auto& line : c.log) EXPECT_TRUE(logged(line)) << line << "\n" << log_;
    // load_module_config is the first hook called in every case, even when the run fails before
    // parsing.
    EXPECT_EQ(m.calls.front(), "load_module_config");
  }
}

}  // namespace

namespace {

// Given a meta snapshot, the request unpacks it beside the work files and removes that directory
// before returning 0. The packed file in store is kept, because the module is autonomous.
TEST_F(StoragesTest, DeleteRequestLeavesNoUnpackedSnapshot) {
  // Stops the test if preparing the packed snapshot had a fatal failure.
  ASSERT_NO_FATAL_FAILURE(pack_meta_snapshot());
  KrModuleOptions o = options(DeleteFromClientDefinedStorage);
  o.delete_json = "{}";
  o.meta_file = at("store/db.snap");
  o.autonomous = true;
  OpenModule m(o);
  EXPECT_EQ(m.run(), 0u) << log_;
  EXPECT_TRUE(logged("Info: Remove obsolete snapshot directory: " + at("work/db.snap_dir")))
      << log_;
  EXPECT_FALSE(fs::exists(at("work/db.snap_dir")));
  EXPECT_TRUE(fs::exists(at("store/db.snap")));
}

}  // namespace
