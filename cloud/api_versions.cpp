// Which API version each service offers as its current one.
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_urls.h"
#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"

namespace {

using boost::json::value;
using cloud_operation::guarded;
using cloud_operation::log_error;
using cloud_operation::non_empty;

// Compute, block storage and network publish "versions" as an array; identity as an object
// whose "values" is that array. A version document itself (where a bare URL may redirect)
// holds one "version" object.
enum class Shape { list, identity };

// Log texts handed to non_empty for one version object: the first when it is not a JSON object,
// the second when it is an empty one.
struct Messages {
  const char* not_entry;
  const char* empty_entry;
};

// kListEntry serves the list shape and kIdentityEntry the identity shape; discover picks one of
// them per call.
const Messages kListEntry = {"json is not API version object",
                             "json object is empty. Expected API version info"};
const Messages kIdentityEntry = {"json is not identity version value object",
                                 "json object is empty. Expected identity version value info"};

// One version object: its status, its id, and the newest microversion it offers ("version",
// empty where the service has none).
struct Entry {
  std::string status;
  std::string id;
  std::string microversion;
};

// Appends one version object; false after logging when it is none.
bool read_entry(const char* signature, const value& entry, const Messages& messages,
                std::vector<Entry>& entries) {
  // A missing "status", "id" or "version" member leaves that field empty, and the entry is still
  // appended; an empty status matches no current one, and an empty id makes discover fail.
  const boost::json::object* fields =
      non_empty(signature, entry.if_object(), messages.not_entry, messages.empty_entry);
  if (fields == nullptr) return false;
  Entry read;
  if (const value* found = fields->if_contains("status"))
    read.status = json_values::stripped_text(*found);
  if (const value* found = fields->if_contains("id")) read.id = json_values::stripped_text(*found);
  if (const value* found = fields->if_contains("version"))
    read.microversion = json_values::stripped_text(*found);
  entries.push_back(std::move(read));
  return true;
}

// The array of version objects of a "versions" member; nullptr after logging when malformed.
const boost::json::array* version_array(const char* signature, const value& versions, Shape shape) {
  // In the list shape the "versions" member must itself be a non-empty array.
  if (shape == Shape::list)
    return non_empty(signature, versions.if_array(),
                     "json value is not array of API version objects",
                     "array of API version objectsis empty");
  const boost::json::object* identity =
      non_empty(signature, versions.if_object(), "json value is not identity versions object",
                "json object is empty. Expected identity versions info");
  if (identity == nullptr) return nullptr;
  // In the identity shape only a member named "values" counts; other members of the object are
  // ignored, and a malformed "values" fails at once.
  const boost::json::array* values = nullptr;
  for (const auto& member : *identity) {
    if (member.key() != "values") continue;
    values = non_empty(signature, member.value().if_array(),
                       "json is not an array of identity version values",
                       "array of identity version values is empty");
    if (values == nullptr) return nullptr;
  }
  // Without a "values" member an empty array is returned instead of nullptr, so discover reads no
  // entry and ends with its final 2; being static, the array outlives the call.
  static const boost::json::array none;
  return values != nullptr ? values : &none;
}

// Fetches request_url, then walks the reply's top-level members in order: "versions" gives many
// version objects, "version" gives one, and anything else is skipped. The first object whose
// status is "CURRENT" or "stable" decides the result. Any malformed object ends the search with 2
// before later members are read. url_argument only names the service in the log.
int discover(curlAPI& api, const char* signature, const std::string& url_argument,
             const std::string& request_url, Shape shape, std::string& version,
             std::string* microversion) {
  return guarded(signature, 2, [&]() -> int {
    std::string reply;
    if (api.process_curl_api_request(request_url, RequestType::Get, reply, "", false, false) != 0) {
      log_error(signature, "Error processing api request. ");
      return 2;
    }
    value parsed;
    if (api.parse_result_string(reply, parsed) != 0) {
      log_error(signature, "Error parsing result. Result:" + reply);
      return 2;
    }
    // as_object throws when the reply parsed to something other than a JSON object.
    if (parsed.as_object().empty()) {
      log_error(signature,
                "json object value is empty. Expected " + url_argument + " versions info");
      return 2;
    }
    const Messages& entry_messages = shape == Shape::list ? kListEntry : kIdentityEntry;
    for (const auto& member : parsed.as_object()) {
      // Each member gets its own list, so a current entry is looked for only among the objects of
      // that member.
      std::vector<Entry> read;
      if (member.key() == "versions") {
        const boost::json::array* entries = version_array(signature, member.value(), shape);
        if (entries == nullptr) return 2;
        for (const value& entry : *entries)
          if (!read_entry(signature, entry, entry_messages, read)) return 2;
      } else if (member.key() == "version") {
        if (!read_entry(signature, member.value(), entry_messages, read)) return 2;
      } else {
        continue;
      }
      for (const Entry& entry : read) {
        // Example: entries {"SUPPORTED", "v2.0"} and {"CURRENT", "v2.1", "2.90"} give version
        // "v2.1" and microversion "2.90", and 0 is returned.
        if (entry.status == "CURRENT" || entry.status == "stable") {
          version = entry.id;
          if (microversion != nullptr) *microversion = entry.microversion;
          // version is overwritten even when the current entry has no id; it is then left empty
          // and 2 is returned.
          return version.empty() ? 2 : 0;
        }
      }
    }
    return 2;
  });
}

// The version document's URL, or empty after logging why `url` cannot give one.
std::string document_url(const char* signature, const std::string& url) {
  // Both callers take an empty result as failure; only the missing ':' and the missing '/' cases
  // are logged here.
  cloud_urls::VersionUrlError error;
  std::string document = cloud_urls::version_document_url(url, error);
  if (error == cloud_urls::VersionUrlError::no_colon)
    log_error(signature, "invalid URL, symbol ':' is absent. URL " + url);
  else if (error == cloud_urls::VersionUrlError::no_slash)
    log_error(signature, "invalid URL, symbol '/' is absent. URL " + url);
  return document;
}

}  // namespace

int curlAPI::get_api_version(const std::string& url, std::string& version,
                             std::string* microversion) {
  const char* const signature =
      "int curlAPI::get_api_version(const string&, std::__cxx11::string&)";
  const std::string document = document_url(signature, url);
  if (document.empty()) return 2;
  // The version document is read in the list shape; microversion may be nullptr when the caller
  // does not need it.
  return discover(*this, signature, url, document, Shape::list, version, microversion);
}

int curlAPI::get_identity_version(const std::string& url, std::string& version) {
  const char* const signature =
      "int curlAPI::get_identity_version(const string&, std::__cxx11::string&)";
  const std::string document = document_url(signature, url);
  if (document.empty()) return 2;
  // The identity service never reports a microversion.
  return discover(*this, signature, url, document, Shape::identity, version, nullptr);
}

int curlAPI::get_network_version(const std::string& url, std::string& version) {
  const char* const signature =
      "int curlAPI::get_network_version(const string&, std::__cxx11::string&)";
  if (url.find(':') == std::string::npos) {
    log_error(signature, "invalid URL, symbol ':' is absent. URL " + url);
    return 2;
  }
  // The network URL is requested as given, with no version document derived from it; only a ':' is
  // required.
  return discover(*this, signature, url, url, Shape::list, version, nullptr);
}

bool microversion_at_least(const std::string& offered, int major, int minor) {
  // Accepts only "major.minor" with one to four digits on each side, so std::stoi cannot overflow;
  // an empty string or any other form gives false.
  const std::size_t dot = offered.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == offered.size() || dot > 4 ||
      offered.size() - dot - 1 > 4)
    return false;
  const std::string first = offered.substr(0, dot);
  const std::string second = offered.substr(dot + 1);
  // Digits only: std::stoi would otherwise accept a sign or leading blanks.
  for (const std::string* part : {&first, &second})
    if (part->find_first_not_of("0123456789") != std::string::npos) return false;
  const int offered_major = std::stoi(first);
  const int offered_minor = std::stoi(second);
  // The parts compare as numbers: "2.90" reaches 2.85 because 90 >= 85, while "2.9" does not,
  // since 9 < 85.
  return offered_major > major || (offered_major == major && offered_minor >= minor);
}
