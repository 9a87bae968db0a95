#pragma once
// The stand-in cloud of tests/doubles/cloud as a child process on 127.0.0.1, with its control
// calls (state, faults, request log) and a module configuration that points at it.
#include <sys/types.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "zurozo/zurozo_records.h"

class CloudDouble {
 public:
  struct Options {
    std::string tls;     // "", "good" or "wrong-host"
    std::string config;  // JSON object of stand-in settings, or empty
  };

  CloudDouble() : CloudDouble(Options{}) {}
  explicit CloudDouble(const Options& options);
  ~CloudDouble();
  CloudDouble(const CloudDouble&) = delete;
  CloudDouble& operator=(const CloudDouble&) = delete;

  // One control call; throws std::runtime_error when the stand-in refuses it.
  boost::json::value call(const std::string& method, const boost::json::object& params = {});

  std::string url(const std::string& key) const;
  std::string ca_file() const;

  // The configuration of a module that uses this cloud as the ordinary user, with the
  // administrator, a short time-out and (for a TLS cloud) its CA file.
  conf make_conf() const;

  // The request log, oldest first, optionally only one service's requests.
  boost::json::array requests(const std::string& service = "");
  void clear_requests() { call("clear_requests"); }

  // The id of a record the stand-in returned.
  static std::string id_of(const boost::json::value& record);
  // The ids of the volumes the compute service lists as attached to a server.
  std::vector<std::string> attached_to(const std::string& server_id);

  static const char* const kProjectId;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string dir_;
  boost::json::object urls_;
};
