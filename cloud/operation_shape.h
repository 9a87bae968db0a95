#pragma once
// The common end of a cloud operation: its Error lines, the checks of a reply value's JSON type,
// and the exception path that turns a JSON or libcurl exception into the operation's failure code.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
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

// `found` when it is not empty: a reply value as the JSON type a step expects (its if_object(),
// if_array() or if_string()), null when it is another type. Otherwise null after the Error line
// `wrong_type` or `empty`.
template <class Json>
const Json* non_empty(const char* signature, const Json* found, const std::string& wrong_type,
                      const std::string& empty) {
  if (found == nullptr) {
    log_error(signature, wrong_type);
    return nullptr;
  }
  if (found->empty()) {
    log_error(signature, empty);
    return nullptr;
  }
  return found;
}

// The object a reply wraps under its key ("server", "snapshot", ...); `word` names it in the
// Error lines.
inline const boost::json::object* wrapped_object(const char* signature,
                                                 const boost::json::value& value,
                                                 const std::string& word) {
  return non_empty(signature, value.if_object(), "json value is not an object",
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
