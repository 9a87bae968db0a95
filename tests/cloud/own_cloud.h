#pragma once
// Cases that start a stand-in cloud of their own, so that each begins with a fresh state and an
// empty request log, and how they read the requests that log holds.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "cloud_double.h"
#include "log_capture.h"
#include "zurozo/zurozo_records.h"

class OwnCloud : public ::testing::Test {
 protected:
  void SetUp() override { config = cloud.make_conf(); }

  LogCapture log;
  CloudDouble cloud;
  conf config;
};

namespace request_log {

// A member of a logged request: a string as it is, any other value as JSON text.
inline std::string text(const boost::json::value& request, const char* member) {
  const boost::json::value& v = request.at(member);
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

}  // namespace request_log
