#pragma once
// The resource names of a backup list file (-B): every "path" member one level below the top.
#include <string>
#include <vector>

class ResourceList {
 public:
  void clear() { resources.clear(); }
  bool is_empty() const { return resources.empty(); }
  bool parse_json_file(const std::string& path);
  // False when a listed resource equals a line of the local restriction list.
  bool check_local_restrictions(const std::vector<std::string>& restrictions) const;

  std::vector<std::string> resources;
};
