// The OpenNebula tools' answers (onevm, oneimage, onetemplate, onedatastore, onehost, and the
// programs run on a machine's host), read by the queries that run them. An input is a line naming
// the query, then the tools' outputs in the order they run, separated by lines "====" (see
// tests/fuzz/tool_stand_in.h).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/kr_clock.h"
#include "common/kr_paths.h"
#include "opennebula/opennebula_host_paths.h"
#include "opennebula/opennebula_images.h"
#include "opennebula/opennebula_records.h"
#include "opennebula/opennebula_vm_disks.h"
#include "opennebula/opennebula_vms.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/tool_stand_in.h"

namespace one = kr_opennebula_common;

namespace {

// Installed below as libxml2's generic error handler, so the tools' malformed XML prints nothing
// on each run.
void no_message(void*, const char*, ...) {}

using Query = std::function<void()>;

// Maps the name on an input's first line to a query, built once on the first call and shared by
// every later run. Each query passes fixed literal ids and discards its results, so only the
// reading of the fed tool outputs is exercised.
const std::map<std::string, Query>& queries() {
  static const std::map<std::string, Query> table = {
      {"vm_state",
       [] {
         one::opennebula_vm_state state;
         one::get_VM_state("7", state);
       }},
      {"vm_workplace",
       [] {
         std::string host, deploy_id;
         one::get_VM_workplace("7", host, deploy_id);
       }},
      {"vm_id_by_name",
       [] {
         std::string id;
         one::get_vm_id_by_name("web", id);
       }},
      {"vm_disk_id",
       [] {
         int id = -1;
         one::get_VM_diskID("7", "vdb", id);
       }},
      {"disk_id_and_source",
       [] {
         int id = -1;
         std::string source;
         one::get_disk_id_and_source("7", "vdb", id, source);
       }},
      {"eth0_mac",
       [] {
         std::string mac;
         one::get_eth0_mac_addr("7", mac);
       }},
      {"vm_names",
       [] {
         std::vector<std::string> names;
         one::get_vm_name_list(names);
       }},
      {"vm_host",
       [] {
         std::string host;
         one::get_VM_host("7", host);
       }},
      {"node_id",
       [] {
         std::string id;
         one::get_node_id_for_current_host(id);
       }},
      {"template_name",
       [] {
         std::string name;
         one::get_template_name("3", name);
       }},
      {"template_images",
       [] {
         std::vector<std::string> ids;
         one::get_simple_template_image_list("3", ids);
         // Both template readers run one after the other, so an input for this query carries the
         // outputs for the first reader's tools before the second's.
         std::vector<one::oneimage> images;
         one::get_template_image_list("3", images);
       }},
      {"image_attributes",
       [] {
         one::oneimage image;
         one::get_image_attributes("5", image, false);
       }},
      {"images",
       [] {
         std::vector<std::string> ids;
         one::get_image_list(ids);
         std::string id, source;
         one::get_image_id("cirros", id);
         int state = -1;
         one::get_image_state("5", state);
         one::get_image_source("5", source);
         std::vector<std::string> names;
         one::get_available_image_names(names);
       }},
      {"datastores",
       [] {
         int type = -1, free_mb = -1;
         one::get_datastore_type("1", type);
         one::get_datastore_capacity_mb("1", free_mb);
         std::string dirs, id;
         one::get_safe_dirs_from_datastore("1", dirs);
         one::get_any_image_datastore(10, id);
         one::get_any_system_datastore_by_tm_mad(one::TM_MAD_CEPH, 10, id);
       }},
      {"vm_devices",
       [] {
         std::vector<one::opennebula_device_info> devices;
         one::load_VM_devices("7", devices, false, true, true);
       }},
      {"real_vm_path",
       [] {
         std::string path;
         one::get_real_vm_path("7", path);
       }},
      {"host_paths",
       [] {
         std::string target;
         one::read_file_link("/var/lib/one/datastores/0/7/disk.0", target, "node-1", true);
         std::vector<std::string> chain;
         one::fill_backing_image_chain("/var/lib/one/datastores/1/abc", chain, true, "node-1");
         std::uint64_t size = 0;
         // Only the conversion exceptions are caught here; any other exception escapes to the
         // fuzzer and is reported as a crash.
         try {
           one::get_image_virtual_size("/var/lib/one/datastores/1/abc", true, "node-1", size);
         } catch (const std::invalid_argument&) {
           // A size that is no number raises the conversion's exception, as documented.
         } catch (const std::out_of_range&) {
         }
       }},
      {"signatures",
       [] {
         std::string md5, uuid, id;
         one::calc_md5sum("/var/lib/one/datastores/1/abc", md5);
         one::calc_md5sum_for_block_device("/dev/vg/lv", md5);
         one::get_image_uuid("/dev/vg/lv", uuid);
         one::get_ceph_image_id("one/one-5", id);
       }},
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  // Set before any tool path is asked for, so those paths are resolved with the scratch directory
  // as the root.
  setenv("KREVANTO_ROOT", fuzz_support::scratch_directory().c_str(), 1);
  // A second of the client's clock is made to last no time, so any wait the queries make on that
  // clock costs nothing.
  krevanto::set_second_length_ms(0);
  // The XML parser is set up once for the process, before any query parses a tool's XML.
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, no_message);
  namespace paths = krevanto::paths;
  tool_stand_in::install({paths::onevm(), paths::oneimage(), paths::onetemplate(),
                          paths::onedatastore(), paths::onehost(), paths::qemu_img(),
                          paths::md5sum(), paths::lvs(), paths::grep(), paths::awk(), paths::ssh(),
                          paths::virsh()});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // take_line removes the query's name from the input, leaving the tools' outputs. An unknown name
  // returns -1, which libFuzzer takes as an input not to keep in its corpus.
  const auto found = queries().find(fuzz_support::take_line(input));
  if (found == queries().end()) return -1;
  // Splitting at "\n====\n" gives one output per part. A rest with no separator becomes a single
  // output, and an empty rest becomes one empty output.
  tool_stand_in::feed(fuzz_support::split(input, "\n====\n"));
  found->second();
  return 0;
}
