#pragma once
// A fixture for the client's write side: one stand-in cloud per test program, reset before every
// case, with the Krevanto VM as a server, a one-millisecond "second" for every wait, and a check
// after every case that the client left nothing in the cloud but what the case allows.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <set>
#include <string>
#include <vector>

#include "cloud_double.h"
#include "log_capture.h"
#include "zurozo/zurozo_records.h"

class CloudSuite : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The stand-in shared by every case of this program.
  static CloudDouble& cloud();
  boost::json::value call(const std::string& method, const boost::json::object& params = {}) {
    return cloud().call(method, params);
  }

  // Objects the case sets up itself; only these (and what `allow_left` names) may remain.
  std::string add_volume(boost::json::object args = {});
  std::string add_snapshot(const std::string& volume_id);
  std::string add_server(boost::json::object args);
  std::string add_server_group(const std::string& name, boost::json::array members = {});
  // An object that the case expects to stay, because its deletion is what fails.
  void allow_left(const std::string& id) { fixture_ids_.insert(id); }

  // The record of an object as the API shows it, or null when it is gone.
  boost::json::value volume_record(const std::string& id);
  std::string volume_status(const std::string& id);
  bool exists(const std::string& kind, const std::string& id);
  std::vector<std::string> ids_of(const std::string& kind);

  // Requests since the last clear, as "METHOD path" lines with the service URL prefix removed.
  std::vector<std::string> sequence(const std::string& service = "");
  boost::json::array requests(const std::string& service = "", const std::string& method = "",
                              const std::string& path = "");
  // The body of the only request that matches, as sent (empty after failing the case) or parsed
  // strictly (null after failing the case).
  std::string sent_body(const std::string& method, const std::string& path);
  boost::json::value body_of(const std::string& method, const std::string& path);

  // The stand-in answers the next matching request with `reply` and does nothing.
  void canned(const std::string& method, const std::string& path, int status,
              const boost::json::value& reply, int times = 1);
  void fail(const std::string& method, const std::string& path, int status, int times = 0);

  // A line of `level` written by curlAPI::`function`: its signature as the system writes it
  // (cloud_signatures.h), then ": " and a text that begins with `text`.
  bool logged(const std::string& level, const std::string& function, const std::string& text) const;

  LogCapture log;
  conf config;
  std::string kvm;  // the Krevanto VM's server id

 private:
  // The only request that matches; null after failing the case.
  boost::json::value only_request(const std::string& method, const std::string& path);

  std::set<std::string> fixture_ids_;
};
