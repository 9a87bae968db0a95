// Server groups and networks a restore may choose, the creation of a server that boots from a
// restored volume, and the deletion of servers alone or with their volumes.
#include <gtest/gtest.h>

#include "cloud/curl_api.h"
#include "cloud_signatures.h"
#include "cloud_suite.h"

namespace {

namespace json = boost::json;

using ServerLookups = CloudSuite;

TEST_F(ServerLookups, GroupAndNetworkIds) {
  const std::string ha = add_server_group("ha");
  const std::string db = add_server_group("db");
  const std::string backend(
      call("add_network", {{"name", "backend"}, {"cidr", "10.0.1.0/24"}}).at("id").as_string());
  curlAPI api(config);
  std::vector<std::string> groups{"kept"};
  ASSERT_EQ(api.get_server_group_ids(groups), 0) << log.all();
  EXPECT_EQ(groups, (std::vector<std::string>{"kept", ha, db}));
  std::vector<std::string> networks;
  ASSERT_EQ(api.get_network_ids(networks), 0) << log.all();
  EXPECT_EQ(networks, (std::vector<std::string>{"9a8b7c6d-0000-4000-8000-000000000001", backend}));
  EXPECT_EQ(sequence(), (std::vector<std::string>{"GET /os-server-groups", "GET /os-networks"}));
}

// What a restore asks the network service before it writes a disk: the subnets of a network, the
// ports that hold an address, and the networks the compute service picks from.
TEST_F(ServerLookups, NetworksAndAddressesOfANewServer) {
  const std::string priv = "9a8b7c6d-0000-4000-8000-000000000001";
  const std::string web = add_server(
      {{"name", "web"},
       {"networks", json::array{json::object{{"network", priv}, {"fixed_ip", "10.0.0.20"}}}}});
  // The network "common" belongs to another project but is shared, so it appears in the project's
  // network list. The network "theirs" is another project's unshared network, so it is left out of
  // {priv, common}.
  const std::string common(call("add_network", {{"name", "common"},
                                                {"cidr", "10.1.0.0/24"},
                                                {"project_id", "someone-else"},
                                                {"shared", true}})
                               .at("id")
                               .as_string());
  call("add_network",
       {{"name", "theirs"}, {"cidr", "10.2.0.0/24"}, {"project_id", "someone-else"}});
  curlAPI api(config);

  std::vector<std::string> cidrs;
  ASSERT_EQ(api.get_subnet_cidrs(priv, cidrs), 0) << log.all();
  EXPECT_EQ(cidrs, (std::vector<std::string>{"10.0.0.0/24"}));
  cidrs.clear();
  // An unknown network is not an error: the call returns 0 with no subnets.
  ASSERT_EQ(api.get_subnet_cidrs("no-such-network", cidrs), 0) << log.all();
  EXPECT_TRUE(cidrs.empty());

  std::vector<std::pair<std::string, std::string>> holders;
  ASSERT_EQ(api.get_ip_holders(priv, "10.0.0.20", holders), 0) << log.all();
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].second, web);
  EXPECT_FALSE(holders[0].first.empty());
  holders.clear();
  // An address that carries a query of its own asks for that address and nothing else.
  call("clear_requests");
  // The "&device_id=" appended to the address is percent-encoded into the single fixed_ips value
  // (%3D, %26), so it adds no second filter. No port holds that literal address, so nothing is
  // found.
  ASSERT_EQ(api.get_ip_holders(priv, "10.0.0.20&device_id=" + web, holders), 0) << log.all();
  EXPECT_TRUE(holders.empty());
  EXPECT_EQ(std::string(requests("network").at(0).at("query").as_string()),
            "network_id=" + priv + "&fixed_ips=ip_address%3D10.0.0.20%26device_id%3D" + web +
                "&fields=id&fields=device_id");

  std::vector<std::string> networks;
  ASSERT_EQ(api.get_project_network_ids(networks), 0) << log.all();
  EXPECT_EQ(networks, (std::vector<std::string>{priv, common}));

  // The last argument makes the 500 apply to one request only, and the call reports it as 6.
  fail("GET", "/subnets", 500, 1);
  EXPECT_EQ(api.get_subnet_cidrs(priv, cidrs), 6);
  EXPECT_TRUE(logged("Error", "get_subnet_cidrs", "got unexpected http return code: 500"))
      << log.all();
  // A port without device_id cannot be reported as a holder, so the call fails with 6 instead of
  // skipping it.
  canned("GET", "/ports", 200, json::object{{"ports", json::array{json::object{{"id", "p"}}}}});
  EXPECT_EQ(api.get_ip_holders(priv, "10.0.0.20", holders), 6);
  EXPECT_TRUE(logged("Error", "get_ip_holders", "ports device_id is missing or not a string"))
      << log.all();
}

// The fault message is read from the server's "fault" member.
TEST_F(ServerLookups, FaultOfAServer) {
  const std::string failed = add_server(
      {{"name", "failed"},
       {"status", "ERROR"},
       {"extra",
        json::object{{"fault", json::object{{"code", 500}, {"message", "No valid host"}}}}}});
  const std::string fine = add_server({{"name", "fine"}});
  curlAPI api(config);
  std::string message = "before";
  ASSERT_EQ(api.get_server_fault(failed, message), 0) << log.all();
  EXPECT_EQ(message, "No valid host");
  ASSERT_EQ(api.get_server_fault(fine, message), 0) << log.all();
  // A server without a fault overwrites the output with an empty string. An unknown server returns
  // 7.
  EXPECT_EQ(message, "");
  EXPECT_EQ(api.get_server_fault("no-such-server", message), 7);
}

TEST_F(ServerLookups, IdListReplyTable) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    int code;
    std::vector<std::string> ids;  // after the call, which starts from {"a"}
    const char* line;
  };
  // Every failure returns 2 and leaves the list as it was up to the failing element. In "element
  // not an object", n1 is appended before 7 is reached, so the result is {"a", "n1"}.
  const Case cases[] = {
      {"empty list", 200, R"({"networks": []})", 0, {"a"}, nullptr},
      {"unexpected status before the body",
       401,
       "<html>",
       2,
       {"a"},
       "got unexpected http return code: 401"},
      {"not JSON", 200, "<html>", 2, {"a"}, nullptr},
      {"empty object", 200, "{}", 2, {"a"}, "networks main object is empty"},
      {"no list", 200, R"({"servers": []})", 2, {"a"}, "networks array does not exists"},
      {"list not an array", 200, R"({"networks": {}})", 2, {"a"}, "networks array is not an array"},
      {"element not an object",
       200,
       R"({"networks": [{"id": "n1"}, 7]})",
       2,
       {"a", "n1"},
       "internal networks is not an object"},
      {"id a number", 200, R"({"networks": [{"id": 5}]})", 2, {"a"}, "networks id is not a string"},
      {"id empty", 200, R"({"networks": [{"id": ""}]})", 2, {"a"}, "internal networks id is empty"},
      {"element without id", 200, R"({"networks": [{"label": "x"}]})", 2, {"a"}, "exception:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    call("clear_faults");
    // The fault replaces the compute answer for /os-networks with the case's status and body.
    call("add_fault",
         {{"method", "GET"}, {"path", "/os-networks$"}, {"status", c.status}, {"body", c.body}});
    curlAPI api(config);
    std::vector<std::string> ids{"a"};
    EXPECT_EQ(api.get_network_ids(ids), c.code) << log.all();
    EXPECT_EQ(ids, c.ids);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged("Error", "get_objects_ids", c.line)) << log.all();
    }
  }
  // SSL is enabled with a CA file that does not exist, so no request can be sent. The call returns
  // 2, and the Error names the full URL.
  conf broken = config;
  broken.enable_ssl = true;
  broken.ca_info = "/nonexistent/ca.pem";
  curlAPI refused(broken);
  std::vector<std::string> ids;
  EXPECT_EQ(refused.get_server_group_ids(ids), 2);
  EXPECT_TRUE(
      logged("Error", "get_objects_ids",
             "unable to send GET requets to URL: '" + config.compute_url + "/os-server-groups'"))
      << log.all();
}

TEST_F(ServerLookups, GroupExistsTable) {
  const std::string group = add_server_group("ha");
  struct Case {
    const char* name;
    int status;  // 0: the stand-in's own answer
    const char* body;
    int code;
    int exists;  // 1 or 0 after a successful call
  };
  // Only a 404 whose body holds "itemNotFound" means the group is gone, which gives 0 with exists
  // false. Any other 404, a 200, another status or an unreadable body gives 6.
  const Case cases[] = {
      {"group exists", 0, nullptr, 0, 1},
      {"group deleted", 404, R"({"itemNotFound": {"code": 404, "message": "gone"}})", 0, 0},
      {"404 of something else", 404, R"({"badRequest": {"code": 404}})", 6, 2},
      {"200 without the group", 200, R"({"server_groups": []})", 6, 2},
      {"other status", 500, R"({"computeFault": {"code": 500}})", 6, 2},
      {"empty object", 200, "{}", 6, 2},
      {"not JSON", 200, "<html>", 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call("clear_faults");
    if (c.status != 0)
      call("add_fault", {{"method", "GET"},
                         {"path", "/os-server-groups/"},
                         {"status", c.status},
                         {"body", c.body}});
    curlAPI api(config);
    // The answer is written only on success.
    for (bool before : {true, false}) {
      bool exists = before;
      EXPECT_EQ(api.anti_affinity_group_exists(group, exists), c.code) << log.all();
      EXPECT_EQ(exists, c.code == 0 ? c.exists == 1 : before);
    }
  }
  log.clear();
  call("clear_faults");
  call("add_fault", {{"method", "GET"},
                     {"path", "/os-server-groups/"},
                     {"status", 404},
                     {"body", R"({"itemNotFound": {"code": 404}})"}});
  curlAPI api(config);
  bool exists = true;
  // In the warning, a quote in the group id is logged with a backslash before it.
  ASSERT_EQ(api.anti_affinity_group_exists("g'1", exists), 0);
  EXPECT_TRUE(logged("Warning", "anti_affinity_group_exists",
                     "anti-affinity server group 'g\\'1' does not exists"))
      << log.all();
  call("clear_faults");
  call("add_fault", {{"method", "GET"},
                     {"path", "/os-server-groups/"},
                     {"status", 404},
                     {"body", R"({"other": {"code": 404}})"}});
  // A 404 without "itemNotFound" is logged with the full group URL and the status.
  ASSERT_EQ(api.anti_affinity_group_exists(group, exists), 6);
  EXPECT_TRUE(log.has("Error", cloud_signature("anti_affinity_group_exists") +
                                   "Invalid reply for URL: '" + config.compute_url +
                                   "/os-server-groups/" + group + "', HTTP return code: 404"))
      << log.all();
}

class Servers : public CloudSuite {
 protected:
  // A restored boot volume and the captured configuration of a server on "private" at
  // 10.0.0.5 in the group "ha", which no longer exists.
  void SetUp() override {
    CloudSuite::SetUp();
    group = add_server_group("ha");
    const std::string old_boot = add_volume({{"bootable", true}});
    const std::string old =
        call("add_server",
             {{"name", "web \"1\" \\ ü"},
              {"metadata", json::object{{"role", "front \"end\""}, {"k\"ey", "välue\\"}}},
              {"volumes", json::array{json::value(old_boot)}},
              {"group", group},
              {"networks",
               json::array{json::object{{"network", "private"}, {"fixed_ip", "10.0.0.5"}}}}})
            .at("id")
            .as_string()
            .c_str();
    curlAPI api(config);
    EXPECT_EQ(api.get_server_config(old, captured, true, true), 0) << log.all();
    // The old server is removed before a new one is made from the captured configuration.
    call("remove_object", {{"kind", "servers"}, {"id", old}});
    // This is the restored boot volume, made from the image, that the new server must boot from.
    boot = add_volume({{"bootable", true}, {"image", "5c3a1e7f-0000-4000-8000-00000000000a"}});
    call("clear_requests");
    log.clear();
  }
  std::string group;
  std::string boot;
  server_conf captured;
};

TEST_F(Servers, RestoredServerBootsFromTheVolumeWithItsCapturedSettings) {
  server_conf sc = captured;
  curlAPI api(config);
  // The captured group is checked to exist before the single POST. The new server's id is written
  // into sc.
  ASSERT_EQ(api.create_server(boot, zurozo_server_parameters(), sc), 0) << log.all();
  EXPECT_NE(sc.id, captured.id);
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{"GET /os-server-groups/" + group, "POST /servers"}));

  const json::value made = call("get_server", {{"id", sc.id}});
  ASSERT_TRUE(made.is_object());
  EXPECT_EQ(made.at("name").as_string(), "web \"1\" \\ ü");
  EXPECT_EQ(made.at("metadata"), (json::object{{"role", "front \"end\""}, {"k\"ey", "välue\\"}}));
  EXPECT_EQ(made.at("flavor").at("id").as_string(), "1");
  EXPECT_EQ(made.at("OS-EXT-AZ:availability_zone").as_string(), "nova");
  EXPECT_EQ(made.at("security_groups"), (json::array{json::object{{"name", "default"}}}));
  EXPECT_EQ(made.at("addresses").at("private").at(0).at("addr").as_string(), "10.0.0.5");
  EXPECT_EQ(made.at("os-extended-volumes:volumes_attached"),
            (json::array{json::object{{"id", boot}}}));
  // The new server joins the captured group.
  EXPECT_EQ(call("get_server_group", {{"id", group}}).at("members"),
            (json::array{json::value(sc.id)}));

  // With its volumes it goes again, and nothing of it is left.
  ASSERT_EQ(api.delete_server_full(sc.id), 0) << log.all();
  EXPECT_FALSE(exists("servers", sc.id));
  EXPECT_FALSE(exists("volumes", boot));
}

TEST_F(Servers, CapturedSettingsWithoutValues) {
  // A zone or an address without value is left out: the service chooses them.
  server_conf sc = captured;
  sc.availability_zone = "";
  sc.addresses[0].addr = "";
  sc.metadata.clear();
  curlAPI api(config);
  ASSERT_EQ(api.create_server(boot, zurozo_server_parameters(), sc), 0) << log.all();
  const json::value made = call("get_server", {{"id", sc.id}});
  EXPECT_EQ(made.at("OS-EXT-AZ:availability_zone").as_string(), "nova");
  EXPECT_EQ(made.at("addresses").at("private").as_array().size(), 1u);
  // body_of gives the parsed body of the request that matches this method and path.
  const json::object sent = body_of("POST", "/servers$").at("server").as_object();
  EXPECT_FALSE(sent.contains("availability_zone"));
  // An address with no value sends only the network uuid, so the service picks the address.
  EXPECT_EQ(sent.at("networks"),
            (json::array{json::object{{"uuid", captured.addresses[0].network_id}}}));
  ASSERT_EQ(api.delete_server_full(sc.id), 0) << log.all();
}

TEST_F(Servers, ChosenNetworkAddressAndGroup) {
  const std::string backend(
      call("add_network", {{"name", "backend"}, {"cidr", "10.0.1.0/24"}}).at("id").as_string());
  const std::string chosen = add_server_group("chosen");
  zurozo_server_parameters params;
  params.network_uuid = backend;
  params.fixed_ip = "10.0.1.9";
  params.server_group_id = chosen;
  // The chosen network, address and group all override the captured ones.
  params.use_server_group = true;
  server_conf sc = captured;
  curlAPI api(config);
  ASSERT_EQ(api.create_server(boot, params, sc), 0) << log.all();
  // The chosen group replaces the captured one, which is not asked about.
  EXPECT_EQ(sequence(), (std::vector<std::string>{"POST /servers"}));
  const json::value made = call("get_server", {{"id", sc.id}});
  EXPECT_EQ(made.at("addresses"),
            (json::object{{"backend", json::array{made.at("addresses").at("backend").at(0)}}}));
  EXPECT_EQ(made.at("addresses").at("backend").at(0).at("addr").as_string(), "10.0.1.9");
  EXPECT_EQ(call("get_server_group", {{"id", chosen}}).at("members"),
            (json::array{json::value(sc.id)}));
  // The captured group gains no member.
  EXPECT_EQ(call("get_server_group", {{"id", group}}).at("members"), json::array());
  ASSERT_EQ(api.delete_server_full(sc.id), 0) << log.all();
}

TEST_F(Servers, CreationRefusedOrUnreadable) {
  struct Case {
    const char* name;
    std::string fault_path;
    int status;
    const char* body;
    int code;
    const char* line;
    bool posted;
  };
  // Every case gives 7. When the group check fails, the POST is never sent.
  const Case cases[] = {
      {"group check fails", "/os-server-groups/", 500, "<html>", 7,
       "unable to check existance of anti-affinity group '", false},
      {"refused", "/servers$", 400, R"({"badRequest": {"code": 400, "message": "no"}})", 7,
       "returned code: 400, error message: \"no\"", true},
      {"not JSON", "/servers$", 202, "", 7, nullptr, true},
      {"empty object", "/servers$", 202, "{}", 7, "server object is empty", true},
      {"server not an object", "/servers$", 202, R"({"server": []})", 7,
       "json value is not an object", true},
      {"empty server", "/servers$", 202, R"({"server": {}})", 7,
       "json object is empty. Expected server info", true},
      {"empty id", "/servers$", 202, R"({"server": {"id": ""}})", 7,
       "got empty ID of created server", true},
      // Without the new id the caller would go on with the captured server's.
      {"no id", "/servers$", 202, R"({"server": {"links": []}})", 7,
       "got empty ID of created server", true},
      {"id and then an error member", "/servers$", 202,
       R"({"server": {"id": "n"}, "x": {"code": 1, "message": "m"}})", 7,
       "returned code: 1, error message: \"m\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    call("clear_faults");
    call("clear_requests");
    call("add_fault",
         {{"path", c.fault_path}, {"status", c.status}, {"body", c.body}, {"service", "compute"}});
    server_conf sc = captured;
    curlAPI api(config);
    EXPECT_EQ(api.create_server(boot, zurozo_server_parameters(), sc), c.code) << log.all();
    if (c.line != nullptr) {
      EXPECT_TRUE(logged("Error", "create_server", c.line)) << log.all();
    }
    // Each case either reaches the single POST or stops before it.
    EXPECT_EQ(requests("compute", "POST").size(), c.posted ? 1u : 0u);
    if (std::string(c.name) != "id and then an error member") {
      EXPECT_EQ(sc.id, captured.id);
    }
  }
  // Only kvm remains in the server list, so no case left a server behind.
  EXPECT_EQ(ids_of("servers"), std::vector<std::string>{kvm});
}

TEST_F(Servers, CapturedGroupThatIsGone) {
  call("remove_object", {{"kind", "server_groups"}, {"id", group}});
  server_conf sc = captured;
  curlAPI api(config);
  ASSERT_EQ(api.create_server(boot, zurozo_server_parameters(), sc), 0) << log.all();
  // A captured group that no longer exists only warns. The server is created without scheduler
  // hints.
  EXPECT_TRUE(log.has("Warning", "VM will be restored out of anti-affinity group '" + group +
                                     "' because it does not exist"))
      << log.all();
  EXPECT_FALSE(body_of("POST", "/servers$").as_object().contains("OS-SCH-HNT:scheduler_hints"));
  ASSERT_EQ(api.delete_server_full(sc.id), 0) << log.all();
}

TEST_F(Servers, DeleteServerWaitTable) {
  struct Case {
    const char* name;
    // This is the number of status reads that still find the server after the DELETE.
    int delay;  // status reads that still find the server
    int code;
    std::size_t reads;
    const char* line;
  };
  // delete_server polls the server's status up to 300 times. A delay of 3 takes 4 reads; a delay
  // of 300 still finds the server at the 300th read, which times out with 7.
  const Case cases[] = {
      {"gone at the first read", 0, 0, 1, nullptr},
      {"gone at a later read", 3, 0, 4, nullptr},
      {"gone at the 300th read", 299, 0, 300, nullptr},
      {"still there after 300 reads", 300, 7, 300, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string id = add_server({{"name", "old"}});
    call("configure", {{"delays", {{"server_delete", c.delay}}}});
    call("clear_requests");
    curlAPI api(config);
    EXPECT_EQ(api.delete_server(id), c.code) << log.all();
    EXPECT_EQ(requests("compute", "GET", "/servers/" + id + "$").size(), c.reads);
    if (c.line == nullptr) {
      EXPECT_FALSE(exists("servers", id));
      EXPECT_EQ(log.count("Error"), 0) << log.all();
    } else {
      EXPECT_TRUE(logged("Error", "delete_server",
                         "unable to delete server '" + id + "'. Break by timeout 300"))
          << log.all();
    }
    // The delay is reset, since each case adds its own server.
    call("configure", {{"delays", {{"server_delete", 0}}}});
  }
}

TEST_F(Servers, DeleteServerRefusedOrUnreadable) {
  const std::string id = add_server({{"name", "old"}});
  curlAPI api(config);
  // A refused DELETE returns 6 and starts no polling.
  EXPECT_EQ(api.delete_server("no-such-server"), 6);
  EXPECT_TRUE(logged("Error", "delete_server", "returned code: 404, error message: ")) << log.all();
  EXPECT_EQ(requests("compute", "GET").size(), 0u);

  // Any status but a deleted one keeps the wait going.
  const std::string second = add_server({{"name", "second"}});
  // Two reads answer "ERROR". The third finds the server gone, which makes 3 reads.
  call("add_fault", {{"method", "GET"},
                     {"path", "/servers/" + second + "$"},
                     {"status", 200},
                     {"json", {{"server", {{"status", "ERROR"}}}}},
                     {"times", 2}});
  EXPECT_EQ(api.delete_server(second), 0) << log.all();
  EXPECT_EQ(requests("compute", "GET", "/servers/" + second + "$").size(), 3u);
  EXPECT_FALSE(exists("servers", second));
  call("clear_faults");

  // A status read that fails ends the wait at once.
  call("add_fault",
       {{"method", "GET"}, {"path", "/servers/" + id + "$"}, {"status", 500}, {"body", "<html>"}});
  // Even with a delay, a status read that fails ends the wait after one read and returns 7.
  call("configure", {{"delays", {{"server_delete", 5}}}});
  EXPECT_EQ(api.delete_server(id), 7);
  EXPECT_TRUE(logged("Error", "delete_server", "unable to get status of server: '" + id + "'"))
      << log.all();
  EXPECT_EQ(requests("compute", "GET", "/servers/" + id + "$").size(), 1u);
}

class ServerRemoval : public CloudSuite {
 protected:
  // A server booted from `boot` with two data volumes.
  void SetUp() override {
    CloudSuite::SetUp();
    boot = add_volume({{"bootable", true}});
    // The data ids are kept in a std::set, so begin and rbegin below fix which id is d1 and which
    // is d2.
    data = {add_volume(), add_volume()};
    server = add_server({{"name", "old"}, {"volumes", json::array{json::value(boot)}}});
    curlAPI api(config);
    for (const std::string& id : data) {
      std::string device;
      // The two data volumes are attached through the client, so the server holds three volumes.
      EXPECT_EQ(api.attach_volume(server, id, device), 0) << log.all();
    }
    call("settle");
    call("clear_requests");
    log.clear();
  }
  std::string boot;
  std::set<std::string> data;
  std::string server;
};

TEST_F(ServerRemoval, ServerWithBootAndDataVolumes) {
  curlAPI api(config);
  ASSERT_EQ(api.delete_server_full(server), 0) << log.all();
  const std::string d1 = *data.begin();
  const std::string d2 = *data.rbegin();
  // The server first, then each of its volumes once the service has released it.
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{
                "GET /servers/" + server, "DELETE /servers/" + server, "GET /servers/" + server,
                "GET /volumes/" + boot, "DELETE /volumes/" + boot, "GET /volumes/" + d1,
                "DELETE /volumes/" + d1, "GET /volumes/" + d2, "DELETE /volumes/" + d2}));
  EXPECT_TRUE(
      logged("Info", "delete_server_full", "Module will delete the existing VM: '" + server + "'"))
      << log.all();
  EXPECT_TRUE(log.has("Info", "Server '" + server + "' is now deleted"));
  EXPECT_EQ(log.count("Error") + log.count("Warning"), 0) << log.all();
  EXPECT_EQ(ids_of("servers"), std::vector<std::string>{kvm});
  EXPECT_TRUE(ids_of("volumes").empty());
}

TEST_F(ServerRemoval, VolumesReleasedLateOrDeletedWithTheServer) {
  // The boot volume goes with the server; the first data volume is still being detached for two
  // reads after the server is gone.
  call("add_fault", {{"method", "GET"},
                     {"path", "/volumes/" + *data.begin() + "$"},
                     {"status", 200},
                     {"json", {{"volume", {{"status", "detaching"}}}}},
                     {"times", 2}});
  // A boot volume already gone with the server (404) is not deleted.
  call("add_fault", {{"method", "GET"}, {"path", "/volumes/" + boot + "$"}, {"status", 404}});
  curlAPI api(config);
  ASSERT_EQ(api.delete_server_full(server), 0) << log.all();
  EXPECT_EQ(requests("volume", "GET", "/volumes/" + *data.begin() + "$").size(), 3u);
  EXPECT_TRUE(requests("volume", "DELETE", "/volumes/" + boot + "$").empty());
  for (const std::string& id : data) EXPECT_FALSE(exists("volumes", id));
}

TEST_F(ServerRemoval, ServerWithoutBootVolume) {
  // Booted from an image: every attached volume is a data volume.
  const std::string image_server =
      add_server({{"name", "imaged"}, {"image", "5c3a1e7f-0000-4000-8000-00000000000a"}});
  const std::string a = add_volume();
  const std::string b = add_volume();
  curlAPI api(config);
  for (const std::string& id : {a, b}) {
    std::string device;
    ASSERT_EQ(api.attach_volume(image_server, id, device), 0) << log.all();
  }
  call("settle");
  call("clear_requests");
  ASSERT_EQ(api.delete_server_full(image_server), 0) << log.all();
  // Each of the two data volumes is read once before its deletion.
  EXPECT_EQ(requests("volume", "GET").size(), 2u);  // each waited for once
  EXPECT_FALSE(exists("servers", image_server));
  EXPECT_FALSE(exists("volumes", a));
  EXPECT_FALSE(exists("volumes", b));
  EXPECT_EQ(log.count("Warning"), 0) << log.all();
}

TEST_F(ServerRemoval, FailureTable) {
  enum Target { server_read, server_deletion, boot_deletion };
  struct Case {
    const char* name;
    Target target;
    int status;
    const char* line;  // followed by the id of the target
    bool server_gone;
  };
  // Every failure stops the deletion: what it had not reached stays, and the Error names it.
  const Case cases[] = {
      {"configuration unreadable", server_read, 500, "unable to get VM configuration: '", false},
      {"server gone", server_read, 404, "unable to get VM configuration: '", false},
      {"server deletion refused", server_deletion, 409, "unable to delete server: '", false},
      {"server deletion failed", server_deletion, 500, "unable to delete server: '", false},
      {"boot volume deletion refused", boot_deletion, 500, "unable to delete volume '", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tearing down and setting up again gives each case a fresh server and fresh volumes.
    if (&c != &cases[0]) {  // a fresh server for every case
      TearDown();
      SetUp();
    }
    const bool on_server = c.target != boot_deletion;
    const std::string target = on_server ? server : boot;
    call("add_fault", {{"method", c.target == server_read ? "GET" : "DELETE"},
                       {"path", (on_server ? "/servers/" : "/volumes/") + target + "$"},
                       {"status", c.status}});
    curlAPI api(config);
    EXPECT_EQ(api.delete_server_full(server), 6) << log.all();
    EXPECT_TRUE(logged("Error", "delete_server_full", c.line + target + "'")) << log.all();
    // The Error lists the volumes in the order boot, d1, d2.
    const std::string all = "'" + boot + "', '" + *data.begin() + "', '" + *data.rbegin() + "'";
    if (c.target == server_deletion) {
      EXPECT_TRUE(log.has("Error", "; it is left in the cloud with its volume(s) " + all))
          << log.all();
    } else if (c.target == boot_deletion) {
      EXPECT_TRUE(log.has("Error", "; volume(s) " + all + " are left in the cloud")) << log.all();
    }
    for (const std::string& id : data) EXPECT_TRUE(exists("volumes", id));
    EXPECT_EQ(exists("servers", server), !c.server_gone);
    EXPECT_TRUE(exists("volumes", boot));
  }
}

TEST_F(ServerRemoval, ServerWithoutVolumes) {
  const std::string bare =
      add_server({{"name", "bare"}, {"image", "5c3a1e7f-0000-4000-8000-00000000000a"}});
  curlAPI api(config);
  // A server with no attached volumes fails while its configuration is read, with 6. It is never
  // deleted.
  EXPECT_EQ(api.delete_server_full(bare), 6);
  EXPECT_TRUE(logged("Error", "get_server_config", "attached volumes array is empty")) << log.all();
  EXPECT_TRUE(exists("servers", bare));
  EXPECT_TRUE(requests("compute", "DELETE").empty());
}

}  // namespace
