#include "framework/resource_list.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/json_parser/detail/read.hpp>
#include <limits>
#include <stdexcept>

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

// The property tree's JSON reader with callbacks that keep only the "path" values one level below
// the top-level entries, in document order, instead of a tree node for every value of the file: a
// list of millions of values then costs no more than its text. The reader and its callbacks'
// order are those of read_json (standard_callbacks), so the same files are accepted, with the
// same values and the same error texts.
class PathCollector {
 public:
  using char_type = char;

  explicit PathCollector(ResourceNames& paths) : paths_(paths) {}

  // Keeps the last path, which the reader may have been adding to up to the end.
  void finish() { keep_path(); }

  void on_null() { new_value() = "null"; }
  void on_boolean(bool b) { new_value() = b ? "true" : "false"; }
  template <typename Range>
  void on_number(Range code_units) {
    new_value().assign(code_units.begin(), code_units.end());
  }
  void on_begin_number() { new_value(); }
  void on_digit(char d) { current_value() += d; }
  void on_end_number() {}
  void on_begin_string() { new_value(); }
  template <typename Range>
  void on_code_units(Range code_units) {
    current_value().append(code_units.begin(), code_units.end());
  }
  void on_code_unit(char c) { current_value() += c; }
  void on_end_string() {}
  void on_begin_array() { new_node().kind = Kind::Array; }
  void on_end_array() { end_container(); }
  void on_begin_object() { new_node().kind = Kind::Object; }
  void on_end_object() { end_container(); }

 private:
  enum class Kind { Array, Object, Key, Leaf };
  // One open node: the root at index 0, its entries at 1, their children at 2.
  struct Layer {
    Kind kind;
    bool kept;  // a "path" member of a top-level entry: its value is a resource
  };

  // The text that a value or a key goes to; the values of nodes that are not kept are dropped.
  std::string& current_value() {
    const Layer& top = stack_.back();
    if (top.kind == Kind::Key) return key_;
    if (top.kept) return path_;
    discarded_.clear();
    return discarded_;
  }

  Layer& new_node() {
    if (stack_.empty()) {
      stack_.push_back({Kind::Leaf, false});
      return stack_.back();
    }
    Layer& parent = stack_.back();
    switch (parent.kind) {
      case Kind::Leaf:
        stack_.pop_back();
        return new_node();
      case Kind::Key:
      case Kind::Object: {
        parent.kind = Kind::Object;
        const bool kept = stack_.size() == 2 && key_ == "path";
        if (kept) {
          // A path is complete once the next one begins: nothing is added to a value after it.
          keep_path();
          has_path_ = true;
        }
        stack_.push_back({Kind::Leaf, kept});
        return stack_.back();
      }
      case Kind::Array:
        break;
    }
    stack_.push_back({Kind::Leaf, false});
    return stack_.back();
  }

  std::string& new_value() {
    if (!stack_.empty()) {
      Layer& top = stack_.back();
      if (top.kind == Kind::Leaf) {
        stack_.pop_back();
        return new_value();
      }
      if (top.kind == Kind::Object) {
        top.kind = Kind::Key;
        key_.clear();
        return key_;
      }
    }
    new_node();
    return current_value();
  }

  void end_container() {
    if (stack_.back().kind == Kind::Leaf) stack_.pop_back();
    stack_.pop_back();
  }

  void keep_path() {
    if (!has_path_) return;
    paths_.push_back(path_);
    path_.clear();
    has_path_ = false;
  }

  ResourceNames& paths_;
  std::vector<Layer> stack_;
  std::string key_;
  std::string path_;  // the value of the last "path" member, until it goes to paths_
  bool has_path_ = false;
  std::string discarded_;
};

// The "path" values of the file, which is refused like a syntax error when it is too large or
// nested too deep.
void read_paths(const std::string& path, ResourceNames& paths) {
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
  namespace reader = boost::property_tree::json_parser::detail;
  PathCollector collector(paths);
  reader::encoding<char> encoding;
  try {
    reader::read_json_internal(text.cbegin(), text.cend(), encoding, collector, "");
    collector.finish();
  } catch (const json_parser_error& e) {
    paths.clear();
    throw json_parser_error(e.message(), path, e.line());
  }
}

}  // namespace

ResourceNames::ResourceNames(std::initializer_list<std::string_view> names) {
  for (const auto name : names) push_back(name);
}

std::string_view ResourceNames::operator[](std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(begin, ends_[index] - begin);
}

void ResourceNames::push_back(std::string_view name) {
  if (name.size() > std::numeric_limits<std::uint32_t>::max() - text_.size())
    throw std::length_error("resource names longer than 4 GiB in all");
  text_.append(name);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void ResourceNames::clear() {
  std::string().swap(text_);
  std::vector<std::uint32_t>().swap(ends_);
}

void ResourceNames::shrink_to_fit() {
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
}

bool operator==(const ResourceNames& names, const std::vector<std::string>& strings) {
  return names.size() == strings.size() && std::equal(names.begin(), names.end(), strings.begin());
}

bool ResourceList::parse_json_file(const std::string& path) {
  clear();
  try {
    if (!boost::filesystem::exists(path)) {
      KrLogStream(KrLogLvl::Error) << "bool ResourceList::parse_json_file(const string&): resource "
                                      "list file does not exist: "
                                   << path << std::endl;
      return false;
    }
    read_paths(path, resources);
    // Once the file's text is gone, what the list grew by is given back too.
    resources.shrink_to_fit();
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
