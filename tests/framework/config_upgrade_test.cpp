/*
 * Tests upgrade_config, which merges an installed configuration, a new one and an update file
 * named in one old:new:update argument, and writes the result over the new file. UpgradeModule
 * exposes the protected merge members and lets a test mark names with a presence type or append a
 * suffix to the installed value chosen in a conflict. upgrade() runs the merge on a fresh or given
 * module and checks that no module operation or configuration load took place. Results have a
 * description section of commented lines followed by the "# Variables value" section, which
 * values_of extracts.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <map>
#include <string>

#include "tests/framework/framework_fixture.h"

namespace {

namespace fs = boost::filesystem;

// A module that may call options optional and rewrite the installed values it keeps.
class UpgradeModule : public TestModule {
 public:
  using KrModuleUniversal::get_merged_config;
  using KrModuleUniversal::upgrade_config;
  using TestModule::TestModule;

  // Names listed here override the base presence type. In the tests, 1 makes a name optional: an
  // optional name set nowhere is left out, and no mandatory warning is logged for it.
  std::map<std::string, int> presence;
  std::string old_value_suffix;

 protected:
  // Names without an entry fall back to the base rule, so only the names a test sets are changed.
  int get_config_option_presence_type(const std::string& name) override {
    auto found = presence.find(name);
    return found == presence.end() ? KrModuleUniversal::get_config_option_presence_type(name)
                                   : found->second;
  }
  std::string resolve_config_option_merge_conflict(const std::string& name,
                                                   const std::string& old_value) override {
    return KrModuleUniversal::resolve_config_option_merge_conflict(name, old_value) +
           old_value_suffix;
  }
};

class ConfigUpgradeTest : public FrameworkFixture {
 protected:
  // The plain module gets the argument through its options. A custom module has its update_config
  // overwritten with the same value, so either path sees the same argument.
  bool upgrade(const std::string& value, UpgradeModule* custom = nullptr) {
    KrModuleOptions options;
    options.operation = UpdateConfig;
    options.update_config = value;
    UpgradeModule plain(options);
    UpgradeModule& module = custom ? *custom : plain;
    module.opts().update_config = value;
    const bool ok = module.upgrade_config();
    EXPECT_TRUE(module.calls.empty()) << "no module operation, no configuration load";
    return ok;
  }

  // The merged part of a result: the lines after the " Variables value" comment.
  static std::string values_of(const std::string& text) {
    const std::string marker = "# Variables value\n";
    const auto at = text.find(marker);
    // A missing marker returns a text that no expected value equals, so a result without the
    // section fails as a mismatch.
    return at == std::string::npos ? "<no values section>" : text.substr(at + marker.size());
  }

  // Comment lines, two valued names and "region" without a value. The result echoes each line
  // behind "#", as "#region ", while the values written here appear only as documentation.
  std::string new_conf_ = "#The cloud\nurl http://new.example\n#Seconds\ntimeout 30\nregion\n";
};

// Covers two parts, four parts, no colon and an empty text. Each is refused and logged with the
// whole argument, and the new file stays unchanged.
TEST_F(ConfigUpgradeTest, WrongArgumentIsRefusedBeforeAnyFileIsRead) {
  const std::string new_path = write("new.conf", new_conf_);
  for (const std::string& value :
       {std::string("a.conf:") + new_path, "a:" + new_path + ":c:d", new_path, std::string()}) {
    log_.clear();
    EXPECT_FALSE(upgrade(value)) << value;
    EXPECT_TRUE(logged("Error: Incorrect configuration file format")) << value << log_;
    EXPECT_TRUE(logged("UpgradeConfig options.configs_list: " + value)) << value;
  }
  EXPECT_EQ(read(new_path), new_conf_);
}

// ":path:" names only the new file. Both missing files are warned about, the value of timeout is
// emptied, and the mandatory warning for it is logged, yet the install still succeeds.
TEST_F(ConfigUpgradeTest, OnlyANewFileGivesItsLayoutWithEmptyMandatoryValues) {
  const std::string path = write("b.conf", "# timeout in seconds\ntimeout 5\n");
  ASSERT_TRUE(upgrade(":" + path + ":"));
  EXPECT_EQ(read(path),
            "# Description variables\n"
            "# timeout in seconds\n"
            "#timeout 5\n"
            "#\n"
            "# Variables value\n"
            "timeout \n");
  EXPECT_TRUE(logged("Warning: Can't open file ''"));
  EXPECT_TRUE(
      logged("Warning: Old configuration file doesn't exists. Will use only new "
             "configuration file."));
  EXPECT_TRUE(logged("Warning: Update configuration file doesn't exists"));
  EXPECT_TRUE(
      logged("Warning: Variable 'timeout' is mandatory and has no value. Module cannot "
             "be used"));
  EXPECT_TRUE(logged("Info: The module is installed"));
}

TEST_F(ConfigUpgradeTest, ForcedValuesWinInstalledValuesStayNewValuesOnlyDocument) {
  struct Case {
    const char* name;
    const char* old_text;     // nullptr: no installed file
    const char* update_text;  // nullptr: no update file
    const char* values;       // the merged variables
  };
  const Case cases[] = {
      {"installed values are kept", "url http://old.example\ntimeout 10\nregion north\n", nullptr,
       "url http://old.example\ntimeout 10\nregion north\n"},
      {"a forced value wins over the installed one",
       "url http://old.example\ntimeout 10\nregion north\n", "timeout 99\n",
       "url http://old.example\ntimeout 99\nregion north\n"},
      {"forced values without an installed file", nullptr, "url http://forced\nregion\n",
       "url http://forced\ntimeout \nregion \n"},
      {"names the new version dropped are dropped", "obsolete 1\nurl u\ntimeout 1\nregion r\n",
       "extra 2\n", "url u\ntimeout 1\nregion r\n"},
      {"values keep inner blanks, order is the new file's",
       "region  far   away\ntimeout 7\nurl a b\n", nullptr,
       "url a b\ntimeout 7\nregion far   away\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string new_path = write("new.conf", new_conf_);
    // A missing file is named by a path under the root that is never written.
    const std::string old_path = c.old_text ? write("old.conf", c.old_text) : at("none/old.conf");
    const std::string update_path =
        c.update_text ? write("update.conf", c.update_text) : at("update.conf.missing");
    ASSERT_TRUE(upgrade(old_path + ":" + new_path + ":" + update_path)) << log_;
    const std::string merged = read(new_path);
    EXPECT_EQ(values_of(merged), c.values);
    // The description section is the same in every case, because it is built from the new file
    // alone.
    EXPECT_EQ(merged.substr(0, merged.find("#\n# Variables value")),
              "# Description variables\n#The cloud\n#url http://new.example\n#Seconds\n"
              "#timeout 30\n#region \n");
    if (c.old_text) fs::remove(old_path);
    if (c.update_text) fs::remove(update_path);
  }
}

// region and timeout are made optional. url takes its installed value through the conflict hook,
// so it gets the suffix. The forced timeout from the update file skips that hook, and region, set
// nowhere, is absent.
TEST_F(ConfigUpgradeTest, ModuleDecidesWhatIsOptionalAndWhichInstalledValueSurvives) {
  KrModuleOptions options;
  UpgradeModule module(options);
  module.presence["region"] = 1;
  module.presence["timeout"] = 1;
  module.old_value_suffix = "-kept";
  const std::string new_path = write("new.conf", new_conf_);
  const std::string old_path = write("old.conf", "url http://old\n");
  const std::string update_path = write("update.conf", "timeout 3\n");
  ASSERT_TRUE(upgrade(old_path + ":" + new_path + ":" + update_path, &module));
  // region: optional and set nowhere, so absent; the forced timeout is taken as it is.
  EXPECT_EQ(values_of(read(new_path)), "url http://old-kept\ntimeout 3\n");
  EXPECT_FALSE(logged("is mandatory"));
}

// The second run uses the first result as its new file. All its lines, including the values
// section, are commented into the description again, so "# Description variables" appears twice
// and the value line becomes "#timeout 8".
TEST_F(ConfigUpgradeTest, AnEarlierResultAsNewFileKeepsItsCommentsAndValues) {
  const std::string path = write("b.conf", "#Seconds\ntimeout 5\n");
  const std::string old_path = write("old.conf", "timeout 8\n");
  ASSERT_TRUE(upgrade(old_path + ":" + path + ":"));
  const std::string first = read(path);
  ASSERT_TRUE(upgrade(old_path + ":" + path + ":"));
  EXPECT_EQ(read(path),
            "# Description variables\n"
            "# Description variables\n#Seconds\n#timeout 5\n#\n# Variables value\n#timeout 8\n"
            "#\n# Variables value\ntimeout 8\n");
  EXPECT_EQ(values_of(first), "timeout 8\n");
}

// Every failure is refused before anything is written. The new file keeps its text, no missing
// directory is created, the directory stays a directory, and no ".tmp." file is left in the root.
TEST_F(ConfigUpgradeTest, FailuresLeaveTheNewFileAsItWas) {
  struct Case {
    const char* name;
    std::string old_path;
    std::string new_path;
    std::string update_path;
    std::string error;
  };
  const std::string new_path = write("new.conf", new_conf_);
  const std::string old_path = write("old.conf", "url http://old\ntimeout 1\nregion r\n");
  fs::create_directories(at("a-directory"));
  const Case cases[] = {
      {"no new file", old_path, at("missing/new.conf"), "",
       "New configuration file " + at("missing/new.conf") +
           " doesn't exists. Merge configuration files impossible."},
      {"empty new path", old_path, "", "",
       "New configuration file doesn't exists. Merge configuration files impossible."},
      {"new path is a directory", old_path, at("a-directory"), "",
       "New configuration file " + at("a-directory") + " doesn't exists."},
      // Merging without the installed values would write every setting empty or forced.
      {"installed file exists but cannot be read", at("a-directory"), new_path, "",
       "Old configuration file " + at("a-directory") +
           " can't be read. Merge configuration files impossible."},
      {"update file exists but cannot be read", old_path, new_path, at("a-directory"),
       "Update configuration file " + at("a-directory") +
           " can't be read. Merge configuration files impossible."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    EXPECT_FALSE(upgrade(c.old_path + ":" + c.new_path + ":" + c.update_path));
    EXPECT_TRUE(logged(std::string("Error: ") + c.error)) << log_;
    EXPECT_FALSE(logged("The module is installed"));
    EXPECT_EQ(read(new_path), new_conf_);
    EXPECT_FALSE(fs::exists(at("missing")));
    EXPECT_TRUE(fs::is_directory(at("a-directory")));
  }
  EXPECT_EQ(read(old_path), "url http://old\ntimeout 1\nregion r\n");
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
}

// A symlink to /proc/version can be read but not replaced. Saving fails, it is logged, and the
// link itself stays in place.
TEST_F(ConfigUpgradeTest, NewFileThatCannotBeReplacedIsReported) {
  // Readable, but nothing can be created beside it (not even by root).
  const std::string linked = at("new.conf");
  fs::create_symlink("/proc/version", linked);
  EXPECT_FALSE(upgrade(":" + linked + ":"));
  EXPECT_TRUE(logged("Error: Can't save '" + linked + "'")) << log_;
  EXPECT_FALSE(logged("The module is installed"));
  EXPECT_TRUE(fs::is_symlink(linked));
}

}  // namespace
