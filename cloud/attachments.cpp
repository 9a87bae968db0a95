// Volume attachments of the compute service, and the clean-up of what a backup or a restore
// left in the cloud.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"
#include "common/kr_clock.h"
#include "common/kr_logger.h"

using boost::json::object;
using boost::json::value;
using cloud_operation::guarded;
using cloud_operation::log_error;
using json_values::string_value;

namespace {

// Upper bound on the one-second status polls that detach_volumes gives each detached volume to
// become "available", about five minutes.
const int kWaitPolls = 300;

}  // namespace

// Asks the compute service to attach volume_id to server_id and stores the device it reports.
// Returns 2 when the request cannot be made, and 6 when the reply is malformed or names an empty
// device. When the reply carries no "device" member at all, 0 is returned with device unchanged.
int curlAPI::attach_volume(const std::string& server_id, const std::string& volume_id,
                           std::string& device) {
  const char* const signature =
      "int curlAPI::attach_volume(const string&, const string&, std::__cxx11::string&)";
  return guarded(signature, 6, [&]() -> int {
    KrLogStream(KrLogLvl::Info) << "Attaching volume '" << volume_id << "' to VM '" << server_id
                                << "' ..." << std::endl;
    // The device is sent as null, so none is requested; the one used is read back from the reply.
    const std::string body =
        "{\"volumeAttachment\": {\"volumeId\": " + json_values::quoted(volume_id) +
        ", \"device\": null}}";
    std::string reply;
    if (process_curl_api_request(
            config.compute_url + "/servers/" + server_id + "/os-volume_attachments",
            RequestType::Post, reply, body, false, true) != 0)
      return 2;
    // A refused attachment (the volume in use elsewhere, say) has no device: the caller would
    // otherwise go on with whatever device it held before.
    value member;
    if (!read_checked_reply(signature, reply, "volumeAttachment", "volume attachment", member))
      return 6;
    const object* attachment =
        cloud_operation::wrapped_object(signature, member, "volume attachment");
    if (attachment == nullptr) return 6;
    // A reply without "device" still counts as success and leaves device as it was.
    if (const value* found = attachment->if_contains("device")) {
      const std::string text = string_value(*found);
      if (text.empty()) {
        log_error(signature, "device the volume attached to is empty string");
        return 6;
      }
      device = text;
    }
    return 0;
  });
}

// Lists the ids of the volumes attached to server_id. Every attachment must be an object with a
// non-empty string "volumeId"; one that is not fails the whole call with 6. ids is replaced only
// on success, so on any failure it keeps what it held.
int curlAPI::get_attached_volume_ids(const std::string& server_id, std::vector<std::string>& ids) {
  const char* const signature =
      "int curlAPI::get_attached_volume_ids(const string&, "
      "std::vector<std::__cxx11::basic_string<char> >&)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(
            config.compute_url + "/servers/" + server_id + "/os-volume_attachments",
            RequestType::Get, reply, "", false, true) != 0)
      return 2;
    value member;
    if (!read_checked_reply(signature, reply, "volumeAttachments", "volume attachments", member))
      return 6;
    if (!member.is_array()) {
      log_error(signature, "the volume attachments of server '" + server_id + "' are not a list");
      return 6;
    }
    std::vector<std::string> read;
    for (const value& element : member.as_array()) {
      const object* attachment = element.if_object();
      const value* id = attachment != nullptr ? attachment->if_contains("volumeId") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string().empty()) {
        log_error(signature,
                  "an attachment of server '" + server_id + "' does not name its volume");
        return 6;
      }
      read.emplace_back(string_value(*id));
    }
    ids = std::move(read);
    return 0;
  });
}

// Deletes the attachment of volume_id to server_id through request_deletion, which also reports
// the HTTP code of a refusal in code.
int curlAPI::detach_volume(const std::string& server_id, const std::string& volume_id) {
  const char* const signature = "int curlAPI::detach_volume(const string&, const string&)";
  return guarded(signature, 6, [&]() -> int {
    KrLogStream(KrLogLvl::Info) << "Detaching volume '" << volume_id << "' from VM '" << server_id
                                << "' ..." << std::endl;
    std::string code;
    const int result = request_deletion(
        signature,
        config.compute_url + "/servers/" + server_id + "/os-volume_attachments/" + volume_id,
        &code);
    if (result == 0) {
      KrLogStream(KrLogLvl::Info) << "Volume '" << volume_id
                                  << "' was successfully detached from VM '" << server_id << "'"
                                  << std::endl;
      return 0;
    }
    // Not attached to that server: nothing is left to detach.
    return result == 6 && (code == "404" || code == "\"404\"") ? 0 : result;
  });
}

// Detaches each volume in turn and waits for it to become "available". A volume that fails to
// detach, whose status cannot be read, or that is not available within kWaitPolls polls sets the
// result to 2, but the remaining volumes are still handled. Returns 0 only when every volume got
// through.
int curlAPI::detach_volumes(const std::set<std::string>& volume_ids, const std::string& server_id) {
  const char* const signature =
      "int curlAPI::detach_volumes(const std::set<std::__cxx11::basic_string<char> >&, const "
      "string&)";
  int result = 0;
  for (const std::string& id : volume_ids) {
    if (detach_volume(server_id, id) != 0) {
      KrLogStream(KrLogLvl::Error) << signature << ": unable to detach volume '" << id
                                   << "' from server '" << server_id << "'" << std::endl;
      result = 2;
      continue;
    }
    KrLogStream(KrLogLvl::Info) << "Wait while the detached volume '" << id
                                << "' changes its state to 'available' ..." << std::endl;
    std::string status;
    for (int poll = 1;; ++poll) {
      // The sleep comes before each status read, so the first check happens one second after the
      // detach.
      krevanto::sleep_seconds(1);
      if (get_volume_status(id, status) != 0) {
        KrLogStream(KrLogLvl::Error)
            << signature << ": unable to get status of volume: '" << id << "'" << std::endl;
        result = 2;
        break;
      }
      if (status == "available") break;
      if (poll == kWaitPolls) {
        KrLogStream(KrLogLvl::Error)
            << signature << ": unable to detach volume: '" << id << "' from server: '" << server_id
            << "'. Break by timeout " << kWaitPolls << std::endl;
        result = 2;
        break;
      }
    }
  }
  return result;
}

// Polls once a second until none of volume_ids is still being attached to server_id, and returns 0
// then, or 1 when polls_left runs out. polls_left is shared between calls by reference and only
// decreases, so several waits draw on one budget. unanswered holds the volumes whose attachment
// has not shown yet; volumes are erased from it as their attachment shows or as they turn out not
// to exist.
int curlAPI::wait_for_attachments_to_settle(const std::set<std::string>& volume_ids,
                                            const std::string& server_id,
                                            std::set<std::string>& unanswered,
                                            unsigned int& polls_left) {
  const char* const signature =
      "int curlAPI::wait_for_attachments_to_settle(const std::set<std::__cxx11::basic_string<char> "
      ">&, const string&, std::set<std::__cxx11::basic_string<char> >&, unsigned int&)";
  std::set<std::string> waiting = volume_ids;
  std::set<std::string> announced;
  for (;;) {
    std::vector<std::string> listed;
    // The server's attachment list is read only while something is waiting; when that read fails,
    // list_read is false and listed stays empty.
    const bool list_read = !waiting.empty() && get_attached_volume_ids(server_id, listed) == 0;
    std::set<std::string> under_way;
    for (const std::string& id : waiting) {
      std::string status;
      std::vector<std::string> servers;
      // A volume whose status cannot be read is not put back into the wait, so it drops out of
      // this call.
      if (get_volume_attached_servers(id, status, servers) != 0) continue;
      if (status == "volume-does-not-exist") {
        unanswered.erase(id);
        continue;
      }
      const bool is_listed = std::find(listed.begin(), listed.end(), id) != listed.end();
      const bool attached_here =
          std::find(servers.begin(), servers.end(), server_id) != servers.end();
      // The attachment has shown once the volume leaves "available" or the compute service lists
      // it; until then a detach finds nothing to undo, and the attachment may still come.
      if (status != "available" || is_listed) unanswered.erase(id);
      // Still under way means reserved or attaching; or the compute list and the volume's own
      // server list disagreeing about server_id, checked only when the list was read; or still
      // available with no attachment shown yet. Example: a volume that is "available", unlisted
      // and in unanswered keeps waiting; once it is "in-use", listed and names server_id, it
      // leaves unanswered and settles.
      if (status == "reserved" || status == "attaching" ||
          (list_read && attached_here != is_listed) ||
          (status == "available" && unanswered.count(id) != 0))
        under_way.insert(id);
    }
    if (under_way.empty()) return 0;
    // Even with polls_left at zero on entry, one round of checks runs, so a set of volumes that
    // has already settled still returns 0.
    if (polls_left == 0) {
      // A wait that an earlier one used up stays silent: that one has named its volumes.
      for (const std::string& id : under_way)
        if (announced.count(id) != 0)
          KrLogStream(KrLogLvl::Warning)
              << signature << ": the attachment of volume '" << id << "' to VM '" << server_id
              << "' is still under way. Break by timeout" << std::endl;
      return 1;
    }
    // Each volume is announced once per call, on the first round it is found under way.
    for (const std::string& id : under_way)
      if (announced.insert(id).second)
        KrLogStream(KrLogLvl::Info) << "Wait while the attachment of volume '" << id << "' to VM '"
                                    << server_id << "' is under way ..." << std::endl;
    --polls_left;
    krevanto::sleep_seconds(1);
    // The next round checks only the volumes still under way; settled ones are not looked at
    // again.
    waiting.swap(under_way);
  }
}

// Neither step stops the other, and detach_volumes' result is not passed on, so failures show only
// in the log.
void curlAPI::detach_and_remove_volumes(const std::set<std::string>& volume_ids,
                                        const std::string& server_id) {
  // A volume whose detaching failed is still asked to be deleted; the refusal is a Warning.
  detach_volumes(volume_ids, server_id);
  remove_volumes(volume_ids);
}

void curlAPI::clean_after_backup(const std::vector<std::string>& snapshot_ids,
                                 const std::set<std::string>& volume_ids,
                                 const std::string& server_id) {
  // The volumes were made from the snapshots: they go first.
  detach_and_remove_volumes(volume_ids, server_id);
  // Every snapshot is asked to be deleted, whatever became of the volumes.
  for (const std::string& id : snapshot_ids) delete_snapshot(id);
}

// Reads each attached volume's id and its "delete_on_termination" flag from the server's own
// record. Every entry must have a non-empty string id and a boolean flag, else the call returns 6.
// flags is replaced only on success.
int curlAPI::get_volume_deletion_flags(const std::string& server_id,
                                       std::vector<std::pair<std::string, bool>>& flags) {
  const char* const signature =
      "int curlAPI::get_volume_deletion_flags(const string&, "
      "std::vector<std::pair<std::__cxx11::basic_string<char>, bool> >&)";
  return guarded(signature, 6, [&]() -> int {
    // The server's own record shows the flag from 2.3 on, which every supported cloud offers;
    // its attachments show it only from 2.79 on.
    compute_microversion = "2.3";
    // The microversion set above stays in effect after this call, since nothing here sets it back.
    std::string reply;
    if (process_curl_api_request(config.compute_url + "/servers/" + server_id, RequestType::Get,
                                 reply, "", false, true) != 0)
      return 2;
    value member;
    if (!read_checked_reply(signature, reply, "server", "server", member)) return 6;
    const object* server = cloud_operation::wrapped_object(signature, member, "server");
    if (server == nullptr) return 6;
    const value* attached = server->if_contains("os-extended-volumes:volumes_attached");
    if (attached == nullptr || !attached->is_array()) {
      log_error(signature, "server '" + server_id + "' does not list its attached volumes");
      return 6;
    }
    std::vector<std::pair<std::string, bool>> read;
    for (const value& element : attached->as_array()) {
      const object* volume = element.if_object();
      const value* id = volume != nullptr ? volume->if_contains("id") : nullptr;
      const value* flag =
          volume != nullptr ? volume->if_contains("delete_on_termination") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string().empty() || flag == nullptr ||
          !flag->is_bool()) {
        log_error(signature, "the attached volumes of server '" + server_id +
                                 "' do not say whether they are deleted with it");
        return 6;
      }
      read.emplace_back(string_value(*id), flag->as_bool());
    }
    flags = std::move(read);
    return 0;
  });
}

// Sets whether volume_id is deleted along with server_id. Returns 2 when the request cannot be
// made, the result of read_empty_reply when that is nonzero, and 6 when the HTTP code lies outside
// 200 to 299.
int curlAPI::set_volume_deleted_with_server(const std::string& server_id,
                                            const std::string& volume_id, bool deleted) {
  const char* const signature =
      "int curlAPI::set_volume_deleted_with_server(const string&, const string&, bool)";
  return guarded(signature, 6, [&]() -> int {
    KrLogStream(KrLogLvl::Info) << "Volume '" << volume_id << "' of VM '" << server_id
                                << (deleted ? "' is set back to be deleted with the VM ..."
                                            : "' is set to be kept when the VM is deleted ...")
                                << std::endl;
    const std::string body =
        "{\"volumeAttachment\": {\"volumeId\": " + json_values::quoted(volume_id) +
        ", \"delete_on_termination\": " + (deleted ? "true" : "false") + "}}";
    // The flag can be changed from 2.85 on.
    compute_microversion = "2.85";
    std::string reply;
    if (process_curl_api_request(
            config.compute_url + "/servers/" + server_id + "/os-volume_attachments/" + volume_id,
            RequestType::Put, reply, body, false, true) != 0)
      return 2;
    if (const int result = read_empty_reply(signature, reply)) return result;
    // http_code is read from the object after the request, as the status of the request just made.
    if (http_code < 200 || http_code >= 300) {
      log_error(signature, "volume '" + volume_id + "' of server '" + server_id + "' is still " +
                               (deleted ? "kept when it is deleted" : "deleted with it") +
                               ": HTTP code " + std::to_string(http_code));
      return 6;
    }
    return 0;
  });
}

// Switches each volume of server_id that is flagged for deletion with the server to be kept
// instead. Every volume whose flag may now be false is appended to switched, which is not cleared
// first. A cloud whose compute API is below 2.85 cannot do this, so a server with any flagged
// volume is refused with 6. The first failing switch ends the call, and later volumes are not
// tried.
int curlAPI::keep_volumes_on_server_deletion(const std::string& server_id,
                                             const std::string& max_microversion,
                                             std::vector<std::string>& switched) {
  const char* const signature =
      "int curlAPI::keep_volumes_on_server_deletion(const string&, const string&, "
      "std::vector<std::__cxx11::basic_string<char> >&)";
  std::vector<std::pair<std::string, bool>> flags;
  if (const int result = get_volume_deletion_flags(server_id, flags)) return result;
  std::string deleted;
  for (const auto& flag : flags)
    if (flag.second) deleted += (deleted.empty() ? "'" : ", '") + flag.first + "'";
  // With no volume flagged, nothing needs changing and switched is left as it was.
  if (deleted.empty()) return 0;
  // An empty or malformed max_microversion fails this test too.
  if (!microversion_at_least(max_microversion, 2, 85)) {
    log_error(
        signature,
        "volume(s) " + deleted + " of server '" + server_id +
            "' would be deleted with the server, and the cloud cannot be told to keep "
            "them: its compute API goes up to " +
            (max_microversion.empty() ? std::string("an unknown version") : max_microversion) +
            ", and 2.85 is needed; restore the backup as a new server instead");
    return 6;
  }
  for (const auto& flag : flags) {
    if (!flag.second) continue;
    // The volume is listed before the request, since a failed request may still have changed the
    // flag.
    switched.push_back(flag.first);
    if (const int result = set_volume_deleted_with_server(server_id, flag.first, false)) {
      // Not sent, or refused in so many words: the flag is as it was.
      if (result == 2 || http_code >= 400) switched.pop_back();
      return result;
    }
  }
  return 0;
}
