#pragma once
// Plain records of the Zurozo module: the module configuration that every cloud client is built
// on, the discovered API versions, one entry of the server list and the in-guest script settings.
#include <cstdint>
#include <string>

struct zurozo_api_version {
  std::string identity;
  std::string compute;
  std::string volume;
  std::string network;
  // The newest microversion that the compute service offers ("2.93"); empty until discovered.
  std::string compute_max_microversion;
};

// The network version is discovered separately and, like the compute microversion, does not take
// part in the comparison.
inline bool operator==(const zurozo_api_version& a, const zurozo_api_version& b) {
  return a.identity == b.identity && a.compute == b.compute && a.volume == b.volume;
}
inline bool operator!=(const zurozo_api_version& a, const zurozo_api_version& b) {
  return !(a == b);
}

struct conf {
  std::string identity_url;
  std::string compute_url;
  std::string volume_url;
  std::string network_url;
  std::string project_id;
  std::string username;
  std::string password;
  std::string admin_name;
  std::string admin_password;
  std::string domain;
  std::string krevanto_vm_name;
  std::string krevanto_vm_id;
  std::string ca_info;
  bool enable_ssl = false;
  unsigned int timeout = 5;
  zurozo_api_version api_version;
  bool curl_verbose = false;
  // Set by the configuration reader when the file switches enable_ssl off in so many words;
  // only then does the cloud client skip certificate verification (the default of enable_ssl
  // alone cannot tell "not configured" from "off").
  bool ssl_verify_explicitly_off = false;
};

struct zurozo_vm_info {
  std::string id;
  std::string name;
  std::string status;
};

struct zurozo_module_conf {
  std::string script_before_snapshot;
  std::string script_after_snapshot;
  std::uint32_t execution_script_timeout = 5;
};
