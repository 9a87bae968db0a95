// Volume attachments, the wait for a detached volume, and the clean-up after a backup, against
// the stand-in cloud's state machines.
#include <gtest/gtest.h>

#include "cloud/curl_api.h"
#include "cloud_suite.h"

namespace {

namespace json = boost::json;

// Base fixture for the attachment cases. Its helpers set up attached volumes and count the status
// reads that a detach wait makes.
class Attachments : public CloudSuite {
 protected:
  // A volume attached to the Krevanto VM, as a backup leaves its temporary copies.
  std::string attached_volume() {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. After a failure here the id is still returned.
    const std::string id = add_volume();
    curlAPI api(config);
    std::string device;
    EXPECT_EQ(api.attach_volume(kvm, id, device), 0) << log.all();
    // settle ends the attachment at once, so the volume reads "in-use" without any delay.
    call("settle");
    EXPECT_EQ(volume_status(id), "in-use");
    return id;
  }
  std::size_t status_reads(const std::string& id) {
    // Counts the block-storage GETs of this volume's own record, which are the reads a detach wait
    // makes.
    return requests("volume", "GET", "/volumes/" + id + "$").size();
  }
};

TEST_F(Attachments, AttachThenDetachAndWait) {
  const std::string id = add_volume();
  // A delay of 1 keeps each transition visible for exactly one status read: one "attaching" read,
  // then "in-use".
  call("configure", {{"delays", {{"volume_attach", 1}, {"volume_detach", 1}}}});
  curlAPI api(config);
  // Preset so the next check proves that attach_volume overwrote it.
  std::string device = "kept";
  ASSERT_EQ(api.attach_volume(kvm, id, device), 0) << log.all();
  EXPECT_EQ(device, "/dev/vdb");
  EXPECT_TRUE(log.has("Info", "Attaching volume '" + id + "' to VM '" + kvm + "' ..."));
  // The attachment is not awaited: the volume reads "attaching" once more.
  std::string status;
  ASSERT_EQ(api.get_volume_status(id, status), 0);
  EXPECT_EQ(status, "attaching");
  ASSERT_EQ(api.get_volume_status(id, status), 0);
  EXPECT_EQ(status, "in-use");

  // detach_volumes returns only after its wait, so the volume already reads "available" with no
  // attachments.
  ASSERT_EQ(api.detach_volumes({id}, kvm), 0) << log.all();
  EXPECT_EQ(volume_status(id), "available");
  EXPECT_EQ(volume_record(id).at("attachments"), json::array());
  EXPECT_TRUE(log.has("Info", "Detaching volume '" + id + "' from VM '" + kvm + "' ..."));
  EXPECT_TRUE(
      log.has("Info", "Volume '" + id + "' was successfully detached from VM '" + kvm + "'"));
  EXPECT_TRUE(log.has(
      "Info", "Wait while the detached volume '" + id + "' changes its state to 'available' ..."));
}

// Rows with status 0 attach the volume that is already attached to `other`, and the double refuses
// with 400. The other rows answer the free volume's attach with a canned reply.
TEST_F(Attachments, AttachReplyTable) {
  const std::string other = add_server({{"name", "other"}});
  const std::string in_use = add_volume();
  const std::string free = add_volume();
  {
    curlAPI api(config);
    std::string device;
    ASSERT_EQ(api.attach_volume(other, in_use, device), 0);
    call("settle");
  }
  const std::string path = "/os-volume_attachments$";
  struct Case {
    const char* name;
    int status;  // 0: the stand-in's own answer
    json::value reply;
    int code;
    const char* device;
    const char* line;
  };
  // Every failure returns 6 and leaves the caller's device as it was. A reply without "device"
  // succeeds and also leaves it, while a device from another attachment is taken as given.
  const Case cases[] = {
      // Refused by the service: a failure, and the caller's device stays as it was.
      {"volume attached elsewhere", 0, nullptr, 6, "kept",
       "returned code: 400, error message: \"Invalid input received: Invalid volume: Volume "},
      {"unknown server", 404, json::object{{"itemNotFound", {{"code", 404}, {"message", "gone"}}}},
       6, "kept", "returned code: 404, error message: \"gone\""},
      {"neither attachment nor error", 200, json::object{{"other", true}}, 6, "kept",
       "server returned not a 'volumeAttachment' object"},
      {"empty top object", 200, json::object{}, 6, "kept", "volume attachment object is empty"},
      {"attachment not an object", 200, json::object{{"volumeAttachment", "x"}}, 6, "kept",
       "json value is not an object"},
      {"empty attachment", 200, json::object{{"volumeAttachment", json::object{}}}, 6, "kept",
       "json object is empty. Expected volume attachment info"},
      {"empty device", 200, json::object{{"volumeAttachment", {{"device", ""}}}}, 6, "kept",
       "device the volume attached to is empty string"},
      {"device not a string", 200, json::object{{"volumeAttachment", {{"device", nullptr}}}}, 6,
       "kept", "exception:not a string"},
      {"attachment without device", 200, json::object{{"volumeAttachment", {{"id", "v"}}}}, 0,
       "kept", nullptr},
      {"device of another attachment", 200,
       json::object{{"volumeAttachment", {{"device", "/dev/vdc"}}}}, 0, "/dev/vdc", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Each canned reply serves one request. Clearing here keeps an unconsumed reply from reaching
    // the next row.
    call("clear_faults");
    if (c.status != 0) canned("POST", path, c.status, c.reply);
    curlAPI api(config);
    std::string device = "kept";
    EXPECT_EQ(api.attach_volume(kvm, c.status == 0 ? in_use : free, device), c.code) << log.all();
    EXPECT_EQ(device, c.device);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged("Error", "attach_volume", c.line)) << log.all();
    }
  }
  // Nothing was attached to the Krevanto VM by any of them.
  EXPECT_EQ(volume_status(free), "available");
  curlAPI api(config);
  // Undoes the one real attachment made above.
  ASSERT_EQ(api.detach_volumes({in_use}, other), 0);
}

// A 404 for a volume that is not attached counts as done (code 0), and a 403 for the root device
// fails with 6. Neither logs a success.
TEST_F(Attachments, DetachReplyTable) {
  const std::string boot = add_volume({{"bootable", true}});
  const std::string server =
      add_server({{"name", "web"}, {"volumes", json::array{json::value(boot)}}});
  const std::string free = add_volume();
  struct Case {
    const char* name;
    std::string volume;
    int code;
    const char* line;
  };
  const Case cases[] = {
      // Not attached to that server: nothing is left to detach.
      {"not attached", free, 0, "returned code: 404, error message: \"volume_id not found: "},
      {"root device", boot, 6, "returned code: 403, error message: \"Can't detach root device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    curlAPI api(config);
    EXPECT_EQ(api.detach_volume(server, c.volume), c.code);
    EXPECT_TRUE(logged("Error", "detach_volume", c.line)) << log.all();
    EXPECT_FALSE(log.has("Info", "was successfully detached"));
  }
  // A 202 whose body is "[]": detach_volume returns 6, and detach_volumes returns 2 with its own
  // Error line.
  call(
      "add_fault",
      {{"method", "DELETE"}, {"path", "/os-volume_attachments/"}, {"status", 202}, {"body", "[]"}});
  curlAPI api(config);
  EXPECT_EQ(api.detach_volume(server, free), 6);
  EXPECT_EQ(api.detach_volumes({free}, server), 2);
  EXPECT_TRUE(logged("Error", "detach_volumes",
                     "unable to detach volume '" + free + "' from server '" + server + "'"))
      << log.all();
  // A refused detach is not waited for.
  EXPECT_EQ(status_reads(free), 0u);
}

// With a volume_detach delay of d, the volume reads "detaching" d times, so the wait makes d + 1
// reads. The wait gives up at 300 reads. Delay 299 still succeeds at the 300th read, while delay
// 300 returns 2 with "Break by timeout 300".
TEST_F(Attachments, DetachWaitTable) {
  struct Case {
    const char* name;
    int delay;  // status reads that still show "detaching"
    int code;
    std::size_t reads;
    const char* error;  // an Error line of detach_volumes, or null
  };
  const Case cases[] = {
      {"available at the first read", 0, 0, 1, nullptr},
      {"available at a later read", 4, 0, 5, nullptr},
      {"available at the 300th read", 299, 0, 300, nullptr},
      {"still detaching after 300 reads", 300, 2, 300, "' from server: '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string id = attached_volume();
    call("configure", {{"delays", {{"volume_detach", c.delay}}}});
    // Cleared after attached_volume, so status_reads counts only the reads made by this detach.
    call("clear_requests");
    curlAPI api(config);
    EXPECT_EQ(api.detach_volumes({id}, kvm), c.code) << log.all();
    EXPECT_EQ(status_reads(id), c.reads);
    if (c.error == nullptr) {
      EXPECT_EQ(log.count("Error"), 0) << log.all();
      EXPECT_EQ(volume_status(id), "available");
    } else {
      EXPECT_TRUE(logged(
          "Error", "detach_volumes",
          "unable to detach volume: '" + id + "' from server: '" + kvm + "'. Break by timeout 300"))
          << log.all();
    }
    // Reset so the next row's attach and detach run without the delay.
    call("configure", {{"delays", {{"volume_detach", 0}}}});
  }
}

// States other than "available", and a 404, keep the wait going. A 500, or a body that is not
// JSON, stops it after one read with code 2. Example: three 404 answers leave the fourth read to
// find "available", giving 4 reads and code 0.
TEST_F(Attachments, DetachWaitOnOddStatesAndFailedReads) {
  struct Case {
    const char* name;
    json::object fault;  // on the status reads
    int code;
    std::size_t reads;
    const char* error;
  };
  const Case cases[] = {
      // Every state but "available" keeps the wait going, a vanished volume too.
      {"error state",
       {{"status", 200}, {"json", {{"volume", {{"status", "error"}}}}}},
       2,
       300,
       "unable to detach volume: '"},
      {"gone for a while", {{"status", 404}, {"times", 3}}, 0, 4, nullptr},
      {"odd state for a while",
       {{"status", 200}, {"json", {{"volume", {{"status", "error_detaching"}}}}}, {"times", 2}},
       0,
       3,
       nullptr},
      {"status read fails", {{"status", 500}}, 2, 1, "unable to get status of volume: '"},
      {"status read not JSON",
       {{"status", 200}, {"body", "<html/>"}},
       2,
       1,
       "unable to get status of volume: '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string id = attached_volume();
    // Method and path are filled in per row, because the volume id exists only after
    // attached_volume has run.
    json::object fault = c.fault;
    fault["method"] = "GET";
    fault["path"] = "/volumes/" + id + "$";
    call("add_fault", fault);
    call("clear_requests");
    curlAPI api(config);
    EXPECT_EQ(api.detach_volumes({id}, kvm), c.code) << log.all();
    EXPECT_EQ(status_reads(id), c.reads);
    if (c.error != nullptr) {
      EXPECT_TRUE(logged("Error", "detach_volumes", c.error)) << log.all();
    }
    // Faults without a count stay installed, so they are removed before the next row.
    call("clear_faults");
  }
}

TEST_F(Attachments, OneVolumeFailingDoesNotStopTheOthers) {
  const std::string a = attached_volume();
  const std::string b = attached_volume();
  // detach_volumes takes a std::set and so works in id order. min and max tell which volume comes
  // first.
  const std::string first = std::min(a, b);
  const std::string second = std::max(a, b);
  call("add_fault",
       {{"method", "DELETE"}, {"path", "/os-volume_attachments/" + first + "$"}, {"status", 500}});
  call("clear_requests");
  curlAPI api(config);
  // The first DELETE's 500 gives code 2, yet the second volume is still detached.
  EXPECT_EQ(api.detach_volumes({a, b}, kvm), 2);
  EXPECT_EQ(volume_status(first), "in-use");
  EXPECT_EQ(volume_status(second), "available");
  // Block-storage status reads are not in the compute sequence, so only the two DELETEs show, in
  // set order.
  EXPECT_EQ(
      sequence("compute"),
      (std::vector<std::string>{"DELETE /servers/" + kvm + "/os-volume_attachments/" + first,
                                "DELETE /servers/" + kvm + "/os-volume_attachments/" + second}));
  call("clear_faults");
  // With the fault gone, the first volume is detached too, so nothing stays attached to the
  // Krevanto VM.
  ASSERT_EQ(api.detach_volumes({first}, kvm), 0);

  call("clear_requests");
  // With empty inputs, these three calls send nothing outside the identity service, which
  // sequence() leaves out.
  EXPECT_EQ(api.detach_volumes({}, kvm), 0);
  api.detach_and_remove_volumes({}, kvm);
  api.clean_after_backup({}, {}, kvm);
  EXPECT_TRUE(sequence().empty());
}

// An attachment still under way cannot be undone: the cloud refuses to detach or delete its
// volume, or finds nothing to detach while the attachment may still come. The wait lets it end.
TEST_F(Attachments, WaitForAttachmentsToSettleTable) {
  // Each scene sets up how the attachment of the row's volume went before the wait runs.
  enum class Scene {
    attached,
    attaching,
    reply_lost,
    reply_lost_unlisted,
    never_sent,
    refused,
    gone,
    listed_not_attached,
    attached_not_listed,
    list_unreadable
  };
  struct Case {
    const char* name;
    Scene scene;
    // Status reads before the attachment ends (or is listed, for reply_lost_unlisted); reads in
    // which the two services disagree, for the scenes of an attached volume that name it so.
    int delay;
    // The budget passed in. After the call, the variable holds what is left.
    unsigned int polls;
    int code;
    unsigned int waits;  // polls taken
    bool warned;
    bool still_unanswered;
  };
  // Reading the columns: "attaching beyond the polls" spends all 5 polls, returns 1 and warns.
  // With 0 polls the wait returns 1 without waiting or warning. Only never_sent leaves the volume
  // in `unanswered`.
  const Case cases[] = {
      {"attached", Scene::attached, 0, 5, 0, 0, false, false},
      {"attaching for three reads", Scene::attaching, 3, 5, 0, 3, false, false},
      {"attaching beyond the polls", Scene::attaching, 1000, 5, 1, 5, true, false},
      {"attaching, no polls left", Scene::attaching, 1000, 0, 1, 0, false, false},
      {"reply lost while attaching", Scene::reply_lost, 2, 5, 0, 2, false, false},
      {"reply lost before the cloud lists it", Scene::reply_lost_unlisted, 2, 5, 0, 2, false,
       false},
      {"reply lost, the attachment never comes", Scene::never_sent, 0, 4, 1, 4, true, true},
      {"refused: nothing under way", Scene::refused, 0, 5, 0, 0, false, false},
      {"volume gone", Scene::gone, 0, 5, 0, 0, false, false},
      // Each service has its own record of an attachment, and they agree only once it has ended:
      // until then a detach is refused, or finds nothing while block storage holds the volume.
      {"the compute service lists it, block storage reads it available", Scene::listed_not_attached,
       3, 5, 0, 3, false, false},
      {"block storage reads it attached, the compute service does not list it",
       Scene::attached_not_listed, 3, 5, 0, 3, false, false},
      {"the compute service's list cannot be read: no disagreement to wait for",
       Scene::list_unreadable, 0, 5, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string id = add_volume();
    std::set<std::string> unanswered;
    // A volume whose attach reply was lost, or whose attach was never sent, starts in
    // `unanswered`.
    const bool lost = c.scene == Scene::reply_lost || c.scene == Scene::reply_lost_unlisted;
    if (lost || c.scene == Scene::never_sent) unanswered.insert(id);
    const bool disagreeing = c.scene == Scene::listed_not_attached ||
                             c.scene == Scene::attached_not_listed ||
                             c.scene == Scene::list_unreadable;
    // reply_lost_unlisted makes the double lose the reply and list the attachment only after
    // `delay` reads. The other scenes set the attach delay, which is 0 where canned replies below
    // create the disagreement.
    if (c.scene == Scene::reply_lost_unlisted) {
      call("configure", {{"attach_reply_lost", c.delay}});
    } else {
      call("configure", {{"delays", {{"volume_attach", disagreeing ? 0 : c.delay}}}});
      if (lost) call("configure", {{"attach_reply_lost", 0}});
    }
    // The one attach request is answered 500, so no attachment is under way.
    if (c.scene == Scene::refused) fail("POST", "/os-volume_attachments$", 500, 1);
    // never_sent sends no attach at all, and gone removes the volume instead of attaching it.
    if (c.scene != Scene::never_sent && c.scene != Scene::gone) {
      curlAPI api(config);
      std::string device;
      api.attach_volume(kvm, id, device);
    }
    if (c.scene == Scene::gone) call("remove_object", {{"kind", "volumes"}, {"id", id}});
    // Settings and faults are reset before the wait, so only the canned replies below shape it.
    call("configure", {{"attach_reply_lost", nullptr}, {"delays", {{"volume_attach", 0}}}});
    call("clear_faults");
    // For `delay` reads, block storage says "available" with no attachments while the compute
    // service lists the volume.
    if (c.scene == Scene::listed_not_attached)
      canned("GET", "/volumes/" + id + "$", 200,
             {{"volume", {{"id", id}, {"status", "available"}, {"attachments", json::array()}}}},
             c.delay);
    // For `delay` reads, the compute list is empty while block storage reads the volume as
    // attached.
    if (c.scene == Scene::attached_not_listed)
      canned("GET", "/servers/" + kvm + "/os-volume_attachments$", 200,
             {{"volumeAttachments", json::array()}}, c.delay);
    // Has no count, so the compute list fails on every read in this row.
    if (c.scene == Scene::list_unreadable) fail("GET", "/os-volume_attachments$", 500);
    // Cleared again so the checks see only the wait's own lines.
    log.clear();

    curlAPI api(config);
    unsigned int polls = c.polls;
    EXPECT_EQ(api.wait_for_attachments_to_settle({id}, kvm, unanswered, polls), c.code)
        << log.all();
    call("clear_faults");
    // Polls taken are the budget minus what the call left, e.g. 5 - 2 = 3 for "attaching for three
    // reads".
    EXPECT_EQ(c.polls - polls, c.waits);
    EXPECT_EQ(
        logged("Warning", "wait_for_attachments_to_settle",
               "the attachment of volume '" + id + "' to VM '" + kvm + "' is still under way"),
        c.warned)
        << log.all();
    // The Info line appears exactly when at least one poll was taken.
    EXPECT_EQ(log.has("Info", "Wait while the attachment of volume '" + id + "' to VM '" + kvm +
                                  "' is under way ..."),
              c.waits > 0)
        << log.all();
    EXPECT_EQ(unanswered.count(id) != 0, c.still_unanswered);
    // A settled attachment must read "in-use" and detach cleanly. The gone and refused rows have
    // no attachment to check.
    if (c.code == 0 && c.scene != Scene::gone && c.scene != Scene::refused) {
      EXPECT_EQ(volume_status(id), "in-use");
      ASSERT_EQ(api.detach_volumes({id}, kvm), 0) << log.all();
    }
    // After settle, anything the row left attached is detached, so no earlier volume stays on the
    // Krevanto VM.
    call("settle");
    if (exists("volumes", id) && volume_status(id) != "available") api.detach_volumes({id}, kvm);
  }
  // Nothing to wait for asks the cloud nothing.
  call("clear_requests");
  curlAPI api(config);
  std::set<std::string> unanswered;
  unsigned int polls = 5;
  EXPECT_EQ(api.wait_for_attachments_to_settle({}, kvm, unanswered, polls), 0);
  EXPECT_TRUE(sequence().empty());
}

// What a backup leaves: snapshots of the server's volumes and volumes made from them, attached to
// the Krevanto VM.
class BackupCleanUp : public Attachments {
 protected:
  // Builds two snapshot-and-copy pairs from one source volume and attaches each copy to the
  // Krevanto VM. Only the source is a fixture object, so the case must remove the snapshots and
  // copies or TearDown fails it. An ASSERT here returns from this helper only.
  void make_backup_objects() {
    const std::string source = add_volume({{"name", "data"}});
    curlAPI api(config);
    volume vol;
    ASSERT_EQ(api.get_volume_info(source, vol), 0);
    for (int i = 0; i < 2; ++i) {
      std::string snapshot;
      ASSERT_EQ(api.create_snapshot("archive", vol, snapshot), 0) << log.all();
      snapshots.push_back(snapshot);
      std::string copy;
      ASSERT_EQ(api.create_volume(vol, copy, snapshot), 0) << log.all();
      volumes.insert(copy);
      std::string device;
      ASSERT_EQ(api.attach_volume(kvm, copy, device), 0) << log.all();
    }
    // settle ends the attachments, and the clears leave both logs empty for clean_after_backup.
    call("settle");
    call("clear_requests");
    log.clear();
  }
  std::vector<std::string> snapshots;
  std::set<std::string> volumes;
};

TEST_F(BackupCleanUp, DetachThenDeleteVolumesThenSnapshots) {
  make_backup_objects();
  curlAPI api(config);
  api.clean_after_backup(snapshots, volumes, kvm);
  const std::string v1 = *volumes.begin();
  const std::string v2 = *volumes.rbegin();
  const std::string attachments = "/servers/" + kvm + "/os-volume_attachments/";
  // volumes is a std::set, so v1 and v2 are the copies in id order. Each copy is detached and read
  // once before the next copy, since without a delay the first read shows "available". Then both
  // copies are deleted, and then the snapshots in the order given.
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{
                "DELETE " + attachments + v1, "GET /volumes/" + v1, "DELETE " + attachments + v2,
                "GET /volumes/" + v2, "DELETE /volumes/" + v1, "DELETE /volumes/" + v2,
                "DELETE /snapshots/" + snapshots[0], "DELETE /snapshots/" + snapshots[1]}));
  for (const std::string& id : volumes) EXPECT_FALSE(exists("volumes", id));
  for (const std::string& id : snapshots) EXPECT_FALSE(exists("snapshots", id));
  EXPECT_EQ(log.count("Error") + log.count("Warning"), 0) << log.all();
}

TEST_F(BackupCleanUp, FailuresAreLoggedAndTheRestIsRemoved) {
  struct Case {
    const char* name;
    // which objects fail: "detach" of the first volume, "delete" of the first volume,
    // "snapshot" deletion of the first snapshot
    const char* failing;
    const char* level;
    const char* function;
    const char* line;
  };
  const Case cases[] = {
      {"a volume that cannot be detached", "detach", "Error", "detach_volumes",
       "unable to detach volume '"},
      {"a volume that cannot be deleted", "delete", "Warning", "remove_volumes(ids)",
       "unable to delete volume '"},
      {"a snapshot that cannot be deleted", "snapshot", "Error", "delete_snapshot",
       "returned code: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots.clear();
    volumes.clear();
    make_backup_objects();
    const std::string v1 = *volumes.begin();
    // "snapshot" fails the first snapshot's deletion. "detach" and "delete" fail the first copy
    // v1, at its detach or at its deletion.
    const std::string failing = c.failing == std::string("snapshot") ? snapshots[0] : v1;
    const std::string path = c.failing == std::string("detach")   ? "/os-volume_attachments/"
                             : c.failing == std::string("delete") ? "/volumes/"
                                                                  : "/snapshots/";
    // Has no count, so every DELETE of that path fails until clear_faults at the end of the row.
    call("add_fault", {{"method", "DELETE"}, {"path", path + failing + "$"}, {"status", 500}});
    // The failing object is expected to stay, so TearDown accepts it.
    allow_left(failing);
    curlAPI api(config);
    api.clean_after_backup(snapshots, volumes, kvm);
    EXPECT_TRUE(logged(c.level, c.function, c.line)) << log.all();
    // Everything else is gone; the failing object is all that is left of the backup.
    for (const std::string& id : volumes) EXPECT_EQ(exists("volumes", id), id == failing) << id;
    for (const std::string& id : snapshots) EXPECT_EQ(exists("snapshots", id), id == failing) << id;
    // A volume that stayed attached was still asked to be deleted.
    EXPECT_EQ(requests("volume", "DELETE", "/volumes/" + v1 + "$").size(), 1u);
    // Both snapshot DELETEs are sent even when one of them fails. Snapshots belong to the
    // block-storage service.
    EXPECT_EQ(requests("volume", "DELETE", "/snapshots/").size(), 2u);
    call("clear_faults");
  }
}

}  // namespace

namespace {

// Reads one header of a logged request. A missing or non-string header gives an empty string.
std::string header_of(const json::value& request, const char* name) {
  const json::value* found = request.at("headers").as_object().if_contains(name);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : "";
}

// The volumes nova would delete with a server are read from the server's own record, which every
// supported cloud shows with the flag, and switched to stay under 2.85 where the cloud offers it.
// Where it does not, nothing changes and the Error names the volume. Train offers 2.79, Stein
// 2.72, the acceptance cloud 2.93.
TEST_F(Attachments, KeepVolumesOnServerDeletion) {
  enum class Put { answered, refused_500, refused_404, lost };
  struct Case {
    const char* max;
    bool boot_deleted;  // the boot volume is one nova deletes with the server
    Put put;            // how the switch is answered
    int code;
    bool asked;     // the boot volume was asked to stay
    bool switched;  // and named as switched
    bool kept;      // and stays when the server goes
  };
  // Without the flag, nothing is asked and the boot volume survives at any version. With the flag,
  // max versions 2.72, 2.79 and unknown give 6, an Error and a deleted volume. With 2.93 one PUT
  // is sent and the volume is kept. A dropped reply ("when": "after") still gives 6 but names the
  // volume as switched.
  const Case cases[] = {
      {"2.72", false, Put::answered, 0, false, false, true},
      {"2.79", false, Put::answered, 0, false, false, true},
      {"2.93", false, Put::answered, 0, false, false, true},
      {"2.72", true, Put::answered, 6, false, false, false},
      {"2.79", true, Put::answered, 6, false, false, false},
      {"", true, Put::answered, 6, false, false, false},
      {"2.93", true, Put::answered, 0, true, true, true},
      // A refusal leaves the flag as it was; a reply that never came may have changed it.
      {"2.93", true, Put::refused_500, 6, true, false, false},
      {"2.93", true, Put::refused_404, 6, true, false, false},
      {"2.93", true, Put::lost, 6, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.max) + (c.boot_deleted ? ", boot volume deleted" : "") + ", PUT " +
                 std::to_string(static_cast<int>(c.put)));
    log.clear();
    // An empty max leaves the double's setting alone and passes "" to the client, which then names
    // "an unknown version".
    if (*c.max != '\0') call("configure", {{"max_microversion", c.max}});
    const std::string boot = add_volume({{"bootable", true}});
    const std::string data = add_volume();
    json::array deleted;
    if (c.boot_deleted) deleted.push_back(json::value(boot));
    // The data volume is never flagged, so it outlives the server in every row.
    const std::string server = add_server(
        {{"name", "old"}, {"volumes", {boot, data}}, {"delete_on_termination", deleted}});
    call("clear_requests");
    const std::string flag_path = "/os-volume_attachments/";
    // Each fault has a count of 1, so only the flag's single PUT meets it.
    if (c.put == Put::refused_500) fail("PUT", flag_path, 500, 1);
    if (c.put == Put::refused_404) fail("PUT", flag_path, 404, 1);
    if (c.put == Put::lost)
      call("add_fault", {{"method", "PUT"},
                         {"path", flag_path},
                         {"when", "after"},
                         {"drop", true},
                         {"times", 1}});
    curlAPI api(config);
    std::vector<std::string> switched;
    EXPECT_EQ(api.keep_volumes_on_server_deletion(server, c.max, switched), c.code) << log.all();
    EXPECT_EQ(switched, c.switched ? std::vector<std::string>{boot} : std::vector<std::string>{});
    // Every row reads the server record exactly once, at version 2.3, and that read succeeds.
    const auto reads = requests("compute", "GET");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(std::string(reads[0].at("path").as_string()), "/v2.1/servers/" + server);
    EXPECT_EQ(header_of(reads[0], "x-openstack-nova-api-version"), "2.3");
    EXPECT_EQ(reads[0].at("status"), 200);
    const auto puts = requests("compute", "PUT");
    ASSERT_EQ(puts.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(std::string(puts[0].at("path").as_string()),
                "/v2.1/servers/" + server + "/os-volume_attachments/" + boot);
      // The switch itself is sent at 2.85.
      EXPECT_EQ(header_of(puts[0], "x-openstack-nova-api-version"), "2.85");
    }
    // The Error is expected exactly when the boot volume is flagged and no PUT was sent.
    const bool refused = c.boot_deleted && !c.asked;
    EXPECT_EQ(logged("Error", "keep_volumes_on_server_deletion",
                     "volume(s) '" + boot + "' of server '" + server +
                         "' would be deleted with the server, and the cloud cannot be told to "
                         "keep them: its compute API goes up to " +
                         (*c.max != '\0' ? c.max : "an unknown version") +
                         ", and 2.85 is needed; restore the backup as a new server instead"),
              refused)
        << log.all();
    // Deleting the server and settling shows whether the flag kept the boot volume.
    ASSERT_EQ(api.delete_server(server), 0) << log.all();
    call("settle");
    EXPECT_EQ(exists("volumes", boot), c.kept);
    EXPECT_TRUE(exists("volumes", data));
    call("clear_faults");
  }
}

// A flag switched to stay is switched back, and the server then takes the volume with it.
TEST_F(Attachments, VolumeSetBackToBeDeletedWithTheServer) {
  const std::string boot = add_volume({{"bootable", true}});
  const std::string server =
      add_server({{"name", "old"}, {"volumes", {boot}}, {"delete_on_termination", {boot}}});
  curlAPI api(config);
  std::vector<std::string> switched;
  // At 2.93 the switch is allowed, so the flags read false after it and true after
  // set_volume_deleted_with_server.
  ASSERT_EQ(api.keep_volumes_on_server_deletion(server, "2.93", switched), 0) << log.all();
  std::vector<std::pair<std::string, bool>> flags;
  ASSERT_EQ(api.get_volume_deletion_flags(server, flags), 0) << log.all();
  EXPECT_EQ(flags, (std::vector<std::pair<std::string, bool>>{{boot, false}}));
  ASSERT_EQ(api.set_volume_deleted_with_server(server, boot, true), 0) << log.all();
  EXPECT_TRUE(log.has("Info", "Volume '" + boot + "' of VM '" + server +
                                  "' is set back to be deleted with the VM ..."));
  ASSERT_EQ(api.get_volume_deletion_flags(server, flags), 0) << log.all();
  EXPECT_EQ(flags, (std::vector<std::pair<std::string, bool>>{{boot, true}}));
  ASSERT_EQ(api.delete_server(server), 0) << log.all();
  call("settle");
  EXPECT_FALSE(exists("volumes", boot));
}

// Only a record that says of every attached volume whether it goes with the server is read.
TEST_F(Attachments, VolumeDeletionFlagsReplyTable) {
  // Canned server records test get_volume_deletion_flags. Entries without a boolean
  // delete_on_termination, a missing list, or a refused version give 6 and the Error shown. An
  // empty list gives 0.
  const std::string boot = add_volume({{"bootable", true}});
  const std::string server = add_server({{"name", "old"}, {"volumes", {boot}}});
  const std::string path = "/servers/" + server + "$";
  const std::string unsaid =
      "the attached volumes of server '" + server + "' do not say whether they are deleted with it";
  struct Case {
    const char* name;
    int status;
    json::value reply;
    int code;
    std::string line;  // of a failure
  };
  const Case cases[] = {
      {"no flag (below 2.3)", 200,
       json::object{{"server",
                     {{"id", server},
                      {"os-extended-volumes:volumes_attached", json::array{{{"id", boot}}}}}}},
       6, unsaid},
      {"flag not a boolean", 200,
       json::object{{"server",
                     {{"id", server},
                      {"os-extended-volumes:volumes_attached",
                       json::array{{{"id", boot}, {"delete_on_termination", "false"}}}}}}},
       6, unsaid},
      {"no list", 200, json::object{{"server", {{"id", server}}}}, 6,
       "server '" + server + "' does not list its attached volumes"},
      {"version refused", 406,
       json::object{{"computeFault",
                     {{"code", 406},
                      {"message",
                       "Version 2.3 is not supported by the API. Minimum is 2.1 and maximum is "
                       "2.1."}}}},
       6, "returned code: 406, error message: \"Version 2.3 is not supported by the API."},
      {"no volumes", 200,
       json::object{
           {"server", {{"id", server}, {"os-extended-volumes:volumes_attached", json::array{}}}}},
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    canned("GET", path, c.status, c.reply);
    curlAPI api(config);
    // Preset so the no-volumes row shows that success replaces the vector with an empty one.
    std::vector<std::pair<std::string, bool>> flags{{"before", true}};
    EXPECT_EQ(api.get_volume_deletion_flags(server, flags), c.code) << log.all();
    if (c.code == 0) {
      EXPECT_TRUE(flags.empty());
    } else {
      EXPECT_TRUE(logged("Error", "get_volume_deletion_flags", c.line)) << log.all();
    }
  }
}

// The list the disk lookup reads: an attachment is there while it is still under way.
TEST_F(Attachments, AttachedVolumeIds) {
  // settled is attached and settled, while pending is still attaching with 5 reads of delay. Both
  // are listed, in that order.
  const std::string settled = attached_volume();
  const std::string pending = add_volume();
  call("configure", {{"delays", {{"volume_attach", 5}}}});
  {
    curlAPI api(config);
    std::string device;
    ASSERT_EQ(api.attach_volume(kvm, pending, device), 0) << log.all();
  }
  curlAPI api(config);
  // "before" disappears because the call replaces the vector rather than appending to it.
  std::vector<std::string> ids{"before"};
  ASSERT_EQ(api.get_attached_volume_ids(kvm, ids), 0) << log.all();
  EXPECT_EQ(ids, (std::vector<std::string>{settled, pending}));

  const std::string path = "/servers/" + kvm + "/os-volume_attachments$";
  struct Case {
    const char* name;
    int status;
    json::value reply;
    int code;
    std::string line;
  };
  // An empty list succeeds with an empty vector. A missing or non-list member, an entry without a
  // non-empty volumeId, or a 404 fails with 6.
  const Case cases[] = {
      {"none", 200, json::object{{"volumeAttachments", json::array{}}}, 0, ""},
      {"no list", 200, json::object{{"other", 1}}, 6,
       "server returned not a 'volumeAttachments' object"},
      {"not a list", 200, json::object{{"volumeAttachments", 1}}, 6,
       "the volume attachments of server '" + kvm + "' are not a list"},
      {"no volume id", 200,
       json::object{{"volumeAttachments", json::array{{{"device", "/dev/vdb"}}}}}, 6,
       "an attachment of server '" + kvm + "' does not name its volume"},
      {"empty volume id", 200, json::object{{"volumeAttachments", json::array{{{"volumeId", ""}}}}},
       6, "an attachment of server '" + kvm + "' does not name its volume"},
      {"server gone", 404,
       json::object{{"itemNotFound", {{"code", 404}, {"message", "Instance could not be found."}}}},
       6, "returned code: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    canned("GET", path, c.status, c.reply);
    // A failure must leave the vector as the caller gave it. The same api object serves every row.
    std::vector<std::string> read{"kept"};
    EXPECT_EQ(api.get_attached_volume_ids(kvm, read), c.code) << log.all();
    if (c.code == 0) {
      EXPECT_TRUE(read.empty());
    } else {
      EXPECT_EQ(read, std::vector<std::string>{"kept"});
      EXPECT_TRUE(logged("Error", "get_attached_volume_ids", c.line)) << log.all();
    }
  }
}

// The attachment ids that the disk lookup compares: a volume attached again has a new one.
TEST_F(Attachments, AttachmentIdsOfAVolume) {
  const std::string attached = attached_volume();
  curlAPI api(config);
  std::string status;
  std::vector<std::string> servers;
  std::vector<std::string> ids{"kept"};
  // The optional fourth argument receives the attachment ids from the volume record, which replace
  // "kept".
  ASSERT_EQ(api.get_volume_attached_servers(attached, status, servers, &ids), 0) << log.all();
  const json::value record = volume_record(attached);
  const json::array& listed = record.at("attachments").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(servers, std::vector<std::string>{kvm});
  EXPECT_EQ(ids,
            std::vector<std::string>{std::string(listed.front().at("attachment_id").as_string())});

  // Detaching and attaching again gives the same volume a fresh attachment, whose id must differ
  // from the first.
  ASSERT_EQ(api.detach_volumes({attached}, kvm), 0) << log.all();
  std::string device;
  ASSERT_EQ(api.attach_volume(kvm, attached, device), 0) << log.all();
  call("settle");
  std::vector<std::string> again;
  ASSERT_EQ(api.get_volume_attached_servers(attached, status, servers, &again), 0) << log.all();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again, ids);
  EXPECT_FALSE(again.front().empty());
}

}  // namespace
