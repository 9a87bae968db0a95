// The server groups and networks a restored server may be put into, and whether a captured
// server group still exists.
#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"
#include "common/kr_logger.h"
#include "common/kr_quoting.h"

using boost::json::object;
using boost::json::value;
using cloud_operation::guarded;
using cloud_operation::log_error;
using json_values::string_value;

// Sends a GET to compute_url plus "/" plus name, then appends the "id" of each object in the array
// under key to ids. ids is never cleared, so a failure partway through leaves the ids read before
// it in place. Every failure returns 2; success returns 0.
int curlAPI::get_objects_ids(const std::string& name, const std::string& key,
                             std::vector<std::string>& ids) {
  const char* const signature =
      "int curlAPI::get_objects_ids(const string&, const string&, "
      "std::vector<std::__cxx11::basic_string<char> >&)";
  return guarded(signature, 2, [&]() -> int {
    const std::string url = config.compute_url + "/" + name;
    std::string reply;
    if (process_curl_api_request(url, RequestType::Get, reply, "", false, true) != 0) {
      log_error(signature, "unable to send GET requets to URL: " + krevanto::as_quoted_single(url));
      return 2;
    }
    // Only 200 counts as a listing; any other code, a 404 included, is a failure.
    if (http_code != 200) {
      log_error(signature, "got unexpected http return code: " + std::to_string(http_code));
      return 2;
    }
    boost::json::array list;
    if (!read_lookup_array(signature, reply, key, list)) return 2;
    for (const value& element : list) {
      if (!element.is_object()) {
        log_error(signature, "internal " + key + " is not an object");
        return 2;
      }
      const value& id = element.as_object().at("id");
      // An id that is not a string, or is empty, fails the whole listing instead of being skipped.
      if (!cloud_operation::non_empty(signature, id.if_string(), key + " id is not a string",
                                      "internal " + key + " id is empty"))
        return 2;
      ids.push_back(string_value(id));
    }
    return 0;
  });
}

// GET compute_url/os-server-groups, with the ids read from its "server_groups" array.
int curlAPI::get_server_group_ids(std::vector<std::string>& ids) {
  return get_objects_ids("os-server-groups", "server_groups", ids);
}

int curlAPI::get_network_ids(std::vector<std::string>& ids) {
  return get_objects_ids("os-networks", "networks", ids);
}

// Sets exists only when it returns 0: true for a 200 reply holding "server_group", false for a 404
// reply holding "itemNotFound". A failed request returns 2, and every other reply, an unreadable
// one included, returns 6. create_server turns false into a Warning and creates the server outside
// the group.
int curlAPI::anti_affinity_group_exists(const std::string& group_id, bool& exists) {
  const char* const signature = "int curlAPI::anti_affinity_group_exists(const string&, bool&)";
  return guarded(signature, 6, [&]() -> int {
    const std::string url = config.compute_url + "/os-server-groups/" + group_id;
    std::string reply;
    if (process_curl_api_request(url, RequestType::Get, reply, "", false, true) != 0) return 2;
    object top;
    // The body is parsed before the code is looked at, so even a 404 reply must carry a readable
    // object to count as a missing group.
    if (!read_reply_object(signature, reply, "anti-affinity main object is empty", top)) return 6;
    if (http_code == 404) {
      if (top.contains("itemNotFound")) {
        KrLogStream(KrLogLvl::Warning)
            << signature << ": anti-affinity server group " << krevanto::as_quoted_single(group_id)
            << " does not exists" << std::endl;
        exists = false;
        return 0;
      }
      KrLogStream(KrLogLvl::Error)
          << signature << "Invalid reply for URL: " << krevanto::as_quoted_single(url)
          << ", HTTP return code: " << http_code << std::endl;
      return 6;
    }
    if (http_code == 200) {
      if (top.contains("server_group")) {
        exists = true;
        return 0;
      }
      log_error(signature, "anti-affinity server group internal object does not exists");
      return 6;
    }
    log_error(signature, "got unexpected HTTP return code: " + std::to_string(http_code));
    return 6;
  });
}
