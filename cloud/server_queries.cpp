// What the compute and network services tell about servers: the list, one server's status and
// configuration, its hypervisor, the compute ports and the server group that holds a server.
#include <exception>
#include <functional>

#include "cloud/cloud_urls.h"
#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "common/kr_logger.h"
#include "common/kr_quoting.h"

using boost::json::array;
using boost::json::object;
using boost::json::value;
using json_values::json_text;
using json_values::string_value;
using json_values::stripped_text;

namespace {

void log_error(const char* signature, const std::string& text) {
  KrLogStream(KrLogLvl::Error) << signature << ": " << text << std::endl;
}

// The end of every operation: exceptions become an Error line and the operation's code.
int guarded(const char* signature, int exception_code, const std::function<int()>& body) {
  try {
    return body();
  } catch (const boost::system::system_error& e) {
    log_error(signature, std::string("json: ") + e.code().message());
  } catch (const std::exception& e) {
    log_error(signature, std::string("exception:") + e.what());
  }
  return exception_code;
}

}  // namespace

std::string get_network_id_by_ip(const std::string& ip, const network_ports& ports) {
  for (const auto& port : ports)
    if (port.first == ip) return port.second;
  return {};
}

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

int curlAPI::get_server_list(std::vector<zurozo_vm_info>& list) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 2, [&]() -> int {
    const std::string first_page = config.compute_url + "/servers/detail";
    std::string url = first_page;
    std::string last_query;
    for (;;) {
      std::string reply;
      if (process_curl_api_request(url, RequestType::Get, reply, "", false, true) != 0) return 2;
      value parsed;
      if (parse_result_string(reply, parsed) != 0) return 2;
      if (parsed.as_object().empty()) {
        log_error(signature, "json object value is empty. Expected server list info");
        return 2;
      }
      // A project with more servers than one page holds gets a "next" link to the rest.
      std::string next_query;
      for (const auto& member : parsed.as_object()) {
        if (member.key() == "servers_links") {
          if (!member.value().is_array()) continue;
          for (const value& link : member.value().as_array()) {
            const object* fields = link.if_object();
            if (fields == nullptr) continue;
            const value* rel = fields->if_contains("rel");
            const value* href = fields->if_contains("href");
            if (rel != nullptr && rel->is_string() && rel->as_string() == "next" &&
                href != nullptr && href->is_string())
              next_query = cloud_urls::query_of(string_value(*href));
          }
          continue;
        }
        if (member.key() != "servers")
          return report_error_member(signature, member.value(), "servers");
        if (!member.value().is_array()) {
          log_error(signature, "json is not an array of server objects");
          return 2;
        }
        const array& servers = member.value().as_array();
        if (servers.empty()) {
          // A last page can be empty when the one before it was full; that is no news.
          if (last_query.empty())
            KrLogStream(KrLogLvl::Info)
                << signature << ": array of server objects is empty" << std::endl;
          return 0;
        }
        for (const value& server : servers) {
          if (!server.is_object()) {
            log_error(signature, "json value is not an object: server");
            return 2;
          }
          if (server.as_object().empty()) {
            log_error(signature, "json object value is empty. Expected server info");
            return 2;
          }
          zurozo_vm_info entry;
          for (const auto& field : server.as_object()) {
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
      if (next_query == last_query) {
        log_error(signature, "the server list names the same page again: " + next_query);
        return 2;
      }
      last_query = next_query;
      url = first_page + "?" + next_query;
    }
  });
}

int curlAPI::get_server_status(const std::string& id, std::string& status) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 2, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/servers/" + id, RequestType::Get, reply, "",
                                 false, true) != 0)
      return 2;
    if (http_code == 404) {
      status = "DELETED";
      return 0;
    }
    value parsed;
    if (parse_result_string(reply, parsed) != 0) return 7;
    if (parsed.as_object().empty()) {
      log_error(signature, "server object is empty");
      return 7;
    }
    for (const auto& member : parsed.as_object()) {
      if (member.key() == "itemNotFound") {
        status = "DELETED";
      } else if (member.key() == "server") {
        if (!member.value().is_object()) {
          log_error(signature, "json value is not an object");
          return 7;
        }
        if (member.value().as_object().empty()) {
          log_error(signature, "json object is empty. Expected server info");
          return 7;
        }
        if (const value* found = member.value().as_object().if_contains("status"))
          status = string_value(*found);
      }
    }
    return 0;
  });
}

namespace {

// One "addresses" network's array into the record; 0 or 6.
int read_addresses(const char* signature, const std::string& network, const value& addresses,
                   const network_ports& ports, bool full, server_conf& sc) {
  sc.network_name = network;
  if (!addresses.is_array()) {
    log_error(signature, "json is not an array of addresses");
    return 6;
  }
  if (addresses.as_array().empty()) {
    log_error(signature, "Addresses array is empty");
    return 6;
  }
  for (const value& element : addresses.as_array()) {
    if (!element.is_object()) {
      log_error(signature, "json value is not an object: address");
      return 6;
    }
    if (element.as_object().empty()) {
      log_error(signature, "json object value is empty. Expected address info");
      return 6;
    }
    vm_address address;
    for (const auto& field : element.as_object()) {
      if (field.key() == "version")
        address.ip_version = json_text(field.value());
      else if (field.key() == "addr")
        address.addr = stripped_text(field.value());
      else if (field.key() == "OS-EXT-IPS:type")
        address.type = stripped_text(field.value());
      else if (field.key() == "OS-EXT-IPS-MAC:mac_addr")
        address.mac_addr = stripped_text(field.value());
    }
    address.network_id = get_network_id_by_ip(address.addr, ports);
    if (full && address.network_id.empty()) {
      log_error(signature, "Unable to find network_id for an ip address: " +
                               krevanto::as_quoted_single(address.addr));
      return 6;
    }
    sc.addresses.push_back(address);
  }
  return 0;
}

// The stripped text of every member of every object of an array member; 0 or 6.
struct ListMessages {
  const char* not_array;
  const char* empty_array;
  const char* not_object;
  const char* empty_object;
};

int read_object_list(const char* signature, const value& list, const ListMessages& messages,
                     std::vector<std::string>& out) {
  if (!list.is_array()) {
    log_error(signature, messages.not_array);
    return 6;
  }
  if (list.as_array().empty()) {
    log_error(signature, messages.empty_array);
    return 6;
  }
  for (const value& element : list.as_array()) {
    if (!element.is_object()) {
      log_error(signature, messages.not_object);
      return 6;
    }
    if (element.as_object().empty()) {
      log_error(signature, messages.empty_object);
      return 6;
    }
    for (const auto& field : element.as_object()) out.push_back(stripped_text(field.value()));
  }
  return 0;
}

const ListMessages kSecurityGroups = {"json is not an array of security groups",
                                      "security groups array is empty",
                                      "json value is not an object: security group",
                                      "json object value is empty. Expected security group info"};
const ListMessages kAttachedVolumes = {"json is not an array of attached volumes",
                                       "attached volumes array is empty",
                                       "json value is not an object: attached volume",
                                       "json object value is empty. Expected attached volume info"};

void read_image(const value& image, server_conf& sc) {
  if (image.is_string()) {
    sc.image_id = string_value(image);
  } else if (image.is_object()) {
    const value* id = image.as_object().if_contains("id");
    if (id == nullptr)
      KrLogStream(KrLogLvl::Warning)
          << "Image element of server config doesn't have an id key" << std::endl;
    else if (!id->is_string())
      KrLogStream(KrLogLvl::Warning)
          << "Image element id of server config is not a string" << std::endl;
    else
      sc.image_id = string_value(*id);
  } else {
    KrLogStream(KrLogLvl::Warning)
        << "Image element of server config has unknown type" << std::endl;
  }
}

// The members of the "server" object into the record; 0 or 6.
int read_server(const char* signature, const std::string& id, const object& server,
                const network_ports& ports, bool full, server_conf& sc) {
  struct TextMember {
    const char* key;
    std::string server_conf::*member;
  };
  static const TextMember text_members[] = {
      {"id", &server_conf::id},
      {"name", &server_conf::name},
      {"status", &server_conf::status},
      {"tenant_id", &server_conf::tenant_id},
      {"user_id", &server_conf::user_id},
      {"hostId", &server_conf::host_id},
      {"accessIPv4", &server_conf::access_ipv4},
      {"accessIPv6", &server_conf::access_ipv6},
      {"OS-DCF:diskConfig", &server_conf::disk_config},
      {"OS-EXT-AZ:availability_zone", &server_conf::availability_zone},
      {"config_drive", &server_conf::config_drive},
      {"OS-EXT-SRV-ATTR:host", &server_conf::host},
      {"OS-EXT-SRV-ATTR:instance_name", &server_conf::instance_name},
      {"OS-EXT-SRV-ATTR:hypervisor_hostname", &server_conf::hypervisor_hostname},
  };
  for (const auto& member : server) {
    const std::string key = member.key();
    const value& v = member.value();
    for (const TextMember& text : text_members)
      if (key == text.key) sc.*text.member = string_value(v);

    if (key == "metadata") {
      if (!v.is_object()) {
        log_error(signature, "json value is not an object: server metadata");
        return 6;
      }
      if (v.as_object().empty())
        KrLogStream(KrLogLvl::Info)
            << signature << ": json object value is empty. Expected server metadata" << std::endl;
      for (const auto& entry : v.as_object())
        sc.metadata.emplace_back(std::string(entry.key()), json_text(entry.value()));
    } else if (key == "image") {
      read_image(v, sc);
    } else if (key == "flavor") {
      if (!v.is_object()) {
        log_error(signature, "json value is not an object: flavor");
        return 6;
      }
      if (v.as_object().empty()) {
        log_error(signature, "json object value is empty. Expected flavor info");
        return 6;
      }
      if (const value* flavor_id = v.as_object().if_contains("id"))
        sc.flavor_id = stripped_text(*flavor_id);
    } else if (key == "addresses") {
      if (!v.is_object()) {
        log_error(signature, "json value is not an object: addresses");
        return 6;
      }
      if (v.as_object().empty())
        KrLogStream(KrLogLvl::Info)
            << signature
            << ": json object's 'address' value is empty. VM: " << krevanto::as_quoted_single(id)
            << " doesn't have network adapters" << std::endl;
      for (const auto& network : v.as_object())
        if (read_addresses(signature, std::string(network.key()), network.value(), ports, full,
                           sc) != 0)
          return 6;
    } else if (key == "key_name") {
      if (!v.is_null()) sc.key_name = string_value(v);
    } else if (key == "security_groups") {
      if (read_object_list(signature, v, kSecurityGroups, sc.security_groups) != 0) return 6;
    } else if (key == "os-extended-volumes:volumes_attached") {
      if (read_object_list(signature, v, kAttachedVolumes, sc.volumes_attached) != 0) return 6;
    }
  }
  return 0;
}

}  // namespace

int curlAPI::get_server_config(const std::string& id, server_conf& sc, bool full, bool admin) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/servers/" + id, RequestType::Get, reply, "",
                                 admin, true) != 0)
      return 2;
    value parsed;
    if (parse_result_string(reply, parsed) != 0) return 6;
    const object& top = parsed.as_object();
    if (top.empty()) {
      log_error(signature, "server object is empty");
      return 6;
    }
    // The configuration is saved into the backup: an error reply must not pass for a server
    // that has nothing.
    if (is_error_reply(signature, top, "server")) return 6;

    network_ports ports;
    if (full) {
      if (get_network_ports(ports) != 0) {
        log_error(signature, "Unable to get list of network ports for server: " + id);
        return 6;
      }
      if (get_anti_affinity_group_id(id, sc.anti_affinity_group) != 0) {
        log_error(signature, "Unable to get anti-affinity group id for server: " + id);
        return 6;
      }
    }
    for (const auto& member : top) {
      if (member.key() != "server") continue;
      if (!member.value().is_object()) {
        log_error(signature, "json value is not an object");
        return 6;
      }
      if (member.value().as_object().empty()) {
        log_error(signature, "json object is empty. Expected server info");
        return 6;
      }
      if (read_server(signature, id, member.value().as_object(), ports, full, sc) != 0) return 6;
    }
    return 0;
  });
}

int curlAPI::get_hypervisor_info(server_conf& sc) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 2, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/os-hypervisors/detail", RequestType::Get,
                                 reply, "", true, true) != 0)
      return 2;
    value parsed;
    if (parse_result_string(reply, parsed) != 0) return 2;
    if (parsed.as_object().empty()) {
      log_error(signature, "json object value is empty. Expected hypervisor list info");
      return 2;
    }
    std::vector<zurozo_hypervisor_info> hypervisors;
    for (const auto& member : parsed.as_object()) {
      if (!member.value().is_array()) {
        log_error(signature, "json is not an array of hypervisor objects");
        return 2;
      }
      if (member.value().as_array().empty()) {
        log_error(signature, "array of hypervisors objects is empty");
        return 1;
      }
      for (const value& element : member.value().as_array()) {
        if (!element.is_object()) {
          log_error(signature, "json value is not an object: hypervisor");
          return 2;
        }
        if (element.as_object().empty()) {
          log_error(signature, "json object value is empty. Expected hypervisor info");
          return 2;
        }
        zurozo_hypervisor_info info;
        for (const auto& field : element.as_object()) {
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

int curlAPI::get_network_ports(network_ports& ports) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(
            config.network_url +
                "/ports?fields=network_id&fields=fixed_ips&device_owner=compute:nova",
            RequestType::Get, reply, "", false, true) != 0)
      return 2;
    value parsed;
    if (parse_result_string(reply, parsed) != 0) return 6;
    const object& top = parsed.as_object();
    if (top.empty()) {
      log_error(signature, "ports main object is empty");
      return 6;
    }
    const value* list = top.if_contains("ports");
    if (list == nullptr) {
      log_error(signature, "ports array does not exists");
      return 6;
    }
    if (!list->is_array()) {
      log_error(signature, "ports array is not an array");
      return 6;
    }
    for (const value& port : list->as_array()) {
      if (!port.is_object()) {
        log_error(signature, "internal network is not an object");
        return 6;
      }
      const value& network_id = port.as_object().at("network_id");
      if (!network_id.is_string()) {
        log_error(signature, "network_id is not a string");
        return 6;
      }
      if (network_id.as_string().empty()) {
        log_error(signature, "internal network id is empty");
        return 6;
      }
      const value& fixed_ips = port.as_object().at("fixed_ips");
      if (!fixed_ips.is_array()) {
        log_error(signature, "internal fixed_ips is not an array");
        return 6;
      }
      for (const value& fixed_ip : fixed_ips.as_array()) {
        if (!fixed_ip.is_object()) {
          log_error(signature, "internal fixed_ips object is not an object");
          return 6;
        }
        const value& address = fixed_ip.as_object().at("ip_address");
        if (!address.is_string()) {
          log_error(signature, "internal ip_address object is not a string");
          return 6;
        }
        if (address.as_string().empty()) {
          log_error(signature, "internal ip_address is empty");
          return 6;
        }
        ports.emplace_back(string_value(address), string_value(network_id));
      }
    }
    return 0;
  });
}

int curlAPI::get_anti_affinity_group_id(const std::string& server_id, std::string& group_id) {
  const char* const signature = __PRETTY_FUNCTION__;
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/os-server-groups", RequestType::Get, reply,
                                 "", false, true) != 0)
      return 2;
    if (http_code != 200) {
      log_error(signature, "got unexpected http return code: " + std::to_string(http_code));
      return 6;
    }
    value parsed;
    if (parse_result_string(reply, parsed) != 0) return 6;
    const object& top = parsed.as_object();
    if (top.empty()) {
      log_error(signature, "server_groups main object is empty");
      return 6;
    }
    const value* groups = top.if_contains("server_groups");
    if (groups == nullptr) {
      log_error(signature, "server_groups array does not exists");
      return 6;
    }
    if (!groups->is_array()) {
      log_error(signature, "server_groups array is not an array");
      return 6;
    }
    for (const value& group : groups->as_array()) {
      if (!group.is_object()) {
        log_error(signature, "internal server group is not an object");
        return 6;
      }
      const value& id = group.as_object().at("id");
      if (!id.is_string()) {
        log_error(signature, "server_group_id is not a string");
        return 6;
      }
      if (id.as_string().empty()) {
        log_error(signature, "internal server group id is empty");
        return 6;
      }
      const value& members = group.as_object().at("members");
      if (!members.is_array()) {
        log_error(signature, "members of server group is not an array");
        return 6;
      }
      bool holds_server = false;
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
