// Volumes and snapshots: what the client reads of them, creates and deletes, against the
// stand-in cloud's block-storage service.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "cloud/curl_api.h"
#include "cloud_suite.h"

namespace {

namespace json = boost::json;

using Volumes = CloudSuite;

// Reads a volume that was made from an image and attached to a server, and checks where each reply
// field lands: every field is a string, numbers and booleans included, so size 2 reads as "2" and
// the boot flag as "true".
TEST_F(Volumes, DescriptionOfAnAttachedVolumeMadeFromAnImage) {
  // The name and metadata hold quotes and backslashes and the description is null, so the test
  // covers how the client copies awkward JSON values.
  const std::string id = add_volume({{"size", 2},
                                     {"name", "boot \"disk\""},
                                     {"image", "5c3a1e7f-0000-4000-8000-00000000000a"},
                                     {"metadata", json::object{{"role", "boot"}, {"k\"q", "v\\w"}}},
                                     {"description", nullptr}});
  // Listing the volume in the new server's volumes attaches it, which gives the in-use status and
  // the single attachment read below.
  const std::string server =
      add_server({{"name", "web"}, {"volumes", json::array{json::value(id)}}});
  curlAPI api(config);
  volume vol;
  // log.all() prints everything the client logged, so a failed assertion shows why the call
  // failed.
  ASSERT_EQ(api.get_volume_info(id, vol), 0) << log.all();
  EXPECT_EQ(vol.id, id);
  EXPECT_EQ(vol.status, "in-use");
  EXPECT_EQ(vol.size, "2");
  EXPECT_EQ(vol.availability_zone, "nova");
  EXPECT_EQ(vol.name, "boot \"disk\"");
  EXPECT_EQ(vol.description, "");  // null is skipped
  EXPECT_EQ(vol.volume_type, "__DEFAULT__");
  EXPECT_EQ(vol.bootable, "true");
  EXPECT_EQ(vol.encrypted, "false");
  EXPECT_EQ(vol.multiattach, "false");
  EXPECT_EQ(vol.replication_status, "");
  EXPECT_EQ(vol.tenant_id, CloudDouble::kProjectId);
  EXPECT_FALSE(vol.user_id.empty());
  // Metadata values lose their double quotes; a backslash stays as JSON writes it.
  EXPECT_EQ(vol.metadata, (std::vector<std::pair<std::string, std::string>>{{"role", "boot"},
                                                                            {"k\"q", "v\\\\w"}}));
  // ASSERT rather than EXPECT, because the lines below index attachments[0].
  ASSERT_EQ(vol.attachments.size(), 1u);
  EXPECT_EQ(vol.attachments[0].device, "/dev/vda");
  EXPECT_EQ(vol.attachments[0].host_name, "");  // named to administrators only; null is skipped
  EXPECT_FALSE(vol.attachments[0].attachment_id.empty());
  EXPECT_EQ(vol.image_metadata.image_id, "5c3a1e7f-0000-4000-8000-00000000000a");
  EXPECT_EQ(vol.image_metadata.image_name, "cirros");
  EXPECT_EQ(vol.image_metadata.min_disk, "0");

  // A second read appends the lists once more.
  ASSERT_EQ(api.get_volume_info(id, vol), 0);
  // Worked count: the two metadata pairs and one attachment of the first read become 4 and 2, so a
  // caller that reads twice must start from a fresh volume.
  EXPECT_EQ(vol.metadata.size(), 4u);
  EXPECT_EQ(vol.attachments.size(), 2u);
  (void)server;
}

// Feeds get_volume_info one failing or malformed reply per case, then checks the return code, the
// log line naming the problem, and that a failed read leaves the caller's volume as it was.
TEST_F(Volumes, DescriptionReplyTable) {
  const std::string id = add_volume();
  // The trailing $ anchors the fault's path pattern to the end of the volume's own URL.
  const std::string path = "/volumes/" + id + "$";
  struct Case {
    const char* name;
    json::value reply;
    // 0 means no canned reply: fail() injects a 404 instead, and its message starts with the
    // injected-fault text.
    int status;
    int code;
    const char* line;  // an Error line that must appear, or an Info line for code 0
  };
  const Case cases[] = {
      {"missing volume", nullptr, 0, 6, ": returned code: 404, error message: \"Injected"},
      {"service error", json::object{{"computeFault", {{"code", 500}, {"message", "boom"}}}}, 500,
       6, ": returned code: 500, error message: \"boom\""},
      {"neither volume nor error", json::object{{"other", 1}}, 200, 6,
       ": server returned not a 'volume' object"},
      {"empty top object", json::object{}, 200, 6, ": volume object is empty"},
      {"volume not an object", json::object{{"volume", 1}}, 200, 6,
       ": json value is not a 'volume' object"},
      {"empty volume", json::object{{"volume", json::object{}}}, 200, 6,
       ": json object is empty. Expected volume info"},
      {"empty image metadata",
       json::object{{"volume", {{"id", "x"}, {"volume_image_metadata", json::object{}}}}}, 200, 6,
       ": json object value is empty. Expected volume image metadata"},
      {"metadata not an object", json::object{{"volume", {{"id", "x"}, {"metadata", 1}}}}, 200, 6,
       ": json value is not an object: volume metadata"},
      {"attachment not an object",
       json::object{{"volume", {{"id", "x"}, {"attachments", json::array{1}}}}}, 200, 6,
       ": json value is not an object: volume attachment"},
      {"status not a string", json::object{{"volume", {{"status", nullptr}}}}, 200, 6,
       ": exception:not a string"},
      {"empty metadata and attachments",
       json::object{
           {"volume", {{"id", "x"}, {"metadata", json::object{}}, {"attachments", json::array{}}}}},
       200, 0, ": volume attachments array is empty"},
  };
  // Log and faults are cleared for each case, so a line or fault left by an earlier case can
  // neither satisfy nor disturb a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    call("clear_faults");
    if (c.status == 0)
      fail("GET", path, 404);
    else
      canned("GET", path, c.status, c.reply);
    curlAPI api(config);
    volume vol;
    // A name set beforehand shows whether the call wrote to the volume: every failing case must
    // leave "kept".
    vol.name = "kept";
    EXPECT_EQ(api.get_volume_info(id, vol), c.code) << log.all();
    // The one succeeding case, with empty metadata and attachments, is checked through its Info
    // line; all the others through an Error line.
    EXPECT_TRUE(log.has(c.code == 0 ? "Info" : "Error", c.line)) << log.all();
    if (c.code != 0) {
      EXPECT_EQ(vol.name, "kept");
    }
  }
}

// get_volume_status maps a 404 with any body to the success value "volume-does-not-exist" and
// fails on other errors and on an empty volume. It succeeds without writing the status when the
// reply has none.
TEST_F(Volumes, StatusTable) {
  // The volume is created in-use so that the first case, answered by the double with no fault, can
  // expect that status.
  const std::string id = add_volume({{"status", "in-use"}});
  const std::string path = "/volumes/" + id + "$";
  struct Case {
    const char* name;
    int status;  // 0: no fault
    json::value reply;
    int code;
    const char* result;
  };
  const Case cases[] = {
      {"status of a volume", 0, nullptr, 0, "in-use"},
      {"volume the service does not know", 404, json::object{{"itemNotFound", {{"code", 404}}}}, 0,
       "volume-does-not-exist"},
      {"404 whatever its body", 404, json::object{{"x", 1}}, 0, "volume-does-not-exist"},
      // Another error leaves no status to read: a failure, not the caller's old status.
      {"service error", 503, json::object{{"serviceUnavailable", {{"code", 503}}}}, 6, "before"},
      {"reply without status", 200, json::object{{"volume", {{"id", "x"}}}}, 0, "before"},
      {"empty volume", 200, json::object{{"volume", json::object{}}}, 6, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("clear_faults");
    if (c.status != 0) canned("GET", path, c.status, c.reply);
    curlAPI api(config);
    // Starting from "before" tells a status the call wrote apart from one it left alone.
    std::string status = "before";
    EXPECT_EQ(api.get_volume_status(id, status), c.code) << log.all();
    EXPECT_EQ(status, c.result);
  }
}

// Attaches a volume for real and reads its attached servers. It then runs canned replies through
// get_volume_attached_servers to pin down their order, null server ids, and what a failure leaves
// behind.
TEST_F(Volumes, AttachedServersTable) {
  const std::string id = add_volume();
  const std::string server =
      add_server({{"name", "web"}, {"volumes", json::array{json::value(add_volume())}}});
  {
    curlAPI api(config);
    std::string device;
    ASSERT_EQ(api.attach_volume(server, id, device), 0) << log.all();
    std::string status;
    std::vector<std::string> servers;
    ASSERT_EQ(api.get_volume_attached_servers(id, status, servers), 0) << log.all();
    EXPECT_EQ(status, "in-use");
    EXPECT_EQ(servers, std::vector<std::string>{server});
  }
  const std::string path = "/volumes/" + id + "$";
  // Wraps an attachments array in an in-use volume reply, for the cases that vary only the
  // attachments.
  auto attached = [](json::array attachments) {
    return json::object{{"volume", {{"status", "in-use"}, {"attachments", attachments}}}};
  };
  struct Case {
    const char* name;
    int status;
    json::value reply;
    int code;
    const char* result;
    const char* servers;  // joined by spaces
    const char* line;     // an Error line that must appear, or null
  };
  // Servers come out in reply order, "b a" rather than sorted. An attachment whose server_id is
  // null adds no server, and a reply without attachments still sets the status.
  const Case cases[] = {
      {"attachments in reply order", 200,
       attached({json::object{{"server_id", "b"}}, json::object{{"server_id", "a"}}}), 0, "in-use",
       "b a", nullptr},
      {"attachment of no server", 200,
       attached({json::object{{"server_id", nullptr}, {"attachment_id", "x"}}}), 0, "in-use", "",
       nullptr},
      {"no attachments member", 200, json::object{{"volume", {{"status", "error"}}}}, 0, "error",
       "", nullptr},
      {"volume the service does not know", 404, json::object{{"itemNotFound", {{"code", 404}}}}, 0,
       "volume-does-not-exist", "", nullptr},
      // A reply that cannot be read leaves the caller's status and servers as they were.
      {"service error", 503, json::object{{"serviceUnavailable", {{"code", 503}}}}, 6, "before",
       "old", "returned code: 503"},
      {"attachments not an array", 200,
       json::object{{"volume", {{"status", "in-use"}, {"attachments", 1}}}}, 6, "before", "old",
       "json is not an array of volume attachments"},
      {"attachment not an object", 200, attached({1}), 6, "before", "old",
       "json value is not an object: volume attachment"},
      {"server not a string", 200, attached({json::object{{"server_id", 7}}}), 6, "before", "old",
       "exception:not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    call("clear_faults");
    canned("GET", path, c.status, c.reply);
    curlAPI api(config);
    std::string status = "before";
    // "old" in the list shows the outcome: each success replaces the whole list, even with
    // nothing, and each failure leaves it.
    std::vector<std::string> servers{"old"};
    EXPECT_EQ(api.get_volume_attached_servers(id, status, servers), c.code) << log.all();
    EXPECT_EQ(status, c.result);
    std::string joined;
    // Joins with one space between entries: {"b", "a"} gives "b a", and an empty list gives "".
    for (const std::string& s : servers) joined += (joined.empty() ? "" : " ") + s;
    EXPECT_EQ(joined, c.servers);
    if (c.line != nullptr) {
      // The Error line must name the function and hold the case's text.
      EXPECT_TRUE(logged("Error", "get_volume_attached_servers", c.line)) << log.all();
    }
  }
}

// get_snapshot_status fails and keeps the caller's status on a 404, on an empty or non-object
// snapshot, and on a body that is not JSON; only the untouched double's reply sets it.
TEST_F(Volumes, SnapshotStatusTable) {
  const std::string vol = add_volume();
  const std::string snap = add_snapshot(vol);
  const std::string path = "/snapshots/" + snap + "$";
  struct Case {
    const char* name;
    int status;
    json::value reply;
    int code;
    const char* result;
  };
  const Case cases[] = {
      {"available snapshot", 0, nullptr, 0, "available"},
      // A missing snapshot has no status: a failure, so that a wait for it ends.
      {"missing snapshot", 404, nullptr, 6, "before"},
      {"empty top object", 200, json::object{}, 6, "before"},
      {"snapshot not an object", 200, json::object{{"snapshot", "x"}}, 6, "before"},
      {"empty snapshot", 200, json::object{{"snapshot", json::object{}}}, 6, "before"},
      {"not JSON", 200, nullptr, 6, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("clear_faults");
    // The not-JSON case is picked by name because its body goes through add_fault as raw text,
    // while canned() takes a JSON value.
    if (std::string(c.name) == "not JSON")
      call("add_fault", {{"method", "GET"}, {"path", path}, {"status", 200}, {"body", "<html>"}});
    else if (c.status == 404)
      fail("GET", path, 404);
    else if (c.status != 0)
      canned("GET", path, c.status, c.reply);
    curlAPI api(config);
    std::string status = "before";
    EXPECT_EQ(api.get_snapshot_status(snap, status), c.code) << log.all();
    EXPECT_EQ(status, c.result);
  }
  // The 404 case logged the service's message, here the injected-fault text, under
  // get_snapshot_status.
  EXPECT_TRUE(logged("Error", "get_snapshot_status",
                     "returned code: 404, error message: \"Injected fault (404).\""))
      << log.all();
}

// Runs the full cycle through the client: it snapshots a volume, makes a new volume from the
// snapshot, then deletes both and checks the log lines and that both are gone.
TEST_F(Volumes, SnapshotThenVolumeFromItThenDeletion) {
  // The volume carries data so the copy's content can later be compared with it through
  // volume_data.
  const std::string source = add_volume({{"size", 2}, {"name", "data"}, {"data", "payload"}});
  curlAPI api(config);
  volume vol;
  // The volume read here is the input to both create calls below.
  ASSERT_EQ(api.get_volume_info(source, vol), 0);

  std::string snap;
  // create_snapshot takes the snapshot name, the volume to capture and the string that receives
  // the new id.
  ASSERT_EQ(api.create_snapshot("archive-1", vol, snap), 0) << log.all();
  EXPECT_TRUE(log.has("Info", "Creating a snapshot for volume '" + source + "' ..."));
  std::string status;
  ASSERT_EQ(api.get_snapshot_status(snap, status), 0);
  EXPECT_EQ(status, "available");

  std::string copy;
  // Given a snapshot id, create_volume copies size and name from vol and writes a description
  // naming the snapshot, as the record checks below show.
  ASSERT_EQ(api.create_volume(vol, copy, snap), 0) << log.all();
  EXPECT_NE(copy, source);
  const json::value made = volume_record(copy);
  EXPECT_EQ(made.at("size").as_int64(), 2);
  EXPECT_EQ(made.at("name").as_string(), "data");
  EXPECT_EQ(made.at("snapshot_id").as_string(), snap);
  EXPECT_EQ(made.at("description").as_string(), "Based on snapshot " + snap);
  // Equal data on both volumes shows that the content reached the copy through the snapshot.
  EXPECT_EQ(call("volume_data", {{"id", copy}}), call("volume_data", {{"id", source}}));

  ASSERT_EQ(api.delete_volume(copy), 0) << log.all();
  ASSERT_EQ(api.delete_snapshot(snap), 0) << log.all();
  EXPECT_TRUE(log.has("Info", "Removing volume '" + copy + "' ..."));
  EXPECT_TRUE(log.has("Info", "Volume '" + copy + "' was removed successfully"));
  EXPECT_TRUE(log.has("Info", "Removing snapshot '" + snap + "' ..."));
  EXPECT_TRUE(log.has("Info", "Snapshot '" + snap + "' was removed successfully"));
  EXPECT_FALSE(exists("volumes", copy));
  EXPECT_FALSE(exists("snapshots", snap));
}

// With an empty snapshot id, create_volume rebuilds a volume from a captured description: the odd
// name, description, size, bootable flag, image id and metadata must all arrive unchanged.
TEST_F(Volumes, CopyOfACapturedVolumeAsARestoreMakesIt) {
  const std::string source =
      add_volume({{"size", 2},
                  {"name", "boot \"disk\" \\ ü"},
                  {"image", "5c3a1e7f-0000-4000-8000-00000000000a"},
                  {"description", "first"},
                  {"metadata", json::object{{"role", "boot"}, {"empty", ""}, {"nil", "null"}}}});
  curlAPI api(config);
  volume captured;
  ASSERT_EQ(api.get_volume_info(source, captured), 0);
  std::string copy;
  // The block-storage service refuses null metadata values: the empty one goes as a string.
  ASSERT_EQ(api.create_volume(captured, copy, ""), 0) << log.all();
  const json::value made = volume_record(copy);
  EXPECT_EQ(made.at("name").as_string(), "boot \"disk\" \\ ü");
  EXPECT_EQ(made.at("description").as_string(), "first");
  EXPECT_EQ(made.at("size").as_int64(), 2);
  EXPECT_EQ(made.at("bootable").as_string(), "true");
  EXPECT_EQ(made.at("volume_image_metadata").at("image_id").as_string(),
            "5c3a1e7f-0000-4000-8000-00000000000a");
  // The text "null" stays a string and the empty value stays ""; neither becomes JSON null.
  EXPECT_EQ(made.at("metadata"), (json::object{{"role", "boot"}, {"empty", ""}, {"nil", "null"}}));
  ASSERT_EQ(api.delete_volume(copy), 0);
}

// When the service refuses the captured image because it was deleted, create_volume retries once
// without imageRef, warns, and makes a non-bootable copy. Any other refusal fails without a retry.
TEST_F(Volumes, BootableCopyOfAVolumeWhoseImageIsGoneIsMadeWithoutIt) {
  // call() returns the double's JSON reply, and c_str() turns its JSON string into a std::string.
  const std::string image = call("add_image", {{"name", "gone"}}).at("id").as_string().c_str();
  const std::string source = add_volume({{"image", image}});
  curlAPI api(config);
  volume captured;
  ASSERT_EQ(api.get_volume_info(source, captured), 0);
  // Removing the image after the capture makes the service refuse the imageRef the client sends.
  call("remove_object", {{"kind", "images"}, {"id", image}});
  // Clearing the request record first lets requests() count only the POSTs of this create_volume.
  call("clear_requests");
  std::string copy;
  ASSERT_EQ(api.create_volume(captured, copy, ""), 0) << log.all();
  const json::array posts = requests("volume", "POST", "/volumes$");
  // There are two POSTs: the first carries the image and is refused, the second leaves it out.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].at("json").at("volume").at("imageRef"), json::value(image));
  EXPECT_FALSE(posts[1].at("json").at("volume").as_object().contains("imageRef"));
  EXPECT_TRUE(log.has("Warning", "The block-storage service refuses the image '" + image +
                                     "' of volume '" + source +
                                     "': Invalid image identifier or unable to access requested "
                                     "image. The copy is created without it"))
      << log.all();
  // The refusal that was retried must not also be logged as an error.
  EXPECT_EQ(log.count("Error"), 0) << log.all();
  EXPECT_EQ(volume_record(copy).at("bootable").as_string(), "false");
  ASSERT_EQ(api.delete_volume(copy), 0);

  // Any other refusal stays a failure, and nothing is sent again.
  call("clear_requests");
  canned("POST", "/volumes$", 400,
         json::object{{"badRequest", {{"code", 400}, {"message", "Volume size is invalid."}}}});
  copy.clear();
  EXPECT_EQ(api.create_volume(captured, copy, ""), 6);
  // A single POST shows the 400 about the size was not retried without the image.
  EXPECT_EQ(requests("volume", "POST", "/volumes$").size(), 1u);
}

// set_volume_bootable marks the volume bootable. set_volume_image_metadata sends only the
// properties that are set and leaves out empty ones and the text "null".
TEST_F(Volumes, BootableAndImageProperties) {
  const std::string id = add_volume();
  curlAPI api(config);
  volume_image_metadata metadata;
  metadata.hw_disk_bus = "scsi";
  metadata.hw_scsi_model = "virtio-scsi";
  metadata.hw_qemu_guest_agent = "yes";
  metadata.image_id = "0d0e3f55-9f55-4a4e-9d1c-2f1b5b3e8e11";
  metadata.min_disk = "1";
  metadata.checksum = "null";  // null in the saved reply: left out
  metadata.image_name = "a \"quoted\" name";
  ASSERT_EQ(api.set_volume_bootable(id), 0) << log.all();
  ASSERT_EQ(api.set_volume_image_metadata(id, metadata), 0) << log.all();
  const json::value record = volume_record(id);
  EXPECT_EQ(record.at("bootable").as_string(), "true");
  // Six of the fields set above arrive; checksum, holding "null", does not.
  EXPECT_EQ(record.at("volume_image_metadata"),
            (json::object{{"hw_disk_bus", "scsi"},
                          {"hw_scsi_model", "virtio-scsi"},
                          {"hw_qemu_guest_agent", "yes"},
                          {"image_id", "0d0e3f55-9f55-4a4e-9d1c-2f1b5b3e8e11"},
                          {"image_name", "a \"quoted\" name"},
                          {"min_disk", "1"}}));
  // Without any property set there is nothing to send.
  call("clear_requests");
  EXPECT_EQ(api.set_volume_image_metadata(id, volume_image_metadata{}), 0);
  // An empty request record shows that nothing at all reached the block-storage service.
  EXPECT_TRUE(requests("volume").empty());

  // Refusals of both requests are failures.
  const std::string missing = "11111111-1111-4111-8111-111111111111";
  // An unknown id is refused by the service; both setters return 6 and log the service's message.
  EXPECT_EQ(api.set_volume_bootable(missing), 6);
  EXPECT_EQ(api.set_volume_image_metadata(missing, metadata), 6);
  EXPECT_TRUE(log.has("Error", "Volume " + missing + " could not be found.")) << log.all();
  // An injected 500 on the action path makes set_volume_bootable fail on a volume that exists.
  fail("POST", "/action$", 500, 1);
  EXPECT_EQ(api.set_volume_bootable(id), 6);
}

// Runs the same malformed creation replies through create_snapshot and create_volume. Every case
// must return 6, log its Error line where one is given, and leave the id as the table says.
TEST_F(Volumes, CreationRepliesTable) {
  const std::string source = add_volume();
  volume vol;
  vol.id = source;
  vol.size = "1";
  struct Case {
    const char* name;
    int status;
    json::value reply;
    const char* line;
    const char* id_after;  // the id the call leaves, "" when unchanged
  };
  // Only the first case has a null id_after: the id "made" is written before the second member
  // makes the call fail, and every other case leaves the id empty.
  const Case cases[] = {
      {"created, then a second member", 202,
       json::object{{"X", {{"id", "made"}}}, {"Y", {{"code", 1}}}}, nullptr, nullptr},
      {"refusal", 400, json::object{{"badRequest", {{"code", 400}, {"message", "no"}}}},
       ": returned code: 400, error message: \"no\"", ""},
      {"error without code or message", 400, json::object{{"badRequest", json::object{}}},
       ": server returned not a '", ""},
      {"empty top object", 202, json::object{}, " object is empty", ""},
      {"member not an object", 202, json::object{{"X", 1}}, ": json value is not an object", ""},
      {"empty member", 202, json::object{{"X", json::object{}}},
       ": json object is empty. Expected ", ""},
      {"no id", 202, json::object{{"X", {{"name", "n"}}}}, ": got empty ID for created ", ""},
      {"id not a string", 202, json::object{{"X", {{"id", 5}}}}, ": exception:not a string", ""},
  };
  for (const char* kind : {"snapshot", "volume"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      log.clear();
      call("clear_faults");
      // The reply's member names follow the object that is created.
      std::string text = json::serialize(c.reply);
      // The search restarts at the front each time and ends because the replacement never contains
      // "X" in quotes.
      for (std::size_t at; (at = text.find("\"X\"")) != std::string::npos;)
        text.replace(at, 3, std::string("\"") + kind + "\"");
      // The first case is written out in full, so its second member is links rather than the
      // table's Y.
      if (std::string(c.name) == "created, then a second member")
        text = std::string("{\"") + kind + "\": {\"id\": \"made\"}, \"links\": {\"code\": 1}}";
      // add_fault takes the body as text, so the edited JSON is sent exactly as built.
      call("add_fault", {{"method", "POST"},
                         {"path", std::string("/") + kind + "s$"},
                         {"status", c.status},
                         {"body", text}});
      curlAPI api(config);
      std::string id;
      const int code = std::string(kind) == "snapshot" ? api.create_snapshot("d", vol, id)
                                                       : api.create_volume(vol, id, "");
      EXPECT_EQ(code, 6) << log.all();
      if (c.line != nullptr) {
        EXPECT_TRUE(log.has("Error", c.line)) << log.all();
      }
      // A reply that holds the object and then another member fails after the id was read.
      EXPECT_EQ(id, c.id_after == nullptr ? "made" : c.id_after);
    }
  }
}

// A volume with a snapshot, unknown ids, a 202 with a body and a dropped connection each make a
// deletion return 6.
TEST_F(Volumes, DeletionRefusedOrFailed) {
  const std::string with_snapshot = add_volume();
  const std::string snap = add_snapshot(with_snapshot);
  curlAPI api(config);
  // The block-storage service refuses a volume that still has snapshots.
  EXPECT_EQ(api.delete_volume(with_snapshot), 6);
  EXPECT_TRUE(logged("Error", "delete_volume", "returned code: 400, error message: ")) << log.all();
  EXPECT_FALSE(log.has("Info", "Volume '" + with_snapshot + "' was removed successfully"));
  EXPECT_EQ(api.delete_volume("no-such-volume"), 6);
  EXPECT_TRUE(logged("Error", "delete_volume",
                     "returned code: 404, error message: "
                     "\"Volume no-such-volume could not be found.\""))
      << log.all();
  EXPECT_EQ(api.delete_snapshot("no-such-snapshot"), 6);
  // Without $, the path pattern matches the deletion of any snapshot.
  call("add_fault", {{"method", "DELETE"},
                     {"path", "/snapshots/"},
                     {"status", 202},
                     {"body", "{\"note\": \"queued\"}"}});
  EXPECT_EQ(api.delete_snapshot(snap), 6);
  // A deletion reply must be empty; a body is a failure, even with status 202.
  EXPECT_TRUE(logged("Error", "delete_snapshot", "got non empty reply from server")) << log.all();
  call("clear_faults");
  call("add_fault", {{"method", "DELETE"}, {"path", "/volumes/"}, {"drop", true}});
  EXPECT_EQ(api.delete_volume(with_snapshot), 6);
  // A dropped connection is logged as an exception under delete_volume.
  EXPECT_TRUE(logged("Error", "delete_volume", "exception:")) << log.all();
  call("clear_faults");
  // Both are still there; the case cleans up after itself.
  ASSERT_EQ(api.delete_snapshot(snap), 0);
  ASSERT_EQ(api.delete_volume(with_snapshot), 0) << log.all();
}

// remove_volumes, for a set of ids and for a vector of volumes, deletes each one in turn and only
// warns on a failure, so the volumes after a failed one are still deleted.
TEST_F(Volumes, RemoveVolumesGoesOnPastAFailure) {
  const std::string a = add_volume();
  const std::string b = add_volume();
  const std::string c = add_volume();
  const std::string d = add_volume();
  call("add_fault", {{"method", "DELETE"}, {"path", "/volumes/" + b + "$"}, {"status", 409}});
  call("add_fault", {{"method", "DELETE"}, {"path", "/volumes/" + d + "$"}, {"status", 500}});
  // allow_left is given the two volumes whose deletion is made to fail.
  allow_left(b);
  allow_left(d);
  curlAPI api(config);
  api.remove_volumes(std::set<std::string>{a, b});
  // The expected text begins with the full signature of the overload, so the set and vector
  // versions log different prefixes.
  EXPECT_TRUE(log.has("Warning",
                      "void curlAPI::remove_volumes(const std::set<std::__cxx11::basic_string<"
                      "char> >&): unable to delete volume '" +
                          b + "'"))
      << log.all();
  volume vc, vd;
  vc.id = c;
  vd.id = d;
  // The vector lists d before c, so d fails first and c is still deleted after it.
  api.remove_volumes(std::vector<volume>{vd, vc});
  EXPECT_TRUE(log.has("Warning",
                      "void curlAPI::remove_volumes(const std::vector<volume>&): "
                      "unable to delete volume '" +
                          d + "'"))
      << log.all();
  EXPECT_FALSE(exists("volumes", a));
  EXPECT_TRUE(exists("volumes", b));
  EXPECT_FALSE(exists("volumes", c));
  EXPECT_TRUE(exists("volumes", d));
  // The vector is taken in its order, the set in its own.
  const std::vector<std::string> sent = sequence();
  // The set orders ids by string value, which is unknown for random ids, so its two deletions are
  // compared as a set.
  const std::set<std::string> first_two{sent[0], sent[1]};
  EXPECT_EQ(first_two, (std::set<std::string>{"DELETE /volumes/" + a, "DELETE /volumes/" + b}));
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 2, sent.end()),
            (std::vector<std::string>{"DELETE /volumes/" + d, "DELETE /volumes/" + c}));

  call("clear_requests");
  api.remove_volumes(std::set<std::string>{});
  api.remove_volumes(std::vector<volume>{});
  // Empty containers send no request.
  EXPECT_TRUE(sequence().empty());
}

// A client whose configuration cannot make a request returns 2 from every call and sends nothing.
// On a working client, a dropped transfer returns 6.
TEST_F(Volumes, RequestNotMadeAndTransferFailure) {
  const std::string id = add_volume();
  conf broken = config;
  // SSL with a CA file that does not exist stops each call before any request reaches the double,
  // as the empty sequence() shows.
  broken.enable_ssl = true;
  broken.ca_info = "/nonexistent/ca.pem";
  curlAPI refused(broken);
  volume vol;
  std::string text;
  EXPECT_EQ(refused.get_volume_info(id, vol), 2);
  EXPECT_EQ(refused.get_volume_status(id, text), 2);
  EXPECT_EQ(refused.get_snapshot_status(id, text), 2);
  EXPECT_EQ(refused.delete_volume(id), 2);
  EXPECT_EQ(refused.delete_snapshot(id), 2);
  EXPECT_EQ(refused.create_snapshot("d", vol, text), 2);
  EXPECT_EQ(refused.create_volume(vol, text, ""), 2);
  EXPECT_TRUE(sequence().empty());

  call("add_fault", {{"service", "volume"}, {"drop", true}});
  curlAPI api(config);
  EXPECT_EQ(api.get_volume_info(id, vol), 6);
  EXPECT_EQ(api.get_volume_status(id, text), 6);
  EXPECT_TRUE(logged("Error", "get_volume_status", "exception:")) << log.all();
}

}  // namespace
