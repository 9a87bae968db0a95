// The restore's own steps that need no archive: reading the saved records, checking the unpacked
// files before anything in the cloud changes, and the clean-up of a restore ended by a signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud_records.h"
#include "cloud/curl_api.h"
#include "common/kr_clock.h"
#include "tests/cloud/cloud_double.h"
#include "tests/cloud/log_capture.h"
#include "zurozo/kr_module_zurozo.h"

namespace fs = boost::filesystem;
namespace json = boost::json;

namespace {

// Expected messages start with the signature of the logging function as the logger prints it
// (string for std::string, the std::__cxx11 form inside templates); kFillVolume names a free
// function, not a member.
const std::string kFillServer =
    "int KrModuleZurozo::fill_server_config(const string&, server_conf&)";
const std::string kFillVolume = "int fill_volume_config(const string&, const string&, volume&)";
const std::string kCheckInputs =
    "int KrModuleZurozo::check_restore_inputs(const server_conf&, const string&, "
    "std::vector<volume>&)";
const std::string kRestoreVolumes =
    "int KrModuleZurozo::restore_volumes(const server_conf&, const string&, const "
    "std::vector<volume>&, std::set<std::__cxx11::basic_string<char> >&, const string&, "
    "std::__cxx11::string&)";

// Publishes the protected restore steps and state so tests can call them and seed the ids that a
// clean-up works on.
class ZurozoUnderTest : public KrModuleZurozo {
 public:
  explicit ZurozoUnderTest(KrModuleOptions options = KrModuleOptions()) : KrModuleZurozo(options) {}
  using KrModuleZurozo::check_restore_inputs;
  using KrModuleZurozo::config;
  using KrModuleZurozo::fill_server_config;
  using KrModuleZurozo::handle_shutdown_signal;
  using KrModuleZurozo::own_restore_directory;
  using KrModuleZurozo::restore_attached_ids;
  using KrModuleZurozo::restore_volume_ids;
  using KrModuleZurozo::restore_volumes;
};

void write_file(const fs::path& path, const std::string& text) {
  // Truncating and binary, so the file holds exactly `text` whatever was there before.
  std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
}

// A directory of its own for every case.
class RestoreDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("kr-restore-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir() const { return dir_.string(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A volume record "<id>.conf" whose image is `device` and whose size is `size` gigabytes.
  volume save_volume(const std::string& id, const std::string& device,
                     const std::string& size = "1") {
    // Stored as "<id>.conf", the name under which the restore reads a volume's record, as the
    // "data.conf" message below shows.
    volume v;
    v.id = id;
    v.size = size;
    v.bootable = "false";
    v.device_name = device;
    write_file(path(id + ".conf"), save_record_text(v));
    return v;
  }
  // A dense image of `bytes` bytes.
  void save_image(const std::string& name, std::size_t bytes = 4096) {
    // Written byte by byte rather than grown with resize_file, so the file has no holes and is not
    // taken for sparse.
    write_file(path(name), std::string(bytes, 'x'));
  }

  fs::path dir_;
  LogCapture log_;
  ZurozoUnderTest module_;
};

}  // namespace

TEST_F(RestoreDirectory, ServerConfigurationIsReadBackAsSaved) {
  server_conf saved;
  saved.id = "0b7e8c52-1111-4222-8333-944455556666";
  saved.name = "web server";
  saved.volumes_attached = {"vol-1", "vol-2"};
  saved.security_groups = {"default", "web"};
  saved.anti_affinity_group = "group-1";
  write_file(path("vm.config"), save_record_text(saved));

  server_conf read;
  // 0 means the record was read; the whole log is printed on failure to show why.
  ASSERT_EQ(module_.fill_server_config(dir(), read), 0) << log_.all();
  EXPECT_EQ(read.id, saved.id);
  EXPECT_EQ(read.name, saved.name);
  EXPECT_EQ(read.volumes_attached, saved.volumes_attached);
  EXPECT_EQ(read.security_groups, saved.security_groups);
  EXPECT_EQ(read.anti_affinity_group, saved.anti_affinity_group);
}

TEST_F(RestoreDirectory, ServerConfigurationThatCannotBeUsed) {
  const std::string file = path("vm.config");
  struct Case {
    const char* name;
    std::function<void()> make;
    int result;
    const char* level;
    std::string text;
  };
  // Missing or unreadable records give 7 with an Error, a sparse one gives 12 with a Warning.
  const std::vector<Case> cases = {
      {"missing", [] {}, 7, "Error", kFillServer + ": " + file + " doesn't exist"},
      {"sparse",
       [&] {
         write_file(file, "");
         // Growing an empty file to 1 MiB leaves it all hole with no data written, which is what
         // the sparse check detects.
         fs::resize_file(file, 1 << 20);
       },
       12, "Warning", kFillServer + ": sparse file detected: '" + file + "'"},
      {"not an archive", [&] { write_file(file, "vm.config of another tool\n"); }, 7, "Error",
       kFillServer + ": exception:"},
      {"archive of a newer library",
       [&] {
         server_conf sc;
         std::string text = save_record_text(sc);
         // The text starts with the serialization archive header, as the vol-3.conf text below
         // shows; setting its library version 19 to 99 makes the reader refuse it as written by a
         // newer library.
         text.replace(text.find(" 19 "), 4, " 99 ");
         write_file(file, text);
       },
       7, "Error", kFillServer + ": exception:"},
      {"cut short",
       [&] {
         server_conf sc;
         sc.name = "a name long enough to be cut";
         const std::string text = save_record_text(sc);
         // Half the text ends the archive mid-record, so reading throws.
         write_file(file, text.substr(0, text.size() / 2));
       },
       7, "Error", kFillServer + ": exception:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so the "missing" case, whose make does nothing, finds no file.
    fs::remove(file);
    log_.clear();
    c.make();
    server_conf read;
    EXPECT_EQ(module_.fill_server_config(dir(), read), c.result);
    EXPECT_TRUE(log_.has(c.level, c.text)) << log_.all();
  }
}

TEST_F(RestoreDirectory, VolumeRecords) {
  const volume saved = save_volume("vol-1", "vdb", "3");
  volume read;
  // The id names the record <dir>/vol-1.conf; its size and device name come back as saved.
  ASSERT_EQ(fill_volume_config(dir(), "vol-1", read), 0) << log_.all();
  EXPECT_EQ(read.size, "3");
  EXPECT_EQ(read.device_name, "vdb");

  EXPECT_EQ(fill_volume_config(dir(), "vol-2", read), 7);
  EXPECT_TRUE(log_.has("Error", kFillVolume + ": : " + path("vol-2.conf") + " doesn't exist"))
      << log_.all();

  // A valid header followed by a cut-off body, so reading throws and 7 is returned.
  write_file(path("vol-3.conf"), "22 serialization::archive 19 0 0 36 trunc");
  EXPECT_EQ(fill_volume_config(dir(), "vol-3", read), 7);
  EXPECT_TRUE(log_.has("Error", kFillVolume + ": exception:")) << log_.all();

  // An id from the archived server configuration never leads out of the restore directory,
  // even to a record that exists there.
  fs::create_directories(dir_ / "sub");
  // sub/vol-4 really exists inside the directory, so an id is refused for its slash alone; "" and
  // ".." are refused the same way.
  save_volume("sub/vol-4", "vdb");
  write_file((dir_.parent_path() / "vol-5.conf").string(), save_record_text(saved));
  for (const std::string id : {"sub/vol-4", "../vol-5", "..", ""}) {
    SCOPED_TRACE(id);
    log_.clear();
    EXPECT_EQ(fill_volume_config(dir(), id, read), 7);
    EXPECT_TRUE(log_.has("Error", kFillVolume + ": the volume id '" + id +
                                      "' of the saved server configuration is not a plain file "
                                      "name"))
        << log_.all();
  }
  // The parent is the shared temporary directory, which the fixture's remove_all does not reach.
  fs::remove((dir_.parent_path() / "vol-5.conf").string());
}

TEST_F(RestoreDirectory, InputsAreCheckedBeforeAnythingChanges) {
  server_conf sc;
  // The boot volume and its image vdb stay valid in every case; only the data volume's record and
  // its image vdc change.
  sc.volumes_attached = {"boot", "data"};
  save_volume("boot", "vdb");
  save_image("vdb");
  // The target of the "../elsewhere" name and of the symbolic link below, so those cases fail on
  // the name or the link, not on a missing file.
  save_image("elsewhere");

  struct Case {
    const char* name;
    std::function<void()> make;
    int result;
    const char* level;
    std::string text;
  };
  const std::string image = path("vdc");
  const std::vector<Case> cases = {
      {"all there", [&] { save_image("vdc"); }, 0, "", ""},
      {"image smaller than its volume, size not a number",
       [&] {
         // Neither a 10-byte image, smaller than its volume, nor a size that is not a number stops
         // the check.
         save_volume("data", "vdc", "null");
         save_image("vdc", 10);
       },
       0, "", ""},
      {"record missing", [&] { fs::remove(path("data.conf")); }, 7, "Error",
       kCheckInputs + ": unable to get volume info from data.conf file"},
      {"image missing", [] {}, 7, "Error",
       kCheckInputs + ": restored device file '" + image + "' doesn't exist"},
      {"image name with a directory", [&] { save_volume("data", "../elsewhere"); }, 7, "Error",
       kCheckInputs + ": the disk image name '../elsewhere' of volume 'data' is not a plain file "
                      "name of the restore directory"},
      {"image name of a path", [&] { save_volume("data", "/etc/passwd"); }, 7, "Error",
       "the disk image name '/etc/passwd' of volume 'data' is not a plain file name"},
      {"image name ..", [&] { save_volume("data", ".."); }, 7, "Error",
       "the disk image name '..' of volume 'data' is not a plain file name"},
      {"image name empty", [&] { save_volume("data", ""); }, 7, "Error",
       "the disk image name '' of volume 'data' is not a plain file name"},
      {"image is a link", [&] { fs::create_symlink(path("elsewhere"), image); }, 7, "Error",
       kCheckInputs + ": restored device file '" + image + "' is not a regular file"},
      {"image is a directory", [&] { fs::create_directory(image); }, 7, "Error",
       kCheckInputs + ": restored device file '" + image + "' is not a regular file"},
      {"image larger than its volume",
       [&] {
         write_file(image, "");
         // (1 << 30) + 512 = 1073742336 bytes, 512 more than the 1 GB volume that save_volume's
         // default size "1" gives.
         fs::resize_file(image, (1ull << 30) + 512);
       },
       7, "Error",
       kCheckInputs + ": restored device file '" + image +
           "' holds 1073742336 bytes, more than its volume 'data' of 1 GB"},
      {"sparse image",
       [&] {
         write_file(image, "");
         // Like the sparse record above, an all-hole image gives 12 with a Warning rather than 7
         // with an Error.
         fs::resize_file(image, 1 << 20);
       },
       12, "Warning", kCheckInputs + ": sparse file detected: '" + image + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a data record naming vdc and no image at all (remove_all also clears
    // the directory one case makes), so "image missing" needs no steps of its own.
    save_volume("data", "vdc");
    fs::remove_all(image);
    log_.clear();
    c.make();
    std::vector<volume> records;
    EXPECT_EQ(module_.check_restore_inputs(sc, dir(), records), c.result);
    if (c.result == 0) {
      // On success the records follow the order of sc.volumes_attached.
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].id, "boot");
      EXPECT_EQ(records[1].id, "data");
      EXPECT_EQ(log_.count("Error"), 0) << log_.all();
    } else {
      EXPECT_TRUE(log_.has(c.level, c.text)) << log_.all();
    }
  }
}

TEST_F(RestoreDirectory, ExistingVolumesMustMatchTheBackupInNumber) {
  server_conf sc;
  sc.volumes_attached = {"a", "b"};
  std::vector<volume> existing(3);
  std::set<std::string> restored;
  std::string boot;
  // Three existing volumes against two in the backup are refused with 7 before any volume is
  // restored.
  EXPECT_EQ(module_.restore_volumes(sc, dir(), existing, restored, "", boot), 7);
  EXPECT_TRUE(log_.has("Error", kRestoreVolumes +
                                    ": Incorrect number of volumes in existing VM: 3, volumes "
                                    "number in backup: 2"))
      << log_.all();
  EXPECT_TRUE(restored.empty());
}

// A restore ended by a terminating signal: the volumes it attached to the Krevanto VM are
// detached, and every volume it made is deleted.
class RestoreShutdown : public ::testing::Test {
 protected:
  static CloudDouble& cloud() {
    static CloudDouble shared;
    return shared;
  }
  void SetUp() override {
    // A second lasts 1 ms, so the clean-up's one-second pauses and polls pass quickly.
    krevanto::set_second_length_ms(1);
    cloud().call("load_state", {{"replace", true}});
    kvm_ = id_of(cloud().call("add_server", {{"name", "krevanto"}}));
  }
  static std::string id_of(const json::value& record) { return CloudDouble::id_of(record); }
  std::string add_volume() {
    return id_of(cloud().call("add_volume", {{"size", 1}, {"data", "restored bytes"}}));
  }
  // A restoring module of the stand-in cloud whose Krevanto VM is the fixture's.
  std::unique_ptr<ZurozoUnderTest> restoring_module() {
    KrModuleOptions options;
    options.operation = Restore;
    auto module = std::make_unique<ZurozoUnderTest>(options);
    module->config = cloud().make_conf();
    module->config.krevanto_vm_id = kvm_;
    return module;
  }
  std::vector<std::string> attached_to_kvm() { return cloud().attached_to(kvm_); }
  std::vector<std::string> volumes() {
    std::vector<std::string> ids;
    const json::value listed = cloud().call("list_objects", {{"kind", "volumes"}});
    for (const auto& v : listed.as_array()) ids.push_back(id_of(v));
    return ids;
  }

  LogCapture log_;
  std::string kvm_;
};

TEST_F(RestoreShutdown, SignalDetachesAndDeletesTheRestoredVolumes) {
  const auto owned = restoring_module();
  ZurozoUnderTest& module = *owned;

  const std::string written = add_volume();
  const std::string writing = add_volume();
  const std::string created = add_volume();  // made, not attached yet
  const std::string foreign = add_volume();  // not the restore's
  {
    curlAPI api(module.config);
    std::string device;
    ASSERT_EQ(api.attach_volume(kvm_, written, device), 0);
    ASSERT_EQ(api.attach_volume(kvm_, writing, device), 0);
    ASSERT_EQ(api.attach_volume(kvm_, foreign, device), 0);
  }
  cloud().call("settle");
  ASSERT_EQ(attached_to_kvm().size(), 3u);

  // created is in restore_volume_ids only, so it is deleted without a detach; foreign is in
  // neither set and must stay attached.
  module.restore_volume_ids = {written, writing, created};
  module.restore_attached_ids = {written, writing};
  const fs::path directory = fs::temp_directory_path() / fs::unique_path("kr-rest-%%%%-%%%%");
  // A non-empty subdirectory, so the check after the signal shows the whole tree is removed.
  fs::create_directories(directory / "unpacked");
  module.own_restore_directory = directory.string();
  module.handle_shutdown_signal();

  EXPECT_FALSE(fs::exists(directory));  // the framework's own clean-up of a restore ran too
  EXPECT_EQ(attached_to_kvm(), std::vector<std::string>{foreign});
  EXPECT_EQ(volumes(), std::vector<std::string>{foreign});
  // The emptied sets leave a second signal nothing to act on.
  EXPECT_TRUE(module.restore_volume_ids.empty());
  EXPECT_TRUE(module.restore_attached_ids.empty());
  EXPECT_EQ(log_.count("Error"), 0) << log_.all();

  // A second signal finds nothing left to remove and asks the cloud nothing.
  cloud().call("clear_requests");
  module.handle_shutdown_signal();
  EXPECT_TRUE(cloud().requests().empty());
}

// The replies of both attachments were lost while the compute service had not listed them yet:
// each detach finds nothing, and the cloud attaches the volumes after it. A second pass detaches
// them again, deletes the restore's own volume and leaves the reused one available.
TEST_F(RestoreShutdown, AttachmentsThatTheCloudMakesAfterTheirDetach) {
  const auto owned = restoring_module();
  ZurozoUnderTest& module = *owned;
  const std::string created = add_volume();
  const std::string reused = add_volume();
  cloud().call("configure", {{"attach_reply_lost", 1}});
  {
    curlAPI api(module.config);
    std::string device;
    EXPECT_NE(api.attach_volume(kvm_, created, device), 0);
    EXPECT_NE(api.attach_volume(kvm_, reused, device), 0);
  }
  // Unsets the lost replies again before the clean-up runs.
  cloud().call("configure", {{"attach_reply_lost", nullptr}});
  ASSERT_TRUE(attached_to_kvm().empty());

  module.restore_volume_ids = {created};
  // reused is in restore_attached_ids only, so it must be detached but kept; created is in both
  // and must be deleted.
  module.restore_attached_ids = {created, reused};
  module.handle_shutdown_signal();

  EXPECT_TRUE(attached_to_kvm().empty()) << log_.all();
  EXPECT_EQ(volumes(), std::vector<std::string>{reused});
  EXPECT_EQ(std::string(cloud().call("get_volume", {{"id", reused}}).at("status").as_string()),
            "available");
}

TEST_F(RestoreShutdown, VolumeThatCannotBeDeletedIsNamed) {
  const auto owned = restoring_module();
  ZurozoUnderTest& module = *owned;
  const std::string stuck = add_volume();
  cloud().call("clear_requests");
  // Every DELETE under /volumes/ fails with 500, so each deletion attempt of the clean-up fails.
  cloud().call("add_fault", {{"method", "DELETE"}, {"path", "/volumes/"}, {"status", 500}});
  module.restore_volume_ids = {stuck};
  module.handle_shutdown_signal();
  // The cloud is shared by this fixture's tests, so the fault is removed before an assertion can
  // end the test with it still set.
  cloud().call("clear_faults");
  EXPECT_TRUE(log_.has("Error",
                       "void KrModuleZurozo::remove_restore_volumes(curlAPI&): restored "
                       "volume '" +
                           stuck + "' is left in the cloud"))
      << log_.all();
  int deletions = 0;
  // Only the volume requests made after clear_requests are counted, and of those only the
  // deletions.
  const json::array requests = cloud().requests("volume");
  for (const auto& request : requests)
    if (request.at("method") == "DELETE") ++deletions;
  EXPECT_EQ(deletions, 2);  // a second pass tries once more
}
