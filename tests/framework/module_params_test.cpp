/*
 * Checks how the module's option parser turns the comma-separated items after -e into framework
 * members, krfd flags and special parameters. Every test builds a fresh ParamModule, whose
 * using-declarations expose the protected members and whose load hook notes that parsing reached
 * it. Parsing goes through the same argv shape a caller passes. Log output is gathered by a
 * Capture logger installed at Debug level in SetUp and removed in TearDown, so each case can look
 * for the Warning or Error it expects, or demand that neither appears.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "common/kr_logger.h"
#include "tests/framework/test_module.h"

namespace {

// A logger that appends every text it is handed to a string owned by the test.
class Capture : public KrDestination::KrLogger {
 public:
  explicit Capture(std::string* sink) : sink_(sink) {}

 protected:
  int write_log_impl(const std::string& text) override {
    *sink_ += text;
    return 0;
  }

 private:
  // Not owned. The fixture's log_ must outlive the logger, and TearDown resets the loggers before
  // the fixture goes.
  std::string* sink_;
};

// Opens the framework's parameter members to the test.
class ParamModule : public TestModule {
 public:
  using KrModuleUniversal::after_snapshot_script;
  using KrModuleUniversal::before_snapshot_script;
  using KrModuleUniversal::error_snapshot_script;
  using KrModuleUniversal::file_list;
  using KrModuleUniversal::ignore_errors_snapshot;
  using KrModuleUniversal::krd_block_size;
  using KrModuleUniversal::krd_hash_algorithm;
  using KrModuleUniversal::krd_hash_length;
  using KrModuleUniversal::krfd_flags;
  using KrModuleUniversal::last;
  using KrModuleUniversal::numeric_owner;
  using KrModuleUniversal::snapshot_size;
  using KrModuleUniversal::snapshot_type;
  using KrModuleUniversal::special_params;
  using KrModuleUniversal::tmp_catalog;
  using KrModuleUniversal::use_snapshot;
  using KrModuleUniversal::without_deployment_restore;
  using TestModule::TestModule;

  // Stays false when parsing stops before reaching the load hook, as a bad number does.
  bool custom_loaded = false;

 protected:
  void load_custom_module_parameters() override { custom_loaded = true; }
};

using Params = std::map<std::string, std::string>;

class ModuleParamsTest : public ::testing::Test {
 protected:
  // Resets the logging, routes all output into log_ and lowers the level to Debug, so Info lines
  // are captured as well.
  void SetUp() override {
    KrLogStream::reset_for_tests();
    KrLogStream::set_default_loggers(std::make_unique<Capture>(&log_));
    KrLogStream::set_global_log_level(KrLogLvl::Debug);
  }
  void TearDown() override { KrLogStream::reset_for_tests(); }

  // Parses "-b vm -e <params>" on a fresh module.
  bool parse(ParamModule& module, const std::string& params) {
    // The items string is passed as one argument after -e, behind -b vm.
    Argv argv({"/opt/krevanto/bin/kr_module_zurozo", "-b", "vm", "-e", params});
    return module.parse_module_options(argv.argc(), argv.argv(), module.opts());
  }

  std::string log_;
};

struct ParamCase {
  std::string params;
  std::function<void(const ParamModule&)> check;
  // An empty text makes the loop check the whole log for both "Warning: " and "Error: ".
  std::string log;  // a text the log must contain; empty: no Warning and no Error at all
};

TEST_F(ModuleParamsTest, ItemsSetTheFrameworkMembersOrBecomeSpecialParameters) {
  // The Warning for an item without ':'. Each case appends the item and the escape sequence that
  // closes the line.
  const std::string separator =
      "Warning: void KrModuleUniversal::parce_param_string(): Separator ':' is not found in "
      "string: ";
  // Several cases repeat a key, to show how each member takes a second value.
  const ParamCase cases[] = {
      {"krd_hash_length:512,krd_block_size:65536",
       [](const ParamModule& m) {
         EXPECT_EQ(m.krd_hash_length, 512);
         EXPECT_EQ(m.krd_block_size, 65536u);
       },
       ""},
      {"krd_hash_algorithm:streebog,krd_hash_length: 12abc",
       [](const ParamModule& m) {
         EXPECT_EQ(m.krd_hash_algorithm, "streebog");
         // The blank before 12 and the letters after it are tolerated, so 12 is read.
         EXPECT_EQ(m.krd_hash_length, 12);
       },
       ""},
      {"last:true", [](const ParamModule& m) { EXPECT_TRUE(m.last); }, ""},
      {"last:true,last:TRUE", [](const ParamModule& m) { EXPECT_FALSE(m.last); }, ""},
      {"last:true,last:yes", [](const ParamModule& m) { EXPECT_FALSE(m.last); }, ""},
      {"file_list:t,numeric_owner:true",
       [](const ParamModule& m) {
         EXPECT_TRUE(m.file_list);
         EXPECT_TRUE(m.numeric_owner);
       },
       ""},
      {"file_list:t,file_list:yes,numeric_owner:true,numeric_owner:1",
       [](const ParamModule& m) {
         // After "t" set them, "yes" and "1" leave both false, so only the exact spelling counts.
         EXPECT_FALSE(m.file_list);
         EXPECT_FALSE(m.numeric_owner);
       },
       ""},
      {"without_deployment_restore:yes,without_deployment_restore:no",
       [](const ParamModule& m) { EXPECT_TRUE(m.without_deployment_restore); }, ""},
      {"without_deployment_restore:true",
       [](const ParamModule& m) { EXPECT_FALSE(m.without_deployment_restore); }, ""},
      {"use_snapshot:t,use_snapshot:no", [](const ParamModule& m) { EXPECT_TRUE(m.use_snapshot); },
       ""},
      {"ignore_errors_snapshot:false,ignore_errors_snapshot:true",
       [](const ParamModule& m) { EXPECT_FALSE(m.ignore_errors_snapshot); }, ""},
      {"ignore_errors_snapshot:no",
       [](const ParamModule& m) { EXPECT_TRUE(m.ignore_errors_snapshot); }, ""},
      {"tmp_catalog:/var/tmp/x",
       [](const ParamModule& m) { EXPECT_EQ(m.tmp_catalog, "/var/tmp/x"); }, ""},
      {"snapshot_size:0", [](const ParamModule& m) { EXPECT_EQ(m.snapshot_size, 10); },
       "Warning: Wrong OS snaphot size: 0, set to default value: 10%"},
      {"snapshot_size:30,snapshot_size:-5",
       [](const ParamModule& m) { EXPECT_EQ(m.snapshot_size, 10); },
       "Warning: Wrong OS snaphot size: -5, set to default value: 10%"},
      {"snapshot_size:30,snapshot_size:x,a:1",
       [](const ParamModule& m) {
         // "x" is refused with an Error, the earlier 30 stays, and parsing goes on to a:1.
         EXPECT_EQ(m.snapshot_size, 30);
         EXPECT_EQ(m.special_params, (Params{{"a", "1"}}));
       },
       "Error: void KrModuleUniversal::parce_param_string(): can't convert x to int"},
      {"lvm_snapshot_size:99999999999",
       [](const ParamModule& m) {
         // 99999999999 does not fit an int, so lvm_snapshot_size changes neither the size, nor
         // snapshot use, nor the type.
         EXPECT_EQ(m.snapshot_size, 10);
         EXPECT_FALSE(m.use_snapshot);
         EXPECT_EQ(m.snapshot_type, "");
       },
       "can't convert 99999999999 to int"},
      {"lvm_snapshot_size:20",
       [](const ParamModule& m) {
         // A valid lvm_snapshot_size sets all three at once.
         EXPECT_EQ(m.snapshot_size, 20);
         EXPECT_TRUE(m.use_snapshot);
         EXPECT_EQ(m.snapshot_type, "lvm");
       },
       ""},
      {"snapshot_type:dattobd,snapshot_type:zfs",
       [](const ParamModule& m) { EXPECT_EQ(m.snapshot_type, "dattobd"); },
       "Warning: Wrong value of snapshot_type, ignore..."},
      {"keep_original_vm_name:true,keep_original_vm_name:false",
       [](const ParamModule& m) {
         // A repeated special parameter keeps its first value, while a repeated krfd flag below
         // keeps its last.
         EXPECT_EQ(m.special_params, (Params{{"keep_original_vm_name", "true"}}));
       },
       ""},
      {"new_name:", [](const ParamModule& m) { EXPECT_TRUE(m.special_params.empty()); },
       separator + "new_name: \x1b[0m"},
      {"new_name,x:1",
       [](const ParamModule& m) {
         // The item without ':' is skipped with a Warning, and the items after it still parse.
         EXPECT_EQ(m.special_params, (Params{{"x", "1"}}));
       },
       separator + "new_name \x1b[0m"},
      {"dir:/a:b",
       [](const ParamModule& m) {
         // The item splits at its first ':' only, so the value keeps the rest.
         EXPECT_EQ(m.special_params, (Params{{"dir", "/a:b"}}));
       },
       ""},
      {"a:1,,b:2,",
       [](const ParamModule& m) {
         // Empty items between or after commas are skipped without any Warning.
         EXPECT_EQ(m.special_params, (Params{{"a", "1"}, {"b", "2"}}));
       },
       ""},
      {",", [](const ParamModule& m) { EXPECT_TRUE(m.special_params.empty()); }, ""},
      {"Last:true,last :true",
       [](const ParamModule& m) {
         // Keys must match exactly in case and blanks; near misses become special parameters.
         EXPECT_FALSE(m.last);
         EXPECT_EQ(m.special_params, (Params{{"Last", "true"}, {"last ", "true"}}));
       },
       ""},
      {"worker_parallelism:4,enable_multithreading:true,worker_parallelism:8",
       [](const ParamModule& m) {
         EXPECT_EQ(m.krfd_flags,
                   (Params{{"enable_multithreading", "true"}, {"worker_parallelism", "8"}}));
         // Keys taken as krfd flags are not also stored as special parameters.
         EXPECT_TRUE(m.special_params.empty());
       },
       ""},
      {"script_before_snapshot:/nonexistent/x.sh,script_error_snapshot:/",
       [](const ParamModule& m) {
         // A path that is no regular file leaves the member empty, but the item is still kept as a
         // special parameter.
         EXPECT_EQ(m.before_snapshot_script, "");
         EXPECT_EQ(m.error_snapshot_script, "");  // a directory is not a script
         EXPECT_EQ(m.special_params, (Params{{"script_before_snapshot", "/nonexistent/x.sh"},
                                             {"script_error_snapshot", "/"}}));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    ParamModule module{KrModuleOptions()};
    log_.clear();
    ASSERT_TRUE(parse(module, c.params)) << log_;
    c.check(module);
    // The load hook runs whenever parsing succeeds.
    EXPECT_TRUE(module.custom_loaded);
    if (c.log.empty()) {
      EXPECT_EQ(log_.find("Warning: "), std::string::npos) << log_;
      EXPECT_EQ(log_.find("Error: "), std::string::npos) << log_;
    } else {
      EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
    }
  }
}

TEST_F(ModuleParamsTest, ScriptKeysNameExistingFilesOnly) {
  // A uniquely named file in the temp directory serves as an existing script for all three keys.
  auto script = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
  std::ofstream(script.string()) << "#!/bin/sh\n";
  ParamModule module{KrModuleOptions()};
  ASSERT_TRUE(parse(module, "script_before_snapshot:" + script.string() +
                                ",script_after_snapshot:" + script.string() +
                                ",script_error_snapshot:" + script.string()));
  EXPECT_EQ(module.before_snapshot_script, script.string());
  EXPECT_EQ(module.after_snapshot_script, script.string());
  EXPECT_EQ(module.error_snapshot_script, script.string());
  // The three script items are also kept as special parameters.
  EXPECT_EQ(module.special_params.size(), 3u);
  boost::filesystem::remove(script);
}

TEST_F(ModuleParamsTest, ABadNumberEndsOptionParsingAtThatItem) {
  for (const std::string bad : {"krd_hash_length:x", "krd_block_size:", "krd_block_size:q1"}) {
    SCOPED_TRACE(bad);
    ParamModule module{KrModuleOptions()};
    log_.clear();
    const bool accepted = parse(module, "a:1," + bad + ",b:2,last:true");
    // Each case places the bad item between a:1 and b:2,last:true, so the check can tell which
    // items were applied.
    if (bad == "krd_block_size:") {
      // An empty value is skipped like any item without a value.
      EXPECT_TRUE(accepted);
      continue;
    }
    // "x" and "q1" have no leading digit, so stoi throws, parse_module_options logs it and returns
    // false; "12abc" would still have read 12.
    EXPECT_FALSE(accepted);
    EXPECT_NE(log_.find("Error: bool KrModuleUniversal::parse_module_options(int, char**, "
                        "KrModuleOptions&): stoi"),
              std::string::npos)
        << log_;
    EXPECT_EQ(module.special_params, (Params{{"a", "1"}}));  // items before it took effect
    // last:true came after the bad item, so it was never applied, and the load hook was never
    // reached.
    EXPECT_FALSE(module.last);
    EXPECT_FALSE(module.custom_loaded);
  }
}

TEST_F(ModuleParamsTest, FindSpecialParam) {
  ParamModule module{KrModuleOptions()};
  ASSERT_TRUE(parse(module, "timeout:30"));
  std::string value = "untouched";
  // A lookup that misses returns false and leaves the value as it was.
  EXPECT_FALSE(module.find_special_param("absent", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(module.has_special_param_passed_from_client("absent"));
  EXPECT_TRUE(module.find_special_param("timeout", value));
  EXPECT_EQ(value, "30");
  EXPECT_TRUE(module.has_special_param_passed_from_client("timeout"));
}

TEST_F(ModuleParamsTest, FrameworkDefaultsWithoutParameters) {
  ParamModule module{KrModuleOptions()};
  // Without an -e item, every framework member keeps its default.
  Argv argv({"/opt/krevanto/bin/kr_module_zurozo", "-b", "vm"});
  ASSERT_TRUE(module.parse_module_options(argv.argc(), argv.argv(), module.opts()));
  EXPECT_EQ(module.krd_hash_algorithm, "sha2");
  EXPECT_EQ(module.krd_hash_length, 256);
  EXPECT_EQ(module.krd_block_size, 16384u);
  EXPECT_EQ(module.snapshot_size, 10);
  EXPECT_TRUE(module.ignore_errors_snapshot);
  EXPECT_TRUE(module.special_params.empty());
  EXPECT_TRUE(module.custom_loaded);
}

}  // namespace
