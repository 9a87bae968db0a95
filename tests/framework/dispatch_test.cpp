/*
 * Runs TestModule through run() for each operation, backup type and capability setting, and checks
 * the exit status, the printed text and the first virtual operation called; it also checks the
 * version splitting and shell escaping helpers. DispatchTest sends the log into log_ and captures
 * stdout around each run, so a test reads both buffers right after run returns. Logging is global
 * state, so SetUp and TearDown reset it around every test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "common/kr_logger.h"
#include "tests/framework/test_module.h"
#include "tests/support/text_sink.h"

namespace {

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KrLogStream::reset_for_tests();
    KrLogStream::set_default_loggers(std::make_unique<TextSink>(&log_));
  }
  void TearDown() override { KrLogStream::reset_for_tests(); }

  // stdout_ is overwritten on every call, so it always holds only what the latest run printed.
  unsigned run(TestModule& module) {
    testing::internal::CaptureStdout();
    unsigned status = module.run();
    stdout_ = testing::internal::GetCapturedStdout();
    return status;
  }

  std::string log_;
  std::string stdout_;
};

// One row: supported is copied into all five capability flags at once, and an empty first_call
// means the module must make no virtual call at all.
struct DispatchCase {
  KrModuleOperations operation;
  int backup_type;
  bool supported;  // the capability flags of the module
  unsigned status;
  std::string first_call;  // the first virtual operation run calls, if any
};

TEST_F(DispatchTest, SimpleOperationsMapToTheirStatus) {
  // From the rows: BackupTypeSupported with type 1 gives 0 even with every flag false, types 2 and
  // 3 give 3 only when unsupported, and type 7 gives 3 even when supported. Refused deduplication,
  // archiving and autonomous mode give 15, 16 and 14. NoOperation and the raw enum value 21 both
  // give 1.
  const DispatchCase cases[] = {
      {NoOperation, 1, true, 1, ""},
      {CheckClient, 1, true, 0, "load_module_config"},
      {ListAllResources, 1, true, 0, "load_module_config"},
      {ListAllResourcesWithHeaders, 1, true, 0, "load_module_config"},
      {ListHeaderLabels, 1, true, 0, "load_module_config"},
      {BackupTypeSupported, 1, false, 0, ""},
      {BackupTypeSupported, 2, true, 0, ""},
      {BackupTypeSupported, 2, false, 3, ""},
      {BackupTypeSupported, 3, true, 0, ""},
      {BackupTypeSupported, 3, false, 3, ""},
      {BackupTypeSupported, 7, true, 3, ""},
      {DeduplicationSupported, 1, true, 0, ""},
      {DeduplicationSupported, 1, false, 15, ""},
      {ArchivingSupported, 1, true, 0, ""},
      {ArchivingSupported, 1, false, 16, ""},
      {AutonomousSupported, 1, true, 0, ""},
      {AutonomousSupported, 1, false, 14, ""},
      {ShowVersion, 1, true, 0, ""},
      {ShowBackupOptions, 1, true, 0, "autonomous_options"},
      {ShowModuleProperties, 1, true, 0, ""},
      {ListRestoreParameters, 1, true, 0, "list_restore_parameters"},
      {static_cast<KrModuleOperations>(21), 1, true, 1, ""},
  };
  for (const auto& c : cases) {
    KrModuleOptions options;
    options.operation = c.operation;
    options.backup_type = c.backup_type;
    options.incremental_supported = options.differential_supported =
        options.deduplication_supported = options.archiving_supported =
            options.autonomous_supported = c.supported;
    TestModule module(options);
    EXPECT_EQ(run(module), c.status) << "operation " << c.operation << " type " << c.backup_type;
    if (c.first_call.empty())
      EXPECT_TRUE(module.calls.empty()) << "operation " << c.operation;
    else
      EXPECT_EQ(module.calls.at(0), c.first_call) << "operation " << c.operation;
    // None of these operations prints the MODULE PID line; the resource operations checked in
    // ResourceOperationsPrintTheModulePidFirst do.
    EXPECT_EQ(stdout_.find("MODULE PID:"), std::string::npos);
  }
}

// Capability flags keep their KrModuleOptions defaults, and every row, including the unknown type
// 0, expects status 3.
TEST_F(DispatchTest, UnsupportedBackupTypesAreReported) {
  KrModuleOptions options;
  options.operation = BackupTypeSupported;
  options.module_path = "/x/kr_module_zurozo";
  for (auto [type, text] : {std::pair{2,
                                      "Error: : incremental backup is not supported by module "
                                      "/x/kr_module_zurozo"},
                            {3,
                             "Error: : differential backup is not supported by module "
                             "/x/kr_module_zurozo"},
                            {0, "Error: : unknown backup type!"}}) {
    options.backup_type = type;
    TestModule module(options);
    // Cleared each iteration so find cannot match a message left by an earlier backup type.
    log_.clear();
    EXPECT_EQ(run(module), 3u);
    EXPECT_NE(log_.find(text), std::string::npos) << log_;
  }
}

// Both result fields are set, so whichever one the operation uses, 42 must come back unchanged as
// the exit status.
TEST_F(DispatchTest, TheModuleResultOfCheckAndListingsIsTheExitStatus) {
  for (auto operation :
       {CheckClient, ListAllResources, ListAllResourcesWithHeaders, ListHeaderLabels}) {
    KrModuleOptions options;
    options.operation = operation;
    TestModule module(options);
    module.client_check_result = 42;
    module.listing_result = 42;
    EXPECT_EQ(run(module), 42u) << operation;
  }
}

// Each of these operations must stop with status 2 right after load_module_config; the exact calls
// vector proves no later virtual call ran.
TEST_F(DispatchTest, AConfigurationThatDoesNotLoadEndsWithTwo) {
  for (auto operation : {CheckClient, ListAllResources, ListAllResourcesWithHeaders,
                         ListHeaderLabels, Backup, BackupList, Restore, CreateReplica, ApplyReplica,
                         DeleteFromClientDefinedStorage, VerifyInClientDefinedStorage}) {
    KrModuleOptions options;
    options.operation = operation;
    TestModule module(options);
    module.config_loads = false;
    log_.clear();
    EXPECT_EQ(run(module), 2u) << operation;
    EXPECT_NE(log_.find("Error: Unable to load configuration from config file."),
              std::string::npos);
    EXPECT_EQ(module.calls, std::vector<std::string>{"load_module_config"}) << operation;
  }
}

TEST_F(DispatchTest, ResourceOperationsPrintTheModulePidFirst) {
  const std::string pid_line = "MODULE PID:" + std::to_string(getpid()) + "\n";
  for (auto operation : {Backup, BackupList, Restore, CreateReplica, ApplyReplica}) {
    KrModuleOptions options;
    options.operation = operation;
    TestModule module(options);
    module.config_loads = false;
    // The loggers are reinstalled with a KrDestination::Stdout() argument, and the PID line must
    // still come first.
    KrLogStream::set_default_loggers(std::make_unique<TextSink>(&log_), KrDestination::Stdout());
    run(module);
    // rfind with position 0 matches only at the start, so the PID line must precede all output,
    // even though the configuration then fails to load.
    EXPECT_EQ(stdout_.rfind(pid_line, 0), 0u) << stdout_;
  }
}

// With need_esign set, VerifyInClientDefinedStorage answers 0 and the other operations listed
// answer 14, in both cases without a virtual call or any output.
TEST_F(DispatchTest, EsignQuestionIsAnsweredWithoutLoadingAnything) {
  for (auto [operation, status] : {std::pair{VerifyInClientDefinedStorage, 0u},
                                   {Backup, 14u},
                                   {NoOperation, 14u},
                                   {Restore, 14u}}) {
    KrModuleOptions options;
    options.operation = operation;
    options.need_esign = true;
    TestModule module(options);
    EXPECT_EQ(run(module), status) << operation;
    EXPECT_TRUE(module.calls.empty());
    EXPECT_TRUE(stdout_.empty()) << stdout_;
  }
}

// The thrower runs inside CheckClient handling, and run must catch it and return 13. The log check
// uses find because only the leading part of each logged line is fixed.
TEST_F(DispatchTest, ExceptionsEndWithThirteen) {
  struct Case {
    std::function<void()> thrower;
    std::string line;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); },
       "Error: unsigned int KrModuleUniversal::run(): Database error: boom"},
      {[] {
         throw boost::filesystem::filesystem_error("walk", boost::filesystem::path("/p"),
                                                   boost::system::error_code());
       },
       "Error: unsigned int KrModuleUniversal::run(): filesystem error: walk"},
  };
  for (const auto& c : cases) {
    KrModuleOptions options;
    options.operation = CheckClient;
    TestModule module(options);
    module.on_check_client = c.thrower;
    log_.clear();
    EXPECT_EQ(run(module), 13u);
    EXPECT_NE(log_.find(c.line), std::string::npos) << log_;
  }
}

// Autonomous, differential, deduplication and archiving print false because they are left unset,
// and the last properties line ends without a newline.
TEST_F(DispatchTest, VersionAndPropertiesOutput) {
  KrModuleOptions options;
  options.operation = ShowVersion;
  TestModule version(options);
  run(version);
  EXPECT_EQ(stdout_, "2.1.0\n");

  options.operation = ShowModuleProperties;
  options.single_backup_per_resource = true;
  options.incremental_supported = true;
  options.restriction_list_path = "/r/list";
  TestModule properties(options);
  run(properties);
  EXPECT_EQ(stdout_,
            "Module properties:\n\n"
            "Only one data source backup operation is allowed at one time       : true\n"
            "Does the module support working in the client's autonomous mode    : false\n"
            "Does the module support incremental backup                         : true\n"
            "Does the module support differential backup                        : false\n"
            "Does this module support deduplication                             : false\n"
            "Does this module support archiving                                 : false\n"
            "Location of the restriction list                                   : /r/list");
}

// Each output starts as "x", so an expected "" proves it was overwritten. The first two fields are
// always joined with a dot even when the second is missing ("7" gives "7.", "1..3" gives "1." and
// third "3"), and fields after the fourth are dropped.
TEST(FrameworkStrings, SplitFullVersion) {
  struct Case {
    std::string full, major_minor, third, fourth;
  };
  const Case cases[] = {
      {"5.3.0.7", "5.3", "0", "7"},   {"2.1.0", "2.1", "0", ""}, {"7", "7.", "", ""},
      {"1.2.3.4.5", "1.2", "3", "4"}, {"1..3", "1.", "3", ""},
  };
  for (const auto& c : cases) {
    std::string a = "x", b = "x", d = "x";
    EXPECT_EQ(split_full_version(c.full, a, b, d), 0);
    EXPECT_EQ(a, c.major_minor) << c.full;
    EXPECT_EQ(b, c.third) << c.full;
    EXPECT_EQ(d, c.fourth) << c.full;
  }
}

// Space, backslash, both quotes, dot and the other listed specials each get one backslash in
// front. Letters, digits, / - _ + = , tab, newline and bytes above 0x7f pass through unchanged.
TEST(FrameworkStrings, ShieldStringForCommand) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a.b", "a\\.b"},
      {"\\.", "\\\\\\."},
      {"/tmp/a b.snap", "/tmp/a\\ b\\.snap"},
      {"x'y\"z$(ls)`q`", "x\\'y\\\"z\\$\\(ls\\)\\`q\\`"},
      {" \\'\"^*?[]{}><|;&$!()`~#:@.%",
       "\\ \\\\\\'\\\"\\^\\*\\?\\[\\]\\{\\}\\>\\<\\|\\;\\&\\$\\!\\(\\)\\`\\~\\#\\:\\@\\.\\%"},
      {"az09/-_+=,\t\n\xc3\xa9", "az09/-_+=,\t\n\xc3\xa9"},
  };
  for (auto [in, out] : cases) {
    std::string text = in;
    shield_string_for_command(text);
    EXPECT_EQ(text, out) << in;
  }
}

}  // namespace
