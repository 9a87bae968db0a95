#pragma once
// A test root with the Krevanto VM's program stand-ins (tests/doubles/host/host_double.py, through
// its launcher, as <root>/usr/bin/virsh, ssh, lsblk and udevadm), their scenario and device state,
// and their call log; a "second" lasts one millisecond.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/kr_clock.h"
#include "common/kr_quoting.h"
#include "tests/cloud/log_capture.h"

class HostDoublesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = boost::filesystem::temp_directory_path() /
            boost::filesystem::unique_path("kr-host-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(root_ / "usr/bin");
    boost::filesystem::create_directories(root_ / "host-doubles");
    boost::filesystem::create_directories(root_ / "dev");
    setenv("KREVANTO_ROOT", root_.c_str(), 1);
    krevanto::set_second_length_ms(1);
    for (const char* program : {"virsh", "ssh", "lsblk", "udevadm"})
      boost::filesystem::create_symlink(KR_TEST_DOUBLES_DIR "/host/host_double",
                                        root_ / "usr/bin" / program);
  }
  void TearDown() override {
    // A command line that the stand-ins do not accept ends with 2 (usage) or 3 (their own
    // failure); no test may pass on such a call.
    for (const auto& call : calls()) {
      const auto status = call.at("status").as_int64();
      EXPECT_TRUE(status != 2 && status != 3) << boost::json::serialize(call);
    }
    unsetenv("KREVANTO_ROOT");
    boost::filesystem::remove_all(root_);
  }

  std::string root() const { return root_.string(); }
  std::string path(const std::string& absolute) const { return root() + absolute; }

  static void write_file(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

  void scenario(const std::string& json) { write_file(path("/host-doubles/scenario.json"), json); }
  void devices(const std::string& json) { write_file(path("/host-doubles/devices.json"), json); }

  // Replaces a stand-in by a shell script that prints outputs[0] on its first run, outputs[1]
  // on its second, ... (the last one repeats) and exits with `status`; each run adds a line to
  // <root>/<program>.runs. Only shell builtins run, so that long waits stay quick.
  void scripted_program(const std::string& program, const std::vector<std::string>& outputs,
                        int status = 0) {
    const std::string runs = krevanto::shell_quote(path("/" + program + ".runs"));
    std::string script = "#!/bin/sh\necho run >> " + runs + "\nn=0\n" +
                         "while read -r line; do n=$((n + 1)); done < " + runs + "\n";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::string print = "printf '%s' " + krevanto::shell_quote(outputs[i]);
      if (i + 1 < outputs.size())
        script += "[ \"$n\" -le " + std::to_string(i + 1) + " ] && { " + print + "; exit " +
                  std::to_string(status) + "; }\n";
      else
        script += print + "\nexit " + std::to_string(status) + "\n";
    }
    const std::string target = path("/usr/bin/" + program);
    boost::filesystem::remove(target);
    write_file(target, script);
    boost::filesystem::permissions(target, boost::filesystem::owner_all);
  }
  int runs(const std::string& program) const {
    std::ifstream in(path("/" + program + ".runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // The stand-ins' call log, oldest first; only `program`'s calls when given.
  std::vector<boost::json::object> calls(const std::string& program = "") const {
    std::vector<boost::json::object> out;
    std::ifstream in(path("/host-doubles/calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      boost::json::object call = boost::json::parse(line).as_object();
      if (program.empty() || call.at("prog").as_string() == program) out.push_back(call);
    }
    return out;
  }
  // The guest-agent requests sent, oldest first, optionally of one command only.
  std::vector<boost::json::object> agent_requests(const std::string& command = "") const {
    std::vector<boost::json::object> out;
    for (const auto& call : calls("virsh")) {
      if (!call.at("request").is_object()) continue;
      const auto& request = call.at("request").as_object();
      if (command.empty() || request.at("execute").as_string() == command) out.push_back(request);
    }
    return out;
  }

  static std::vector<std::string> strings(const boost::json::value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.as_array()) out.emplace_back(item.as_string());
    return out;
  }

  boost::filesystem::path root_;
  LogCapture log_;
};
