#pragma once
// The client's restore parameters that change how a restored server is created.
#include <string>

struct zurozo_server_parameters {
  std::string network_uuid;  // the new server's only network; empty: the captured networks
  std::string fixed_ip;      // its address on network_uuid; empty: the service chooses
  std::string server_group_id;
  // The client named a server group at all: then server_group_id, even when empty, decides the
  // group instead of the one the backed-up server was in.
  bool use_server_group = false;
};
