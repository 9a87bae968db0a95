// Reading the services' replies: parsing, error objects, and the JSON literal of a request value.
#include <boost/json/parse.hpp>
#include <new>

#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/operation_shape.h"
#include "common/kr_logger.h"

// Parses text into out and returns 0 only for a JSON object. A syntax error, an allocation failure
// or any other top-level type logs an Error line and returns 1, so after 0 callers may call
// as_object() on out.
int curlAPI::parse_result_string(const std::string& text, boost::json::value& out) {
  const char* const signature = __PRETTY_FUNCTION__;
  boost::system::error_code error;
  try {
    out = boost::json::parse(text, error);
  } catch (const std::bad_alloc& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": json parsing failed: " << e.what() << std::endl;
    return 1;
  }
  if (error) {
    KrLogStream(KrLogLvl::Error) << signature << ": json parsing failed: " << error.message()
                                 << std::endl;
    return 1;
  }
  if (!out.is_object()) {
    KrLogStream(KrLogLvl::Error) << signature << ": json value is not an object" << std::endl;
    return 1;
  }
  return 0;
}

// Returns 6 unless error is a non-empty object. code and message come from members of those names
// as JSON text, so a string keeps its quotes: {"code": 404, "message": "Not found"} gives 404 and
// "Not found" with its quotes. A missing member leaves its output untouched.
int curlAPI::get_error_info(const boost::json::value& error, std::string& code,
                            std::string& message) {
  const char* const signature = __PRETTY_FUNCTION__;
  try {
    if (!error.is_object()) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": json value is not an object. Expected error info" << std::endl;
      return 6;
    }
    if (error.as_object().empty()) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": json object is empty. Expected error message" << std::endl;
      return 6;
    }
    for (const auto& member : error.as_object()) {
      if (member.key() == "code")
        code = json_values::json_text(member.value());
      else if (member.key() == "message")
        message = json_values::json_text(member.value());
    }
    return 0;
  } catch (const boost::system::system_error& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": json: " << e.code().message() << std::endl;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": exception:" << e.what() << std::endl;
  }
  return 6;
}

std::string curlAPI::add_string_in_quotes(const std::string& s) {
  // Both the empty string and the text null become the JSON null literal, not a string.
  if (s.empty() || s == "null") return "null";
  // Escaped, so that a value can never end its string and add members of its own.
  return "\"" + json_values::escaped(s) + "\"";
}

// For replies that should be empty, such as a deletion: an empty reply gives 0 and any other text
// gives 6. The first member of the object is read as the error object, e.g. {"itemNotFound":
// {"code": 404, ...}}, and its code is copied to error_code when that pointer is set.
int curlAPI::read_empty_reply(const char* signature, const std::string& reply,
                              std::string* error_code) {
  if (reply.empty()) return 0;
  boost::json::value parsed;
  if (parse_result_string(reply, parsed) != 0) return 6;
  const boost::json::object& top = parsed.as_object();
  if (top.empty()) {
    KrLogStream(KrLogLvl::Error) << signature << ": error message object is empty" << std::endl;
    return 6;
  }
  std::string code;
  std::string message;
  if (get_error_info(top.begin()->value(), code, message) == 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": returned code: " << code
                                 << ", error message: " << message << std::endl;
    if (error_code != nullptr) *error_code = code;
  } else {
    KrLogStream(KrLogLvl::Error) << signature << ": got non empty reply from server" << std::endl;
  }
  return 6;
}

// Logs the member's code and message, or that it is not the expected object, and returns 6 in
// every case.
int curlAPI::report_error_member(const char* signature, const boost::json::value& member,
                                 const std::string& expected_key) {
  std::string code;
  std::string message;
  if (get_error_info(member, code, message) == 0)
    KrLogStream(KrLogLvl::Error) << signature << ": returned code: " << code
                                 << ", error message: " << message << std::endl;
  else
    KrLogStream(KrLogLvl::Error) << signature << ": server returned not a '" << expected_key
                                 << "' object" << std::endl;
  return 6;
}

// Returns false only when http_code is below 400 and the expected key is present. Otherwise it
// looks for another member that is a non-empty object with a code or message and logs the first
// one found. Failing that, it logs a line naming the HTTP code or the missing key. In each of
// these cases it returns true.
bool curlAPI::is_error_reply(const char* signature, const boost::json::object& reply,
                             const std::string& expected_key) {
  if (http_code < 400 && reply.contains(expected_key)) return false;
  for (const auto& member : reply) {
    if (member.key() == expected_key || !member.value().is_object() ||
        member.value().as_object().empty())
      continue;
    std::string code;
    std::string message;
    get_error_info(member.value(), code, message);
    // get_error_info leaves both empty for a member without these keys, so such a member is not
    // taken as the error.
    if (code.empty() && message.empty()) continue;
    KrLogStream(KrLogLvl::Error) << signature << ": returned code: " << code
                                 << ", error message: " << message << std::endl;
    return true;
  }
  if (http_code >= 400)
    KrLogStream(KrLogLvl::Error) << signature << ": got unexpected http return code: " << http_code
                                 << std::endl;
  else
    KrLogStream(KrLogLvl::Error) << signature << ": server returned not a '" << expected_key
                                 << "' object" << std::endl;
  return true;
}

// Gives the top object of a reply, or false after an Error line when the text is not a JSON object
// or the object is empty.
bool curlAPI::read_reply_object(const char* signature, const std::string& reply,
                                const std::string& empty_text, boost::json::object& top) {
  boost::json::value parsed;
  if (parse_result_string(reply, parsed) != 0) return false;
  if (parsed.as_object().empty()) {
    cloud_operation::log_error(signature, empty_text);
    return false;
  }
  top = std::move(parsed.as_object());
  return true;
}

// Every member of the top object must be key; any other member is reported as an error and gives
// failure. Each member named key must be a non-empty object, which read receives; a non-zero
// result from read is returned as it is.
int curlAPI::read_strict_reply(const char* signature, const std::string& reply,
                               const std::string& key, const std::string& word, int failure,
                               const std::function<int(const boost::json::object&)>& read) {
  boost::json::object top;
  if (!read_reply_object(signature, reply, word + " object is empty", top)) return failure;
  for (const auto& member : top) {
    if (member.key() != key) {
      report_error_member(signature, member.value(), key);
      return failure;
    }
    const boost::json::object* wrapped =
        cloud_operation::wrapped_object(signature, member.value(), word);
    if (wrapped == nullptr) return failure;
    if (const int result = read(*wrapped)) return result;
  }
  return 0;
}

// The id member, when present, goes through string_value, which throws for a non-string value;
// nothing here catches that. A reply without an id leaves id as it was, and an empty id then gives
// 6.
int curlAPI::read_created_id(const char* signature, const std::string& reply,
                             const std::string& key, const std::string& word, std::string& id) {
  const int result =
      read_strict_reply(signature, reply, key, word, 6, [&](const boost::json::object& created) {
        if (const boost::json::value* found = created.if_contains("id"))
          id = json_values::string_value(*found);
        return 0;
      });
  if (result != 0) return result;
  if (id.empty()) {
    cloud_operation::log_error(signature, "got empty ID for created " + word);
    return 6;
  }
  return 0;
}

bool curlAPI::read_checked_reply(const char* signature, const std::string& reply,
                                 const std::string& key, const std::string& word,
                                 boost::json::value& member) {
  boost::json::object top;
  if (!read_reply_object(signature, reply, word + " object is empty", top)) return false;
  if (is_error_reply(signature, top, key)) return false;
  // Not an error reply: `key` is there.
  member = std::move(top.at(key));
  return true;
}

// The array under key replaces elements; a missing key or another JSON type gives false.
bool curlAPI::read_lookup_array(const char* signature, const std::string& reply,
                                const std::string& key, boost::json::array& elements) {
  boost::json::object top;
  if (!read_reply_object(signature, reply, key + " main object is empty", top)) return false;
  boost::json::value* list = top.if_contains(key);
  if (list == nullptr) {
    cloud_operation::log_error(signature, key + " array does not exists");
    return false;
  }
  if (!list->is_array()) {
    cloud_operation::log_error(signature, key + " array is not an array");
    return false;
  }
  elements = std::move(list->as_array());
  return true;
}

// Sends a DELETE and returns 2 when the request fails; otherwise it returns the result of
// read_empty_reply.
int curlAPI::request_deletion(const char* signature, const std::string& url,
                              std::string* error_code) {
  std::string reply;
  if (process_curl_api_request(url, RequestType::Delete, reply, "", false, true) != 0) return 2;
  return read_empty_reply(signature, reply, error_code);
}
