// The lock of the Krevanto VM's attachments after a failed attachment: the task lets it go as soon
// as that volume is detached, not after the rest of its clean-up, so that the other tasks of this
// module that wait for it are not kept waiting past the bound of their wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/curl_api.h"
#include "common/kr_logger.h"
#include "common/module_resource_lock.h"
#include "tests/cloud/cloud_double.h"
#include "tests/common/lock_holder.h"
#include "tests/zurozo/host_doubles_fixture.h"
#include "zurozo/kr_module_zurozo.h"

namespace json = boost::json;

namespace {

class AttachingZurozo : public KrModuleZurozo {
 public:
  explicit AttachingZurozo(KrModuleOptions options) : KrModuleZurozo(options) {}
  using KrModuleZurozo::attach_to_krevanto_vm;
  using KrModuleZurozo::attachments_lock;
  using KrModuleZurozo::config;
  using KrModuleZurozo::handle_shutdown_signal;
  using KrModuleZurozo::held_attachment;
  using KrModuleZurozo::restore_attached_ids;
  using KrModuleZurozo::restore_volume_ids;
  using KrModuleZurozo::temp_attached_ids;
  using KrModuleZurozo::temp_volume_ids;
};

class AttachmentsLock : public HostDoublesTest {
 protected:
  static CloudDouble& cloud() {
    static CloudDouble shared;
    return shared;
  }
  void SetUp() override {
    HostDoublesTest::SetUp();
    fresh_cloud();
    // The machine shows no disk at all: no volume's disk is ever found.
    scripted_program("lsblk", {R"({"blockdevices": []})"});
  }
  void TearDown() override {
    cloud().call("clear_faults");
    HostDoublesTest::TearDown();
  }
  static std::string id_of(const json::value& record) { return CloudDouble::id_of(record); }
  // The cloud as it stands at first, with no fault and a new Krevanto VM.
  void fresh_cloud() {
    cloud().call("load_state", {{"replace", true}});
    cloud().call("clear_faults");
    kvm_ = id_of(cloud().call("add_server", {{"name", "krevanto"}}));
  }
  std::string add_volume() {
    return id_of(cloud().call("add_volume", {{"size", 1}, {"data", "bytes"}}));
  }
  std::unique_ptr<AttachingZurozo> module(KrModuleOperations operation) {
    KrModuleOptions options;
    options.operation = operation;
    auto made = std::make_unique<AttachingZurozo>(options);
    made->config = cloud().make_conf();
    made->config.krevanto_vm_id = kvm_;
    made->config.krevanto_vm_name = "krevanto";
    return made;
  }
  std::vector<std::string> attached_to_kvm() { return cloud().attached_to(kvm_); }
  // The volumes whose detachment from the Krevanto VM was asked for, in the order asked.
  std::vector<std::string> detach_requests() {
    std::vector<std::string> ids;
    const std::string marker = "/os-volume_attachments/";
    for (const auto& request : cloud().requests()) {
      const auto& r = request.as_object();
      const std::string path(r.at("path").as_string());
      if (r.at("method").as_string() == "DELETE" && path.find(marker) != std::string::npos)
        ids.push_back(path.substr(path.find(marker) + marker.size()));
    }
    return ids;
  }
  std::string resource() const { return "krevanto-vm-attachments-" + kvm_; }
  // Whether another task could take the lock of the Krevanto VM's attachments now.
  bool free_for_another_task() const {
    const pid_t child = fork();
    if (child == 0) {
      try {
        krevanto::module::resource_file_lock lock("kr_module_zurozo", resource());
        _exit(lock.try_lock() ? 0 : 1);
      } catch (...) {
        _exit(2);
      }
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string kvm_;
};

TEST_F(AttachmentsLock, FailedAttachmentLetsTheLockGoOnceItsVolumeIsDetached) {
  struct Case {
    const char* name;
    bool detach_refused;  // the compute service refuses to detach
  };
  for (const Case& c : std::vector<Case>{{"the volume is detached", false},
                                         {"the cloud refuses to detach it", true}}) {
    SCOPED_TRACE(c.name);
    const auto owned = module(Backup);
    AttachingZurozo& task = *owned;
    const std::string volume = add_volume();
    if (c.detach_refused)
      cloud().call("add_fault",
                   {{"method", "DELETE"}, {"path", "/os-volume_attachments/"}, {"status", 500}});
    curlAPI api(task.config);
    std::set<std::string> requested;
    std::string device;
    EXPECT_EQ(task.attach_to_krevanto_vm(api, volume, 1, requested, volume, volume, "", device), 1);
    EXPECT_TRUE(log_.has("Error", "unable to find just attached volume: '" + volume + "'"))
        << log_.all();
    EXPECT_EQ(detach_requests(), std::vector<std::string>{volume});
    if (c.detach_refused) {
      // Left to the clean-up, under the lock until the task ends.
      EXPECT_EQ(attached_to_kvm(), std::vector<std::string>{volume});
      EXPECT_EQ(requested, std::set<std::string>{volume});
      EXPECT_FALSE(free_for_another_task());
      cloud().call("clear_faults");
    } else {
      EXPECT_TRUE(attached_to_kvm().empty());
      EXPECT_TRUE(requested.empty());
      EXPECT_TRUE(free_for_another_task());
    }
    cloud().call("clear_requests");
    log_.clear();
  }
}

// The cloud cannot tell what was attached before: the task asks for no attachment and has nothing
// to detach, so the lock goes at once rather than through the rest of the task's clean-up.
TEST_F(AttachmentsLock, FailureBeforeTheAttachmentIsAskedForLetsTheLockGoAtOnce) {
  const auto owned = module(Backup);
  AttachingZurozo& task = *owned;
  const std::string volume = add_volume();
  cloud().call("add_fault", {{"method", "GET"},
                             {"path", "/servers/" + kvm_ + "/os-volume_attachments$"},
                             {"status", 500}});
  curlAPI api(task.config);
  std::set<std::string> requested;
  std::string device;
  EXPECT_EQ(task.attach_to_krevanto_vm(api, volume, 1, requested, volume, volume, "", device), 1);
  EXPECT_TRUE(
      log_.has("Error", "unable to list the volumes attached to VM 'krevanto' before volume '" +
                            volume + "' is attached"))
      << log_.all();
  EXPECT_TRUE(requested.empty());
  EXPECT_TRUE(attached_to_kvm().empty());
  EXPECT_TRUE(free_for_another_task());
}

// Runs `act` in the logging task when a log line holds `text`, the first time only: a test acts
// at a given point of a wait that reports itself.
class LogTrigger : public KrDestination::KrLogger {
 public:
  LogTrigger(std::string text, std::function<void()> act)
      : text_(std::move(text)), act_(std::move(act)) {}
  bool fired() const { return fired_; }

 protected:
  int write_log_impl(const std::string& line) override {
    if (!fired_ && line.find(text_) != std::string::npos) {
      fired_ = true;
      act_();
    }
    return 0;
  }

 private:
  std::string text_;
  std::function<void()> act_;
  bool fired_ = false;
};

// A waiting task allows the holder the longest it may keep the lock within its own bounds: 3 reads
// of the state before, 300 polls for "in-use", 300 scans and, after a failure, 300 polls for the
// detachment, each also waiting for the cloud's or the machine's answer, which the waiter's polls
// do not: twice as many polls of the waiter. A holder that lets go at the waiter's last report
// within them must not find that the waiter gave up.
TEST_F(AttachmentsLock, WaiterOutlastsAHolderThatUsesAllItsBounds) {
  const unsigned kHolderPolls = 3 + 300 + 300 + 300;
  const unsigned kReportEvery = 60;  // the waiter reports every 60 polls
  const unsigned last_report = 2 * kHolderPolls / kReportEvery * kReportEvery;
  kr_test::LockHolder other("kr_module_zurozo", resource());
  ASSERT_TRUE(other.holds());
  const auto owned = module(Backup);
  AttachingZurozo& task = *owned;
  const std::string volume = add_volume();
  KrLogStream::default_loggers_.push_back(std::make_unique<LogTrigger>(
      "waits for another task of this module to finish attaching a volume to VM 'krevanto' (" +
          std::to_string(last_report) + " s)",
      [&other] { other.release(); }));
  const auto* trigger = static_cast<const LogTrigger*>(KrLogStream::default_loggers_.back().get());
  curlAPI api(task.config);
  std::set<std::string> requested;
  std::string device;
  // No disk is ever found: the waiter, once it holds the lock, attaches its volume and gives it
  // back.
  EXPECT_EQ(task.attach_to_krevanto_vm(api, volume, 1, requested, volume, volume, "", device), 1);
  const bool let_go = trigger->fired();
  KrLogStream::default_loggers_.pop_back();
  EXPECT_TRUE(let_go) << log_.all();
  EXPECT_FALSE(log_.has("Error", "another task of this module has been attaching")) << log_.all();
  EXPECT_TRUE(log_.has("Error", "unable to find just attached volume: '" + volume + "'"))
      << log_.all();
  EXPECT_EQ(detach_requests(), std::vector<std::string>{volume});
  EXPECT_TRUE(free_for_another_task());
}

// The reply to the attachment's request is lost, and the compute service lists the attachment
// only after more reads of the volume than the failed task's wait for it polls: the lock goes with
// the volume not attached yet. Once the attachment shows, the clean-up must still detach the
// volume, or the cloud refuses to delete it and it stays on the Krevanto VM.
TEST_F(AttachmentsLock, AttachmentThatShowsAfterTheLockWentIsDetachedByTheCleanUp) {
  const int kWaitPolls = 300;  // the failed task's wait for an attachment under way
  for (const KrModuleOperations operation : {Backup, Restore}) {
    SCOPED_TRACE(operation == Backup ? "backup" : "restore");
    fresh_cloud();
    cloud().call("configure", {{"attach_reply_lost", kWaitPolls + 100}});
    const auto owned = module(operation);
    AttachingZurozo& task = *owned;
    const std::string volume = add_volume();
    std::set<std::string>& requested =
        operation == Backup ? task.temp_attached_ids : task.restore_attached_ids;
    (operation == Backup ? task.temp_volume_ids : task.restore_volume_ids) = {volume};
    {
      curlAPI api(task.config);
      std::string device;
      EXPECT_EQ(task.attach_to_krevanto_vm(api, volume, 1, requested, volume, volume, "", device),
                1);
    }
    EXPECT_TRUE(log_.has("Warning", "the attachment of volume '" + volume + "' to VM '" + kvm_ +
                                        "' is still under way"))
        << log_.all();
    EXPECT_TRUE(attached_to_kvm().empty());
    EXPECT_TRUE(free_for_another_task());
    // The attachment ends before the clean-up begins.
    cloud().call("settle");
    ASSERT_EQ(attached_to_kvm(), std::vector<std::string>{volume});
    cloud().call("clear_requests");
    log_.clear();
    task.handle_shutdown_signal();

    EXPECT_EQ(detach_requests(), std::vector<std::string>{volume}) << log_.all();
    EXPECT_TRUE(attached_to_kvm().empty());
    EXPECT_TRUE(cloud().call("get_volume", {{"id", volume}}).is_null()) << log_.all();
    EXPECT_EQ(log_.count("Error"), 0) << log_.all();
  }
}

// A terminating signal while the lock is held: the clean-up detaches the volume that holds it
// before the others, and lets the lock go right after it. A backup's failures within the
// attachment let the lock go themselves; what the signal cuts short reaches the backup's clean-up
// through its release.
TEST_F(AttachmentsLock, SignalCleanUpLetsTheHeldVolumeGoFirst) {
  for (const KrModuleOperations operation : {Restore, Backup}) {
    SCOPED_TRACE(operation == Backup ? "backup" : "restore");
    const auto owned = module(operation);
    AttachingZurozo& task = *owned;
    const std::string first = add_volume();
    const std::string second = add_volume();
    // The clean-up goes over its volumes in the order of their ids: the held one comes last there.
    const std::string written = std::min(first, second);
    const std::string held = std::max(first, second);
    {
      curlAPI api(task.config);
      std::string device;
      ASSERT_EQ(api.attach_volume(kvm_, written, device), 0);
      ASSERT_EQ(api.attach_volume(kvm_, held, device), 0);
    }
    cloud().call("settle");
    krevanto::module::resource_file_lock lock("kr_module_zurozo", resource());
    task.attachments_lock.swap(lock);
    ASSERT_TRUE(task.attachments_lock.try_lock());
    ASSERT_FALSE(free_for_another_task());
    task.held_attachment = held;
    if (operation == Backup) {
      task.temp_volume_ids = {written, held};
      task.temp_attached_ids = {written, held};
    } else {
      task.restore_volume_ids = {written, held};
      task.restore_attached_ids = {written, held};
    }
    cloud().call("clear_requests");
    log_.clear();
    task.handle_shutdown_signal();

    std::vector<std::string> order = detach_requests();
    ASSERT_EQ(order.size(), 2u) << log_.all();
    EXPECT_EQ(order.front(), held);
    EXPECT_TRUE(attached_to_kvm().empty());
    EXPECT_TRUE(free_for_another_task());
    EXPECT_EQ(log_.count("Error"), 0) << log_.all();
  }
}

}  // namespace
