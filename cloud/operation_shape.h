#pragma once
// The common end of a cloud operation: its Error lines, the checks of a reply value's JSON type,
// and the exception path that turns a JSON or libcurl exception into the operation's failure code.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <string>

#include "common/kr_logger.h"

namespace cloud_operation {

inline void log_error(const char* signature, const std::string& text) {
  KrLogStream(KrLogLvl::Error) << signature << ": " << text << std::endl;
}

// The value as an object with members, or null after the Error line `not_object` or `empty`.
inline const boost::json::object* object_with_members(const char* signature,
                                                      const boost::json::value& value,
                                                      const std::string& not_object,
                                                      const std::string& empty) {
  if (!value.is_object()) {
    log_error(signature, not_object);
    return nullptr;
  }
  if (value.as_object().empty()) {
    log_error(signature, empty);
    return nullptr;
  }
  return &value.as_object();
}

// The value as an array with elements, or null after the Error line `not_array` or `empty`.
inline const boost::json::array* array_with_elements(const char* signature,
                                                     const boost::json::value& value,
                                                     const std::string& not_array,
                                                     const std::string& empty) {
  if (!value.is_array()) {
    log_error(signature, not_array);
    return nullptr;
  }
  if (value.as_array().empty()) {
    log_error(signature, empty);
    return nullptr;
  }
  return &value.as_array();
}

// The object a reply wraps under its key ("server", "snapshot", ...); `word` names it in the
// Error lines.
inline const boost::json::object* wrapped_object(const char* signature,
                                                 const boost::json::value& value,
                                                 const std::string& word) {
  return object_with_members(signature, value, "json value is not an object",
                             "json object is empty. Expected " + word + " info");
}

// Runs `body`; an exception becomes an Error line and `exception_code`.
inline int guarded(const char* signature, int exception_code, const std::function<int()>& body) {
  try {
    return body();
  } catch (const boost::system::system_error& e) {
    log_error(signature, std::string("json: ") + e.code().message());
  } catch (const std::exception& e) {
    log_error(signature, std::string("exception:") + e.what());
  }
  return exception_code;
}

}  // namespace cloud_operation
