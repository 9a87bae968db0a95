/*
 * Checks how KrModuleZurozo reads kr_module_zurozo.conf from opt/krevanto/etc under the directory
 * named by KREVANTO_ROOT. Each case writes the file, calls load_module_config through a subclass
 * that makes it public, and compares the parsed config and the logged text with what is expected.
 * The cases cover trimming, secrets that keep inner blanks, the enable_ssl words, the timeout
 * range with its fallback and exceptions, required settings, malformed lines and a missing file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "common/kr_logger.h"
#include "tests/support/text_sink.h"
#include "zurozo/kr_module_zurozo.h"

namespace {

// Publishes the protected loader and the parsed config so that tests can call and read them
// directly.
class ZurozoUnderTest : public KrModuleZurozo {
 public:
  ZurozoUnderTest() : KrModuleZurozo(KrModuleOptions()) {}
  using KrModuleZurozo::config;
  using KrModuleZurozo::load_module_config;
};

// Each required setting once; tests append their own lines after it, so a repeated key read later
// replaces the value here, as "the last id wins" shows.
const std::string kRequired =
    "identity_url http://id:5000/\ncompute_url http://compute/v2.1\nvolume_url http://vol\n"
    "network_url http://net\nproject_id p1\nusername user\npassword pass\ndomain Default\n"
    "krevanto-vm-id kvm-1\n";

class ModuleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    boost::filesystem::create_directories(root_ / "opt/krevanto/etc");
    setenv("KREVANTO_ROOT", root_.c_str(), 1);
    // Reset first so that only the TextSink below, which appends to log_, receives this test's
    // messages.
    KrLogStream::reset_for_tests();
    KrLogStream::set_default_loggers(std::make_unique<TextSink>(&log_));
  }
  void TearDown() override {
    KrLogStream::reset_for_tests();
    unsetenv("KREVANTO_ROOT");
    boost::filesystem::remove_all(root_);
  }
  std::string config_path() const {
    return (root_ / "opt/krevanto/etc/kr_module_zurozo.conf").string();
  }
  bool load(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read; log_ is cleared so checks see only this load's messages.
    std::ofstream(config_path(), std::ios::binary) << text;
    log_.clear();
    return module_.load_module_config();
  }

  boost::filesystem::path root_;
  std::string log_;
  ZurozoUnderTest module_;
};

TEST_F(ModuleConfigTest, ReadsEverySetting) {
  // The tab and repeated blanks of "\tadmin_name   admin  x" collapse to "admin x", the ca_info
  // line loses its trailing blank and carriage return, "45s" yields 45, comment and empty lines
  // are skipped unlogged, and identity_url loses its trailing slash.
  ASSERT_TRUE(load(kRequired + "\tadmin_name   admin  x\nadmin_password a  b\nca_info /ca.pem \r\n"
                               "enable_ssl yes\ntimeout 45s\ncurl_verbose no\n# comment\n\n"));
  const conf& c = module_.config;
  EXPECT_EQ(c.identity_url, "http://id:5000");
  EXPECT_EQ(c.compute_url, "http://compute/v2.1");
  EXPECT_EQ(c.volume_url, "http://vol");
  EXPECT_EQ(c.network_url, "http://net");
  EXPECT_EQ(c.project_id, "p1");
  EXPECT_EQ(c.username, "user");
  EXPECT_EQ(c.password, "pass");
  EXPECT_EQ(c.domain, "Default");
  EXPECT_EQ(c.krevanto_vm_id, "kvm-1");
  EXPECT_EQ(c.krevanto_vm_name, "kvm-1");
  EXPECT_EQ(c.admin_name, "admin x");
  EXPECT_EQ(c.admin_password, "a  b");
  EXPECT_EQ(c.ca_info, "/ca.pem");
  EXPECT_TRUE(c.enable_ssl);
  EXPECT_EQ(c.timeout, 45u);
  EXPECT_TRUE(c.curl_verbose);
  EXPECT_EQ(log_, "");
}

TEST_F(ModuleConfigTest, SecretsKeepTheirInnerBlanks) {
  // Only outer blanks, tabs and the carriage return are stripped from passwords; the inner tab of
  // "se  cr\tet" stays.
  ASSERT_TRUE(load(kRequired + "password   se  cr\tet  \nadmin_password \t  x   y \r\n"));
  EXPECT_EQ(module_.config.password, "se  cr\tet");
  EXPECT_EQ(module_.config.admin_password, "x   y");
}

TEST_F(ModuleConfigTest, ValueTreatments) {
  struct Case {
    std::string lines;
    std::function<bool(const conf&)> holds;
    const char* what;
  };
  const Case cases[] = {
      {"identity_url http://a//\n", [](const conf& c) { return c.identity_url == "http://a/"; },
       "two slashes keep one"},
      {"domain Default # remark\n", [](const conf& c) { return c.domain == "Default # remark"; },
       "a later # is part of the value"},
      {"krevanto-vm-id other\n",
       [](const conf& c) { return c.krevanto_vm_id == "other" && c.krevanto_vm_name == "other"; },
       "the last id wins"},
      {"enable_ssl true\nenable_ssl maybe\n", [](const conf& c) { return c.enable_ssl; },
       "an unknown word keeps the previous value"},
      {"enable_ssl yes\nenable_ssl false\n",
       [](const conf& c) { return !c.enable_ssl && c.ssl_verify_explicitly_off; },
       "false turns it off, explicitly"},
      {"enable_ssl no\nenable_ssl yes\n",
       [](const conf& c) { return c.enable_ssl && !c.ssl_verify_explicitly_off; },
       "yes turns checks back on"},
      {"", [](const conf& c) { return !c.enable_ssl && !c.ssl_verify_explicitly_off; },
       "not given: certificates are still checked"},
      {"timeout 300\n", [](const conf& c) { return c.timeout == 300; }, "300 is accepted"},
      {"username  spaced   name \n", [](const conf& c) { return c.username == "spaced name"; },
       "other values are normalised"},
  };
  for (const auto& c : cases) {
    // A new module per case, so that a value set by an earlier case cannot make a later one pass.
    ZurozoUnderTest fresh;
    std::ofstream(config_path(), std::ios::binary) << kRequired + c.lines;
    ASSERT_TRUE(fresh.load_module_config()) << c.what;
    EXPECT_TRUE(c.holds(fresh.config)) << c.what;
  }
}

TEST_F(ModuleConfigTest, TimeoutOutOfRangeFallsBackToFive) {
  // "-5" is reported as 4294967291, that is 2^32 - 5, so the number becomes a 32-bit unsigned
  // value before the range [1, 300] is checked.
  for (auto [value, shown] : {std::pair{"0", "0"}, {"301", "301"}, {"-5", "4294967291"}}) {
    ASSERT_TRUE(load(kRequired + "timeout " + value + "\n"));
    EXPECT_EQ(module_.config.timeout, 5u);
    EXPECT_NE(log_.find(std::string("Warning: Selected value '") + shown +
                        "' for parameter 'timeout ' is out of range [1, 300]"),
              std::string::npos)
        << log_;
    EXPECT_NE(log_.find("The default value will be used: 5 (seconds)"), std::string::npos);
  }
  // Text that is not a number, or a number too large to convert, throws out of load_module_config
  // instead of falling back to 5.
  EXPECT_THROW(load(kRequired + "timeout abc\n"), std::invalid_argument);
  EXPECT_THROW(load(kRequired + "timeout 99999999999\n"), std::out_of_range);
}

TEST_F(ModuleConfigTest, RequiredSettingsAreCheckedInOrder) {
  const std::string signature = "virtual bool KrModuleZurozo::load_module_config(): ";
  EXPECT_FALSE(load("identity_url /\n"));
  EXPECT_NE(log_.find(signature + "Empty configuration file parameter: identity_url "),
            std::string::npos)
      << log_;

  // A key with no value is a wrong definition; the reported line, 3, counts the comment and blank
  // lines before it.
  EXPECT_FALSE(load("# one\n\nidentity_url\n"));
  EXPECT_NE(log_.find("Warning: " + signature +
                      "wrong definition in the config file: " + config_path() + ", line: 3"),
            std::string::npos)
      << log_;

  ZurozoUnderTest fresh;
  std::string without_domain = kRequired;
  // 15 is the length of "domain Default\n", so exactly that line is removed and domain is the
  // setting found empty.
  without_domain.erase(without_domain.find("domain Default\n"), 15);
  std::ofstream(config_path(), std::ios::binary) << without_domain;
  log_.clear();
  EXPECT_FALSE(fresh.load_module_config());
  EXPECT_NE(log_.find(signature + "Empty configuration file parameter: domain "), std::string::npos)
      << log_;
}

TEST_F(ModuleConfigTest, MissingFile) {
  EXPECT_FALSE(module_.load_module_config());
  EXPECT_NE(log_.find("Error: virtual bool KrModuleZurozo::load_module_config(): unable to open "
                      "config file: " +
                      config_path()),
            std::string::npos)
      << log_;
}

}  // namespace
