#pragma once
// The common end of a cloud operation: its Error lines and the exception path that turns a JSON
// or libcurl exception into the operation's failure code.
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <string>

#include "common/kr_logger.h"

namespace cloud_operation {

inline void log_error(const char* signature, const std::string& text) {
  KrLogStream(KrLogLvl::Error) << signature << ": " << text << std::endl;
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
