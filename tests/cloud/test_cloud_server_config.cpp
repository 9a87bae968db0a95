// The captured configuration of a server as a backup saves it, and its hypervisor.
#include <gtest/gtest.h>

#include "cloud/curl_api.h"
#include "own_cloud.h"

namespace {

namespace json = boost::json;

// The server "web 1" carries metadata, a host, a boot volume and a data volume, and it has
// addresses on two networks. An affinity group "other" with no members is added before "ha" so
// that the lookup must pick the group that actually holds the server.
class ServerConfig : public OwnCloud {
 protected:
  void SetUp() override {
    OwnCloud::SetUp();
    config.network_url += "/v2.0";
    cloud.call("add_network", {{"name", "backend"}, {"cidr", "10.0.1.0/24"}});
    const json::value boot = cloud.call("add_volume", {{"size", 1}, {"bootable", true}});
    const json::value data = cloud.call("add_volume", {{"size", 2}});
    const json::value server =
        cloud.call("add_server",
                   {{"name", "web 1"},
                    {"metadata", json::object{{"role", "front"}}},
                    {"host", "compute-2"},
                    {"volumes", json::array{boot.at("id"), data.at("id")}},
                    {"networks",
                     json::array{json::object{{"network", "private"}, {"fixed_ip", "10.0.0.5"}},
                                 json::object{{"network", "backend"}, {"fixed_ip", "10.0.1.7"}}}}});
    id = std::string(server.at("id").as_string());
    volumes = {std::string(boot.at("id").as_string()), std::string(data.at("id").as_string())};
    cloud.call("add_server_group", {{"name", "other"}, {"policy", "affinity"}});
    group = std::string(
        cloud.call("add_server_group", {{"name", "ha"}, {"members", json::array{json::value(id)}}})
            .at("id")
            .as_string());
  }

  std::string id;
  std::vector<std::string> volumes;
  std::string group;
};

TEST_F(ServerConfig, FullConfigurationWithNetworksGroupAndHypervisor) {
  curlAPI api(config);
  server_conf sc;
  // Both flags are set, so the ports, the server group and the host members are filled in.
  ASSERT_EQ(api.get_server_config(id, sc, true, true), 0) << log.all();
  EXPECT_EQ(sc.id, id);
  EXPECT_EQ(sc.name, "web 1");
  EXPECT_EQ(sc.status, "ACTIVE");
  // Metadata values are kept as JSON text, quotes included.
  EXPECT_EQ(sc.metadata, (std::vector<std::pair<std::string, std::string>>{{"role", "\"front\""}}));
  EXPECT_EQ(sc.flavor_id, "1");
  EXPECT_EQ(sc.image_id, "");  // booted from a volume
  EXPECT_EQ(sc.security_groups, std::vector<std::string>{"default"});
  EXPECT_EQ(sc.volumes_attached, volumes);
  EXPECT_EQ(sc.host, "compute-2");
  EXPECT_EQ(sc.hypervisor_hostname, "compute-2");
  EXPECT_FALSE(sc.instance_name.empty());
  EXPECT_EQ(sc.anti_affinity_group, group);
  // Two networks: the last one's name, the addresses of both in reply order.
  ASSERT_EQ(sc.addresses.size(), 2u);
  // network_name is the last address's network. The reply order of the two addresses is not fixed,
  // so the expected name follows whichever address came second.
  EXPECT_EQ(sc.network_name, sc.addresses[1].addr == "10.0.1.7" ? "backend" : "private");
  for (const vm_address& address : sc.addresses) {
    EXPECT_EQ(address.ip_version, "4");
    EXPECT_EQ(address.type, "fixed");
    EXPECT_FALSE(address.mac_addr.empty());
    EXPECT_FALSE(address.network_id.empty());
  }
  // Distinct network ids show that each address was matched to its own port.
  EXPECT_NE(sc.addresses[0].network_id, sc.addresses[1].network_id);

  ASSERT_EQ(api.get_hypervisor_info(sc), 0) << log.all();
  EXPECT_EQ(sc.hypervisor_type, "QEMU");
  EXPECT_EQ(sc.hypervisor_ip, "192.168.0.12");
  EXPECT_TRUE(log.has("Info", "Server: web 1, ID: " + id + " is running on hypervisor: compute-2"));
  EXPECT_TRUE(log.has("Info", "Hypervisor IP address: 192.168.0.12"));

  // What a backup saves loads back the same.
  server_conf loaded;
  // Saving, loading and saving again must give identical text, so every captured field survives
  // the round trip.
  load_record_text(save_record_text(sc), loaded);
  EXPECT_EQ(save_record_text(loaded), save_record_text(sc));
}

TEST_F(ServerConfig, AddressWithoutComputePort) {
  // The network service is made to answer with no ports at all.
  cloud.call(
      "add_fault",
      {{"service", "network"}, {"path", "/ports$"}, {"status", 200}, {"body", R"({"ports": []})"}});
  curlAPI api(config);
  server_conf full;
  // With the third flag set, each address needs a network_id from a port. The first address
  // without one fails the call with 6.
  EXPECT_EQ(api.get_server_config(id, full, true, false), 6);
  EXPECT_TRUE(log.has("Error", ": Unable to find network_id for an ip address: '10.0.0.5'") ||
              log.has("Error", ": Unable to find network_id for an ip address: '10.0.1.7'"))
      << log.all();
  server_conf plain;
  // Without the flags the port lookup is skipped. The call succeeds and network_id stays empty.
  EXPECT_EQ(api.get_server_config(id, plain, false, false), 0) << log.all();
  ASSERT_EQ(plain.addresses.size(), 2u);
  EXPECT_EQ(plain.addresses[0].network_id, "");
  // Without an administrator token the hypervisor members are not shown.
  EXPECT_EQ(plain.host, "");
  EXPECT_EQ(plain.anti_affinity_group, "");
}

// An unknown hypervisor name is not an error: the call returns 0, the preset type is left as it
// was and is logged.
TEST_F(ServerConfig, NoHypervisorOfThatName) {
  curlAPI api(config);
  server_conf sc;
  sc.hypervisor_hostname = "compute-9";
  sc.hypervisor_type = "kept";
  EXPECT_EQ(api.get_hypervisor_info(sc), 0);
  EXPECT_EQ(sc.hypervisor_type, "kept");
  EXPECT_TRUE(log.has("Info", "Hypervisor type: kept"));
}

TEST_F(ServerConfig, StatusOfAServerThatIsGone) {
  curlAPI api(config);
  std::string status;
  ASSERT_EQ(api.get_server_status(id, status), 0);
  EXPECT_EQ(status, "ACTIVE");
  // Once the server is removed, the status read still returns 0 and reports "DELETED" instead of
  // failing.
  cloud.call("remove_object", {{"kind", "servers"}, {"id", id}});
  ASSERT_EQ(api.get_server_status(id, status), 0) << log.all();
  EXPECT_EQ(status, "DELETED");
}

TEST_F(ServerConfig, ServerGroupOfAServer) {
  curlAPI api(config);
  std::string found = "none";
  ASSERT_EQ(api.get_anti_affinity_group_id(id, found), 0);
  EXPECT_EQ(found, group);
  found = "none";
  // A server that belongs to no group leaves the output untouched and still returns 0.
  ASSERT_EQ(api.get_anti_affinity_group_id("not-a-member", found), 0);
  EXPECT_EQ(found, "none");
}

}  // namespace
