// What the compute service tells about servers: the list, one server's status and the
// hypervisor a server runs on.
#include <set>

#include "cloud/cloud_urls.h"
#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"
#include "common/kr_logger.h"

using boost::json::array;
using boost::json::object;
using boost::json::value;
using cloud_operation::guarded;
using cloud_operation::log_error;
using cloud_operation::non_empty;
using json_values::string_value;
using json_values::stripped_text;

// Returns the second member of the first entry of ports whose first member equals ip exactly, or
// an empty string when none matches.
std::string get_network_id_by_ip(const std::string& ip, const network_ports& ports) {
  for (const auto& port : ports)
    if (port.first == ip) return port.second;
  return {};
}

// Linear search with exact, case-sensitive comparison, and the first match ends it;
// server_id_exists below does the same on id.
bool curlAPI::server_name_exists(const std::vector<zurozo_vm_info>& list, const std::string& name) {
  for (const auto& entry : list)
    if (entry.name == name) return true;
  return false;
}

bool curlAPI::server_id_exists(const std::vector<zurozo_vm_info>& list, const std::string& id) {
  for (const auto& entry : list)
    if (entry.id == id) return true;
  return false;
}

namespace {

// Far more pages than any project fills at the service's page size; a list that goes on beyond
// them is not a list.
constexpr std::size_t kMaxServerPages = 10000;

}  // namespace

// Appends every server of every page to list, which is not cleared, keeping only the id, name and
// status of each. Pages are followed through the "next" link of "servers_links" until a page has
// none. Every failure returns 2 and leaves the servers read so far in list.
int curlAPI::get_server_list(std::vector<zurozo_vm_info>& list) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 2, [&]() -> int {
    const std::string first_page = config.compute_url + "/servers/detail";
    std::string url = first_page;
    // Empty while the first page is read; afterwards it holds the query of the page being read.
    std::string last_query;
    // Pages already asked for, by their query: links that lead back to one of them would be
    // followed for ever.
    std::set<std::string> seen{""};
    for (;;) {
      std::string reply;
      if (process_curl_api_request(url, RequestType::Get, reply, "", false, true) != 0) return 2;
      object top;
      if (!read_reply_object(signature, reply,
                             "json object value is empty. Expected server list info", top))
        return 2;
      // A project with more servers than one page holds gets a "next" link to the rest.
      std::string next_query;
      for (const auto& member : top) {
        if (member.key() == "servers_links") {
          if (!member.value().is_array()) continue;
          for (const value& link : member.value().as_array()) {
            const object* fields = link.if_object();
            if (fields == nullptr) continue;
            // Links that are not objects, or that lack a string rel or href, are skipped; with
            // several "next" links the last one wins.
            const value* rel = fields->if_contains("rel");
            const value* href = fields->if_contains("href");
            if (rel != nullptr && rel->is_string() && rel->as_string() == "next" &&
                href != nullptr && href->is_string())
              next_query = cloud_urls::query_of(string_value(*href));
          }
          continue;
        }
        // Any member besides "servers" and "servers_links", such as an error object, ends the
        // listing with whatever report_error_member returns.
        if (member.key() != "servers")
          return report_error_member(signature, member.value(), "servers");
        if (!member.value().is_array()) {
          log_error(signature, "json is not an array of server objects");
          return 2;
        }
        const array& servers = member.value().as_array();
        // An empty array returns at once, even if this page already carried a next link, and
        // members after it are not read.
        if (servers.empty()) {
          // A last page can be empty when the one before it was full; that is no news.
          if (last_query.empty())
            KrLogStream(KrLogLvl::Info)
                << signature << ": array of server objects is empty" << std::endl;
          return 0;
        }
        for (const value& server : servers) {
          const object* fields =
              non_empty(signature, server.if_object(), "json value is not an object: server",
                        "json object value is empty. Expected server info");
          if (fields == nullptr) return 2;
          zurozo_vm_info entry;
          for (const auto& field : *fields) {
            // Other members are ignored, and a missing one leaves its field at its default.
            if (field.key() == "id")
              entry.id = stripped_text(field.value());
            else if (field.key() == "name")
              entry.name = stripped_text(field.value());
            else if (field.key() == "status")
              entry.status = stripped_text(field.value());
          }
          list.push_back(entry);
        }
      }
      if (next_query.empty()) return 0;
      // The next page is asked of the configured service, never of the host the link names,
      // so the token stays where it belongs.
      if (!seen.insert(next_query).second) {
        log_error(signature, "the server list names the same page again: " + next_query);
        return 2;
      }
      // seen starts with the empty query, so with 10000 pages read, inserting the 10000th next
      // query makes its size 10001 and ends the listing: at most 10000 pages are read.
      if (seen.size() > kMaxServerPages) {
        log_error(signature,
                  "the server list goes on beyond " + std::to_string(kMaxServerPages) + " pages");
        return 2;
      }
      last_query = next_query;
      url = first_page + "?" + next_query;
    }
  });
}

// A 404 reply or an "itemNotFound" member gives "DELETED". Otherwise status takes the "status" of
// the "server" object, and keeps the caller's value when that member is missing.
// wait_for_server_deletion polls this once a second until it sees "DELETED".
int curlAPI::get_server_status(const std::string& id, std::string& status) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 2, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/servers/" + id, RequestType::Get, reply, "",
                                 false, true) != 0)
      return 2;
    // Checked before parsing, so a 404 counts as deleted whatever its body holds.
    if (http_code == 404) {
      status = "DELETED";
      return 0;
    }
    object top;
    // An unreadable body or a bad "server" member returns 7, unlike the 2 of a failed request.
    if (!read_reply_object(signature, reply, "server object is empty", top)) return 7;
    for (const auto& member : top) {
      if (member.key() == "itemNotFound") {
        status = "DELETED";
      } else if (member.key() == "server") {
        const object* server = cloud_operation::wrapped_object(signature, member.value(), "server");
        if (server == nullptr) return 7;
        if (const value* found = server->if_contains("status")) status = string_value(*found);
      }
    }
    return 0;
  });
}

// Fills sc.hypervisor_type and sc.hypervisor_ip from the listed hypervisor whose
// hypervisor_hostname equals sc.hypervisor_hostname, which the caller must have set. When none
// matches, both fields keep their values and 0 is still returned.
int curlAPI::get_hypervisor_info(server_conf& sc) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 2, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/os-hypervisors/detail", RequestType::Get,
                                 reply, "", true, true) != 0)
      return 2;
    object top;
    if (!read_reply_object(signature, reply,
                           "json object value is empty. Expected hypervisor list info", top))
      return 2;
    std::vector<zurozo_hypervisor_info> hypervisors;
    // Each top-level member must be an array of hypervisor objects; an empty one returns 1, apart
    // from the 2 of malformed replies.
    for (const auto& member : top) {
      if (!member.value().is_array()) {
        log_error(signature, "json is not an array of hypervisor objects");
        return 2;
      }
      if (member.value().as_array().empty()) {
        log_error(signature, "array of hypervisors objects is empty");
        return 1;
      }
      for (const value& element : member.value().as_array()) {
        const object* fields =
            non_empty(signature, element.if_object(), "json value is not an object: hypervisor",
                      "json object value is empty. Expected hypervisor info");
        if (fields == nullptr) return 2;
        zurozo_hypervisor_info info;
        for (const auto& field : *fields) {
          if (field.key() == "hypervisor_hostname")
            info.hypervisor_hostname = stripped_text(field.value());
          else if (field.key() == "hypervisor_type")
            info.hypervisor_type = stripped_text(field.value());
          else if (field.key() == "host_ip")
            info.host_ip = stripped_text(field.value());
        }
        hypervisors.push_back(info);
      }
    }
    // There is no break, so when several hypervisors share the hostname, the last one listed wins.
    for (const auto& hypervisor : hypervisors) {
      if (hypervisor.hypervisor_hostname != sc.hypervisor_hostname) continue;
      sc.hypervisor_type = hypervisor.hypervisor_type;
      sc.hypervisor_ip = hypervisor.host_ip;
    }
    KrLogStream(KrLogLvl::Info) << "Server: " << sc.name << ", ID: " << sc.id
                                << " is running on hypervisor: " << sc.hypervisor_hostname
                                << " as instance: " << sc.instance_name << std::endl;
    KrLogStream(KrLogLvl::Info) << "Hypervisor IP address: " << sc.hypervisor_ip << std::endl;
    KrLogStream(KrLogLvl::Info) << "Hypervisor type: " << sc.hypervisor_type << std::endl;
    return 0;
  });
}
