// What goes over the wire: every request of the client against the stand-in cloud, with its
// method, path, query, headers and body.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cloud/curl_api.h"
#include "own_cloud.h"

namespace {

namespace json = boost::json;

// Looks up a header of one recorded request by its exact key and returns its text. A missing
// header or a non-string value gives "<absent>", so a test can assert that a header was not sent
// by comparing with that marker. Every name passed in this file is lowercase.
std::string header(const json::value& request, const std::string& name) {
  const json::value* found = request.at("headers").as_object().if_contains(name);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : "<absent>";
}

using request_log::text;

json::value login_body(const std::string& user, const std::string& password) {
  return json::parse(R"({"auth": {"identity": {"methods": ["password"], "password": {"user": )"
                     R"({"name": ")" +
                     user + R"(", "domain": {"name": "Default"}, "password": ")" + password +
                     R"("}}}, "scope": {"project": {"id": ")" + CloudDouble::kProjectId +
                     R"("}}}})");
}

// Gives every test one server "web" that boots from a bootable 1 GB volume and sits on "private"
// at 10.0.0.5. The id is kept for the per-server queries.
class CloudRequests : public OwnCloud {
 protected:
  void SetUp() override {
    OwnCloud::SetUp();
    config.network_url += "/v2.0";  // as the module completes it before a backup
    const json::value boot = cloud.call("add_volume", {{"size", 1}, {"bootable", true}});
    server =
        cloud.call("add_server",
                   {{"name", "web"},
                    {"volumes", json::array{boot.at("id")}},
                    {"networks",
                     json::array{json::object{{"network", "private"}, {"fixed_ip", "10.0.0.5"}}}}});
    server_id = std::string(server.at("id").as_string());
    // Clears the log so the counts and indexes in each test begin at that test's first client
    // request.
    cloud.clear_requests();
  }

  json::value server;
  std::string server_id;
};

TEST_F(CloudRequests, LoginBodyAndHeaders) {
  // Each round clears the log and uses a fresh client with no token yet. The login is therefore
  // the only request, at index 0.
  for (bool admin : {false, true}) {
    cloud.clear_requests();
    curlAPI api(config);
    ASSERT_EQ(api.login(admin), 0) << log.all();
    const json::array sent = cloud.requests();
    ASSERT_EQ(sent.size(), 1u);
    const json::value& login = sent[0];
    EXPECT_EQ(text(login, "service"), "identity");
    EXPECT_EQ(text(login, "method"), "POST");
    EXPECT_EQ(text(login, "path"), "/v3/auth/tokens");
    // A login must not carry a token, since this is the request that obtains one.
    EXPECT_EQ(header(login, "x-auth-token"), "<absent>");
    EXPECT_EQ(header(login, "accept"), "application/json");
    EXPECT_EQ(header(login, "content-type"), "application/json");
    // The administrator flag switches from the configured user, krevanto, to admin/admin-secret.
    EXPECT_EQ(json::parse(text(login, "body")), admin ? login_body("admin", "admin-secret")
                                                      : login_body("krevanto", "krevanto-secret"));
    EXPECT_EQ(login.at("status").as_int64(), 201);
  }
}

// This compares the raw text byte for byte, unlike the parsed comparison above, so the exact
// spacing of the body is pinned.
TEST_F(CloudRequests, LoginBodyTextKeepsItsLayout) {
  curlAPI api(config);
  ASSERT_EQ(api.login(false), 0);
  EXPECT_EQ(text(cloud.requests()[0], "body"),
            std::string("{ \"auth\": {\"identity\": { \"methods\": [\"password\"],\"password\": "
                        "{\"user\": { \"name\": \"krevanto\",\"domain\": { \"name\": \"Default\" "
                        "},\"password\": \"krevanto-secret\"}}},\"scope\": { \"project\": { "
                        "\"id\": \"") +
                CloudDouble::kProjectId + "\" }}}}");
}

TEST_F(CloudRequests, CredentialsWithQuotesAndBackslashesStayOneValueEach) {
  cloud.call("add_user", {{"name", "we\"ird\\user"}, {"password", "pa\"ss\\word"}});
  config.username = "we\"ird\\user";
  config.password = "pa\"ss\\word";
  curlAPI api(config);
  EXPECT_EQ(api.login(false), 0) << log.all();
  EXPECT_EQ(json::parse(text(cloud.requests()[0], "body")),
            login_body("we\\\"ird\\\\user", "pa\\\"ss\\\\word"));
}

TEST_F(CloudRequests, VersionDocumentsAreAskedWithoutTokenOrJsonHeaders) {
  curlAPI api(config);
  std::string version;
  ASSERT_EQ(api.get_api_version(config.compute_url, version), 0) << log.all();
  EXPECT_EQ(version, "v2.87");
  ASSERT_EQ(api.get_api_version(config.volume_url, version), 0) << log.all();
  EXPECT_EQ(version, "v3.62");
  // The cloud's own network root is used here because config.network_url now ends in "/v2.0".
  ASSERT_EQ(api.get_network_version(cloud.url("network_url"), version), 0) << log.all();
  EXPECT_EQ(version, "v2.0");
  ASSERT_EQ(api.get_identity_version(config.identity_url, version), 0) << log.all();
  EXPECT_EQ(version, "v3.14");
  const json::array sent = cloud.requests();
  // The identity root answers "300 Multiple Choices" with the v3 document's location.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(text(sent[4], "path"), "/v3/");
  // The services are listed in call order. The identity probe makes two requests: the root, then
  // the v3 document it points to.
  const char* services[] = {"compute", "volume", "network", "identity", "identity"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(text(sent[i], "service"), services[i]);
    EXPECT_EQ(text(sent[i], "method"), "GET");
    // The first four probes hit service roots. The fifth path was checked above.
    if (i < 4) {
      EXPECT_EQ(text(sent[i], "path"), "/");
    }
    EXPECT_EQ(header(sent[i], "x-auth-token"), "<absent>");
    EXPECT_EQ(header(sent[i], "accept"), "*/*");
    EXPECT_EQ(header(sent[i], "content-type"), "<absent>");
  }
}

// Each query with the path, query and token it must use; the stand-in refuses wrong tokens,
// so status 200 also proves that the right user's token went out.
TEST_F(CloudRequests, ServerQueries) {
  // Each case pairs a label and a call to run on a fresh client with the expected (service,
  // path?query) of every non-identity request, in order.
  struct Case {
    const char* what;
    std::function<int(curlAPI&)> run;
    std::vector<std::pair<std::string, std::string>> paths;  // (service, path?query)
  };
  // The recorded query keeps "compute:nova" with its colon unencoded, and it keeps the repeated
  // fields parameters in this order.
  const std::string ports_query = "fields=network_id&fields=fixed_ips&device_owner=compute:nova";
  const Case cases[] = {
      {"server list",
       [](curlAPI& api) {
         std::vector<zurozo_vm_info> list;
         return api.get_server_list(list);
       },
       {{"compute", "/v2.1/servers/detail"}}},
      {"server status",
       [&](curlAPI& api) {
         std::string status;
         return api.get_server_status(server_id, status);
       },
       {{"compute", "/v2.1/servers/" + server_id}}},
      {"server configuration",
       [&](curlAPI& api) {
         server_conf sc;
         return api.get_server_config(server_id, sc, false, false);
       },
       {{"compute", "/v2.1/servers/" + server_id}}},
      {"full server configuration as administrator",
       [&](curlAPI& api) {
         server_conf sc;
         return api.get_server_config(server_id, sc, true, true);
       },
       {{"compute", "/v2.1/servers/" + server_id},
        {"network", "/v2.0/ports?" + ports_query},
        {"compute", "/v2.1/os-server-groups"}}},
      {"hypervisors",
       [](curlAPI& api) {
         server_conf sc;
         return api.get_hypervisor_info(sc);
       },
       {{"compute", "/v2.1/os-hypervisors/detail"}}},
      {"compute ports",
       [](curlAPI& api) {
         network_ports ports;
         return api.get_network_ports(ports);
       },
       {{"network", "/v2.0/ports?" + ports_query}}},
      {"server group",
       [&](curlAPI& api) {
         std::string group;
         return api.get_anti_affinity_group_id(server_id, group);
       },
       {{"compute", "/v2.1/os-server-groups"}}},
  };
  // A fresh client per case means each case also logs in. Identity requests are filtered out so
  // only the queries are counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.clear_requests();
    curlAPI api(config);
    EXPECT_EQ(c.run(api), 0) << log.all();
    json::array sent = cloud.requests();
    std::vector<json::value> queries;
    for (const json::value& request : sent)
      if (text(request, "service") != "identity") queries.push_back(request);
    ASSERT_EQ(queries.size(), c.paths.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const json::value& request = queries[i];
      std::string target = text(request, "path");
      // The target is rebuilt as path plus "?query", but only when a query was sent. Example:
      // "/v2.1/servers/detail" has none, so no "?" is added.
      if (!text(request, "query").empty()) target += "?" + text(request, "query");
      EXPECT_EQ(text(request, "service"), c.paths[i].first);
      EXPECT_EQ(target, c.paths[i].second);
      EXPECT_EQ(text(request, "method"), "GET");
      EXPECT_EQ(request.at("status").as_int64(), 200);
      EXPECT_NE(header(request, "x-auth-token"), "<absent>");
      EXPECT_EQ(header(request, "accept"), "application/json");
      EXPECT_EQ(header(request, "content-type"), "application/json");
      // None of these queries pins a compute or volume microversion.
      EXPECT_EQ(header(request, "x-openstack-nova-api-version"), "<absent>");
      EXPECT_EQ(header(request, "openstack-api-version"), "<absent>");
      EXPECT_EQ(text(request, "body"), "");
    }
  }
}

// One client serves all three calls. The first call logs in as the user and the second reuses that
// token. The hypervisor call needs the administrator, so it logs in again as admin, which makes
// five requests in all.
TEST_F(CloudRequests, FirstRequestLogsInOnceAndAdministratorHasItsOwnToken) {
  curlAPI api(config);
  std::vector<zurozo_vm_info> list;
  ASSERT_EQ(api.get_server_list(list), 0);
  ASSERT_EQ(api.get_server_list(list), 0);
  server_conf sc;
  ASSERT_EQ(api.get_hypervisor_info(sc), 0);
  const json::array sent = cloud.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(text(sent[0], "path"), "/v3/auth/tokens");
  EXPECT_EQ(text(sent[1], "path"), "/v2.1/servers/detail");
  EXPECT_EQ(text(sent[2], "path"), "/v2.1/servers/detail");
  EXPECT_EQ(text(sent[3], "path"), "/v3/auth/tokens");
  EXPECT_EQ(json::parse(text(sent[3], "body")), login_body("admin", "admin-secret"));
  EXPECT_EQ(text(sent[4], "path"), "/v2.1/os-hypervisors/detail");
  // The same user token is reused, while the administrator's token is a different one.
  EXPECT_EQ(header(sent[1], "x-auth-token"), header(sent[2], "x-auth-token"));
  EXPECT_NE(header(sent[1], "x-auth-token"), header(sent[4], "x-auth-token"));
}

// The transport is driven directly with a POST that carries a body and a DELETE of a server that
// does not exist.
TEST_F(CloudRequests, MethodsAndBodiesOfTheTransport) {
  curlAPI api(config);
  std::string reply;
  const std::string body = R"({"server": {"name": "n"}})";
  ASSERT_EQ(api.process_curl_api_request(config.compute_url + "/servers", RequestType::Post, reply,
                                         body, false, true),
            0);
  // The call still returns 0 although the server answers 404. The HTTP status is read separately
  // through get_http_code.
  ASSERT_EQ(api.process_curl_api_request(config.compute_url + "/servers/none", RequestType::Delete,
                                         reply, "", false, true),
            0);
  EXPECT_EQ(api.get_http_code(), 404);
  // Only compute-service requests are taken, so the login is left out.
  const json::array sent = cloud.requests("compute");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(text(sent[0], "method"), "POST");
  EXPECT_EQ(text(sent[0], "body"), body);
  EXPECT_EQ(header(sent[0], "content-type"), "application/json");
  EXPECT_EQ(text(sent[1], "method"), "DELETE");
  EXPECT_EQ(text(sent[1], "body"), "");
  // The DELETE has an empty body and states its length as 0.
  EXPECT_EQ(header(sent[1], "content-length"), "0");
}

}  // namespace
