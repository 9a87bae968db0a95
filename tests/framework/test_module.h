/*
 * A KrModuleUniversal whose hooks record their own names in calls, in call order, and return
 * whatever the matching public fields hold. A test sets the fields, runs a framework method, then
 * reads calls to see which hooks ran. Argv turns a list of words into the argc/argv pair a main
 * would receive.
 */
#pragma once
// A module whose operations report what a test tells them to, and record that they ran.
#include <functional>
#include <string>
#include <vector>

#include "framework/kr_modules_common.h"

class TestModule : public KrModuleUniversal {
 public:
  explicit TestModule(const KrModuleOptions& options) : KrModuleUniversal(options) {}

  bool config_loads = true;
  int client_check_result = 0;
  int listing_result = 0;
  bool archiving_result = true;                // what make_archiving reports
  // Runs after check_client is recorded, so a throwing callback still leaves its name in calls.
  std::function<void()> on_check_client;       // may throw
  std::vector<int> supported_storage_methods;  // client-defined storage methods it accepts
  std::vector<std::string> calls;

  // Exposes the base's options_ so tests can read and change what the framework works with.
  KrModuleOptions& opts() { return options_; }

 protected:
  bool prepare_resource_before_backup(const bool&) override { return note("prepare", true); }
  bool release_resource_after_backup() override { return note("release", true); }
  bool load_module_config() override { return note("load_module_config", config_loads); }
  void usage_custom() override { calls.push_back("usage_custom"); }
  int check_client(const bool&) override {
    calls.push_back("check_client");
    if (on_check_client) on_check_client();
    return client_check_result;
  }
  std::string get_full_module_version() override { return "9.8.7.test"; }
  int list_header_labels() override { return note("list_header_labels", listing_result); }
  int list_all_resources() override { return note("list_all_resources", listing_result); }
  int list_all_resources_with_header_labels() override {
    return note("list_all_resources_with_header_labels", listing_result);
  }
  bool resource_exists() override { return note("resource_exists", true); }
  bool before_restore() override { return note("before_restore", true); }
  bool after_restore() override { return note("after_restore", true); }
  bool after_restore_last_file() override { return note("after_restore_last_file", true); }
  bool deployment(const bool&) override { return note("deployment", true); }
  void autonomous_options() override { calls.push_back("autonomous_options"); }
  bool make_archiving() override { return note("make_archiving", archiving_result); }
  void list_restore_parameters() override { calls.push_back("list_restore_parameters"); }
  // A plain membership test: with the list left empty, every storage method is refused.
  bool check_supported_client_defined_storage(int method) override {
    for (int supported : supported_storage_methods)
      if (supported == method) return true;
    return false;
  }

 private:
  // Records the hook's name and passes the given result through, for bool and int hooks alike.
  template <class T>
  T note(const char* name, T result) {
    calls.push_back(name);
    return result;
  }
};

// argv for init/parse from a list of words; the program name comes first.
class Argv {
 public:
  // The pointers point into the object's own strings, taken after words_ is filled and never
  // touched again. A trailing nullptr ends argv as in main, and argc leaves it out.
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    for (auto& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};
