// How each reply form reads what the services answer: normal, empty, not JSON, an error object,
// and members it does not expect, each with its result code and log line.
#include <gtest/gtest.h>

#include <functional>

#include "cloud/curl_api.h"
#include "cloud_double.h"
#include "cloud_signatures.h"
#include "log_capture.h"

namespace {

namespace json = boost::json;

// Table-driven checks of how each curlAPI call reads a reply. Every ReplyCase pairs an Operation
// with an HTTP status and body that the cloud double sends in place of its own answer, plus the
// return code and log line expected. Each Operation wraps one call in a lambda with the same
// signature, so the loop runs them all alike. Some lambdas fold a success outcome into a marker
// code (100, 101), so a single int captures it. Cases with status 0 add no fault and let the
// double answer normally. EmptyReplyOfADeletion calls read_empty_reply directly with ready-made
// reply strings.
struct Operation {
  const char* name;
  const char* service;
  const char* path;  // regular expression of the stand-in's request path
  std::function<int(curlAPI&, const conf&, const std::string& server_id)> run;
};

// text is a part of a log line at the given level, mostly what follows the call's signature; where
// a case must pin down the signature, cloud_signature builds it.
struct ReplyCase {
  const Operation* operation;
  const char* what;
  int status;  // 0: no fault, the stand-in answers itself
  std::string body;
  int code;
  std::string level;  // level of the expected line; empty: no Error line at all
  std::string text;
};

// Ignores the id and the config and returns only the code of get_server_list.
const Operation kServerList = {"get_server_list", "compute", "/servers/detail$",
                               [](curlAPI& api, const conf&, const std::string&) {
                                 std::vector<zurozo_vm_info> list;
                                 return api.get_server_list(list);
                               }};
const Operation kServerConfig = {"get_server_config", "compute", "/servers/[^/]+$",
                                 [](curlAPI& api, const conf&, const std::string& id) {
                                   server_conf sc;
                                   return api.get_server_config(id, sc, false, false);
                                 }};
// A zero code with status "DELETED" becomes 100, so a reply read as "gone" stands apart from an
// ordinary success (0).
const Operation kServerStatus = {"get_server_status", "compute", "/servers/[^/]+$",
                                 [](curlAPI& api, const conf&, const std::string& id) {
                                   std::string status = "before";
                                   const int code = api.get_server_status(id, status);
                                   return code == 0 && status == "DELETED" ? 100 : code;
                                 }};
const Operation kPorts = {"get_network_ports", "network", "/ports$",
                          [](curlAPI& api, const conf&, const std::string&) {
                            network_ports ports;
                            return api.get_network_ports(ports);
                          }};
const Operation kHypervisors = {"get_hypervisor_info", "compute", "/os-hypervisors/detail$",
                                [](curlAPI& api, const conf&, const std::string&) {
                                  server_conf sc;
                                  return api.get_hypervisor_info(sc);
                                }};
const Operation kServerGroup = {"get_anti_affinity_group_id", "compute", "/os-server-groups$",
                                [](curlAPI& api, const conf&, const std::string& id) {
                                  std::string group;
                                  return api.get_anti_affinity_group_id(id, group);
                                }};
// 100: the entry v2.1 was chosen; 101: another one (the stand-in's own document names v2.87).
const Operation kComputeVersion = {
    "get_api_version", "compute", "^/$", [](curlAPI& api, const conf& config, const std::string&) {
      std::string version;
      const int code = api.get_api_version(config.compute_url, version);
      // A failing call passes its own code through unchanged, so 100 and 101 only ever mean
      // success.
      return code == 0 ? (version == "v2.1" ? 100 : 101) : code;
    }};

// A minimal server object with one security group and one attached volume, enough for
// get_server_config to accept it.
const std::string kServer = R"({"id": "x", "name": "n", "security_groups": [{"name": "default"}],)"
                            R"( "os-extended-volumes:volumes_attached": [{"id": "v"}]})";

// The same fault gives different codes per call: parse failures return 2 for the server list, 6
// for the server config and 7 for the server status. An extra member fails the strict server list
// with 6 but is accepted by the lenient server config and ports replies.
std::vector<ReplyCase> reply_cases() {
  return {
      // strict reply
      {&kServerList, "normal", 0, "", 0, "", ""},
      {&kServerList, "empty body", 200, "", 2, "Error", ": json parsing failed: "},
      {&kServerList, "not JSON", 502, "<html>Bad Gateway</html>", 2, "Error",
       ": json parsing failed: "},
      {&kServerList, "JSON array", 200, "[1]", 2, "Error", ": json value is not an object"},
      {&kServerList, "empty object", 200, "{}", 2, "Error",
       cloud_signature("get_server_list") +
           ": json object value is empty. Expected server list info"},
      {&kServerList, "error object", 500, R"({"computeFault": {"code": 500, "message": "boom"}})",
       6, "Error",
       cloud_signature("get_server_list") + ": returned code: 500, error message: \"boom\""},
      {&kServerList, "extra member", 200,
       R"({"servers": [{"id": "a", "name": "n", "status": "ACTIVE"}], "extra": 1})", 6, "Error",
       ": server returned not a 'servers' object"},
      {&kServerList, "servers not an array", 200, R"({"servers": {}})", 2, "Error",
       ": json is not an array of server objects"},
      {&kServerList, "no servers", 200, R"({"servers": []})", 0, "Info",
       ": array of server objects is empty"},
      // lenient reply of a record the caller uses
      {&kServerConfig, "normal", 0, "", 0, "", ""},
      {&kServerConfig, "empty body", 200, "", 6, "Error", ": json parsing failed: "},
      {&kServerConfig, "not JSON", 500, "Internal Server Error", 6, "Error",
       ": json parsing failed: "},
      {&kServerConfig, "empty object", 200, "{}", 6, "Error",
       cloud_signature("get_server_config") + ": server object is empty"},
      {&kServerConfig, "missing server", 404,
       R"({"itemNotFound": {"code": 404, "message": "Instance x could not be found."}})", 6,
       "Error", ": returned code: 404, error message: \"Instance x could not be found.\""},
      {&kServerConfig, "refused token", 401,
       R"({"error": {"code": 401, "title": "Unauthorized", "message": "no"}})", 6, "Error",
       ": returned code: 401, error message: \"no\""},
      {&kServerConfig, "error status, odd body", 503, R"({"retry": "later"})", 6, "Error",
       ": got unexpected http return code: 503"},
      {&kServerConfig, "200 without server", 200, R"({"other": {"code": 7, "message": "m"}})", 6,
       "Error", ": returned code: 7, error message: \"m\""},
      {&kServerConfig, "extra member", 200, R"({"server": )" + kServer + R"(, "extra": {"a": 1}})",
       0, "", ""},
      {&kServerConfig, "server not an object", 200, R"({"server": []})", 6, "Error",
       ": json value is not an object"},
      {&kServerConfig, "host is null", 200,
       R"({"server": {"id": "x", "OS-EXT-SRV-ATTR:host": null}})", 6, "Error",
       ": exception:not a string"},
      // status: lenient, with 404 read as gone
      {&kServerStatus, "404", 404, "", 100, "", ""},
      {&kServerStatus, "itemNotFound member", 200, R"({"itemNotFound": {"code": 404}})", 100, "",
       ""},
      {&kServerStatus, "empty body", 200, "", 7, "Error", ": json parsing failed: "},
      {&kServerStatus, "empty object", 200, "{}", 7, "Error",
       cloud_signature("get_server_status") + ": server object is empty"},
      {&kServerStatus, "server not an object", 200, R"({"server": 1})", 7, "Error",
       ": json value is not an object"},
      {&kServerStatus, "status not a string", 200, R"({"server": {"status": 5}})", 2, "Error",
       ": exception:not a string"},
      // lookup reply
      {&kPorts, "normal", 0, "", 0, "", ""},
      {&kPorts, "empty body", 200, "", 6, "Error", ": json parsing failed: "},
      {&kPorts, "not JSON", 200, "ports!", 6, "Error", ": json parsing failed: "},
      {&kPorts, "empty object", 200, "{}", 6, "Error",
       cloud_signature("get_network_ports") + ": ports main object is empty"},
      {&kPorts, "error object", 401,
       R"({"error": {"code": 401, "title": "Unauthorized", "message": "no"}})", 6, "Error",
       ": ports array does not exists"},
      {&kPorts, "extra member", 200, R"({"ports": [], "ports_links": []})", 0, "", ""},
      {&kPorts, "port without addresses", 200, R"({"ports": [{"network_id": "n"}]})", 6, "Error",
       ": exception:out of range"},
      {&kPorts, "empty address", 200,
       R"({"ports": [{"network_id": "n", "fixed_ips": [{"ip_address": ""}]}]})", 6, "Error",
       ": internal ip_address is empty"},
      // every member must be a hypervisor list
      {&kHypervisors, "normal", 0, "", 0, "Info", "Hypervisor type:"},
      {&kHypervisors, "empty list", 200, R"({"hypervisors": []})", 1, "Error",
       ": array of hypervisors objects is empty"},
      {&kHypervisors, "forbidden", 403, R"({"forbidden": {"code": 403, "message": "no"}})", 2,
       "Error", ": json is not an array of hypervisor objects"},
      // status judged before the body
      {&kServerGroup, "normal", 0, "", 0, "", ""},
      {&kServerGroup, "refused", 401, R"({"error": {"code": 401}})", 6, "Error",
       ": got unexpected http return code: 401"},
      {&kServerGroup, "group without members", 200, R"({"server_groups": [{"id": "g"}]})", 6,
       "Error", ": exception:out of range"},
      // version documents
      {&kComputeVersion, "normal", 0, "", 101, "", ""},
      {&kComputeVersion, "second entry current", 200,
       R"({"versions": [{"id": "v2.0", "status": "SUPPORTED"}, {"id": "v2.1", "status": "CURRENT"}]})",
       100, "", ""},
      {&kComputeVersion, "none current", 200, R"({"versions": [{"id": "v2.1", "status": "OLD"}]})",
       2, "", ""},
      {&kComputeVersion, "empty id", 200, R"({"versions": [{"id": "", "status": "CURRENT"}]})", 2,
       "", ""},
      {&kComputeVersion, "empty list", 200, R"({"versions": []})", 2, "Error",
       ": array of API version objectsis empty"},
      {&kComputeVersion, "versions not a list", 200, R"({"versions": {}})", 2, "Error",
       ": json value is not array of API version objects"},
      {&kComputeVersion, "empty object", 200, "{}", 2, "Error", " versions info"},
      {&kComputeVersion, "not JSON", 200, "<html/>", 2, "Error",
       ": Error parsing result. Result:<html/>"},
      {&kComputeVersion, "one version document", 200,
       R"({"version": {"id": "v2.1", "status": "CURRENT"}})", 100, "", ""},
  };
}

TEST(CloudReplies, EachReplyFormWithItsCodeAndLogLine) {
  CloudDouble cloud;
  const conf config = cloud.make_conf();
  conf with_network = config;
  // Network calls run against the network URL with /v2.0 appended.
  with_network.network_url += "/v2.0";
  // A server with a boot volume gives the server config, status and group operations a real id, so
  // their "normal" cases succeed.
  const json::value boot = cloud.call("add_volume", {{"size", 1}});
  const json::value server =
      cloud.call("add_server", {{"name", "web"}, {"volumes", json::array{boot.at("id")}}});
  const std::string server_id(server.at("id").as_string());

  for (const ReplyCase& c : reply_cases()) {
    SCOPED_TRACE(std::string(c.operation->name) + ": " + c.what);
    // Faults of the previous case are cleared so each case sees only its own reply.
    cloud.call("clear_faults");
    if (c.status != 0)
      cloud.call("add_fault", {{"service", c.operation->service},
                               {"path", c.operation->path},
                               {"status", c.status},
                               {"body", c.body}});
    LogCapture log;
    // A new LogCapture and curlAPI per case, so log counts and cached state belong to this case
    // alone.
    curlAPI api(with_network);
    EXPECT_EQ(c.operation->run(api, with_network, server_id), c.code) << log.all();
    // An empty level means no Error line may appear; Info or Warning lines are still allowed.
    if (c.level.empty()) {
      EXPECT_EQ(log.count("Error"), 0) << log.all();
    } else {
      EXPECT_TRUE(log.has(c.level, c.text)) << log.all();
    }
  }
}

TEST(CloudReplies, EmptyReplyOfADeletion) {
  struct Case {
    std::string reply;
    int code;
    std::string error;
  };
  // Only an empty reply returns 0. An empty object, text that is not JSON, an error object and any
  // other object each return 6 with their own message.
  const Case cases[] = {
      {"", 0, ""},
      {"{}", 6, "int f(): error message object is empty"},
      {"deleted", 6, ": json parsing failed: "},
      {R"({"itemNotFound": {"code": 404, "message": "gone"}})", 6,
       "int f(): returned code: 404, error message: \"gone\""},
      {R"({"accepted": true})", 6, "int f(): got non empty reply from server"},
  };
  // A default conf is enough, since read_empty_reply only parses the given string.
  const conf config;
  curlAPI api(config);
  for (const Case& c : cases) {
    LogCapture log;
    // The first argument is the signature that prefixes each logged line, as "int f()" in the
    // expected errors.
    EXPECT_EQ(api.read_empty_reply("int f()", c.reply), c.code) << c.reply;
    if (c.error.empty()) {
      EXPECT_EQ(log.count("Error"), 0) << log.all();
    } else {
      EXPECT_TRUE(log.has("Error", c.error)) << c.reply << "\n" << log.all();
    }
  }
}

}  // namespace
