// The clean-up of what a backup or a restore made in the cloud, as a terminating signal runs it:
// how long it waits for an attachment still under way before it detaches the volume.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstddef>
#include <string>

#include "cloud/curl_api.h"
#include "common/kr_clock.h"
#include "tests/cloud/cloud_double.h"
#include "tests/cloud/log_capture.h"
#include "zurozo/kr_module_zurozo.h"

namespace json = boost::json;

namespace {

class CleaningModule : public KrModuleZurozo {
 public:
  explicit CleaningModule(KrModuleOptions options) : KrModuleZurozo(options) {}
  using KrModuleZurozo::attachments_under_way;
  using KrModuleZurozo::config;
  using KrModuleZurozo::handle_shutdown_signal;
  using KrModuleZurozo::restore_attached_ids;
  using KrModuleZurozo::restore_volume_ids;
  using KrModuleZurozo::temp_attached_ids;
  using KrModuleZurozo::temp_volume_ids;
};

class CloudCleanUp : public ::testing::Test {
 protected:
  static CloudDouble& cloud() {
    static CloudDouble shared;
    return shared;
  }
  void SetUp() override { krevanto::set_second_length_ms(1); }
  static std::string id_of(const json::value& record) { return CloudDouble::id_of(record); }
  std::size_t reads_of(const std::string& volume_id) {
    const std::string tail = "/volumes/" + volume_id;
    std::size_t reads = 0;
    for (const json::value& request : cloud().requests("volume")) {
      const std::string path(request.at("path").as_string());
      if (request.at("method") == "GET" && path.size() >= tail.size() &&
          path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
        ++reads;
    }
    return reads;
  }
  int lines_with(const std::string& level, const std::string& text) const {
    int count = 0;
    for (const std::string& line : log_.lines())
      if (line.rfind(level + ": ", 0) == 0 && line.find(text) != std::string::npos) ++count;
    return count;
  }

  LogCapture log_;
};

// An attachment that never ends costs the clean-up its bound once: the second pass, for what the
// first could not remove, does not wait for it again. A wait of 300 polls per pass would keep a
// task that a signal ends twice as long as its bound says.
TEST_F(CloudCleanUp, OneBoundForTheWaitsOfTheWholeCleanUp) {
  const std::size_t kBound = 300;  // polls of the clean-up's wait, a second apart
  for (const KrModuleOperations operation : {Backup, Restore}) {
    SCOPED_TRACE(operation == Backup ? "backup" : "restore");
    cloud().call("load_state", {{"replace", true}});
    const std::string kvm = id_of(cloud().call("add_server", {{"name", "krevanto"}}));
    // The volume reads "attaching" for good: the cloud refuses to detach or delete it, and the
    // first pass leaves it to a second one.
    cloud().call("configure", {{"attachment_ends", {{"krevanto", nullptr}}}});
    const std::string id = id_of(cloud().call("add_volume", {{"size", 1}}));
    KrModuleOptions options;
    options.operation = operation;
    CleaningModule module(options);
    module.config = cloud().make_conf();
    module.config.krevanto_vm_id = kvm;
    {
      curlAPI api(module.config);
      std::string device;
      ASSERT_EQ(api.attach_volume(kvm, id, device), 0);
    }
    if (operation == Backup) {
      module.temp_volume_ids = {id};
      module.temp_attached_ids = {id};
    } else {
      module.restore_volume_ids = {id};
      module.restore_attached_ids = {id};
    }
    module.attachments_under_way = {id};
    cloud().clear_requests();
    log_.clear();

    module.handle_shutdown_signal();
    cloud().call("configure", {{"attachment_ends", json::object()}});

    EXPECT_TRUE(log_.has("Warning", "removing again what the clean-up left")) << log_.all();
    // One read of the volume a poll, and a few more for the detach and the deletion.
    const std::size_t reads = reads_of(id);
    EXPECT_GE(reads, kBound);
    EXPECT_LT(reads, kBound + 10);
    EXPECT_EQ(lines_with("Warning", "the attachment of volume '" + id + "' to VM '" + kvm +
                                        "' is still under way"),
              1)
        << log_.all();
  }
}

}  // namespace
