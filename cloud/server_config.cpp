// The captured configuration of one server: what a backup saves as "vm.config".
#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"
#include "common/kr_logger.h"
#include "common/kr_quoting.h"

using boost::json::array;
using boost::json::object;
using boost::json::value;
using cloud_operation::guarded;
using cloud_operation::log_error;
using cloud_operation::non_empty;
using json_values::json_text;
using json_values::string_value;
using json_values::stripped_text;

namespace {

// One "addresses" network's array into the record; 0 or 6.
int read_addresses(const char* signature, const std::string& network, const value& addresses,
                   const network_ports& ports, bool full, server_conf& sc) {
  // Set for each network in turn, so with several networks the record keeps the name of the last
  // one read.
  sc.network_name = network;
  const array* elements =
      non_empty(signature, addresses.if_array(), "json is not an array of addresses",
                "Addresses array is empty");
  if (elements == nullptr) return 6;
  for (const value& element : *elements) {
    const object* fields =
        non_empty(signature, element.if_object(), "json value is not an object: address",
                  "json object value is empty. Expected address info");
    if (fields == nullptr) return 6;
    vm_address address;
    for (const auto& field : *fields) {
      // version keeps its JSON text (e.g. 4), and the other fields lose their double quotes;
      // unknown members are ignored.
      if (field.key() == "version")
        address.ip_version = json_text(field.value());
      else if (field.key() == "addr")
        address.addr = stripped_text(field.value());
      else if (field.key() == "OS-EXT-IPS:type")
        address.type = stripped_text(field.value());
      else if (field.key() == "OS-EXT-IPS-MAC:mac_addr")
        address.mac_addr = stripped_text(field.value());
    }
    // With full, an address whose network is not found among ports fails the read; without full
    // the id may stay empty.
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
  // The Error lines for the four checks that read_object_list makes, in the order it makes them.
  const char* not_array;
  const char* empty_array;
  const char* not_object;
  const char* empty_object;
};

// Each member of each object becomes one entry, so [{"name": "default"}, {"name": "web"}] appends
// default and web. An empty array or an empty object fails with 6.
int read_object_list(const char* signature, const value& list, const ListMessages& messages,
                     std::vector<std::string>& out) {
  const array* elements =
      non_empty(signature, list.if_array(), messages.not_array, messages.empty_array);
  if (elements == nullptr) return 6;
  for (const value& element : *elements) {
    const object* fields =
        non_empty(signature, element.if_object(), messages.not_object, messages.empty_object);
    if (fields == nullptr) return 6;
    for (const auto& field : *fields) out.push_back(stripped_text(field.value()));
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

// Takes the image id from a string or from the id member of an object. Anything else only logs a
// Warning and leaves image_id unchanged, so the image never fails the read.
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
  // Maps each plain member key to its server_conf field.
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
    // Each listed key is read with string_value, so a null or non-string value throws, and guarded
    // in get_server_config turns that into 6.
    for (const TextMember& text : text_members)
      if (key == text.key) sc.*text.member = string_value(v);

    if (key == "metadata") {
      if (!v.is_object()) {
        log_error(signature, "json value is not an object: server metadata");
        return 6;
      }
      // An empty metadata object is allowed and only logged at Info level.
      if (v.as_object().empty())
        KrLogStream(KrLogLvl::Info)
            << signature << ": json object value is empty. Expected server metadata" << std::endl;
      // Values keep their JSON text, so a string value is stored with its double quotes.
      for (const auto& entry : v.as_object())
        sc.metadata.emplace_back(std::string(entry.key()), json_text(entry.value()));
    } else if (key == "image") {
      read_image(v, sc);
    } else if (key == "flavor") {
      const object* flavor =
          non_empty(signature, v.if_object(), "json value is not an object: flavor",
                    "json object value is empty. Expected flavor info");
      if (flavor == nullptr) return 6;
      // A flavor without an id leaves flavor_id unchanged; the id is stored without its quotes.
      if (const value* flavor_id = flavor->if_contains("id"))
        sc.flavor_id = stripped_text(*flavor_id);
    } else if (key == "addresses") {
      if (!v.is_object()) {
        log_error(signature, "json value is not an object: addresses");
        return 6;
      }
      // A server without networks is allowed; only the Info line marks it.
      if (v.as_object().empty())
        KrLogStream(KrLogLvl::Info)
            << signature
            << ": json object's 'address' value is empty. VM: " << krevanto::as_quoted_single(id)
            << " doesn't have network adapters" << std::endl;
      // The first network whose addresses fail to read stops the read with 6.
      for (const auto& network : v.as_object())
        if (read_addresses(signature, std::string(network.key()), network.value(), ports, full,
                           sc) != 0)
          return 6;
    } else if (key == "key_name") {
      // A null key_name leaves the field unchanged; any other non-string value throws.
      if (!v.is_null()) sc.key_name = string_value(v);
    } else if (key == "security_groups") {
      // A missing member leaves the list empty, but an empty array that is present fails with 6.
      if (read_object_list(signature, v, kSecurityGroups, sc.security_groups) != 0) return 6;
    } else if (key == "os-extended-volumes:volumes_attached") {
      if (read_object_list(signature, v, kAttachedVolumes, sc.volumes_attached) != 0) return 6;
    }
  }
  return 0;
}

}  // namespace

// Reads one server into sc. It returns 2 when the request fails, 6 for an error reply, a malformed
// server, a failed lookup or any exception, and 0 otherwise. With full it also fetches the
// project's ports, needed to give each address its network id, and the server's anti-affinity
// group.
int curlAPI::get_server_config(const std::string& id, server_conf& sc, bool full, bool admin) {
  const char* const signature =
      "int curlAPI::get_server_config(const string&, server_conf&, bool, bool)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/servers/" + id, RequestType::Get, reply, "",
                                 admin, true) != 0)
      return 2;
    // The configuration is saved into the backup: an error reply must not pass for a server
    // that has nothing.
    value member;
    if (!read_checked_reply(signature, reply, "server", "server", member)) return 6;

    network_ports ports;
    if (full) {
      // The ports are fetched only with full; without it, read_addresses gets an empty list.
      if (get_network_ports(ports) != 0) {
        log_error(signature, "Unable to get list of network ports for server: " + id);
        return 6;
      }
      // A server in no group keeps anti_affinity_group as it was, and the read still succeeds.
      if (get_anti_affinity_group_id(id, sc.anti_affinity_group) != 0) {
        log_error(signature, "Unable to get anti-affinity group id for server: " + id);
        return 6;
      }
    }
    // read_checked_reply only ensures that the member exists; this checks that it is a non-empty
    // object.
    const object* server = cloud_operation::wrapped_object(signature, member, "server");
    if (server == nullptr || read_server(signature, id, *server, ports, full, sc) != 0) return 6;
    return 0;
  });
}
