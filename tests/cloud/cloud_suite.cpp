/*
 * Implements the CloudSuite fixture around one CloudDouble shared by every test of the program.
 * SetUp resets the double's state and faults, builds the client configuration and adds the
 * Krevanto VM's server. It then empties the request log and the captured log, so each case starts
 * from the same cloud and sees only its own traffic. The add_* helpers record each created id in
 * fixture_ids_. TearDown fails the case for any server, volume or snapshot outside that set. The
 * remaining helpers read records and the request log through control calls, install faults, and
 * match log lines by curlAPI signature.
 */
#include "cloud_suite.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <utility>

#include "cloud_signatures.h"
#include "common/kr_clock.h"

namespace json = boost::json;

CloudDouble& CloudSuite::cloud() {
  // Created by the first SetUp of the program and destroyed at static destruction, when
  // ~CloudDouble stops the child. If construction throws, the next call tries again, as the
  // language requires for a function-local static.
  static std::unique_ptr<CloudDouble> shared = std::make_unique<CloudDouble>();
  return *shared;
}

void CloudSuite::SetUp() {
  // Each "second" the client waits takes 1 ms, so a wait of 300 status reads ends quickly.
  krevanto::set_second_length_ms(1);
  call("load_state", {{"replace", true}});
  call("clear_faults");
  config = cloud().make_conf();
  // Only this suite's configuration gets "/v2.0" on the network URL; OwnCloud uses make_conf() as
  // it is.
  config.network_url += "/v2.0";
  kvm = add_server({{"name", "krevanto"}, {"local_devices", true}});
  // Cleared last, so the log holds nothing from setup when the case begins.
  call("clear_requests");
  log.clear();
}

void CloudSuite::TearDown() {
  // Faults go first, so a fault the case left installed cannot break settle or the listings.
  // settle lets pending transitions finish, so objects being deleted are gone before they are
  // listed.
  call("clear_faults");
  call("settle");
  // gtest makes a new fixture object per test, so fixture_ids_ holds only this case's objects,
  // including the kvm server.
  for (const char* kind : {"servers", "volumes", "snapshots"})
    for (const std::string& id : ids_of(kind))
      if (fixture_ids_.count(id) == 0)
        ADD_FAILURE() << "the case left " << kind << " " << id << " in the cloud";
}

std::string CloudSuite::add_volume(json::object args) {
  // Volumes default to size 1 unless the case gives a size.
  if (!args.contains("size")) args["size"] = 1;
  const std::string id(call("add_volume", args).at("id").as_string());
  fixture_ids_.insert(id);
  return id;
}

std::string CloudSuite::add_snapshot(const std::string& volume_id) {
  const std::string id(call("add_snapshot", {{"volume_id", volume_id}}).at("id").as_string());
  fixture_ids_.insert(id);
  return id;
}

std::string CloudSuite::add_server(json::object args) {
  const std::string id(call("add_server", args).at("id").as_string());
  fixture_ids_.insert(id);
  return id;
}

// Server groups are not recorded, and TearDown lists only servers, volumes and snapshots, so a
// group never fails a case.
std::string CloudSuite::add_server_group(const std::string& name, json::array members) {
  return std::string(
      call("add_server_group", {{"name", name}, {"members", members}}).at("id").as_string());
}

json::value CloudSuite::volume_record(const std::string& id) {
  return call("get_volume", {{"id", id}});
}

std::string CloudSuite::volume_status(const std::string& id) {
  const json::value record = volume_record(id);
  // A deleted volume reads as null and is shown as "<gone>" instead of throwing on at().
  return record.is_null() ? "<gone>" : std::string(record.at("status").as_string());
}

bool CloudSuite::exists(const std::string& kind, const std::string& id) {
  for (const std::string& present : ids_of(kind))
    if (present == id) return true;
  return false;
}

std::vector<std::string> CloudSuite::ids_of(const std::string& kind) {
  std::vector<std::string> out;
  const json::value records = call("list_objects", {{"kind", kind}});
  for (const json::value& record : records.as_array())
    out.emplace_back(record.at("id").as_string());
  return out;
}

json::array CloudSuite::requests(const std::string& service, const std::string& method,
                                 const std::string& path) {
  json::object params;
  if (!service.empty()) params["service"] = service;
  if (!method.empty()) params["method"] = method;
  if (!path.empty()) params["path"] = path;
  return call("requests", params).as_array();
}

std::vector<std::string> CloudSuite::sequence(const std::string& service) {
  std::vector<std::string> out;
  for (const json::value& request : requests(service)) {
    // Identity requests are skipped, so logins never change a sequence.
    if (request.at("service").as_string() == "identity") continue;
    std::string path(request.at("path").as_string());
    // rfind(prefix, 0) == 0 means "starts with". Example: "/v2.1/servers/abc" becomes
    // "/servers/abc". The network's "/v2.0" is left in place.
    for (const char* prefix : {"/v2.1", "/v3"})
      if (path.rfind(prefix, 0) == 0) path.erase(0, std::string(prefix).size());
    out.push_back(std::string(request.at("method").as_string()) + " " + path);
  }
  return out;
}

json::value CloudSuite::only_request(const std::string& method, const std::string& path) {
  json::array found = requests("", method, path);
  // Zero or several matches fail the case without stopping it, and the null return lets the caller
  // go on.
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " requests " << method << " " << path;
    return nullptr;
  }
  return std::move(found[0]);
}

std::string CloudSuite::sent_body(const std::string& method, const std::string& path) {
  const json::value request = only_request(method, path);
  return request.is_null() ? "" : std::string(request.at("body").as_string());
}

json::value CloudSuite::body_of(const std::string& method, const std::string& path) {
  const json::value request = only_request(method, path);
  if (request.is_null()) return nullptr;
  // json::parse throws on a body that is not JSON, which fails the case with an exception.
  return json::parse(request.at("body").as_string());
}

void CloudSuite::canned(const std::string& method, const std::string& path, int status,
                        const json::value& reply, int times) {
  call("add_fault",
       {{"method", method}, {"path", path}, {"status", status}, {"json", reply}, {"times", times}});
}

void CloudSuite::fail(const std::string& method, const std::string& path, int status, int times) {
  json::object params{{"method", method}, {"path", path}, {"status", status}};
  // With times of 0 or less no count is sent, and the count is left to the double.
  if (times > 0) params["times"] = times;
  call("add_fault", params);
}

bool CloudSuite::logged(const std::string& level, const std::string& function,
                        const std::string& text) const {
  // Example: ("Error", "attach_volume", "json value is not an object") matches a line that begins
  // "Error: int curlAPI::attach_volume(const string&, const string&, std::__cxx11::string&): json
  // value is not an object".
  const std::string start = level + ": " + cloud_signature(function) + ": " + text;
  for (const std::string& line : log.lines())
    if (line.rfind(start, 0) == 0) return true;
  return false;
}
