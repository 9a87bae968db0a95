// Where a server's addresses and group come from: the project's compute ports (network
// service) and its server groups (compute service); and what the network service knows of the
// networks and addresses a new server asks for.
#include "cloud/cloud_urls.h"
#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"

using boost::json::array;
using boost::json::value;
using cloud_operation::guarded;
using cloud_operation::log_error;
using json_values::string_value;

// Lists the ports of compute devices and appends one (address, network id) entry to ports for each
// fixed IP; existing entries stay. It returns 2 when the request fails, and 6 on a malformed reply
// or any exception, including at() on a missing member.
int curlAPI::get_network_ports(network_ports& ports) {
  const char* const signature = "int curlAPI::get_network_ports(network_ports&)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(
            config.network_url +
                "/ports?fields=network_id&fields=fixed_ips&device_owner=compute:nova",
            RequestType::Get, reply, "", false, true) != 0)
      return 2;
    array list;
    if (!read_lookup_array(signature, reply, "ports", list)) return 6;
    for (const value& port : list) {
      if (!port.is_object()) {
        log_error(signature, "internal network is not an object");
        return 6;
      }
      const value& network_id = port.as_object().at("network_id");
      if (!cloud_operation::non_empty(signature, network_id.if_string(),
                                      "network_id is not a string", "internal network id is empty"))
        return 6;
      const value& fixed_ips = port.as_object().at("fixed_ips");
      if (!fixed_ips.is_array()) {
        log_error(signature, "internal fixed_ips is not an array");
        return 6;
      }
      // A port with an empty fixed_ips array adds nothing.
      for (const value& fixed_ip : fixed_ips.as_array()) {
        if (!fixed_ip.is_object()) {
          log_error(signature, "internal fixed_ips object is not an object");
          return 6;
        }
        const value& address = fixed_ip.as_object().at("ip_address");
        if (!cloud_operation::non_empty(signature, address.if_string(),
                                        "internal ip_address object is not a string",
                                        "internal ip_address is empty"))
          return 6;
        ports.emplace_back(string_value(address), string_value(network_id));
      }
    }
    return 0;
  });
}

// Finds the first server group whose members include server_id and sets group_id to that group's
// id. When no group holds the server it still returns 0 and leaves group_id as it was.
int curlAPI::get_anti_affinity_group_id(const std::string& server_id, std::string& group_id) {
  const char* const signature =
      "int curlAPI::get_anti_affinity_group_id(const string&, std::__cxx11::string&)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/os-server-groups", RequestType::Get, reply,
                                 "", false, true) != 0)
      return 2;
    if (http_code != 200) {
      log_error(signature, "got unexpected http return code: " + std::to_string(http_code));
      return 6;
    }
    array groups;
    if (!read_lookup_array(signature, reply, "server_groups", groups)) return 6;
    for (const value& group : groups) {
      if (!group.is_object()) {
        log_error(signature, "internal server group is not an object");
        return 6;
      }
      const value& id = group.as_object().at("id");
      if (!cloud_operation::non_empty(signature, id.if_string(), "server_group_id is not a string",
                                      "internal server group id is empty"))
        return 6;
      const value& members = group.as_object().at("members");
      if (!members.is_array()) {
        log_error(signature, "members of server group is not an array");
        return 6;
      }
      bool holds_server = false;
      // The loop goes on after a match, so every member of the group is type-checked before its id
      // is taken.
      for (const value& member : members.as_array()) {
        if (!member.is_string()) {
          log_error(signature, "server gropus members element is not a string");
          return 6;
        }
        if (member.as_string() == server_id) holds_server = true;
      }
      if (holds_server) {
        group_id = string_value(id);
        return 0;
      }
    }
    return 0;
  });
}

// Shared reader for network-service lists: for each element of the key array, the string values of
// fields, in that order, make one row appended to rows. A field that is absent or not a string
// fails the whole read with 6, but rows pushed before it stay.
int curlAPI::read_network_rows(const char* signature, const std::string& query,
                               const std::string& key, const std::vector<std::string>& fields,
                               std::vector<std::vector<std::string>>& rows) {
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.network_url + "/" + query, RequestType::Get, reply, "",
                                 false, true) != 0)
      return 2;
    if (http_code != 200) {
      log_error(signature, "got unexpected http return code: " + std::to_string(http_code));
      return 6;
    }
    array list;
    if (!read_lookup_array(signature, reply, key, list)) return 6;
    for (const value& element : list) {
      if (!element.is_object()) {
        log_error(signature, "internal " + key + " is not an object");
        return 6;
      }
      std::vector<std::string> row;
      for (const std::string& field : fields) {
        const value* member = element.as_object().if_contains(field);
        if (member == nullptr || !member->is_string()) {
          log_error(signature, key + " " + field + " is missing or not a string");
          return 6;
        }
        row.push_back(string_value(*member));
      }
      rows.push_back(std::move(row));
    }
    return 0;
  });
}

// Each row holds the single cidr field. Rows are moved even when result is not 0, so the caller
// checks the result before relying on cidrs.
int curlAPI::get_subnet_cidrs(const std::string& network_id, std::vector<std::string>& cidrs) {
  std::vector<std::vector<std::string>> rows;
  const int result = read_network_rows(
      "int curlAPI::get_subnet_cidrs(const string&, std::vector<std::__cxx11::basic_string<char> "
      ">&)",
      "subnets?network_id=" + cloud_urls::query_value(network_id) + "&fields=cidr", "subnets",
      {"cidr"}, rows);
  for (auto& row : rows) cidrs.push_back(std::move(row[0]));
  return result;
}

int curlAPI::get_ip_holders(const std::string& network_id, const std::string& ip,
                            std::vector<std::pair<std::string, std::string>>& holders) {
  std::vector<std::vector<std::string>> rows;
  const int result = read_network_rows(
      "int curlAPI::get_ip_holders(const string&, const string&, "
      "std::vector<std::pair<std::__cxx11::basic_string<char>, "
      "std::__cxx11::basic_string<char> > >&)",
      "ports?network_id=" + cloud_urls::query_value(network_id) + "&fixed_ips=" +
          cloud_urls::query_value("ip_address=" + ip) + "&fields=id&fields=device_id",
      "ports", {"id", "device_id"}, rows);
  // Row order follows fields: the port id first, the device id second.
  for (auto& row : rows) holders.emplace_back(std::move(row[0]), std::move(row[1]));
  return result;
}

// Collects the project's own non-shared networks and then all shared ones into the same rows, so
// ids lists the private networks before the shared ones.
int curlAPI::get_project_network_ids(std::vector<std::string>& ids) {
  const char* const signature =
      "int curlAPI::get_project_network_ids(std::vector<std::__cxx11::basic_string<char> >&)";
  std::vector<std::vector<std::string>> rows;
  int result =
      read_network_rows(signature,
                        "networks?tenant_id=" + cloud_urls::query_value(config.project_id) +
                            "&shared=false&fields=id",
                        "networks", {"id"}, rows);
  // The shared query runs only when the first one succeeded; a failure returns its code along with
  // whatever rows were read.
  if (result == 0)
    result =
        read_network_rows(signature, "networks?shared=true&fields=id", "networks", {"id"}, rows);
  for (auto& row : rows) ids.push_back(std::move(row[0]));
  return result;
}
