// Every request body of the volume, attachment and server operations as the stand-in received it,
// parsed and compared member by member: names, descriptions, metadata and ids holding quotes,
// backslashes and non-ASCII text stay the values they were and never add members.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cloud/curl_api.h"
#include "cloud_suite.h"

namespace {

namespace json = boost::json;

// Texts that would end a JSON string, add members or break the body if they went in raw.
const std::string kQuote = "a\", \"injected\": \"x";
const std::string kBackslash = "back\\slash\\";
const std::string kNonAscii = "Ünïcødé \xe2\x9c\x93 tab\there\nline";

// Each test below drives one curlAPI call and reads back the request body it sent, using the
// suite's helpers (canned, call, sent_body, requests, log, config).
class Bodies : public CloudSuite {
 protected:
  // The body parsed strictly: a body that is no JSON fails the case.
  json::value parsed(const std::string& text) {
    // Parsing with an error code instead of the throwing overload means a malformed body is
    // reported by EXPECT_FALSE and the comparison that follows fails too, instead of the test
    // ending in an exception.
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    EXPECT_FALSE(error) << "not JSON: " << text;
    return value;
  }
};

// The expected snapshot name is "snapshot-" plus the volume name, or plus the volume id when the
// name is empty, and force is expected to be true in every case.
TEST_F(Bodies, SnapshotTable) {
  // Registered once before the loop, so every case in the table posts to the same /snapshots path.
  canned("POST", "/snapshots$", 202, json::object{{"snapshot", {{"id", "s"}}}}, 100);
  struct Case {
    const char* name;
    std::string volume_name;
    std::string description;
    std::string snapshot_name;
  };
  // The unnamed case shows the fallback: an empty volume name with id "vol-1" must give
  // "snapshot-vol-1".
  const Case cases[] = {
      {"named volume", "data", "archive-1", "snapshot-data"},
      {"unnamed volume", "", "archive-1", "snapshot-vol-1"},
      {"quote", kQuote, kQuote, "snapshot-" + kQuote},
      {"backslash", kBackslash, kBackslash, "snapshot-" + kBackslash},
      {"non-ASCII", kNonAscii, kNonAscii, "snapshot-" + kNonAscii},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the body read back after the call comes from this case's request.
    call("clear_requests");
    volume vol;
    vol.id = "vol-1";
    vol.name = c.volume_name;
    curlAPI api(config);
    std::string id;
    // ASSERT_EQ inside the loop returns from the whole test, so one failing create skips the
    // remaining cases; log.all() is printed with the failure.
    ASSERT_EQ(api.create_snapshot(c.description, vol, id), 0) << log.all();
    // The bodies are compared as parsed values, so member order and spacing don't matter here; the
    // exact text is pinned separately after the loop.
    EXPECT_EQ(parsed(sent_body("POST", "/snapshots$")),
              (json::object{{"snapshot",
                             {{"name", c.snapshot_name},
                              {"description", c.description},
                              {"volume_id", "vol-1"},
                              {"force", true}}}}));
  }
  // The exact-text check repeats the plain named-volume case and fixes the spacing and member
  // order that the parsed comparisons ignore.
  call("clear_requests");
  volume vol;
  vol.id = "vol-1";
  vol.name = "data";
  curlAPI api(config);
  std::string id;
  ASSERT_EQ(api.create_snapshot("archive-1", vol, id), 0);
  EXPECT_EQ(sent_body("POST", "/snapshots$"),
            R"({"snapshot": {"name": "snapshot-data", "description": "archive-1", )"
            R"("volume_id": "vol-1", "force": true}})");
}

// The cases show these rules. A numeric size string becomes a JSON number, and a non-numeric one
// stays a string. Unset text fields become null, and empty metadata becomes {}. imageRef appears
// only for a bootable record. A snapshot source adds snapshot_id, replaces the description with
// "Based on snapshot <id>", and drops imageRef and metadata.
TEST_F(Bodies, VolumeTable) {
  canned("POST", "/volumes$", 202, json::object{{"volume", {{"id", "v"}}}}, 100);
  // This is a fully populated bootable record with an image id, so its plain copy carries imageRef
  // "img-1" and a size of the number 10.
  volume full;
  full.size = "10";
  full.availability_zone = "nova";
  full.bootable = "true";
  full.image_metadata.image_id = "img-1";
  full.description = "desc";
  full.metadata = {{"a", "1"}, {"b", "2"}};
  full.volume_type = "fast";
  full.consistencygroup_id = "cg";
  full.name = "disk";
  // Only size is set, so every other member is expected as null, metadata as {}, and imageRef is
  // left out because bootable is unset.
  volume bare;
  bare.size = "1";
  volume tricky = full;
  tricky.name = kQuote;
  tricky.description = kBackslash;
  tricky.availability_zone = kNonAscii;
  tricky.volume_type = kQuote;
  tricky.image_metadata.image_id = kQuote;
  // The "nil" entry must stay the four-letter string rather than turn into JSON null, and "empty"
  // must stay an empty string.
  tricky.metadata = {{kQuote, kQuote}, {kBackslash, kNonAscii}, {"empty", ""}, {"nil", "null"}};
  volume injected_size = bare;
  // A size that is no number goes out as one string value, so its text cannot add a name member to
  // the volume object.
  injected_size.size = "1, \"name\": \"x\"";
  volume unbootable_image = bare;
  // A bootable record without an image id still gets an imageRef member, sent as null.
  unbootable_image.bootable = "true";

  struct Case {
    const char* name;
    // The cases refer to the records declared above in this test, which live as long as the table
    // does.
    const volume& vol;
    std::string snapshot;
    json::object expected;
  };
  const Case cases[] = {
      {"copy of a bootable volume",
       full,
       "",
       {{"size", 10},
        {"availability_zone", "nova"},
        {"imageRef", "img-1"},
        {"description", "desc"},
        {"metadata", {{"a", "1"}, {"b", "2"}}},
        {"volume_type", "fast"},
        {"consistencygroup_id", "cg"},
        {"name", "disk"}}},
      {"copy of a bare record",
       bare,
       "",
       {{"size", 1},
        {"availability_zone", nullptr},
        {"description", nullptr},
        {"metadata", json::object{}},
        {"volume_type", nullptr},
        {"consistencygroup_id", nullptr},
        {"name", nullptr}}},
      {"bootable without image id",
       unbootable_image,
       "",
       {{"size", 1},
        {"availability_zone", nullptr},
        {"imageRef", nullptr},
        {"description", nullptr},
        {"metadata", json::object{}},
        {"volume_type", nullptr},
        {"consistencygroup_id", nullptr},
        {"name", nullptr}}},
      // Metadata values are strings for the block-storage service, an empty one too.
      {"quotes, backslashes and non-ASCII text",
       tricky,
       "",
       {{"size", 10},
        {"availability_zone", kNonAscii},
        {"imageRef", kQuote},
        {"description", kBackslash},
        {"metadata", {{kQuote, kQuote}, {kBackslash, kNonAscii}, {"empty", ""}, {"nil", "null"}}},
        {"volume_type", kQuote},
        {"consistencygroup_id", "cg"},
        {"name", kQuote}}},
      {"a size that is no number stays one value",
       injected_size,
       "",
       {{"size", "1, \"name\": \"x\""},
        {"availability_zone", nullptr},
        {"description", nullptr},
        {"metadata", json::object{}},
        {"volume_type", nullptr},
        {"consistencygroup_id", nullptr},
        {"name", nullptr}}},
      {"from a snapshot",
       full,
       "snap-1",
       {{"size", 10},
        {"availability_zone", "nova"},
        {"snapshot_id", "snap-1"},
        {"description", "Based on snapshot snap-1"},
        {"volume_type", "fast"},
        {"consistencygroup_id", "cg"},
        {"name", "disk"}}},
      {"from a snapshot with a quote in its id",
       tricky,
       kQuote,
       {{"size", 10},
        {"availability_zone", kNonAscii},
        {"snapshot_id", kQuote},
        {"description", "Based on snapshot " + kQuote},
        {"volume_type", kQuote},
        {"consistencygroup_id", "cg"},
        {"name", kQuote}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("clear_requests");
    curlAPI api(config);
    std::string id;
    ASSERT_EQ(api.create_volume(c.vol, id, c.snapshot), 0) << log.all();
    EXPECT_EQ(parsed(sent_body("POST", "/volumes$")), (json::object{{"volume", c.expected}}));
  }
  // The exact bodies for the bare copy and the snapshot copy, including their spacing and member
  // order.
  call("clear_requests");
  curlAPI api(config);
  std::string id;
  ASSERT_EQ(api.create_volume(bare, id, ""), 0);
  EXPECT_EQ(sent_body("POST", "/volumes$"),
            R"({"volume": {"size": 1, "availability_zone": null, "description": null, )"
            R"("metadata": {}, "volume_type": null, "consistencygroup_id": null, "name": null}})");
  call("clear_requests");
  ASSERT_EQ(api.create_volume(full, id, "snap-1"), 0);
  EXPECT_EQ(sent_body("POST", "/volumes$"),
            R"({"volume": {"size": 10, "availability_zone": "nova", "snapshot_id": "snap-1", )"
            R"("description": "Based on snapshot snap-1", "volume_type": "fast", )"
            R"("consistencygroup_id": "cg", "name": "disk"}})");
}

// The volume id goes into volumeId unchanged and device is always sent as null; each id is tried
// with a fresh client.
TEST_F(Bodies, AttachmentTable) {
  canned("POST", "/os-volume_attachments$", 200,
         json::object{{"volumeAttachment", {{"device", "/dev/vdb"}}}}, 100);
  // The plain id comes first and is followed by the three texts that would break a raw body.
  for (const std::string& id : {std::string("vol-1"), kQuote, kBackslash, kNonAscii}) {
    SCOPED_TRACE(id);
    call("clear_requests");
    curlAPI api(config);
    std::string device;
    ASSERT_EQ(api.attach_volume(kvm, id, device), 0) << log.all();
    EXPECT_EQ(parsed(sent_body("POST", "/os-volume_attachments$")),
              (json::object{{"volumeAttachment", {{"volumeId", id}, {"device", nullptr}}}}));
  }
  call("clear_requests");
  curlAPI api(config);
  std::string device;
  ASSERT_EQ(api.attach_volume(kvm, "vol-1", device), 0);
  EXPECT_EQ(sent_body("POST", "/os-volume_attachments$"),
            R"({"volumeAttachment": {"volumeId": "vol-1", "device": null}})");
}

// The cases show these rules. A metadata value that is a single JSON value is sent as that value
// ("\"front\"" becomes "front" and "5" becomes 5); any other text stays a string. Empty
// security-group names are dropped. An address with no network id keeps only fixed_ip. A
// network_uuid in the parameters replaces all captured addresses. block_device_mapping_v2 always
// boots from the given id.
TEST_F(Bodies, ServerTable) {
  canned("POST", "/servers$", 202, json::object{{"server", {{"id", "new"}}}}, 100);
  // The group is created first, so the "captured group that exists" case can find it when the
  // client looks it up.
  const std::string group = add_server_group("ha");

  server_conf full;
  full.name = "web";
  full.availability_zone = "nova";
  full.flavor_id = "2";
  full.security_groups = {"sg1", "sg2"};
  full.metadata = {{"role", "\"front\""}, {"count", "5"}};
  vm_address first;
  first.addr = "10.0.0.5";
  first.network_id = "net-1";
  vm_address second;
  second.addr = "10.0.1.7";
  second.network_id = "net-2";
  full.addresses = {first, second};

  // Because name, availability zone and flavor are unset, those members are expected to be absent
  // rather than null.
  server_conf bare;  // nothing captured: no member the compute service would refuse as null
  server_conf no_network = full;
  // Clearing the second address's network id should leave that entry with only its fixed_ip.
  no_network.addresses[1].network_id = "";
  server_conf tricky = full;
  tricky.name = kQuote;
  tricky.availability_zone = kBackslash;
  tricky.flavor_id = kNonAscii;
  // The empty middle name is expected to vanish, leaving two security groups.
  tricky.security_groups = {kQuote, "", kNonAscii};
  // These values are serialized JSON strings, so parsing them gives back kQuote and kNonAscii
  // exactly.
  tricky.metadata = {{kQuote, json::serialize(json::value(kQuote))},
                     {kBackslash, json::serialize(json::value(kNonAscii))},
                     // Captured text that is no single JSON value goes back as a string.
                     {"raw", "\"a\", \"x\": \"y\""},
                     {"empty", ""}};
  tricky.addresses = {first};
  tricky.addresses[0].network_id = kQuote;
  tricky.addresses[0].addr = kBackslash;
  server_conf grouped = full;
  grouped.anti_affinity_group = group;

  // With the parameters left default, the body is built from the captured server_conf.
  zurozo_server_parameters captured;
  zurozo_server_parameters network;
  network.network_uuid = "net-9";
  network.fixed_ip = "10.9.0.9";
  zurozo_server_parameters network_only;
  network_only.network_uuid = "net-9";
  zurozo_server_parameters chosen_group;
  chosen_group.use_server_group = true;
  chosen_group.server_group_id = kQuote;
  // use_server_group is set but no id is given, so no scheduler hint is expected and no group
  // lookup is made.
  zurozo_server_parameters no_group;
  no_group.use_server_group = true;

  const json::array full_networks{json::object{{"uuid", "net-1"}, {"fixed_ip", "10.0.0.5"}},
                                  json::object{{"uuid", "net-2"}, {"fixed_ip", "10.0.1.7"}}};
  const json::value boot_mapping = json::array{json::object{{"uuid", "boot-1"},
                                                            {"source_type", "volume"},
                                                            {"destination_type", "volume"},
                                                            {"boot_index", 0},
                                                            {"delete_on_termination", false}}};
  // This adds the boot mapping that every expected server object carries, so each case lists only
  // the members that differ.
  auto server = [&](json::object members) {
    members["block_device_mapping_v2"] = boot_mapping;
    return members;
  };
  const json::object full_server =
      server({{"name", "web"},
              {"availability_zone", "nova"},
              {"flavorRef", "2"},
              {"security_groups",
               json::array{json::object{{"name", "sg1"}}, json::object{{"name", "sg2"}}}},
              {"metadata", {{"role", "front"}, {"count", 5}}},
              {"networks", full_networks}});

  struct Case {
    const char* name;
    const server_conf& sc;
    const zurozo_server_parameters& params;
    json::object expected;
  };
  const Case cases[] = {
      {"captured settings", full, captured, {{"server", full_server}}},
      {"nothing captured",
       bare,
       captured,
       {{"server", server({{"security_groups", json::array()},
                           {"metadata", json::object()},
                           {"networks", json::array()}})}}},
      {"an address without network",
       no_network,
       captured,
       {{"server", server({{"name", "web"},
                           {"availability_zone", "nova"},
                           {"flavorRef", "2"},
                           {"security_groups", full_server.at("security_groups")},
                           {"metadata", full_server.at("metadata")},
                           {"networks", json::array{full_networks[0],
                                                    json::object{{"fixed_ip", "10.0.1.7"}}}}})}}},
      {"quotes, backslashes and non-ASCII text",
       tricky,
       captured,
       {{"server", server({{"name", kQuote},
                           {"availability_zone", kBackslash},
                           {"flavorRef", kNonAscii},
                           {"security_groups", json::array{json::object{{"name", kQuote}},
                                                           json::object{{"name", kNonAscii}}}},
                           {"metadata",
                            {{kQuote, kQuote},
                             {kBackslash, kNonAscii},
                             {"raw", "\"a\", \"x\": \"y\""},
                             {"empty", ""}}},
                           {"networks", json::array{json::object{{"uuid", kQuote},
                                                                 {"fixed_ip", kBackslash}}}}})}}},
      {"chosen network and address",
       full,
       network,
       {{"server", server({{"name", "web"},
                           {"availability_zone", "nova"},
                           {"flavorRef", "2"},
                           {"security_groups", full_server.at("security_groups")},
                           {"metadata", full_server.at("metadata")},
                           {"networks", json::array{json::object{{"uuid", "net-9"},
                                                                 {"fixed_ip", "10.9.0.9"}}}}})}}},
      {"chosen network only",
       full,
       network_only,
       {{"server", server({{"name", "web"},
                           {"availability_zone", "nova"},
                           {"flavorRef", "2"},
                           {"security_groups", full_server.at("security_groups")},
                           {"metadata", full_server.at("metadata")},
                           {"networks", json::array{json::object{{"uuid", "net-9"}}}}})}}},
      {"captured group that exists",
       grouped,
       captured,
       {{"server", full_server}, {"OS-SCH-HNT:scheduler_hints", {{"group", group}}}}},
      {"chosen group",
       grouped,
       chosen_group,
       {{"server", full_server}, {"OS-SCH-HNT:scheduler_hints", {{"group", kQuote}}}}},
      {"no group chosen", grouped, no_group, {{"server", full_server}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("clear_requests");
    // Copied because create_server writes the new id ("new" from the reply) into the record, and
    // the table entries must stay unchanged.
    server_conf sc = c.sc;
    curlAPI api(config);
    ASSERT_EQ(api.create_server("boot-1", c.params, sc), 0) << log.all();
    EXPECT_EQ(sc.id, "new");
    EXPECT_EQ(parsed(sent_body("POST", "/servers$")), c.expected);
    // Only the captured group is asked about, and only when the client chose none.
    const bool asked = &c.sc == &grouped && !c.params.use_server_group;
    EXPECT_EQ(requests("compute", "GET", "/os-server-groups/").size(), asked ? 1u : 0u);
  }

  call("clear_requests");
  server_conf sc = grouped;
  // A single metadata entry leaves just one member in the expected text, and its quoted value
  // still comes out as the bare string front.
  sc.metadata = {{"role", "\"front\""}};
  curlAPI api(config);
  ASSERT_EQ(api.create_server("boot-1", captured, sc), 0);
  // The exact text pins the irregular spacing as sent, such as the space before the colon after
  // flavorRef and no spaces between array items.
  EXPECT_EQ(
      sent_body("POST", "/servers$"),
      R"({"server": {"name": "web", "availability_zone": "nova", "flavorRef" : "2", )"
      R"("security_groups": [{"name": "sg1"},{"name": "sg2"}], "metadata": {"role": "front"},)"
      R"("networks": [{"uuid": "net-1","fixed_ip": "10.0.0.5"},)"
      R"({"uuid": "net-2","fixed_ip": "10.0.1.7"}],"block_device_mapping_v2": [{"uuid": )"
      R"("boot-1", "source_type": "volume", "destination_type": "volume", "boot_index": 0, )"
      R"("delete_on_termination": false}]}, "OS-SCH-HNT:scheduler_hints": { "group": ")" +
          group + R"("}})");
}

}  // namespace
