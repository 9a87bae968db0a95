// Servers made by a restore, booting from a restored volume, and the deletion of servers alone or
// with their volumes.
#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"
#include "common/kr_clock.h"
#include "common/kr_interruption.h"
#include "common/kr_logger.h"
#include "common/kr_quoting.h"

using boost::json::object;
using boost::json::value;
using cloud_operation::guarded;
using cloud_operation::log_error;
using json_values::string_value;

namespace {

const int kWaitPolls = 300;

// Where the other requests send null for "no value" (an empty text or the text null), the
// compute service refuses null for these members at its default microversion: they are left out.
bool has_value(const std::string& text) { return !text.empty() && text != "null"; }

// `"key": "text"` after `separator` when the text has a value, appended to `out`.
void add_text_member(std::string& out, bool& first, const char* separator, const char* key,
                     const std::string& text) {
  if (!has_value(text)) return;
  if (!first) out += separator;
  first = false;
  out += std::string("\"") + key + "\": " + json_values::quoted(text);
}

std::string networks_of(const zurozo_server_parameters& params, const server_conf& sc) {
  std::string out = "\"networks\": [";
  if (!params.network_uuid.empty()) {
    out += "{";
    bool first = true;
    add_text_member(out, first, ",", "uuid", params.network_uuid);
    add_text_member(out, first, ",", "fixed_ip", params.fixed_ip);
    out += "}";
  } else {
    for (std::size_t i = 0; i < sc.addresses.size(); ++i) {
      if (i != 0) out += ",";
      out += "{";
      bool first = true;
      add_text_member(out, first, ",", "uuid", sc.addresses[i].network_id);
      add_text_member(out, first, ",", "fixed_ip", sc.addresses[i].addr);
      out += "}";
    }
  }
  return out + "],";
}

}  // namespace

int curlAPI::create_server(const std::string& boot_volume_id,
                           const zurozo_server_parameters& params, server_conf& sc) {
  const char* const signature =
      "int curlAPI::create_server(const string&, const zurozo_server_parameters&, server_conf&)";
  return guarded(signature, 7, [&]() -> int {
    std::string body = "{\"server\": {";
    bool first = true;
    add_text_member(body, first, ", ", "name", sc.name);
    add_text_member(body, first, ", ", "availability_zone", sc.availability_zone);
    if (has_value(sc.flavor_id)) {
      if (!first) body += ", ";
      first = false;
      body += "\"flavorRef\" : " + json_values::quoted(sc.flavor_id);
    }
    if (!first) body += ", ";
    body += "\"security_groups\": [";
    bool first_group = true;
    for (const std::string& group : sc.security_groups) {
      if (!has_value(group)) continue;  // an entry without a name names nothing
      if (!first_group) body += ",";
      first_group = false;
      body += "{\"name\": " + json_values::quoted(group) + "}";
    }
    body += "], \"metadata\": {";
    for (std::size_t i = 0; i < sc.metadata.size(); ++i) {
      if (i != 0) body += ", ";
      // The value was captured as JSON text; it goes back as that one value and nothing more.
      body += json_values::quoted(sc.metadata[i].first) + ": " +
              json_values::value_or_string(sc.metadata[i].second);
    }
    body += "},";
    body += networks_of(params, sc);
    body += "\"block_device_mapping_v2\": [{\"uuid\": " + json_values::quoted(boot_volume_id) +
            ", \"source_type\": \"volume\", \"destination_type\": \"volume\", \"boot_index\": 0, "
            "\"delete_on_termination\": false}]}";

    std::string group;
    if (params.use_server_group) {
      group = params.server_group_id;
    } else if (!sc.anti_affinity_group.empty()) {
      bool exists = false;
      if (anti_affinity_group_exists(sc.anti_affinity_group, exists) != 0) {
        log_error(signature, "unable to check existance of anti-affinity group " +
                                 krevanto::as_quoted_single(sc.anti_affinity_group));
        return 7;
      }
      if (exists)
        group = sc.anti_affinity_group;
      else
        KrLogStream(KrLogLvl::Warning) << "VM will be restored out of anti-affinity group "
                                       << krevanto::as_quoted_single(sc.anti_affinity_group)
                                       << " because it does not exist" << std::endl;
    }
    if (!group.empty())
      body += ", \"OS-SCH-HNT:scheduler_hints\": { \"group\": " + json_values::quoted(group) + "}";
    body += "}";

    std::string reply;
    if (process_curl_api_request(config.compute_url + "/servers", RequestType::Post, reply, body,
                                 false, true) != 0)
      return 2;
    return read_strict_reply(signature, reply, "server", "server", 7, [&](const object& server) {
      // Without the new id the caller would wait for, and attach volumes to, the server the
      // record was captured from.
      const value* found = server.if_contains("id");
      const std::string id = found == nullptr ? std::string() : string_value(*found);
      if (id.empty()) {
        log_error(signature, "got empty ID of created server");
        return 7;
      }
      sc.id = id;
      return 0;
    });
  });
}

int curlAPI::get_server_fault(const std::string& id, std::string& message) {
  const char* const signature =
      "int curlAPI::get_server_fault(const string&, std::__cxx11::string&)";
  return guarded(signature, 7, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/servers/" + id, RequestType::Get, reply, "",
                                 false, true) != 0)
      return 2;
    return read_strict_reply(signature, reply, "server", "server", 7, [&](const object& server) {
      message.clear();
      const value* fault = server.if_contains("fault");
      if (fault == nullptr || !fault->is_object()) return 0;
      const value* text = fault->as_object().if_contains("message");
      if (text != nullptr && text->is_string()) message = string_value(*text);
      return 0;
    });
  });
}

int curlAPI::delete_server(const std::string& id) {
  const char* const signature = "int curlAPI::delete_server(const string&)";
  return guarded(signature, 6, [&]() -> int {
    if (const int result = request_deletion(signature, config.compute_url + "/servers/" + id))
      return result;
    return wait_for_server_deletion(signature, id, false);
  });
}

int curlAPI::wait_for_server_deletion(const char* signature, const std::string& id,
                                      bool stop_for_ending) {
  std::string status;
  for (int poll = 1;; ++poll) {
    krevanto::sleep_seconds(1);
    if (get_server_status(id, status) != 0) {
      log_error(signature, "unable to get status of server: '" + id + "'");
      return 7;
    }
    if (status == "DELETED") return 0;
    if (stop_for_ending && krevanto::interruption::ending_waits()) return 1;
    if (poll == kWaitPolls) {
      log_error(signature, "unable to delete server '" + id + "'. Break by timeout " +
                               std::to_string(kWaitPolls));
      return 7;
    }
  }
}

int curlAPI::delete_server_full(const std::string& id,
                                const std::map<std::string, std::string>& volume_names) {
  const char* const signature = "int curlAPI::delete_server_full(const string&)";
  // Names the ids of `ids` from `from` on, as the Error that ends the deletion says what is left.
  auto listed = [](const std::vector<std::string>& ids, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < ids.size(); ++i)
      out += (out.empty() ? "'" : ", '") + ids[i] + "'";
    return out;
  };
  try {
    KrLogStream(KrLogLvl::Info) << signature << ": Module will delete the existing VM: '" << id
                                << "'" << std::endl;
    server_conf sc;
    if (get_server_config(id, sc, false, false) != 0) {
      log_error(signature, "unable to get VM configuration: '" + id + "'");
      return 6;
    }
    const std::vector<std::string>& volumes = sc.volumes_attached;
    // A terminating signal stops the deletion between two of its steps: the run that ends then
    // must leave an account of what is gone and what the user still has in the cloud.
    auto ended = [&](const char* server_state, std::size_t volumes_deleted) {
      const bool complete = volumes_deleted == volumes.size();
      std::string text = std::string(complete ? "a terminating signal came during the deletion, "
                                                "which is complete"
                                              : "the deletion is ended by a terminating signal") +
                         ": server '" + id + "' (" + krevanto::as_quoted_single(sc.name) + ") " +
                         server_state;
      for (std::size_t i = 0; i < volumes.size(); ++i) {
        text += "; volume '" + volumes[i] + "'";
        const auto name = volume_names.find(volumes[i]);
        if (name != volume_names.end())
          text += " (" + krevanto::as_quoted_single(name->second) + ")";
        text += i < volumes_deleted ? " is deleted" : " is left in the cloud";
      }
      log_error(signature, text);
      return 17;
    };
    if (krevanto::interruption::ending_waits()) return ended("is not deleted", 0);
    // The server goes first: while it runs, its disks are in use, and a server refused to be
    // deleted must keep every disk it has.
    const char* const server_signature = "int curlAPI::delete_server(const string&)";
    int deleted = request_deletion(server_signature, config.compute_url + "/servers/" + id);
    if (deleted == 0) {
      deleted = wait_for_server_deletion(server_signature, id, true);
      if (deleted == 1) return ended("is not deleted yet: its deletion was requested", 0);
    }
    if (deleted != 0) {
      log_error(signature, "unable to delete server: '" + id + "'; it is left in the cloud with " +
                               "its volume(s) " + listed(volumes, 0));
      return 6;
    }
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const std::string& volume_id = volumes[i];
      if (krevanto::interruption::ending_waits()) return ended("is deleted", i);
      // The service releases the volumes of a deleted server on its own time; one deleted with
      // the server is gone already.
      std::string status;
      bool gone = false;
      for (int poll = 1;; ++poll) {
        if (get_volume_status(volume_id, status) != 0) break;
        gone = status == "volume-does-not-exist";
        if (gone || status == "available" || status == "error" || poll == kWaitPolls) break;
        if (krevanto::interruption::ending_waits()) return ended("is deleted", i);
        krevanto::sleep_seconds(1);
      }
      if (gone) continue;
      if (delete_volume(volume_id) != 0) {
        log_error(signature, "unable to delete volume '" + volume_id + "' of the deleted server '" +
                                 id + "'; volume(s) " + listed(volumes, i) +
                                 " are left in the cloud");
        return 6;
      }
    }
    // All is gone, but the run ends with the signal that came meanwhile: say so.
    if (krevanto::interruption::ending_waits()) return ended("is deleted", volumes.size());
    KrLogStream(KrLogLvl::Info) << "Server '" << id << "' is now deleted" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    log_error(signature, std::string("exception:") + e.what());
    return 6;
  }
}
