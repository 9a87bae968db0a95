#include "framework/resource_list.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/kr_logger.h"

bool ResourceList::parse_json_file(const std::string& path) {
  clear();
  try {
    if (!boost::filesystem::exists(path)) {
      KrLogStream(KrLogLvl::Error) << "bool ResourceList::parse_json_file(const string&): resource "
                                      "list file does not exist: "
                                   << path << std::endl;
      return false;
    }
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(path, tree);
    for (const auto& entry : tree) {
      for (const auto& child : entry.second) {
        if (child.first == "path") resources.push_back(child.second.get_value<std::string>());
      }
    }
    if (resources.empty()) {
      KrLogStream(KrLogLvl::Warning) << "bool ResourceList::parse_json_file(const string&): there "
                                        "is no any resource in json file: "
                                     << path << std::endl;
    }
    return true;
  } catch (const boost::property_tree::json_parser_error& e) {
    KrLogStream(KrLogLvl::Error)
        << "bool ResourceList::parse_json_file(const string&): json parser error: " << e.what()
        << std::endl;
  } catch (const boost::filesystem::filesystem_error& e) {
    KrLogStream(KrLogLvl::Error)
        << "bool ResourceList::parse_json_file(const string&): filesystem error: " << e.what()
        << std::endl;
  }
  return false;
}

bool ResourceList::check_local_restrictions(const std::vector<std::string>& restrictions) const {
  for (const auto& line : restrictions) {
    for (const auto& resource : resources) {
      if (line == resource) {
        KrLogStream(KrLogLvl::Error)
            << "bool ResourceList::check_local_restrictions(const "
               "std::vector<std::__cxx11::basic_string<char> >&) const: Unable to backup this "
               "resource from ResourceList: "
            << line << ". Local restriction" << std::endl;
        return false;
      }
    }
  }
  return true;
}
