#pragma once
// REST client of the cloud's OpenStack services (identity, compute, block storage, network).
// A caller builds one short-lived curlAPI on the module's configuration, calls a few operations
// and drops it; the tokens live only as long as the object. Every operation that sends a request
// returns 0 on success and a non-zero code on failure, and logs each failure itself.
#include <curl/curl.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_records.h"
#include "cloud/server_parameters.h"
#include "zurozo/zurozo_records.h"

enum class RequestType { Get = 0, Post = 1, Delete = 2, Put = 3 };

// (ip_address, network_id) of every fixed address of the project's compute ports, in reply order.
using network_ports = std::vector<std::pair<std::string, std::string>>;

// The network of the first pair whose address is exactly `ip`, or empty.
std::string get_network_id_by_ip(const std::string& ip, const network_ports& ports);

// Whether the microversion `offered` ("2.93", as a version document gives the newest one) is
// `major`.`minor` or later; false for an empty or malformed text.
bool microversion_at_least(const std::string& offered, int major, int minor);

class curlAPI {
 public:
  explicit curlAPI(const conf& configuration);
  virtual ~curlAPI();
  curlAPI(const curlAPI&) = delete;
  curlAPI& operator=(const curlAPI&) = delete;

  // --- Transport and replies ---

  // One request; the reply body goes to `reply`. 0 when the transfer completed, whatever its
  // HTTP status (see get_http_code); 2 when the CA file cannot be used (nothing is sent). A failed
  // transfer throws std::runtime_error with libcurl's text. Every operation's request goes
  // through here, so a stand-in client can answer in place of the services without a network.
  virtual int process_curl_api_request(const std::string& url, const RequestType& type,
                                       std::string& reply, const std::string& body, bool admin,
                                       bool with_token);
  // 0 when `text` is a JSON object (moved into `out`), 1 otherwise.
  int parse_result_string(const std::string& text, boost::json::value& out);
  // Reads "code" and "message" of the inner object of an error reply as JSON text; 0 or 6.
  int get_error_info(const boost::json::value& error, std::string& code, std::string& message);
  // null for an empty text or the text null, else the JSON string of `s`.
  std::string add_string_in_quotes(const std::string& s);
  // The reply of a deletion: 0 for an empty body, else 6 after logging the service's error
  // object (or that the reply was not empty) under the operation's `signature`. `error_code`,
  // when given, receives the code of that error object as JSON text.
  int read_empty_reply(const char* signature, const std::string& reply,
                       std::string* error_code = nullptr);
  static std::size_t write_data(char* ptr, std::size_t size, std::size_t nmemb, void* userdata);
  std::size_t write_function(char* ptr, std::size_t size, std::size_t nmemb);

  long get_http_code() const { return http_code; }

  // --- Identity login and API versions ---

  // Password login of the administrator (`admin`) or the ordinary user; 0 or 2.
  int login(bool admin);
  // `microversion`, when given, receives the newest microversion that the current version
  // offers (empty where the service names none).
  int get_api_version(const std::string& url, std::string& version,
                      std::string* microversion = nullptr);
  int get_network_version(const std::string& url, std::string& version);
  int get_identity_version(const std::string& url, std::string& version);

  // --- Server queries ---

  int get_server_list(std::vector<zurozo_vm_info>& list);
  static bool server_name_exists(const std::vector<zurozo_vm_info>& list, const std::string& name);
  static bool server_id_exists(const std::vector<zurozo_vm_info>& list, const std::string& id);
  int get_server_status(const std::string& id, std::string& status);
  int get_server_config(const std::string& id, server_conf& sc, bool full, bool admin);
  int get_hypervisor_info(server_conf& sc);
  int get_network_ports(network_ports& ports);
  int get_anti_affinity_group_id(const std::string& server_id, std::string& group_id);

  // --- Volumes and snapshots ---

  // The description of a volume; an error reply (a missing volume among them) is a failure.
  int get_volume_info(const std::string& id, volume& vol);
  // "volume-does-not-exist" for a volume the service does not know.
  int get_volume_status(const std::string& id, std::string& status);
  // The status as get_volume_status reads it, and in `servers` the server of each of the
  // volume's attachments, in reply order (none for a volume the service does not know), with
  // the id of each attachment in `attachment_ids` when asked for ("" where none is given). All
  // are written only on success.
  int get_volume_attached_servers(const std::string& id, std::string& status,
                                  std::vector<std::string>& servers,
                                  std::vector<std::string>* attachment_ids = nullptr);
  // Asks for the deletion and does not wait for it.
  int delete_volume(const std::string& id);
  int create_snapshot(const std::string& description, const volume& vol, std::string& snapshot_id);
  // A copy of the captured volume `vol`, or with a `snapshot_id` a volume made from that snapshot
  // with the size, zone, type and name of `vol`. Does not wait for it to become available. A
  // bootable copy is made from the image it came from; when the service refuses that image (it
  // was deleted, say), the copy is made without it, with a Warning.
  int create_volume(const volume& vol, std::string& new_id, std::string snapshot_id);
  // Marks the volume bootable, which the compute service requires of a boot volume. 0; 2; 6.
  int set_volume_bootable(const std::string& id);
  // Gives the volume the set members of `metadata` as its image properties, which the compute
  // service applies to a server booting from it (disk bus, SCSI model, guest agent, ...). Nothing
  // is sent when no member is set. 0; 2; 6.
  int set_volume_image_metadata(const std::string& id, const volume_image_metadata& metadata);
  int get_snapshot_status(const std::string& id, std::string& status);
  int delete_snapshot(const std::string& id);
  // Best effort: every volume is asked for, a failure is a Warning.
  void remove_volumes(const std::set<std::string>& ids);
  void remove_volumes(const std::vector<volume>& volumes);

  // --- Volume attachments and backup clean-up ---

  // `device` becomes the device path the compute service reports for the attachment.
  int attach_volume(const std::string& server_id, const std::string& volume_id,
                    std::string& device);
  // The ids of the volumes the compute service lists as attached to the server, in its order:
  // an attachment is listed from the moment it is asked for, before the hypervisor plugs the
  // disk in. 0; 2; 6.
  int get_attached_volume_ids(const std::string& server_id, std::vector<std::string>& ids);
  // A volume that is not attached to the server counts as detached.
  int detach_volume(const std::string& server_id, const std::string& volume_id);
  // Detaches every volume and waits for each to read "available"; 2 when any of them failed.
  int detach_volumes(const std::set<std::string>& volume_ids, const std::string& server_id);
  // Waits, a second apart and while `polls_left` lasts (each wait takes one), until no
  // attachment of the volumes to the server is under way, so that it can be undone: each volume
  // is gone, or reads neither "reserved" nor "attaching", and the compute service lists it
  // exactly when block storage reads it attached to the server. A volume of `unanswered` (its
  // attachment was asked for and no reply came) that still reads "available" may yet be
  // reserved, and is waited for too; it leaves `unanswered` once its attachment shows. A read
  // that fails leaves out what it was to tell. 0 when nothing is under way; 1 when the polls ran
  // out, after a Warning that names each volume still under way that this call waited for.
  int wait_for_attachments_to_settle(const std::set<std::string>& volume_ids,
                                     const std::string& server_id,
                                     std::set<std::string>& unanswered, unsigned int& polls_left);
  // Whether the compute service deletes each volume attached to the server with it
  // (delete_on_termination), as (volume id, flag) in the server's order. Read from the server's
  // own record, which every supported cloud shows with the flag. 0; 2; 6.
  int get_volume_deletion_flags(const std::string& server_id,
                                std::vector<std::pair<std::string, bool>>& flags);
  // Tells the compute service whether to delete the attached volume with the server; needs
  // microversion 2.85. 0; 2; 6.
  int set_volume_deleted_with_server(const std::string& server_id, const std::string& volume_id,
                                     bool deleted);
  // Every volume of the server that the compute service would delete with it is told to stay
  // when the server goes. Each id is appended to `switched` before it is asked for, so that the
  // caller can switch back also a request whose reply was lost; one that the service refused is
  // taken out again. When some volume would go and `max_microversion` (the newest the compute
  // service offers) is below 2.85, nothing is changed and the Error names the volumes. 0; 2; 6
  // after an Error line, when some volume would still go.
  int keep_volumes_on_server_deletion(const std::string& server_id,
                                      const std::string& max_microversion,
                                      std::vector<std::string>& switched);
  void detach_and_remove_volumes(const std::set<std::string>& volume_ids,
                                 const std::string& server_id);
  // Everything a backup made in the cloud: its volumes (detached from `server_id`), then its
  // snapshots. Never stops at a failure.
  void clean_after_backup(const std::vector<std::string>& snapshot_ids,
                          const std::set<std::string>& volume_ids, const std::string& server_id);

  // --- Server groups and network lookups ---

  // The "id" of every element of the array `key` of GET compute_url/<name>, appended to `ids`.
  int get_objects_ids(const std::string& name, const std::string& key,
                      std::vector<std::string>& ids);
  int get_server_group_ids(std::vector<std::string>& ids);
  int get_network_ids(std::vector<std::string>& ids);
  // `exists` is written only on success.
  int anti_affinity_group_exists(const std::string& group_id, bool& exists);
  // The address ranges of the network's subnets, appended to `cidrs` ("192.0.2.0/24").
  int get_subnet_cidrs(const std::string& network_id, std::vector<std::string>& cidrs);
  // (port id, device id) of every port of the network that holds the fixed address `ip`,
  // appended to `holders`; the device id is empty for a port that no server uses.
  int get_ip_holders(const std::string& network_id, const std::string& ip,
                     std::vector<std::pair<std::string, std::string>>& holders);
  // The networks the compute service chooses from for a server that names none: those of the
  // configured project and the shared ones. Appended to `ids`.
  int get_project_network_ids(std::vector<std::string>& ids);

  // --- Server creation and deletion ---

  // A server booting from `boot_volume_id` with the captured settings of `sc`; its id replaces
  // sc.id. Does not wait for the server to become active.
  int create_server(const std::string& boot_volume_id, const zurozo_server_parameters& params,
                    server_conf& sc);
  // The "message" of the server's "fault" (empty when it has none), for a server in ERROR.
  int get_server_fault(const std::string& id, std::string& message);
  // Deletes the server and waits until the service no longer knows it.
  int delete_server(const std::string& id);
  // The server, then each of its volumes in the server's order; the first failure stops it
  // with an Error naming what is left. 0 or 6. A terminating signal that the caller holds back
  // (interruption::DeferEnding) lets the request under way finish and then stops it before its
  // next step, or ends a wait: 17 after an Error that names the server and each volume, with
  // the names of `volume_names` (id -> name), as deleted or left.
  int delete_server_full(const std::string& id,
                         const std::map<std::string, std::string>& volume_names = {});

 protected:
  // The status of the reply that a stand-in's process_curl_api_request hands out.
  void set_http_code(long code) { http_code = code; }

 private:
  class HeaderList;
  struct Transfer;

  // Applies the TLS settings of the configuration to the handle; 0, or 2 when the CA file is
  // missing or cannot be tested.
  int apply_tls(const char* signature);
  // Time-outs, write callback and (masked) verbose trace common to every transfer.
  void apply_common_options();
  static void apply_method(CURL* handle, RequestType method, const std::string& body);
  // Performs the transfer and follows redirects itself, so that a token or a login body never
  // goes to another origin. Throws std::runtime_error on a libcurl failure.
  void perform(const char* signature, Transfer& transfer);
  // Every value that must never be logged in the clear.
  std::vector<std::string> secrets() const;
  static int trace(CURL* handle, curl_infotype type, char* data, std::size_t size, void* self);

  // A reply that the caller reads a record from is a failure when its HTTP status is an error or
  // the expected member is missing; logs the service's error object when there is one.
  bool is_error_reply(const char* signature, const boost::json::object& reply,
                      const std::string& expected_key);
  // Logs the error object of a strict reply's unexpected member; always 6.
  int report_error_member(const char* signature, const boost::json::value& member,
                          const std::string& expected_key);

  // The reply as a JSON object with members, moved into `top`; false after an Error line,
  // `empty_text` for an object without members.
  bool read_reply_object(const char* signature, const std::string& reply,
                         const std::string& empty_text, boost::json::object& top);
  // A strict reply: every top-level member must be `key`, whose object (checked as non-empty)
  // goes to `read` in reply order. `word` names the object in the Error lines ("<word> object is
  // empty", "Expected <word> info"). 0, `failure`, or the first non-zero result of `read`.
  int read_strict_reply(const char* signature, const std::string& reply, const std::string& key,
                        const std::string& word, int failure,
                        const std::function<int(const boost::json::object&)>& read);
  // The "id" of the object that a creation's strict reply wraps under `key`; an empty one is a
  // failure ("got empty ID for created <word>"). 0 or 6.
  int read_created_id(const char* signature, const std::string& reply, const std::string& key,
                      const std::string& word, std::string& id);
  // The member `key` of a reply that the caller reads a record from: the reply must be an object
  // with members ("<word> object is empty") and no error reply. false after an Error line.
  bool read_checked_reply(const char* signature, const std::string& reply, const std::string& key,
                          const std::string& word, boost::json::value& member);
  // The array `key` of a lookup reply ("<key> main object is empty", "<key> array does not
  // exists", "<key> array is not an array"); false after that Error line.
  bool read_lookup_array(const char* signature, const std::string& reply, const std::string& key,
                         boost::json::array& elements);
  // The string members `fields` of every element of the array `key` of GET network_url/`query`,
  // one row per element in reply order, appended to `rows`. 0; 2 request not made; 6 any other
  // failure, after an Error line under `signature`.
  int read_network_rows(const char* signature, const std::string& query, const std::string& key,
                        const std::vector<std::string>& fields,
                        std::vector<std::vector<std::string>>& rows);
  // DELETE of `url` and its empty reply: 0, 2 when the request cannot be made, 6 after the
  // reply's Error line. `error_code` as for read_empty_reply.
  int request_deletion(const char* signature, const std::string& url,
                       std::string* error_code = nullptr);
  // Polls, a second apart, until the service no longer knows the server whose deletion was
  // requested: 0; 7 after an Error when a status read fails or the time runs out. With
  // `stop_for_ending`, 1 without a log line when a terminating signal waits and the server is
  // still there.
  int wait_for_server_deletion(const char* signature, const std::string& id, bool stop_for_ending);

  // The compute microversion the next request asks for (empty: the service's default); each
  // request clears it.
  std::string compute_microversion;
  CURL* curl;
  std::stringstream response{std::ios_base::in | std::ios_base::out};
  long http_code;
  const conf& config;
  std::string token;
  std::string admin_token;
};
