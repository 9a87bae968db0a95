#include "framework/resource_list.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "common/kr_logger.h"
#include "common/kr_utils_common.h"

namespace {

// A list names resources two levels down; the tree reader descends once per level on the stack,
// so a hostile file must not choose how deep it goes, nor how much is read.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxFileBytes = 16u << 20;

using boost::property_tree::json_parser_error;

// The deepest nesting of arrays and objects in `text`, brackets inside strings not counted; stops
// counting once past `limit`.
std::size_t nesting_depth(const std::string& text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The file read as JSON, refused like a syntax error when it is too large or nested too deep.
void read_bounded_json(const std::string& path, boost::property_tree::ptree& tree) {
  using kr_utils_common::BoundedRead;
  std::string text;
  switch (kr_utils_common::read_bounded_file(path, kMaxFileBytes, text)) {
    case BoundedRead::Read:
      break;
    case BoundedRead::CannotOpen:
      throw json_parser_error("cannot open file", path, 0);
    case BoundedRead::TooLarge:
      throw json_parser_error("larger than " + std::to_string(kMaxFileBytes) + " bytes", path, 0);
    case BoundedRead::ReadError:
      throw json_parser_error("read error", path, 0);
  }
  if (nesting_depth(text, kMaxDepth) > kMaxDepth)
    throw json_parser_error("nested deeper than " + std::to_string(kMaxDepth) + " levels", path, 0);
  std::istringstream stream(text);
  try {
    boost::property_tree::read_json(stream, tree);
  } catch (const json_parser_error& e) {
    throw json_parser_error(e.message(), path, e.line());
  }
}

}  // namespace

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
    read_bounded_json(path, tree);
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
