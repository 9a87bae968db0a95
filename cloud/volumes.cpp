// Volumes and snapshots of the block-storage service: what a backup snapshots and copies, what a
// restore recreates, and their deletion.
#include <boost/json/parse.hpp>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"
#include "common/kr_logger.h"
#include "common/kr_quoting.h"

using boost::json::object;
using boost::json::value;
using cloud_operation::guarded;
using cloud_operation::log_error;
using cloud_operation::non_empty;
using json_values::json_text;
using json_values::string_value;
using json_values::stripped_text;

namespace {

// The "attachments" array into the record; 0 or 6.
int read_attachments(const char* signature, const value& list, volume& vol) {
  // Anything but an array fails the whole volume read with 6.
  if (!list.is_array()) {
    log_error(signature, "json is not an array of volume attachments");
    return 6;
  }
  // An empty array is not an error: it is only noted at Info level, and the read goes on.
  if (list.as_array().empty())
    KrLogStream(KrLogLvl::Info) << signature << ": volume attachments array is empty" << std::endl;
  for (const value& element : list.as_array()) {
    // non_empty yields null, after logging, for an element that is not an object or is an empty
    // object. Either ends the read with 6, while attachments from earlier elements stay appended
    // to vol.
    const object* fields =
        non_empty(signature, element.if_object(), "json value is not an object: volume attachment",
                  "json object value is empty. Expected volume attachment info");
    if (fields == nullptr) return 6;
    volume_attachment attachment;
    for (const auto& field : *fields) {
      // Keys other than these three are ignored. A null host_name is skipped and leaves that
      // member empty, while attachment_id and device go through string_value whatever their type.
      if (field.key() == "attachment_id")
        attachment.attachment_id = string_value(field.value());
      else if (field.key() == "host_name" && !field.value().is_null())
        attachment.host_name = string_value(field.value());
      else if (field.key() == "device")
        attachment.device = string_value(field.value());
    }
    // Appended, not replaced: vol keeps any attachments it already held, and new ones follow the
    // reply's array order.
    vol.attachments.push_back(attachment);
  }
  return 0;
}

// The members of a volume's image properties that the record keeps; the flag marks those whose
// null value the reply reading skips.
struct ImageMember {
  const char* key;
  std::string volume_image_metadata::*member;
  bool null_skipped;
};
// Shared by read_image_metadata and set_volume_image_metadata, so a member added here is both read
// from replies and sent back on restore, in this table's order.
const ImageMember kImageMembers[] = {
    {"image_type", &volume_image_metadata::image_type, false},
    {"distro", &volume_image_metadata::distro, false},
    {"hw_vif_model", &volume_image_metadata::hw_vif_model, false},
    {"hw_qemu_guest_agent", &volume_image_metadata::hw_qemu_guest_agent, false},
    {"hw_disk_bus", &volume_image_metadata::hw_disk_bus, false},
    {"hw_scsi_model", &volume_image_metadata::hw_scsi_model, false},
    {"image_id", &volume_image_metadata::image_id, false},
    {"image_name", &volume_image_metadata::image_name, true},
    {"checksum", &volume_image_metadata::checksum, false},
    {"container_format", &volume_image_metadata::container_format, false},
    {"disk_format", &volume_image_metadata::disk_format, false},
    {"min_disk", &volume_image_metadata::min_disk, true},
    {"min_ram", &volume_image_metadata::min_ram, true},
    {"size", &volume_image_metadata::size, false},
};

// The "volume_image_metadata" object into the record; 0 or 6.
int read_image_metadata(const char* signature, const value& metadata, volume_image_metadata& out) {
  // A value that is not an object, or an empty object, fails with 6 after non_empty logs it.
  const object* fields = non_empty(signature, metadata.if_object(),
                                   "json value is not an object: volume image metadata",
                                   "json object value is empty. Expected volume image metadata");
  if (fields == nullptr) return 6;
  // Each field of the reply is matched against every key in the table, and keys not in it are
  // ignored. For image_name, min_disk and min_ram a null value leaves the member as it was; for
  // the others, stripped_text of the null is stored.
  for (const auto& field : *fields)
    for (const ImageMember& m : kImageMembers)
      if (field.key() == m.key && !(m.null_skipped && field.value().is_null()))
        out.*m.member = stripped_text(field.value());
  return 0;
}

// True when `reply` is the block-storage service's refusal of a volume's image (unknown, deleted
// or not visible to the project); `message` gets the service's text.
bool is_image_refusal(const std::string& reply, std::string& message) {
  // parse is given an error code, so a reply that is not JSON yields false instead of an
  // exception.
  boost::system::error_code error;
  const value parsed = boost::json::parse(reply, error);
  if (error || !parsed.is_object()) return false;
  // Only the shape {"badRequest": {"message": <string>}} qualifies; any other shape gives false.
  const value* refusal = parsed.as_object().if_contains("badRequest");
  if (refusal == nullptr || !refusal->is_object()) return false;
  const value* text = refusal->as_object().if_contains("message");
  if (text == nullptr || !text->is_string()) return false;
  // message is filled as soon as the text is found, even when the check below then returns false.
  message = std::string(text->as_string());
  // The match ignores case: "Image abc could not be found" gives true, while "Invalid volume type"
  // gives false.
  std::string lower = message;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("image") != std::string::npos;
}

// The members of the "volume" object into the record; 0 or 6.
int read_volume(const char* signature, const object& reply, volume& vol) {
  // string stores string_value of any value, null included. string_or_null leaves the member
  // unchanged on null. json stores json_text of the value, which keeps size, encrypted and
  // multiattach in their JSON form.
  enum class Form { string, string_or_null, json };
  struct Member {
    const char* key;
    std::string volume::*member;
    Form form;
  };
  static const Member members[] = {
      {"id", &volume::id, Form::string},
      {"status", &volume::status, Form::string},
      {"size", &volume::size, Form::json},
      {"availability_zone", &volume::availability_zone, Form::string},
      {"name", &volume::name, Form::string_or_null},
      {"description", &volume::description, Form::string_or_null},
      {"volume_type", &volume::volume_type, Form::string_or_null},
      {"snapshot_id", &volume::snapshot_id, Form::string_or_null},
      {"source_volid", &volume::source_volid, Form::string_or_null},
      {"user_id", &volume::user_id, Form::string},
      {"bootable", &volume::bootable, Form::string},
      {"encrypted", &volume::encrypted, Form::json},
      {"replication_status", &volume::replication_status, Form::string_or_null},
      {"consistencygroup_id", &volume::consistencygroup_id, Form::string_or_null},
      {"multiattach", &volume::multiattach, Form::json},
      {"os-vol-tenant-attr:tenant_id", &volume::tenant_id, Form::string},
  };
  // Each reply field is looked up in the table and then tested against the three nested members; a
  // field named in neither place is ignored.
  for (const auto& field : reply) {
    const value& v = field.value();
    for (const Member& m : members) {
      if (field.key() != m.key) continue;
      if (m.form == Form::json)
        vol.*m.member = json_text(v);
      else if (!(m.form == Form::string_or_null && v.is_null()))
        vol.*m.member = string_value(v);
    }
    // A metadata value that is not an object fails the read with 6; an empty one is only logged at
    // Info level.
    if (field.key() == "metadata") {
      if (!v.is_object()) {
        log_error(signature, "json value is not an object: volume metadata");
        return 6;
      }
      if (v.as_object().empty())
        KrLogStream(KrLogLvl::Info)
            << signature << ": json object value is empty. Expected volume metadata" << std::endl;
      // Pairs are appended in reply order with their values taken through stripped_text;
      // create_volume later sends each one back as a quoted string.
      for (const auto& entry : v.as_object())
        vol.metadata.emplace_back(std::string(entry.key()), stripped_text(entry.value()));
    } else if (field.key() == "attachments") {
      // A failing nested read returns 6 at once, and the members read before it stay set in vol.
      if (read_attachments(signature, v, vol) != 0) return 6;
    } else if (field.key() == "volume_image_metadata") {
      if (read_image_metadata(signature, v, vol.image_metadata) != 0) return 6;
    }
  }
  return 0;
}

// The "volume" object of a volume reply, or null after an Error line; the messages are those
// of the volume reads.
const object* volume_object(const char* signature, const value& member) {
  return non_empty(signature, member.if_object(), "json value is not a 'volume' object",
                   "json object is empty. Expected volume info");
}

}  // namespace

// Returns 0 with vol filled, 2 when the request itself fails, and 6 when the reply is an error or
// does not read as a volume.
int curlAPI::get_volume_info(const std::string& id, volume& vol) {
  const char* const signature = "int curlAPI::get_volume_info(const string&, volume&)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.volume_url + "/volumes/" + id, RequestType::Get, reply, "",
                                 false, true) != 0)
      return 2;
    // The description is saved into a backup and decides what a restore recreates: an error
    // reply must not pass for a volume that has nothing.
    value member;
    if (!read_checked_reply(signature, reply, "volume", "volume", member)) return 6;
    const object* fields = volume_object(signature, member);
    // On a 6 from read_volume, vol may already hold the members read before the failure.
    if (fields == nullptr || read_volume(signature, *fields, vol) != 0) return 6;
    return 0;
  });
}

int curlAPI::get_volume_status(const std::string& id, std::string& status) {
  const char* const signature =
      "int curlAPI::get_volume_status(const string&, std::__cxx11::string&)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.volume_url + "/volumes/" + id, RequestType::Get, reply, "",
                                 false, true) != 0)
      return 2;
    // A 404 becomes the status text volume-does-not-exist with result 0, so a caller polling for a
    // deletion sees it as a status rather than as an error.
    if (http_code == 404) {
      status = "volume-does-not-exist";
      return 0;
    }
    // Any other error reply leaves no status to read; success would hand the caller whatever
    // status it held before.
    value member;
    if (!read_checked_reply(signature, reply, "volume", "volume", member)) return 6;
    const object* fields = volume_object(signature, member);
    if (fields == nullptr) return 6;
    // A volume object without status leaves status as the caller passed it.
    if (const value* found = fields->if_contains("status")) status = string_value(*found);
    return 0;
  });
}

int curlAPI::get_volume_attached_servers(const std::string& id, std::string& status,
                                         std::vector<std::string>& servers,
                                         std::vector<std::string>* attachment_ids) {
  const char* const signature =
      "int curlAPI::get_volume_attached_servers(const string&, std::__cxx11::string&, "
      "std::vector<std::__cxx11::basic_string<char> >&, "
      "std::vector<std::__cxx11::basic_string<char> >*)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.volume_url + "/volumes/" + id, RequestType::Get, reply, "",
                                 false, true) != 0)
      return 2;
    // As in get_volume_status, a 404 is a success: the status names the missing volume and both
    // lists are emptied.
    if (http_code == 404) {
      status = "volume-does-not-exist";
      servers.clear();
      if (attachment_ids != nullptr) attachment_ids->clear();
      return 0;
    }
    value member;
    if (!read_checked_reply(signature, reply, "volume", "volume", member)) return 6;
    const object* fields = volume_object(signature, member);
    if (fields == nullptr) return 6;
    // Everything is read into locals and copied out only after every attachment has passed, so a 6
    // leaves the caller's status, servers and attachment ids as they were. A missing status keeps
    // the old one.
    std::string read_status = status;
    if (const value* found = fields->if_contains("status")) read_status = string_value(*found);
    std::vector<std::string> read_servers;
    std::vector<std::string> read_attachments;
    if (const value* found = fields->if_contains("attachments")) {
      if (!found->is_array()) {
        log_error(signature, "json is not an array of volume attachments");
        return 6;
      }
      for (const value& element : found->as_array()) {
        const object* attachment = non_empty(
            signature, element.if_object(), "json value is not an object: volume attachment",
            "json object value is empty. Expected volume attachment info");
        if (attachment == nullptr) return 6;
        // Block storage can hold an attachment for no server (one made for a host): none to name.
        const value* server = attachment->if_contains("server_id");
        if (server == nullptr || server->is_null()) continue;
        read_servers.push_back(string_value(*server));
        const value* key = attachment->if_contains("attachment_id");
        // An attachment without attachment_id still adds an empty entry, which keeps the two lists
        // index-aligned. For example, [{server_id a, attachment_id x}, {server_id null},
        // {server_id b}] gives servers [a, b] and ids [x, ""].
        read_attachments.push_back(key != nullptr ? string_value(*key) : std::string());
      }
    }
    status = read_status;
    servers = std::move(read_servers);
    // attachment_ids is optional; passing null skips only that output.
    if (attachment_ids != nullptr) *attachment_ids = std::move(read_attachments);
    return 0;
  });
}

int curlAPI::delete_volume(const std::string& id) {
  const char* const signature = "int curlAPI::delete_volume(const string&)";
  return guarded(signature, 6, [&]() -> int {
    KrLogStream(KrLogLvl::Info) << "Removing volume '" << id << "' ..." << std::endl;
    // request_deletion's non-zero code is passed on unchanged, and the success line is logged only
    // when it returns 0.
    if (const int result = request_deletion(signature, config.volume_url + "/volumes/" + id))
      return result;
    KrLogStream(KrLogLvl::Info) << "Volume '" << id << "' was removed successfully" << std::endl;
    return 0;
  });
}

int curlAPI::create_snapshot(const std::string& description, const volume& vol,
                             std::string& snapshot_id) {
  const char* const signature =
      "int curlAPI::create_snapshot(const string&, const volume&, std::__cxx11::string&)";
  return guarded(signature, 6, [&]() -> int {
    // The name falls back to the id for an unnamed volume: id abc with no name gives snapshot-abc,
    // and the name data gives snapshot-data.
    const std::string name = "snapshot-" + (vol.name.empty() ? vol.id : vol.name);
    const std::string body = "{\"snapshot\": {\"name\": " + json_values::quoted(name) +
                             ", \"description\": " + json_values::quoted(description) +
                             ", \"volume_id\": " + json_values::quoted(vol.id) +
                             ", \"force\": true}}";
    KrLogStream(KrLogLvl::Info) << "Creating a snapshot for volume '" << vol.id << "' ..."
                                << std::endl;
    std::string reply;
    if (process_curl_api_request(config.volume_url + "/snapshots", RequestType::Post, reply, body,
                                 false, true) != 0)
      return 2;
    // The result, and snapshot_id, come from read_created_id reading the snapshot member of the
    // reply.
    return read_created_id(signature, reply, "snapshot", "snapshot", snapshot_id);
  });
}

// An empty snapshot_id makes a copy from the recorded volume. Otherwise the volume is created from
// that snapshot, and the record's description, metadata and image are not sent.
int curlAPI::create_volume(const volume& vol, std::string& new_id, std::string snapshot_id) {
  const char* const signature =
      "int curlAPI::create_volume(const volume&, std::__cxx11::string&, std::__cxx11::string)";
  return guarded(signature, 6, [&]() -> int {
    const bool copy = snapshot_id.empty();
    // Rendered once and used by both attempts; the retry below is skipped when this rendering is
    // the text null.
    const std::string image = add_string_in_quotes(vol.image_metadata.image_id);
    // Builds the request body with or without imageRef, so a refused image can be dropped by
    // building the body again.
    auto body_of = [&](bool with_image) {
      // Every value is escaped; the size is sent as the number it was captured as.
      std::string body = "{\"volume\": {\"size\": " + json_values::value_or_string(vol.size) +
                         ", \"availability_zone\": " + add_string_in_quotes(vol.availability_zone);
      if (copy) {
        if (with_image) body += ", \"imageRef\": " + image;
        body += ", \"description\": " + add_string_in_quotes(vol.description) + ", \"metadata\": {";
        // The block-storage service takes only strings as metadata values, an empty one too.
        for (std::size_t i = 0; i < vol.metadata.size(); ++i) {
          // Example: metadata [(a, 1), (b, "")] gives "metadata": {"a": "1", "b": ""}.
          if (i != 0) body += ", ";
          body += json_values::quoted(vol.metadata[i].first) + ": " +
                  json_values::quoted(vol.metadata[i].second);
        }
        body += "}";
      } else {
        // Example: snapshot s1 gives the description Based on snapshot s1.
        body += ", \"snapshot_id\": " + add_string_in_quotes(snapshot_id) +
                ", \"description\": " + json_values::quoted("Based on snapshot " + snapshot_id);
      }
      return body + ", \"volume_type\": " + add_string_in_quotes(vol.volume_type) +
             ", \"consistencygroup_id\": " + add_string_in_quotes(vol.consistencygroup_id) +
             ", \"name\": " + add_string_in_quotes(vol.name) + "}}";
    };
    // Only a copy of a volume whose recorded bootable text is exactly true carries the image;
    // "false", "True" or an empty value do not.
    const bool with_image = copy && vol.bootable == "true";
    std::string reply;
    if (process_curl_api_request(config.volume_url + "/volumes", RequestType::Post, reply,
                                 body_of(with_image), false, true) != 0)
      return 2;
    // The image a boot volume came from may have been deleted since the backup. It would only
    // give the copy a first content, which the restore overwrites, and image properties, which
    // the restore sets from the record: the copy is made without it.
    std::string refusal;
    // The retry needs all four conditions: an image was sent, it rendered as more than null, the
    // service answered 400, and the body is a badRequest whose message mentions an image. Any
    // other failure goes straight to read_created_id.
    if (with_image && image != "null" && http_code == 400 && is_image_refusal(reply, refusal)) {
      KrLogStream(KrLogLvl::Warning)
          << "The block-storage service refuses the image '" << vol.image_metadata.image_id
          << "' of volume '" << vol.id << "': " << refusal << " The copy is created without it"
          << std::endl;
      // Cleared so that only the second reply is read, and the first attempt's 400 is dropped.
      reply.clear();
      if (process_curl_api_request(config.volume_url + "/volumes", RequestType::Post, reply,
                                   body_of(false), false, true) != 0)
        return 2;
    }
    // After a retry, new_id comes from the second reply.
    return read_created_id(signature, reply, "volume", "volume", new_id);
  });
}

int curlAPI::set_volume_bootable(const std::string& id) {
  const char* const signature = "int curlAPI::set_volume_bootable(const string&)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.volume_url + "/volumes/" + id + "/action",
                                 RequestType::Post, reply,
                                 "{\"os-set_bootable\": {\"bootable\": true}}", false, true) != 0)
      return 2;
    // The reply must read as empty and the status must be below 400; either failure gives 6.
    if (read_empty_reply(signature, reply) != 0) return 6;
    if (http_code >= 400) {
      log_error(signature, "got unexpected http return code: " + std::to_string(http_code));
      return 6;
    }
    return 0;
  });
}

int curlAPI::set_volume_image_metadata(const std::string& id,
                                       const volume_image_metadata& metadata) {
  const char* const signature =
      "int curlAPI::set_volume_image_metadata(const string&, const volume_image_metadata&)";
  return guarded(signature, 6, [&]() -> int {
    // Unset members (empty, or null in the saved reply) are left out: the service takes only
    // strings, and a property that the backed-up volume did not have must not appear.
    std::string properties;
    for (const ImageMember& m : kImageMembers) {
      const std::string& text = metadata.*m.member;
      // Example: an image_id of abc is sent as "image_id": "abc", while an empty min_disk and an
      // image_name stored as null are left out.
      if (text.empty() || text == "null") continue;
      if (!properties.empty()) properties += ", ";
      properties += json_values::quoted(m.key) + ": " + json_values::quoted(text);
    }
    // With nothing to set, no request is made and the result is 0.
    if (properties.empty()) return 0;
    std::string reply;
    if (process_curl_api_request(
            config.volume_url + "/volumes/" + id + "/action", RequestType::Post, reply,
            "{\"os-set_image_metadata\": {\"metadata\": {" + properties + "}}}", false, true) != 0)
      return 2;
    value member;
    // The metadata member is read only to check the reply and is not used afterwards.
    if (!read_checked_reply(signature, reply, "metadata", "metadata", member)) return 6;
    return 0;
  });
}

int curlAPI::get_snapshot_status(const std::string& id, std::string& status) {
  const char* const signature =
      "int curlAPI::get_snapshot_status(const string&, std::__cxx11::string&)";
  return guarded(signature, 6, [&]() -> int {
    std::string reply;
    if (process_curl_api_request(config.volume_url + "/snapshots/" + id, RequestType::Get, reply,
                                 "", false, true) != 0)
      return 2;
    // A snapshot that is gone has no status; success would leave the caller's old one.
    value member;
    if (!read_checked_reply(signature, reply, "snapshot", "snapshot", member)) return 6;
    const object* snapshot = cloud_operation::wrapped_object(signature, member, "snapshot");
    if (snapshot == nullptr) return 6;
    // A snapshot without status leaves status unchanged.
    if (const value* found = snapshot->if_contains("status")) status = string_value(*found);
    return 0;
  });
}

int curlAPI::delete_snapshot(const std::string& id) {
  const char* const signature = "int curlAPI::delete_snapshot(const string&)";
  return guarded(signature, 6, [&]() -> int {
    KrLogStream(KrLogLvl::Info) << "Removing snapshot '" << id << "' ..." << std::endl;
    if (const int result = request_deletion(signature, config.volume_url + "/snapshots/" + id))
      return result;
    KrLogStream(KrLogLvl::Info) << "Snapshot '" << id << "' was removed successfully" << std::endl;
    return 0;
  });
}

void curlAPI::remove_volumes(const std::set<std::string>& ids) {
  const char* const signature =
      "void curlAPI::remove_volumes(const std::set<std::__cxx11::basic_string<char> >&)";
  // Best effort: every id is tried in the set's sorted order, and a failure is logged as a warning
  // while the loop goes on. The caller is told of no failure.
  for (const std::string& id : ids)
    if (delete_volume(id) != 0)
      KrLogStream(KrLogLvl::Warning)
          << signature << ": unable to delete volume '" << id << "'" << std::endl;
}

void curlAPI::remove_volumes(const std::vector<volume>& volumes) {
  const char* const signature = "void curlAPI::remove_volumes(const std::vector<volume>&)";
  // Works as the set overload does, but in vector order and with the id quoted through
  // as_quoted_single.
  for (const volume& vol : volumes)
    if (delete_volume(vol.id) != 0)
      KrLogStream(KrLogLvl::Warning) << signature << ": unable to delete volume "
                                     << krevanto::as_quoted_single(vol.id) << std::endl;
}
