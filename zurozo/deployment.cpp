// Deployment of a restored Zurozo server: the server of the same name replaced when the client
// asks for it, the disk images written onto volumes, and a new server booting from the restored
// boot volume with the other volumes attached in their original order.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cloud/cloud_records.h"
#include "cloud/curl_api.h"
#include "common/kr_clock.h"
#include "common/kr_interruption.h"
#include "common/kr_logger.h"
#include "common/kr_quoting.h"
#include "zurozo/kr_module_zurozo.h"

namespace {

constexpr unsigned int kWaitPolls = 300;

const char* const kDeployment = "virtual bool KrModuleZurozo::deployment(const bool&)";
const char* const kDeployVm =
    "int KrModuleZurozo::deploy_vm(const string&, const zurozo_server_parameters&, server_conf&)";
const char* const kCheckNetworks =
    "int KrModuleZurozo::check_server_networks(const server_conf&, const "
    "zurozo_server_parameters&, const string&)";

bool is_yes(const std::string& value) { return value == "true" || value == "t" || value == "y"; }

// True when `ip` is an address of the range `cidr` ("192.0.2.0/24", "2001:db8::/64"); false for
// anything that is not an address or a range.
bool address_in_range(const std::string& ip, const std::string& cidr) {
  const std::size_t slash = cidr.find('/');
  if (slash == std::string::npos || slash + 1 == cidr.size()) return false;
  const std::string base = cidr.substr(0, slash);
  const bool v6 = ip.find(':') != std::string::npos;
  if (v6 != (base.find(':') != std::string::npos)) return false;
  const int family = v6 ? AF_INET6 : AF_INET;
  unsigned char address[16] = {};
  unsigned char network[16] = {};
  if (inet_pton(family, ip.c_str(), address) != 1 || inet_pton(family, base.c_str(), network) != 1)
    return false;
  const std::string length = cidr.substr(slash + 1);
  if (length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int bits = std::stoi(length);
  if (bits > (v6 ? 128 : 32)) return false;
  for (int bit = 0; bit < bits; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((address[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

// 0 once the volume reads in-use with an attachment to the server; 7 after an Error line when
// the attachment failed, its state cannot be read, or it is not done within the wait.
int wait_attached(curlAPI& api, const server_conf& sc, const std::string& volume_id) {
  auto error = [](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << kDeployment << ": " << text << std::endl;
  };
  for (unsigned int poll = 1;; ++poll) {
    std::string status;
    std::vector<std::string> servers;
    if (api.get_volume_attached_servers(volume_id, status, servers) != 0) {
      error("unable to get status of volume: '" + volume_id + "'");
      return 7;
    }
    const bool to_server = std::find(servers.begin(), servers.end(), sc.id) != servers.end();
    if (status == "in-use" && to_server) return 0;
    // Block storage reserves the volume before the compute service answers the attachment:
    // any status but these means the attachment is over without the volume on the server.
    if (status != "reserved" && status != "attaching" && status != "in-use") {
      error("unable to attach volume '" + volume_id + "' to server '" + sc.name +
            "': the volume has status: '" + status + "'");
      return 7;
    }
    if (poll == kWaitPolls) {
      error("unable to attach volume: '" + volume_id + "' to server: '" + sc.id +
            "'. Break by timeout 300");
      return 7;
    }
    krevanto::sleep_seconds(1);
  }
}

}  // namespace

bool KrModuleZurozo::deployment(const bool& replica) {
  const std::string prefix = std::string(kDeployment) + ": ";
  auto error = [&prefix](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << prefix << text << std::endl;
  };
  try {
    std::string value;
    if (find_special_param("dd_block_size", value)) {
      dd_block_size = static_cast<std::uint32_t>(std::stoi(value));
      if (dd_block_size == 0 || dd_block_size > 100) {
        KrLogStream(KrLogLvl::Info)
            << "Selected value '" << dd_block_size
            << "' for parameter 'dd_block_size' is out of range [1, 100]" << std::endl
            << "The default value will be used: 5 (MB)" << std::endl;
        dd_block_size = 5;
      }
    }
    const bool keep_original_name =
        find_special_param("keep_original_vm_name", value) && is_yes(value);
    zurozo_server_parameters params;
    find_special_param("network_uuid", params.network_uuid);
    find_special_param("fixed_ip", params.fixed_ip);
    params.use_server_group = has_special_param_passed_from_client("server_group_id");
    if (params.use_server_group) find_special_param("server_group_id", params.server_group_id);
    std::string image_uuid;
    find_special_param("image_uuid", image_uuid);
    std::string new_name;
    find_special_param("new_name", new_name);

    if (check_resource("") != 0) {
      error("unable to get status of VM ");
      return false;
    }
    curlAPI api(config);
    if (api.login(false) != 0) {
      error("unable to login to url: " + config.identity_url);
      return false;
    }
    const std::string& directory = options_.tmp_operation_directory;
    server_conf sc;
    if (fill_server_config(directory, sc) != 0) {
      error("unable to get server info from 'vm.config' file");
      return false;
    }
    if (!new_name.empty()) sc.name = new_name;

    // Everything the restore will read is checked before anything in the cloud changes: a
    // missing or broken image must never cost the server that the restore would replace.
    std::vector<volume> backed_up;
    if (check_restore_inputs(sc, directory, backed_up) != 0) {
      error("failed to restore volumes");
      return false;
    }

    // A server that the cloud would refuse for its networks must cost neither the copy of every
    // disk nor the server it replaces (`replaced`, whose addresses are free once it is gone).
    auto networks_refused = [&](const std::string& replaced) {
      if (check_server_networks(sc, params, replaced) == 0) return false;
      error("failed to deploy VM: '" + sc.name + "'");
      return true;
    };
    // Once the old server is being deleted, a failure gives up what the restore made and names
    // the old server's volumes, which stay.
    auto fail = [&] {
      if (restore_in_progress()) remove_restore_volumes(api);
      return false;
    };
    std::vector<volume> existing;
    if (keep_original_name || replica) {
      KrLogStream(KrLogLvl::Info) << "Keeping VM with original name: "
                                  << krevanto::as_quoted_single(sc.name) << std::endl;
      std::vector<zurozo_vm_info> servers;
      if (api.get_server_list(servers) != 0) {
        error("unable to get servers list");
        return false;
      }
      std::string old_id;
      for (const auto& server : servers) {
        if (server.name != sc.name) continue;
        // The machine this module runs on is never the one a restore replaces.
        if (server.id == config.krevanto_vm_id) {
          KrLogStream(KrLogLvl::Warning)
              << prefix << "the Krevanto VM '" << server.id << "' has the name '" << sc.name
              << "'; it is not replaced" << std::endl;
          continue;
        }
        old_id = server.id;
      }
      KrLogStream(KrLogLvl::Info) << "VM with original name: '" << sc.name << "' has id: '"
                                  << old_id << "'" << std::endl;
      if (networks_refused(old_id)) return false;
      if (!old_id.empty()) {
        server_conf old;
        if (api.get_server_config(old_id, old, false, false) != 0) {
          error("unable to get VM configuration: '" + old_id + "'");
          return false;
        }
        for (const auto& id : old.volumes_attached) {
          volume v;
          if (api.get_volume_info(id, v) != 0)
            error("unable to get information for volume: '" + id + "'");
          existing.push_back(std::move(v));
        }
        bool matching = existing.size() == backed_up.size();
        for (std::size_t i = 0; matching && i < existing.size(); ++i)
          matching = existing[i].size == backed_up[i].size;
        // The old server goes, its volumes only once the restored server runs: until then they
        // are the only copy of the user's current data. A volume the compute service would
        // delete with the server (a boot volume made with the server, say) is told to stay
        // first, which clouds before compute API 2.85 cannot be told: then the server stays.
        std::string max_microversion = config.api_version.compute_max_microversion;
        if (max_microversion.empty()) {
          std::string version;
          if (api.get_api_version(config.compute_url, version, &max_microversion) != 0) {
            error("unable to get version of compute API; the server '" + old_id +
                  "' is not replaced");
            return false;
          }
          config.api_version.compute_max_microversion = max_microversion;
        }
        flags_server_id = old_id;
        if (api.keep_volumes_on_server_deletion(old_id, max_microversion, switched_flag_ids) != 0) {
          restore_deletion_flags(api);
          error("unable to keep the volumes of server '" + old_id +
                "' when it is deleted; the server is not replaced");
          return false;
        }
        replaced_server_id = old_id;
        replaced_volume_ids = old.volumes_attached;
        if (!matching) {
          KrLogStream(KrLogLvl::Info) << prefix << "Module is trying to delete the existing VM :'"
                                      << sc.name << "'" << std::endl;
          existing.clear();
        }
        // From the request on, the server may be going: the flags must then stay as they are,
        // or the volumes would go with it.
        std::vector<std::string> switched;
        switched.swap(switched_flag_ids);
        const int deleted = api.delete_server(old_id);
        if (deleted != 0) {
          error("unable to delete server'" + old_id + "'");
          // Refused: the server stays as it was, volumes and flags alike.
          if (deleted == 2 || (deleted == 6 && api.get_http_code() >= 400)) {
            switched_flag_ids.swap(switched);
            restore_deletion_flags(api);
            forget_replaced_volumes();
            return false;
          }
          for (const auto& id : switched)
            error("volume '" + id + "' of server '" + old_id +
                  "' stays set to be kept when the server is deleted, as its deletion may be "
                  "under way");
          return fail();
        }
        for (const auto& v : existing) {
          std::string status;
          if (api.get_volume_status(v.id, status) != 0) {
            error("unable to get status of volume: '" + v.id + "'");
            return fail();
          }
          if (status != "available") {
            KrLogStream(KrLogLvl::Warning)
                << prefix << "volume: '" << v.id << "' has status: '" << status
                << "' but status must be: 'available'. The existing volumes are kept until "
                   "the restored server runs, and all volumes will be created from scratch"
                << std::endl;
            existing.clear();
            break;
          }
        }
      }
    } else if (networks_refused("")) {
      return false;
    }

    std::set<std::string> restored;
    std::string boot_id;
    if (restore_volumes(sc, directory, existing, restored, image_uuid, boot_id) != 0) {
      error("failed to restore volumes");
      return fail();
    }
    if (deploy_vm(boot_id, params, sc) != 0) {
      error("failed to deploy VM: '" + sc.name + "'");
      // Without a server the restored copies would only be left behind.
      if (sc.id.empty()) return fail();
      report_left_server(sc);
      return false;
    }
    // The data volumes go to the new server in the order the backed-up server had them, each
    // once the one before is done, so that its disks keep their names. The cloud accepts an
    // attachment before it makes it and may still fail it: the replaced server's volumes, until
    // then the only copy of the user's current data, go only once every restored volume is
    // attached to the new server, its boot volume included.
    for (const auto& id : restore_volume_order) {
      if (id != boot_id) {
        std::string device;
        if (api.attach_volume(sc.id, id, device) != 0) {
          error("unable to attach volume '" + id + "' to server '" + sc.name + "'");
          report_left_server(sc);
          return false;
        }
      }
      if (wait_attached(api, sc, id) != 0) {
        report_left_server(sc);
        return false;
      }
      if (id != boot_id)
        KrLogStream(KrLogLvl::Info) << "Volume '" << id << "' was successfully attached to VM '"
                                    << sc.id << "'" << std::endl;
    }
    delete_replaced_volumes(api, restored);
    return true;
  } catch (const std::exception& e) {
    error(std::string("exception:") + e.what());
  }
  if (restore_in_progress()) {
    try {
      curlAPI api(config);
      remove_restore_volumes(api);
    } catch (const std::exception& e) {
      error(std::string("exception:") + e.what());
    }
  }
  return false;
}

void KrModuleZurozo::restore_deletion_flags(curlAPI& api) {
  std::vector<std::string> switched;
  switched.swap(switched_flag_ids);
  for (const auto& id : switched)
    if (api.set_volume_deleted_with_server(flags_server_id, id, true) != 0)
      KrLogStream(KrLogLvl::Error)
          << kDeployment << ": volume '" << id << "' of server '" << flags_server_id
          << "' stays set to be kept when the server is deleted; it was to be deleted with it"
          << std::endl;
}

void KrModuleZurozo::delete_replaced_volumes(curlAPI& api, const std::set<std::string>& restored) {
  // The restored server runs with every restored volume: the replaced server's volumes that it
  // does not use are no longer the only copy of anything.
  for (const auto& id : replaced_volume_ids) {
    if (restored.count(id) != 0) continue;
    if (api.delete_volume(id) != 0)
      KrLogStream(KrLogLvl::Warning)
          << kDeployment << ": unable to delete volume '" << id << "' of the replaced server '"
          << replaced_server_id << "'; it stays in the cloud" << std::endl;
  }
  forget_replaced_volumes();
}

void KrModuleZurozo::report_left_server(const server_conf& sc) {
  std::string volumes;
  for (const auto& id : restore_volume_order) volumes += (volumes.empty() ? "'" : ", '") + id + "'";
  KrLogStream(KrLogLvl::Error) << kDeployment << ": the restored server '" << sc.name << "' ('"
                               << sc.id << "') and its volume(s) " << volumes
                               << " stay in the cloud" << std::endl;
  for (const auto& id : replaced_volume_ids)
    if (std::find(restore_volume_order.begin(), restore_volume_order.end(), id) ==
        restore_volume_order.end())
      KrLogStream(KrLogLvl::Error)
          << kDeployment << ": volume '" << id << "' of the replaced server '" << replaced_server_id
          << "' is kept in the cloud, attached to no server" << std::endl;
  forget_replaced_volumes();
}

int KrModuleZurozo::deploy_vm(const std::string& boot_volume_id,
                              const zurozo_server_parameters& params, server_conf& sc) {
  const std::string prefix = std::string(kDeployVm) + ": ";
  auto error = [&prefix](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << prefix << text << std::endl;
  };
  // Until the new server has an id of its own, sc.id must not name the backed-up server: the
  // waits and attachments below would act on that one.
  sc.id.clear();
  curlAPI api(config);
  if (api.login(false) != 0) {
    error("unable to login to url: " + config.identity_url);
    return 7;
  }
  std::vector<zurozo_vm_info> servers;
  if (api.get_server_list(servers) != 0) {
    error("unable to get list of servers");
    return 7;
  }
  std::string name = sc.name;
  while (curlAPI::server_name_exists(servers, name)) {
    KrLogStream(KrLogLvl::Info) << "Server with the name: " << name << " exists in Zurozo "
                                << std::endl;
    name = sc.name + "_" + std::to_string(name_suffix);
    KrLogStream(KrLogLvl::Info) << "Check new server name: '" << name << "'" << std::endl;
    ++name_suffix;
  }
  sc.name = name;
  KrLogStream(KrLogLvl::Info) << "Server will be restored with the name: " << name << std::endl;
  int created = 0;
  {
    // Only the reply names the new server: a terminating signal waits for it (the request's
    // time-out bounds the wait), so that the restored volumes are not deleted under a server
    // that the service is already building with them.
    krevanto::interruption::DeferEnding until_named;
    created = api.create_server(boot_volume_id, params, sc);
    // Once the service has named a new server, the restored volumes belong with it and it keeps
    // them whatever happens next.
    if (!sc.id.empty()) restore_volume_ids.clear();
    if (!sc.id.empty() && krevanto::interruption::ending_waits())
      KrLogStream(KrLogLvl::Warning)
          << "The restore is ended while server '" << sc.name << "' with ID '" << sc.id
          << "' is being created: the server and its volumes stay" << std::endl;
  }
  if (created != 0 || sc.id.empty()) {
    error("unable to create server");
    return 7;
  }
  KrLogStream(KrLogLvl::Info) << "Wait while new server '" << sc.name << "' with ID '" << sc.id
                              << "' becomes ACTIVE..." << std::endl;
  for (unsigned int poll = 1;; ++poll) {
    krevanto::sleep_seconds(1);
    std::string status;
    if (api.get_server_status(sc.id, status) != 0) {
      error("unable to get status of server: '" + sc.name + "'");
      return 7;
    }
    if (status == "ACTIVE") {
      KrLogStream(KrLogLvl::Info) << "Server '" << sc.name << " is now ACTIVE" << std::endl;
      return 0;
    }
    // The compute service never takes a server out of ERROR by itself: waiting on only delays
    // the failure.
    if (status == "ERROR") {
      std::string fault;
      if (api.get_server_fault(sc.id, fault) != 0) fault = "(its fault could not be read)";
      error("server '" + sc.name + "' with ID '" + sc.id +
            "' went to ERROR: " + (fault.empty() ? "(no fault given)" : fault));
      return 7;
    }
    if (poll == kWaitPolls) {
      error("unable to create server '" + sc.name + "'. Break by timeout 300");
      return 7;
    }
  }
}

int KrModuleZurozo::check_server_networks(const server_conf& sc,
                                          const zurozo_server_parameters& params,
                                          const std::string& replaced_id) {
  const std::string prefix = std::string(kCheckNetworks) + ": ";
  auto error = [&prefix](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << prefix << text << std::endl;
  };
  try {
    std::string version;
    {
      curlAPI versions(config);
      if (versions.get_network_version(config.network_url, version) != 0) {
        error("unable to get version of network API");
        return 7;
      }
    }
    conf network_config = config;
    network_config.network_url += "/" + version;
    curlAPI api(network_config);

    // The networks exactly as the server creation will ask for them.
    std::vector<std::pair<std::string, std::string>> requested;
    if (!params.network_uuid.empty())
      requested.emplace_back(params.network_uuid, params.fixed_ip);
    else
      for (const auto& address : sc.addresses)
        requested.emplace_back(address.network_id, address.addr);

    if (requested.empty()) {
      std::vector<std::string> networks;
      if (api.get_project_network_ids(networks) != 0) {
        error("unable to get list of the project's networks");
        return 7;
      }
      // Without a network named, the compute service takes the project's only network and
      // refuses the server when there are several.
      if (networks.size() > 1) {
        error("the backed-up server has no network and the project has " +
              std::to_string(networks.size()) +
              " networks, none of which the cloud chooses by itself: name one with the restore "
              "parameter network_uuid");
        return 7;
      }
      if (networks.size() == 1)
        KrLogStream(KrLogLvl::Warning)
            << prefix << "the backed-up server has no network; the cloud gives the restored "
            << "server a port on the project's network " << krevanto::as_quoted_single(networks[0])
            << std::endl;
      return 0;
    }
    for (const auto& entry : requested) {
      const std::string& network = entry.first;
      const std::string& ip = entry.second;
      if (network.empty() || ip.empty()) continue;
      const std::string where = "the fixed IP " + krevanto::as_quoted_single(ip) + " of network " +
                                krevanto::as_quoted_single(network);
      std::vector<std::string> ranges;
      if (api.get_subnet_cidrs(network, ranges) != 0) {
        error("unable to get the subnets of network " + krevanto::as_quoted_single(network));
        return 7;
      }
      if (ranges.empty()) {
        error(where +
              ": the network has no subnet or does not exist; choose a network with the "
              "restore parameter network_uuid");
        return 7;
      }
      bool inside = false;
      for (const auto& range : ranges) inside = inside || address_in_range(ip, range);
      if (!inside) {
        error(where +
              " is outside every subnet of the network; choose a network with the "
              "restore parameter network_uuid, and with fixed_ip an address of it or none");
        return 7;
      }
      std::vector<std::pair<std::string, std::string>> holders;
      if (api.get_ip_holders(network, ip, holders) != 0) {
        error("unable to get the ports of network " + krevanto::as_quoted_single(network));
        return 7;
      }
      for (const auto& holder : holders) {
        // The server being replaced gives its addresses back when it is deleted.
        if (!replaced_id.empty() && holder.second == replaced_id) continue;
        error(where + " is already in use by port " + krevanto::as_quoted_single(holder.first) +
              (holder.second.empty() ? std::string()
                                     : " of server " + krevanto::as_quoted_single(holder.second)) +
              "; restore with the parameter network_uuid, and with fixed_ip a free address or "
              "none");
        return 7;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    error(std::string("exception:") + e.what());
  }
  return 7;
}
