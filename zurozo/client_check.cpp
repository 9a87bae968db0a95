// The client check, the resource lookup and the listings: the module's read-only view of the cloud.
#include <functional>
#include <iostream>
#include <vector>

#include "cloud/curl_api.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_version.h"
#include "zurozo/kr_module_zurozo.h"

namespace {

// Strips a single leading 'v', so "v3.14" becomes "3.14"; an empty string, or one without that
// prefix, comes back unchanged.
std::string without_leading_v(const std::string& version) {
  return !version.empty() && version[0] == 'v' ? version.substr(1) : version;
}

// The (identity, compute, volume) version sets this module is known to work with.
const zurozo_api_version kSupportedVersions[] = {
    {"3.10", "2.60", "3.50", "", ""},
    {"3.14", "2.87", "3.62", "", ""},
};

}  // namespace

// The module version is the current product version string with a fixed suffix appended after a
// dot.
std::string KrModuleZurozo::get_full_module_version() {
  return krevanto::version_current_string + "." + "d6bd411";
}

// Asks each service for its version in turn. config.api_version is written only when all four
// answer, so any failure leaves the previous value in place.
bool KrModuleZurozo::load_api_version(bool verbose) {
  curlAPI api(config);
  std::string identity, compute, volume, network, compute_microversion;
  struct Step {
    const char* service;
    std::function<int()> ask;
  };
  // The order decides which failure gets logged: the first service whose call returns nonzero
  // stops the loop, and the later services are never asked. The compute call is also handed
  // compute_microversion.
  const Step steps[] = {
      {"identity", [&] { return api.get_identity_version(config.identity_url, identity); }},
      {"compute",
       [&] { return api.get_api_version(config.compute_url, compute, &compute_microversion); }},
      {"volume", [&] { return api.get_api_version(config.volume_url, volume); }},
      {"network", [&] { return api.get_network_version(config.network_url, network); }},
  };
  for (const auto& step : steps) {
    if (step.ask() != 0) {
      KrLogStream(KrLogLvl::Error)
          << "bool KrModuleZurozo::load_api_version(bool): unable to work with Zurozo "
          << step.service << " API on current host: " << config.krevanto_vm_name << std::endl;
      return false;
    }
  }
  if (verbose) {
    KrLogStream(KrLogLvl::Info) << "Identity API version: " << identity << std::endl;
    KrLogStream(KrLogLvl::Info) << "Compute version: " << compute << std::endl;
    KrLogStream(KrLogLvl::Info) << "Volume version: " << volume << std::endl;
    KrLogStream(KrLogLvl::Info) << "Network version: " << network << std::endl;
  }
  // Identity, compute, volume and network are stored without their 'v' prefix so they can be
  // compared with the plain entries of kSupportedVersions. The compute microversion is stored as
  // received.
  config.api_version = zurozo_api_version{without_leading_v(identity), without_leading_v(compute),
                                          without_leading_v(volume), without_leading_v(network),
                                          compute_microversion};
  return true;
}

// Returns 2 when any version cannot be read. Otherwise it returns the result of check_resource
// with an empty id, which only checks that the module's own VM exists. An unsupported version set
// only logs a warning.
int KrModuleZurozo::check_client(const bool& verbose) {
  if (verbose) std::cout << "Module version: " << krevanto::version_current_string << std::endl;
  if (!load_api_version(verbose)) {
    KrLogStream(KrLogLvl::Error)
        << "virtual int KrModuleZurozo::check_client(const bool&): unable to get API version "
        << std::endl;
    return 2;
  }
  // Compares the whole stored version set with each known set; when nothing matches, the check
  // still goes on.
  bool supported = false;
  for (const auto& versions : kSupportedVersions)
    if (config.api_version == versions) supported = true;
  if (!supported) {
    KrLogStream(KrLogLvl::Warning)
        << "virtual int KrModuleZurozo::check_client(const bool&): Unsupported REST API version: "
        << "identity:" << config.api_version.identity << " compute:" << config.api_version.compute
        << " volume:" << config.api_version.volume << std::endl;
  }
  return check_resource("");
}

// Looks up the module's own VM and records its name in config. When vm_id is non-empty, it also
// checks that vm_id names a different existing server and copies that server into target_vm.
// Returns 14 for an empty configured id, 2 for any other failure and 0 otherwise.
int KrModuleZurozo::check_resource(const std::string& vm_id) {
  const char* const signature = "int KrModuleZurozo::check_resource(const string&)";
  if (config.krevanto_vm_id.empty()) {
    KrLogStream(KrLogLvl::Error)
        << signature
        << ": Krevanto VM id is empty. Please make sure you specified the parameter "
           "'krevanto-vm-id ' in the module config file "
        << krevanto::paths::zurozo_config() << std::endl;
    return 14;
  }
  std::vector<zurozo_vm_info> servers;
  curlAPI api(config);
  // One server list serves both lookups below.
  if (api.get_server_list(servers) != 0) return 2;

  bool found = false;
  for (const auto& server : servers) {
    if (server.id == config.krevanto_vm_id) {
      config.krevanto_vm_name = server.name;
      found = true;
      break;
    }
  }
  if (!found) {
    KrLogStream(KrLogLvl::Error) << signature << ": the VM '" << config.krevanto_vm_name
                                 << "' does not exist in Zurozo" << std::endl;
    return 2;
  }
  if (vm_id.empty()) return 0;
  // Rejects a request to back up the VM this module runs on.
  if (vm_id == config.krevanto_vm_id) {
    KrLogStream(KrLogLvl::Error) << signature << ": the VM '" << config.krevanto_vm_id
                                 << "' can't backup itself" << std::endl;
    return 2;
  }
  found = false;
  // This loop has no break, so when several servers share the id, the last match is kept in
  // target_vm.
  for (const auto& server : servers) {
    if (server.id == vm_id) {
      target_vm = server;
      found = true;
    }
  }
  if (!found) {
    KrLogStream(KrLogLvl::Error) << signature << ": there is no such VM: '" << vm_id
                                 << "' in Zurozo" << std::endl;
    return 2;
  }
  return 0;
}

bool KrModuleZurozo::get_network_version() {
  curlAPI api(config);
  std::string version;
  if (api.get_network_version(config.network_url, version) != 0) {
    KrLogStream(KrLogLvl::Error)
        << "bool KrModuleZurozo::get_network_version(): unable to work with Zurozo network API on "
           "current host: "
        << config.krevanto_vm_name << std::endl;
    return false;
  }
  // Appends the version path to network_url in place, so each successful call adds another
  // segment.
  config.network_url += "/" + version;
  return true;
}

int list_header_labels() {
  std::cout << "ID|Name|Status" << std::endl;
  return 0;
}

// Delegates to the file-level function of the same name, so this header matches the one
// list_all_resources prints.
int KrModuleZurozo::list_header_labels() { return ::list_header_labels(); }

int KrModuleZurozo::list_all_resources() { return list_all_resources(false); }

int KrModuleZurozo::list_all_resources_with_header_labels() { return list_all_resources(true); }

// Logs in before listing, unlike check_resource. Prints one "id|name|status" line per server, with
// the header first only when asked. Returns 2 if either the login or the listing fails.
int KrModuleZurozo::list_all_resources(bool header) {
  const char* const signature = "int KrModuleZurozo::list_all_resources(bool)";
  curlAPI api(config);
  if (api.login(false) != 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": unable login to url: " << config.identity_url
                                 << std::endl;
    return 2;
  }
  std::vector<zurozo_vm_info> servers;
  if (api.get_server_list(servers) != 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": unable to get list of servers" << std::endl;
    return 2;
  }
  if (header) std::cout << "ID|Name|Status" << std::endl;
  for (const auto& server : servers)
    std::cout << server.id << "|" << server.name << "|" << server.status << std::endl;
  return 0;
}

bool KrModuleZurozo::resource_exists() {
  // An empty resource fails before any request is made. A failed server list also returns false,
  // so the caller cannot tell it apart from an id that is absent.
  if (options_.resource.empty()) {
    KrLogStream(KrLogLvl::Error)
        << "virtual bool KrModuleZurozo::resource_exists(): resource is empty" << std::endl;
    return false;
  }
  curlAPI api(config);
  std::vector<zurozo_vm_info> servers;
  if (api.get_server_list(servers) != 0) return false;
  return curlAPI::server_id_exists(servers, options_.resource);
}
