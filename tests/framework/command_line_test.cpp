/*
 * Tests the module's command-line parsing. Each case builds an argv headed by a fixed program
 * path, runs parse_module_options on a TestModule while stdout is captured, and checks the result,
 * the chosen operation, the filled option fields, the printed text and the log collected by a text
 * sink. A parameterised suite covers which operation is chosen and which combinations are refused.
 * Fixture tests cover field values, compression fallback, notices and help output, and
 * BackupListTest feeds -B list files written to the temp directory. The logger is reset before and
 * after each test so messages never cross tests.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "common/kr_logger.h"
#include "tests/framework/test_module.h"
#include "tests/support/text_sink.h"

namespace {

// One row of the parameterised suite: the words after the program name, whether parsing must
// succeed, and what the log must or must not hold.
struct ParseCase {
  std::vector<std::string> args;
  bool accepted;
  // Checked only when the row is accepted. Refused rows carry NoOperation as filler.
  KrModuleOperations operation;
  std::string error;  // a text the log must contain; empty: no Error line at all
};

// gtest uses this to name a failing parameter: the arguments joined by blanks, each followed by
// one.
void PrintTo(const ParseCase& c, std::ostream* out) {
  for (const auto& arg : c.args) *out << arg << ' ';
}

class CommandLineTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override {
    // Resetting first removes sinks left by other tests. The Debug level lets every message reach
    // log_.
    KrLogStream::reset_for_tests();
    KrLogStream::set_default_loggers(std::make_unique<TextSink>(&log_));
    KrLogStream::set_global_log_level(KrLogLvl::Debug);
  }
  void TearDown() override { KrLogStream::reset_for_tests(); }

  // Parses the words after the program name; returns the result, fills module_.
  bool parse(const std::vector<std::string>& args) {
    // argv[0] is a fixed path, which the tests expect back in module_path, in the usage line and
    // in the archiving notice.
    std::vector<std::string> words{"/opt/krevanto/bin/kr_module_zurozo"};
    words.insert(words.end(), args.begin(), args.end());
    Argv argv(words);
    testing::internal::CaptureStdout();
    // The module parses into its own opts(), passed by reference. Capturing stdout around the call
    // lets usage text and notices be checked in stdout_.
    bool result = module_.parse_module_options(argv.argc(), argv.argv(), module_.opts());
    stdout_ = testing::internal::GetCapturedStdout();
    return result;
  }

  // Declared before module_ because members are built in declaration order and module_ is
  // constructed from base_options_.
  KrModuleOptions base_options_;
  TestModule module_{base_options_};
  std::string log_;
  std::string stdout_;
};

TEST_P(CommandLineTest, SelectsOneOperationOrRefuses) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse(c.args), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(module_.opts().operation, c.operation);
  }
  // An empty error means no "Error: " line may appear at all. Many refusals are therefore checked
  // only through the false result and the absence of such a line.
  if (c.error.empty())
    EXPECT_EQ(log_.find("Error: "), std::string::npos) << log_;
  else
    EXPECT_NE(log_.find(c.error), std::string::npos) << log_;
}

// The prefix on messages from the option reader itself: unknown options, missing arguments, bad
// values, stray words and repeated options. Several rows check only for this prefix.
const std::string kParse =
    "bool KrModuleUniversal::parse_module_options(int, char**, KrModuleOptions&): ";

// Accepted rows each select one operation. --need_esign is accepted but leaves NoOperation.
// Refused rows combine two operations, give an empty resource or record ID, or pair options with
// operations that do not take them. For example, -s is accepted with -2 and -3 but refused with
// -1, -A and -r.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineTest,
    ::testing::Values(
        ParseCase{{"-V"}, true, ShowVersion, ""},
        ParseCase{{"-u", "a:b:c"}, true, UpdateConfig, ""},
        ParseCase{{"-c"}, true, ListHeaderLabels, ""},
        ParseCase{{"-L"}, true, ListAllResourcesWithHeaders, ""},
        ParseCase{{"-l"}, true, ListAllResources, ""}, ParseCase{{"-t"}, true, CheckClient, ""},
        ParseCase{{"--show-backup-options"}, true, ShowBackupOptions, ""},
        ParseCase{{"--show-module-properties"}, true, ShowModuleProperties, ""},
        ParseCase{{"--delete_from_client_defined_storage", "{}", "-T", "5"},
                  true,
                  DeleteFromClientDefinedStorage,
                  ""},
        ParseCase{{"--verify_in_client_defined_storage"}, true, VerifyInClientDefinedStorage, ""},
        ParseCase{{"-1"}, true, BackupTypeSupported, ""},
        ParseCase{{"-D"}, true, DeduplicationSupported, ""},
        ParseCase{{"-a"}, true, ArchivingSupported, ""},
        ParseCase{{"--autonomous"}, true, AutonomousSupported, ""},
        ParseCase{{"-o"}, true, ListRestoreParameters, ""},
        ParseCase{{"--need_esign"}, true, NoOperation, ""},
        ParseCase{{"-b", "vm"}, true, Backup, ""},
        ParseCase{{"-2", "-b", "vm", "-s", "x.snap"}, true, Backup, ""},
        ParseCase{{"-b", "vm", "-3", "-s", "x.snap"}, true, Backup, ""},
        ParseCase{{"-A", "vm", "-d", "/w", "-n", "a"}, true, CreateReplica, ""},
        ParseCase{{"-r", "7", "-d", "/w", "--dgst"}, true, Restore, ""},
        ParseCase{{"-R", "9", "-d", "/dst"}, true, ApplyReplica, ""},
        ParseCase{{"-b", "vm", "-m", "host", "-T", "5", "-e", "a:1", "-z", "3", "-j", "-n", "x"},
                  true,
                  Backup,
                  ""},
        ParseCase{{"-r", "7", "--autonomous"}, true, Restore, ""},
        ParseCase{{"-b", "vm", "--autonomous", "-T", "5"}, true, Backup, ""},
        // Refusals.
        ParseCase{{"-1", "-2"}, false, NoOperation, ""},
        ParseCase{{"-V", "-t"}, false, NoOperation, ""},
        ParseCase{{"-b", "vm", "-r", "7"}, false, NoOperation, ""},
        ParseCase{{"-r", "7", "-2"}, false, NoOperation, ""},
        ParseCase{{"-t", "-b", "vm"}, false, NoOperation, ""},
        ParseCase{{"-b", ""}, false, NoOperation, "Error: Resource is empty"},
        ParseCase{{"-A", ""}, false, NoOperation, "Error: Resource is empty"},
        ParseCase{{"-R", ""}, false, NoOperation, "Error: Record ID is empty"},
        ParseCase{{"-r", ""},
                  false,
                  NoOperation,
                  "You must define restore object, record ID in server mode or archive file for "
                  "authonomous mode"},
        ParseCase{{"-1", "-b", "vm", "-s", "x.snap"},
                  false,
                  NoOperation,
                  "Reference snapshot cannot be defined for full backup."},
        ParseCase{{"-A", "vm", "-s", "x.snap"}, false, NoOperation, ""},
        ParseCase{{"-r", "7", "-s", "x.snap"}, false, NoOperation, ""},
        ParseCase{{"-2", "-b", "vm", "-a"}, false, NoOperation, ""},
        ParseCase{{"-A", "vm", "-a"}, false, NoOperation, ""},
        ParseCase{{"-b", "vm", "-T", "5"},
                  false,
                  NoOperation,
                  "You must define media-server before task ID"},
        ParseCase{{"-t", "-T", "5"}, false, NoOperation, "Operation 1 incompatible with task ID"},
        ParseCase{{"-b", "vm", "--autonomous", "-m", "host"},
                  false,
                  NoOperation,
                  "Can't use media server with autonomous mode"},
        ParseCase{{"-r", "7", "--autonomous", "-m", ""},
                  false,
                  NoOperation,
                  "Can't use a media server with autonomous mode"},
        ParseCase{{"-t", "-e", "a:1"}, false, NoOperation, ""},
        ParseCase{{"-t", "-d", "/w"}, false, NoOperation, ""},
        ParseCase{{"-r", "7", "-n", "x"}, false, NoOperation, ""},
        ParseCase{{"-r", "7", "-j"}, false, NoOperation, ""},
        ParseCase{{"-V", "-z", "2"}, false, NoOperation, ""},
        ParseCase{{"-t", "-m", "host"}, false, NoOperation, ""},
        ParseCase{{"-V", "--autonomous"}, false, NoOperation, ""},
        ParseCase{{"-b", "vm", "-f", "list"},
                  false,
                  NoOperation,
                  "The '-r' option must also be specified for granular restore"},
        ParseCase{{"-o", "-t"}, false, NoOperation, ""},
        ParseCase{{"--bogus"}, false, NoOperation, kParse + "unrecognised option '--bogus'"},
        ParseCase{{"-b"}, false, NoOperation, kParse},
        ParseCase{{"-p", "many", "-b", "vm"}, false, NoOperation, kParse},
        ParseCase{{"-b", "vm", "stray"}, false, NoOperation, kParse},
        ParseCase{{"-b", "vm", "-b", "other"}, false, NoOperation, kParse}));

// The backup type and reference snapshot must end up the same whether -2 and -s come before or
// after -b. opts() is reset from a fresh KrModuleOptions each round so the first parse leaves
// nothing behind.
TEST_F(CommandLineTest, BackupTypeIsSetWhateverTheArgumentOrder) {
  for (auto args : {std::vector<std::string>{"-b", "vm", "-2", "-s", "r"},
                    std::vector<std::string>{"-2", "-s", "r", "-b", "vm"}}) {
    KrModuleOptions fresh;
    module_.opts() = fresh;
    ASSERT_TRUE(parse(args));
    EXPECT_EQ(module_.opts().operation, Backup);
    EXPECT_EQ(module_.opts().backup_type, 2);
    EXPECT_EQ(module_.opts().reference_snapshot, "r");
  }
}

// Mixes a long option with "=", a short option with its value attached (-d/work) and separate
// words. -j sets local_restrictions, and archiving stays false because -a is absent.
TEST_F(CommandLineTest, FieldsReceiveTheirValues) {
  ASSERT_TRUE(parse({"--backup=vm-1",
                     "-d/work",
                     "-n",
                     "arch",
                     "-m",
                     "media",
                     "-T",
                     "77",
                     "-z",
                     "9",
                     "-j",
                     "-p",
                     "4",
                     "-C",
                     "gost",
                     "-k",
                     "/k",
                     "-M",
                     "meta",
                     "-G",
                     "100",
                     "--dgst",
                     "-e",
                     "x:1"}));
  const KrModuleOptions& o = module_.opts();
  EXPECT_EQ(o.module_path, "/opt/krevanto/bin/kr_module_zurozo");
  EXPECT_EQ(o.resource, "vm-1");
  EXPECT_EQ(o.tmp_operation_directory, "/work");
  EXPECT_EQ(o.archive_name, "arch");
  EXPECT_EQ(o.media_server, "media");
  EXPECT_EQ(o.task_id, "77");
  EXPECT_EQ(o.compress_type, 1);  // out of range falls back to "no compression"
  EXPECT_TRUE(o.local_restrictions);
  EXPECT_EQ(o.parallelism, 4u);
  EXPECT_EQ(o.crypto_algorithm, "gost");
  EXPECT_EQ(o.key_file, "/k");
  EXPECT_EQ(o.meta_file, "meta");
  EXPECT_EQ(o.memory_threshold, 100u);
  EXPECT_TRUE(o.dgst);
  EXPECT_EQ(o.module_params, "x:1");
  EXPECT_FALSE(o.archiving);
}

// 0 and 9 both fall back to 1, while 3 and 4 are kept as given. opts() is reset each round so each
// compress_type comes only from its own -z.
TEST_F(CommandLineTest, CompressTypeOutsideOneToFourBecomesOne) {
  for (auto [given, expected] : {std::pair{"0", 1}, {"9", 1}, {"3", 3}, {"4", 4}}) {
    module_.opts() = KrModuleOptions();
    ASSERT_TRUE(parse({"-b", "vm", "-z", given}));
    EXPECT_EQ(module_.opts().compress_type, expected) << given;
  }
}

// Archiving with a full backup is accepted, unlike with -2 or -A in the refused rows. The notice
// naming the module path goes to stdout, not to the log.
TEST_F(CommandLineTest, ArchivingWithFullBackupPrintsTheNotice) {
  ASSERT_TRUE(parse({"-1", "-b", "vm", "-a"}));
  EXPECT_TRUE(module_.opts().archiving);
  EXPECT_EQ(stdout_,
            "Archiving mode: the module '/opt/krevanto/bin/kr_module_zurozo' will delete the "
            "resource after the task is completed\n");
}

// With -R, the value of -d ends up in destination_resource, and the -R argument becomes the record
// ID.
TEST_F(CommandLineTest, ApplyReplicaCopiesTheDirectoryIntoTheDestination) {
  ASSERT_TRUE(parse({"-R", "9", "-d", "/dst"}));
  EXPECT_EQ(module_.opts().destination_resource, "/dst");
  EXPECT_EQ(module_.opts().record_id, "9");
}

// With a restore, --dgst is accepted but leaves dgst false. With a backup, in
// FieldsReceiveTheirValues, it is set.
TEST_F(CommandLineTest, DgstOutsideBackupIsIgnored) {
  ASSERT_TRUE(parse({"-r", "7", "--dgst"}));
  EXPECT_FALSE(module_.opts().dgst);
}

// -h wins over -b and -r, which would otherwise be refused together. Parsing succeeds, the
// operation stays NoOperation, and usage_custom is the only module hook called. rfind with
// position 0 checks that stdout starts with the version and usage lines.
TEST_F(CommandLineTest, HelpPrintsUsageAndTableAndIgnoresTheRest) {
  ASSERT_TRUE(parse({"-h", "-b", "vm", "-r", "7"}));
  EXPECT_EQ(module_.opts().operation, NoOperation);
  EXPECT_EQ(stdout_.rfind("This utility is a part of Krevanto project\nVersion: 9.8.7.test\n"
                          "Usage: /opt/krevanto/bin/kr_module_zurozo\n       -V (show version)\n",
                          0),
            0u)
      << stdout_;
  EXPECT_NE(stdout_.find("Options description:"), std::string::npos);
  EXPECT_NE(stdout_.find("-k [ --key-file ] arg"), std::string::npos);
  EXPECT_EQ(module_.calls, std::vector<std::string>{"usage_custom"});
}

// With no words after the program name, parsing fails and the full usage list is printed, down to
// its last entry.
TEST_F(CommandLineTest, NoArgumentsPrintsUsageAndRefuses) {
  EXPECT_FALSE(parse({}));
  EXPECT_NE(stdout_.find("Usage: /opt/krevanto/bin/kr_module_zurozo\n"), std::string::npos);
  EXPECT_NE(stdout_.find("(apply remote replica)\n"), std::string::npos);
}

// write() puts the text in a uniquely named file in the temp directory and records it. TearDown
// removes every recorded file before running the base TearDown.
class BackupListTest : public CommandLineTest {
 protected:
  std::string write(const std::string& text) {
    auto path = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    std::ofstream(path.string()) << text;
    files_.push_back(path);
    return path.string();
  }
  void TearDown() override {
    for (auto& f : files_) boost::filesystem::remove(f);
    CommandLineTest::TearDown();
  }
  std::vector<boost::filesystem::path> files_;
};

TEST_F(BackupListTest, ReadsThePathsOfTheList) {
  struct Case {
    std::string json;
    bool accepted;
    std::vector<std::string> resources;
  };
  // Only the "path" members of each direct child of the root are read. All repeated ones count,
  // but the root's own path and deeper members are not read. In the third row, the two paths of
  // the first object and the null of the second give three values, while "deeper" is skipped. A
  // nested object under "a" reads as an empty text, and "b" adds nothing because its array
  // elements are not named path. A trailing comma makes the file refused.
  const Case cases[] = {
      {R"([{"path": "vm1"}, {"path": "vm2"}])", true, {"vm1", "vm2"}},
      {R"({"a": {"path": "vm1"}, "path": "vm2"})", true, {"vm1"}},
      {"[]", true, {}},
      {"not json", false, {}},
      // The values as the property tree holds them: numbers in their own spelling, a container
      // as an empty text, escapes decoded, every one of repeated members.
      {R"([{"path": 1.50e+1, "path": true}, {"path": null, "x": {"path": "deeper"}}])",
       true,
       {"1.50e+1", "true", "null"}},
      {R"({"a": {"path": {"path": "vm1"}}, "b": [{"path": "vm2"}], "c": {"path": "v\u00e9\n"}})",
       true,
       {"", "v\xc3\xa9\n"}},
      {R"("path")", true, {}},
      {R"([{"path": "vm1"}, {"path": "vm2",}])", false, {}},
  };
  for (const auto& c : cases) {
    module_.opts() = KrModuleOptions();
    log_.clear();
    std::string path = write(c.json);
    EXPECT_EQ(parse({"-B", path}), c.accepted) << c.json;
    EXPECT_EQ(module_.opts().resource_list.resources, c.resources) << c.json;
    // A refused list leaves resources empty, and the log names the file after the "can't parse
    // json file: " prefix.
    if (!c.accepted) {
      EXPECT_NE(log_.find(kParse + "can't parse json file: " + path), std::string::npos) << log_;
    }
  }
  // The reader's own words, with the file and the line.
  module_.opts() = KrModuleOptions();
  log_.clear();
  const std::string broken = write("[\n  {\"path\": \"vm1\"},\n]\n");
  EXPECT_FALSE(parse({"-B", broken}));
  EXPECT_NE(log_.find("json parser error: " + broken + "(3): expected value"), std::string::npos)
      << log_;
  module_.opts() = KrModuleOptions();
  // A file that does not exist is refused with its own message rather than a parse error.
  EXPECT_FALSE(parse({"-B", "/nonexistent/list.json"}));
  EXPECT_NE(log_.find("resource list file does not exist: /nonexistent/list.json"),
            std::string::npos);
}

}  // namespace
