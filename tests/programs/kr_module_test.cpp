// A module program for end-to-end tests of the framework. Its operations succeed unless
// KR_TEST_FAIL names them; its backup preparation writes an archiver file list of one source
// (KR_TEST_SOURCE, archived as KR_TEST_MEMBER or the source's file name), and its release removes
// that list again. Every operation it runs is appended as a line to the file KR_TEST_CALLS; the
// restore steps after the unpack also note what they find in the restore directory (KR_TEST_VIEW).
// With KR_TEST_OS_SNAPSHOT "single" or "multiple" the preparation first takes a file-system
// snapshot of the device under the resource (-b, a path of the host) or under KR_TEST_SOURCE,
// mounted in the work directory, and notes "os_snapshot:made" or "os_snapshot:failed"; a failure
// ends the preparation only when the client asked for that (ignore_errors_snapshot:false). The
// release then removes every snapshot and notes "os_snapshot:removed" or "os_snapshot:not_removed".
// For signal tests: the step named by KR_TEST_WAIT_IN first notes "<step>:waiting" and then waits,
// running the shell command KR_TEST_WAIT_COMMAND (a child process) or sleeping KR_TEST_WAIT_SECONDS
// seconds; every step logs KR_TEST_LOG_LINES Info lines (only the step named by KR_TEST_LOG_IN,
// when that is set); the shutdown clean-up is noted as
// "handle_shutdown_signal". KR_TEST_REMOTE_HOST and KR_TEST_REMOTE_USER, when set, send the
// archiver run to that host and login.
// Client-defined storages: KR_TEST_STORAGE_METHODS lists the storage methods it accepts
// (comma-separated numbers); KR_TEST_AUTONOMOUS=1 makes it support autonomous mode.
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/kr_clock.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_program_logging.h"
#include "common/kr_utils_common.h"
#include "tests/framework/test_module.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class ProgramModule : public TestModule {
 public:
  using TestModule::TestModule;

 protected:
  bool load_module_config() override { return step("load_module_config"); }
  bool resource_exists() override { return step("resource_exists"); }
  int list_all_resources() override { return step("list_all_resources") ? 0 : 1; }
  void handle_shutdown_signal() override {
    step("handle_shutdown_signal");
    TestModule::handle_shutdown_signal();
  }
  bool prepare_resource_before_backup(const bool& replica) override {
    if (!step(replica ? "prepare_replica" : "prepare")) return false;
    if (!take_os_snapshot()) return false;
    const std::string source = env("KR_TEST_SOURCE");
    std::string member = env("KR_TEST_MEMBER");
    if (member.empty()) member = boost::filesystem::path(source).filename().string();
    options_.resource_list_file =
        options_.tmp_operation_directory + "/" + options_.archive_name + ".list";
    return add_to_krfd_list_file(options_.resource_list_file, {{source, member}}, false);
  }
  bool release_resource_after_backup() override {
    boost::system::error_code ignored;
    if (!options_.resource_list_file.empty())
      boost::filesystem::remove(options_.resource_list_file, ignored);
    bool removed = true;
    if (!env("KR_TEST_OS_SNAPSHOT").empty()) {
      removed = remove_all_OS_snapshots();
      note(removed ? "os_snapshot:removed" : "os_snapshot:not_removed");
    }
    return step("release") && removed;
  }
  bool make_archiving() override { return step("make_archiving"); }
  bool delete_from_client_defined_storage(
      std::vector<std::pair<int, std::string>> entries) override {
    return step("delete_from_client_defined_storage") &&
           TestModule::delete_from_client_defined_storage(std::move(entries));
  }
  bool before_restore() override { return step("before_restore"); }
  bool after_restore() override { return look("after_restore"); }
  bool after_restore_last_file() override { return look("after_restore_last_file"); }
  bool deployment(const bool& replica) override {
    return look(replica ? "deployment_replica" : "deployment");
  }

 private:
  bool take_os_snapshot() {
    const std::string mode = env("KR_TEST_OS_SNAPSHOT");
    if (mode.empty()) return true;
    std::string device, directory, mount_point;
    bool made = false;
    if (mode == "multiple") {
      directory = options_.tmp_operation_directory + "/mounted-source";
      made =
          create_OS_snapshot_multiple(env("KR_TEST_SOURCE"), device, true, directory, mount_point);
    } else {
      made = create_OS_snapshot(device, true, directory, mount_point);
    }
    note(made ? "os_snapshot:made" : "os_snapshot:failed");
    return made || ignore_errors_snapshot;
  }

  void note(const std::string& line) {
    const std::string calls = env("KR_TEST_CALLS");
    if (!calls.empty()) std::ofstream(calls, std::ios::app) << line << "\n";
  }

  bool step(const std::string& name) {
    const std::string calls = env("KR_TEST_CALLS");
    if (name == env("KR_TEST_WAIT_IN")) {
      if (!calls.empty()) std::ofstream(calls, std::ios::app) << name << ":waiting\n";
      const std::string command = env("KR_TEST_WAIT_COMMAND");
      std::string output;
      if (!command.empty())
        kr_utils_common::execute_command(command, output);
      else
        krevanto::sleep_seconds(std::strtoul(env("KR_TEST_WAIT_SECONDS").c_str(), nullptr, 10));
    }
    const std::string logging = env("KR_TEST_LOG_IN");
    const unsigned long lines =
        logging.empty() || logging == name
            ? std::strtoul(env("KR_TEST_LOG_LINES").c_str(), nullptr, 10)
            : 0;
    for (unsigned long line = 0; line < lines; ++line)
      KrLogStream(KrLogLvl::Info) << "step " << name << ": line " << line << " of " << lines
                                  << std::endl;
    if (!calls.empty()) std::ofstream(calls, std::ios::app) << name << "\n";
    const std::string failing = "," + env("KR_TEST_FAIL") + ",";
    return failing.find("," + name + ",") == std::string::npos;
  }

  // A restore step that also notes, in KR_TEST_VIEW, the directory it works in and the names
  // found there, one tab-separated line per step.
  bool look(const std::string& name) {
    const std::string view = env("KR_TEST_VIEW");
    if (!view.empty()) {
      std::set<std::string> names;
      boost::system::error_code ignored;
      for (boost::filesystem::directory_iterator it(options_.tmp_operation_directory, ignored), end;
           it != end; it.increment(ignored))
        names.insert(it->path().filename().string());
      std::ofstream out(view, std::ios::app);
      out << name << "\t" << options_.tmp_operation_directory;
      for (const auto& entry : names) out << "\t" << entry;
      out << "\n";
    }
    return step(name);
  }
};

}  // namespace

int main(int argc, char** argv) {
  krevanto::set_up_program_logging(argc > 0 && argv[0] ? argv[0] : "kr_module_test");

  KrModuleOptions options;
  options.incremental_supported = true;
  options.differential_supported = true;
  options.deduplication_supported = true;
  options.archiving_supported = true;
  options.single_backup_per_resource = env("KR_TEST_NO_LOCK").empty();
  options.restriction_list_path = krevanto::paths::etc_dir() + "/krevanto_restriction.list.test";
  // The remote backup road: the archiver runs on the named host, reached through ssh and scp.
  options.remote_backup_host = env("KR_TEST_REMOTE_HOST");
  if (std::getenv("KR_TEST_REMOTE_USER")) options.remote_user = env("KR_TEST_REMOTE_USER");

  options.autonomous_supported = env("KR_TEST_AUTONOMOUS") == "1";

  ProgramModule module(options);
  std::istringstream methods(env("KR_TEST_STORAGE_METHODS"));
  for (std::string method; std::getline(methods, method, ',');)
    if (!method.empty()) module.supported_storage_methods.push_back(std::stoi(method));
  if (!module.init(argc, argv)) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << "Wrong combination of options"
                                 << std::endl;
    return 14;
  }
  return static_cast<int>(module.run());
}
