/*
 * Gives each test a fresh temporary root with the directory layout used below, a bin/tar link to
 * /bin/tar and KREVANTO_ROOT pointing at it. All log text down to Debug level is collected into
 * log_. Tests build paths with at, create files with write and search the log with logged, while
 * OpenModule lets them call protected framework members directly. TearDown resets logging before
 * it unsets the variable and removes the root.
 */
#pragma once
// A test root (KREVANTO_ROOT) with the log captured, and a module that opens the framework's
// protected members to the tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

#include "common/kr_logger.h"
#include "common/kr_utils_common.h"
#include "tests/framework/test_module.h"

// Appends each log text to a string it does not own; the fixture's log_ outlives it because
// TearDown resets logging first.
class CapturedLog : public KrDestination::KrLogger {
 public:
  explicit CapturedLog(std::string* sink) : sink_(sink) {}

 protected:
  int write_log_impl(const std::string& text) override {
    *sink_ += text;
    return 0;
  }

 private:
  std::string* sink_;
};

// Each using declaration makes one protected KrModuleUniversal member public unchanged, and using
// TestModule::TestModule keeps the constructors.
class OpenModule : public TestModule {
 public:
  using KrModuleUniversal::add_krfd_options_to_command;
  using KrModuleUniversal::add_to_krfd_list_file;
  using KrModuleUniversal::append_some_special;
  using KrModuleUniversal::apply_replica;
  using KrModuleUniversal::archive_filename;
  using KrModuleUniversal::archive_sign_filename;
  using KrModuleUniversal::check_file_to_restore_for_sparse;
  using KrModuleUniversal::check_filename_by_esing;
  using KrModuleUniversal::check_local_restrictions;
  using KrModuleUniversal::client_defined_storage_id;
  using KrModuleUniversal::client_defined_storage_prepare;
  using KrModuleUniversal::client_defined_storage_type;
  using KrModuleUniversal::client_defined_storages;
  using KrModuleUniversal::close_backup;
  using KrModuleUniversal::close_restore;
  using KrModuleUniversal::compress_mode_str;
  using KrModuleUniversal::defect_flag;
  using KrModuleUniversal::define_restore_directory;
  using KrModuleUniversal::file_list;
  using KrModuleUniversal::get_task_secret;
  using KrModuleUniversal::krd_block_size;
  using KrModuleUniversal::krd_hash_algorithm;
  using KrModuleUniversal::krd_hash_length;
  using KrModuleUniversal::krfd_flags;
  using KrModuleUniversal::krfd_pid;
  using KrModuleUniversal::last;
  using KrModuleUniversal::leveldb_directory_path;
  using KrModuleUniversal::load_client_defined_storages;
  using KrModuleUniversal::make_backup_cmd_common;
  using KrModuleUniversal::make_backup_locally;
  using KrModuleUniversal::make_restore;
  using KrModuleUniversal::meta_filename;
  using KrModuleUniversal::numeric_owner;
  using KrModuleUniversal::own_restore_directory;
  using KrModuleUniversal::pack_snapshot_file;
  using KrModuleUniversal::parse_esign_json;
  using KrModuleUniversal::parse_json_of_client_defined_storage;
  using KrModuleUniversal::read_local_restrictions;
  using KrModuleUniversal::reassign_resource_locker;
  using KrModuleUniversal::reference_snapshot_directory;
  using KrModuleUniversal::reference_snapshot_directory_path;
  using KrModuleUniversal::remove_reference_snapshot_directory;
  using KrModuleUniversal::remove_tmp_operation_directory;
  using KrModuleUniversal::resource_locker;
  using KrModuleUniversal::run_krfd_command;
  using KrModuleUniversal::snapshot_directory_path;
  using KrModuleUniversal::snapshot_filename;
  using KrModuleUniversal::special_files;
  using KrModuleUniversal::unpack_snapshot_file;
  using KrModuleUniversal::verify_in_client_defined_storage;
  using KrModuleUniversal::write_esign;
  using TestModule::TestModule;
};

class FrameworkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each % in the pattern becomes a random hex digit, so tests never share a root.
    root_ =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kr-fw-%%%%%%%%");
    boost::filesystem::create_directories(root_ / "opt/krevanto/bin");
    boost::filesystem::create_directories(root_ / "opt/krevanto/etc");
    boost::filesystem::create_directories(root_ / "opt/krevanto/var/tasks");
    boost::filesystem::create_directories(root_ / "bin");
    boost::filesystem::create_symlink("/bin/tar", root_ / "bin/tar");
    // The tests expect framework paths such as the tasks directory to lie under this root.
    setenv("KREVANTO_ROOT", root_.c_str(), 1);
    KrLogStream::reset_for_tests();
    KrLogStream::set_default_loggers(std::make_unique<CapturedLog>(&log_));
    // Debug level is needed for lines such as "Remove obsoleted e-sign" that the tests search for.
    KrLogStream::set_global_log_level(KrLogLvl::Debug);
  }
  void TearDown() override {
    KrLogStream::reset_for_tests();
    unsetenv("KREVANTO_ROOT");
    // The error_code overload keeps a failed removal from throwing during teardown.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root_, ignored);
  }

  // `relative` below the test root.
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  // Creates any missing parent directories and replaces an existing file in binary mode; returns
  // the full path, which callers use for chmod.
  std::string write(const std::string& relative, const std::string& text) const {
    const auto path = root_ / relative;
    boost::filesystem::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << text;
    return path.string();
  }

  // A missing file yields an empty string.
  static std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // "store/db.snap": a packed snapshot that holds the meta file db.meta.
  void pack_meta_snapshot() const {
    boost::filesystem::create_directories(at("pack"));
    boost::filesystem::create_directories(at("store"));
    write("pack/db.meta", "meta");
    std::string output;
    // -C with . stores entries relative to pack, and 2>&1 puts tar's messages in output for the
    // failure message. ASSERT_EQ here only leaves this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(kr_utils_common::execute_command(
                  "tar czf '" + at("store/db.snap") + "' -C '" + at("pack") + "' . 2>&1", output),
              0)
        << output;
  }

  // Plain substring search over everything logged since log_ was last cleared.
  bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  boost::filesystem::path root_;
  std::string log_;
};
