/*
 * Maps short names of curlAPI member functions to the exact text that begins each of their log
 * messages. CloudSuite::logged uses that text to build the prefix "Level: <text>: " it looks for.
 * The table is built once, on first use, and lookups go through cloud_signature(), which never
 * throws. A name missing from the table comes back as a text that no client log line starts with.
 * Matching is character for character, so spacing such as "> >&" must stay exactly as written. So
 * must the mix of "const string&" and "std::__cxx11::string&" spellings.
 */
#pragma once
// The function names with which the cloud client's messages begin, written out as the system
// writes them: messages are compared with these texts, not with what a compiler would print.
#include <map>
#include <string>

// Returns a function-local static, so the map is built on the first call, once per program. The
// language guarantees that this initialisation runs only once, even if first calls happen
// concurrently.
inline const std::map<std::string, std::string>& cloud_signatures() {
  // Keys are the names that tests pass as `function`. The two remove_volumes overloads need
  // distinct keys, hence the "(ids)" and "(records)" suffixes, each holding the text of one
  // overload.
  static const std::map<std::string, std::string> signatures = {
      {"get_subnet_cidrs",
       "int curlAPI::get_subnet_cidrs(const string&, std::vector<std::__cxx11::basic_string<char> "
       ">&)"},
      {"get_ip_holders",
       "int curlAPI::get_ip_holders(const string&, const string&, "
       "std::vector<std::pair<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> > "
       ">&)"},
      {"get_project_network_ids",
       "int curlAPI::get_project_network_ids(std::vector<std::__cxx11::basic_string<char> >&)"},
      {"get_server_fault", "int curlAPI::get_server_fault(const string&, std::__cxx11::string&)"},
      {"set_volume_bootable", "int curlAPI::set_volume_bootable(const string&)"},
      {"set_volume_image_metadata",
       "int curlAPI::set_volume_image_metadata(const string&, const volume_image_metadata&)"},
      {"anti_affinity_group_exists",
       "int curlAPI::anti_affinity_group_exists(const string&, bool&)"},
      {"keep_volumes_on_server_deletion",
       "int curlAPI::keep_volumes_on_server_deletion(const string&, const string&, "
       "std::vector<std::__cxx11::basic_string<char> >&)"},
      {"get_volume_deletion_flags",
       "int curlAPI::get_volume_deletion_flags(const string&, "
       "std::vector<std::pair<std::__cxx11::basic_string<char>, bool> >&)"},
      {"set_volume_deleted_with_server",
       "int curlAPI::set_volume_deleted_with_server(const string&, const string&, bool)"},
      {"get_attached_volume_ids",
       "int curlAPI::get_attached_volume_ids(const string&, "
       "std::vector<std::__cxx11::basic_string<char> >&)"},
      {"attach_volume",
       "int curlAPI::attach_volume(const string&, const string&, std::__cxx11::string&)"},
      {"create_server",
       "int curlAPI::create_server(const string&, const zurozo_server_parameters&, server_conf&)"},
      {"create_snapshot",
       "int curlAPI::create_snapshot(const string&, const volume&, std::__cxx11::string&)"},
      {"create_volume",
       "int curlAPI::create_volume(const volume&, std::__cxx11::string&, std::__cxx11::string)"},
      {"delete_server", "int curlAPI::delete_server(const string&)"},
      {"delete_server_full", "int curlAPI::delete_server_full(const string&)"},
      {"delete_snapshot", "int curlAPI::delete_snapshot(const string&)"},
      {"delete_volume", "int curlAPI::delete_volume(const string&)"},
      {"detach_volume", "int curlAPI::detach_volume(const string&, const string&)"},
      {"detach_volumes",
       "int curlAPI::detach_volumes(const std::set<std::__cxx11::basic_string<char> >&, const "
       "string&)"},
      {"wait_for_attachments_to_settle",
       "int curlAPI::wait_for_attachments_to_settle(const "
       "std::set<std::__cxx11::basic_string<char> "
       ">&, const string&, std::set<std::__cxx11::basic_string<char> >&, unsigned int&)"},
      {"get_anti_affinity_group_id",
       "int curlAPI::get_anti_affinity_group_id(const string&, std::__cxx11::string&)"},
      {"get_api_version", "int curlAPI::get_api_version(const string&, std::__cxx11::string&)"},
      {"get_hypervisor_info", "int curlAPI::get_hypervisor_info(server_conf&)"},
      {"get_identity_version",
       "int curlAPI::get_identity_version(const string&, std::__cxx11::string&)"},
      {"get_network_ports", "int curlAPI::get_network_ports(network_ports&)"},
      {"get_network_version",
       "int curlAPI::get_network_version(const string&, std::__cxx11::string&)"},
      {"get_objects_ids",
       "int curlAPI::get_objects_ids(const string&, const string&, "
       "std::vector<std::__cxx11::basic_string<char> >&)"},
      {"get_server_config",
       "int curlAPI::get_server_config(const string&, server_conf&, bool, bool)"},
      {"get_server_list", "int curlAPI::get_server_list(std::vector<zurozo_vm_info>&)"},
      {"get_server_status", "int curlAPI::get_server_status(const string&, std::__cxx11::string&)"},
      {"get_snapshot_status",
       "int curlAPI::get_snapshot_status(const string&, std::__cxx11::string&)"},
      {"get_volume_info", "int curlAPI::get_volume_info(const string&, volume&)"},
      {"get_volume_status", "int curlAPI::get_volume_status(const string&, std::__cxx11::string&)"},
      {"get_volume_attached_servers",
       "int curlAPI::get_volume_attached_servers(const string&, std::__cxx11::string&, "
       "std::vector<std::__cxx11::basic_string<char> >&, "
       "std::vector<std::__cxx11::basic_string<char> >*)"},
      {"login", "int curlAPI::login(bool)"},
      {"process_curl_api_request",
       "int curlAPI::process_curl_api_request(const string&, const RequestType&, "
       "std::__cxx11::string&, const string&, bool, bool)"},
      {"remove_volumes(ids)",
       "void curlAPI::remove_volumes(const std::set<std::__cxx11::basic_string<char> >&)"},
      {"remove_volumes(records)", "void curlAPI::remove_volumes(const std::vector<volume>&)"},
  };
  // Every call returns the same map, so a caller may keep the reference for the life of the
  // program.
  return signatures;
}

// The signature of curlAPI::`function`; a name that the table lacks fails the case.
inline std::string cloud_signature(const std::string& function) {
  // Example: "delete_volume" gives "int curlAPI::delete_volume(const string&)". So logged("Error",
  // "delete_volume", "returned code: 500") looks for lines that begin "Error: int
  // curlAPI::delete_volume(const string&): returned code: 500".
  const auto found = cloud_signatures().find(function);
  // An unknown name never throws. Its fallback text makes logged() return false, so the
  // expectation fails and names the case rather than aborting the test program.
  return found == cloud_signatures().end() ? "(no signature for " + function + ")" : found->second;
}
