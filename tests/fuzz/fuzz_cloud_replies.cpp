// The cloud services' replies, read by the client's own operations. An input is a line of
// operation names, run in order on one client, then the replies the services give, in the order
// of the requests, separated by lines "====": each reply is its HTTP status on a line, then the
// body. A request after the last reply fails as a refused connection would.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/token_headers.h"
#include "common/kr_clock.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class FedClient : public curlAPI {
 public:
  FedClient(const conf& configuration, std::vector<std::string> replies)
      : curlAPI(configuration), replies_(std::move(replies)) {}

  int process_curl_api_request(const std::string&, const RequestType&, std::string& reply,
                               const std::string& body, bool, bool) override {
    // What the client sends must stay one JSON document, whatever the records held.
    if (!body.empty()) {
      boost::system::error_code error;
      boost::json::parse(body, error);
      if (error) abort();
    }
    if (next_ == replies_.size()) return 2;
    std::string text = replies_[next_++];
    const std::string status = fuzz_support::take_line(text);
    set_http_code(std::strtol(status.c_str(), nullptr, 10));
    reply = text;
    return 0;
  }

 private:
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
};

conf make_conf() {
  conf c;
  c.identity_url = "http://127.0.0.1:5000/v3";
  c.compute_url = "http://127.0.0.1:8774/v2.1";
  c.volume_url = "http://127.0.0.1:8776/v3/p";
  c.network_url = "http://127.0.0.1:9696";
  c.project_id = "p";
  return c;
}

// What one input's operations share: the records the earlier ones read, which later ones send.
struct State {
  server_conf server;
  volume vol;
  std::string text;
  std::vector<std::string> ids;
};

using Operation = std::function<void(FedClient&, State&)>;

const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = {
      {"server_list",
       [](FedClient& c, State&) {
         std::vector<zurozo_vm_info> list;
         c.get_server_list(list);
       }},
      {"server_status", [](FedClient& c, State& s) { c.get_server_status("s", s.text); }},
      {"server_config",
       [](FedClient& c, State& s) { c.get_server_config("s", s.server, false, false); }},
      {"server_config_full",
       [](FedClient& c, State& s) { c.get_server_config("s", s.server, true, true); }},
      {"hypervisor", [](FedClient& c, State& s) { c.get_hypervisor_info(s.server); }},
      {"network_ports",
       [](FedClient& c, State&) {
         network_ports ports;
         c.get_network_ports(ports);
       }},
      {"group_of_server",
       [](FedClient& c, State& s) { c.get_anti_affinity_group_id("s", s.text); }},
      {"volume_info", [](FedClient& c, State& s) { c.get_volume_info("v", s.vol); }},
      {"volume_status", [](FedClient& c, State& s) { c.get_volume_status("v", s.text); }},
      {"delete_volume", [](FedClient& c, State&) { c.delete_volume("v"); }},
      {"create_snapshot",
       [](FedClient& c, State& s) { c.create_snapshot("backup", s.vol, s.text); }},
      {"create_volume", [](FedClient& c, State& s) { c.create_volume(s.vol, s.text, ""); }},
      {"create_volume_from_snapshot",
       [](FedClient& c, State& s) { c.create_volume(s.vol, s.text, "snap"); }},
      {"snapshot_status", [](FedClient& c, State& s) { c.get_snapshot_status("n", s.text); }},
      {"delete_snapshot", [](FedClient& c, State&) { c.delete_snapshot("n"); }},
      {"attach", [](FedClient& c, State& s) { c.attach_volume("s", "v", s.text); }},
      {"detach", [](FedClient& c, State&) { c.detach_volume("s", "v"); }},
      {"detach_volumes",
       [](FedClient& c, State&) {
         c.detach_volumes({"v", "w"}, "s");
       }},
      {"server_groups", [](FedClient& c, State& s) { c.get_server_group_ids(s.ids); }},
      {"networks", [](FedClient& c, State& s) { c.get_network_ids(s.ids); }},
      {"group_exists",
       [](FedClient& c, State&) {
         bool exists = false;
         c.anti_affinity_group_exists("g", exists);
       }},
      {"create_server",
       [](FedClient& c, State& s) {
         zurozo_server_parameters params;
         c.create_server("boot", params, s.server);
       }},
      {"create_server_on_network",
       [](FedClient& c, State& s) {
         zurozo_server_parameters params;
         params.network_uuid = "n";
         params.fixed_ip = "10.0.0.5";
         params.server_group_id = "g";
         params.use_server_group = true;
         c.create_server("boot", params, s.server);
       }},
      {"deletion_flags",
       [](FedClient& c, State&) {
         std::vector<std::pair<std::string, bool>> flags;
         c.get_volume_deletion_flags("s", flags);
       }},
      {"set_deleted_with_server",
       [](FedClient& c, State&) { c.set_volume_deleted_with_server("s", "v", true); }},
      {"keep_volumes",
       [](FedClient& c, State& s) { c.keep_volumes_on_server_deletion("s", "2.93", s.ids); }},
      {"keep_volumes_before_2_85",
       [](FedClient& c, State& s) { c.keep_volumes_on_server_deletion("s", "2.79", s.ids); }},
      {"delete_server", [](FedClient& c, State&) { c.delete_server("s"); }},
      {"delete_server_full", [](FedClient& c, State&) { c.delete_server_full("s"); }},
      {"api_version",
       [](FedClient& c, State& s) { c.get_api_version("http://127.0.0.1:8774/v2.1", s.text); }},
      {"compute_microversion",
       [](FedClient& c, State& s) {
         std::string microversion;
         c.get_api_version("http://127.0.0.1:8774/v2.1", s.text, &microversion);
         microversion_at_least(microversion, 2, 85);
       }},
      {"identity_version",
       [](FedClient& c, State& s) { c.get_identity_version("http://127.0.0.1:5000/v3", s.text); }},
      {"network_version",
       [](FedClient& c, State& s) { c.get_network_version("http://127.0.0.1:9696", s.text); }},
  };
  return table;
}

// Whether `text` is UTF-8 (the JSON texts of the services are; a text from elsewhere need not be).
bool is_utf8(const std::string& text) {
  std::size_t follow = 0;
  for (unsigned char c : text) {
    if (follow > 0) {
      if ((c & 0xC0) != 0x80) return false;
      --follow;
    } else if (c >= 0x80) {
      if (c >= 0xC2 && c <= 0xDF)
        follow = 1;
      else if (c >= 0xE0 && c <= 0xEF)
        follow = 2;
      else if (c >= 0xF0 && c <= 0xF4)
        follow = 3;
      else
        return false;
    }
  }
  return follow == 0;
}

// The texts the client takes apart without a request: the login's headers and the JSON values it
// copies into request bodies.
void read_texts(const std::string& text) {
  token_headers::subject_token_of(text);
  token_headers::mask_secrets(text, {"secret", text.substr(0, 8)});
  const std::string value = json_values::value_or_string(text);
  boost::system::error_code error;
  boost::json::parse(value, error);
  // Overlong forms and surrogates pass is_utf8 but not the parser: only plain texts are held to it.
  if (error && is_utf8(text) && text.find_first_of("\xED\xE0\xF0\xF4") == std::string::npos)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  krevanto::set_second_length_ms(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string names = fuzz_support::take_line(input);
  std::vector<const Operation*> chosen;
  for (const std::string& name : fuzz_support::split(names, " ")) {
    const auto found = operations().find(name);
    if (found == operations().end()) return -1;
    chosen.push_back(&found->second);
  }
  const conf configuration = make_conf();
  FedClient client(configuration, fuzz_support::split(input, "\n====\n"));
  State state;
  for (const Operation* operation : chosen) (*operation)(client, state);
  read_texts(input);
  return 0;
}
