#pragma once
// The resource names of a backup list file (-B): every "path" member one level below the top.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Names kept in one text with the end of each: a list file may name a million and a half, and a
// string object for each would cost nearly three times the file, more while a vector of them grows.
class ResourceNames {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator(const ResourceNames& names, std::size_t index) : names_(&names), index_(index) {}
    std::string_view operator*() const { return (*names_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

   private:
    const ResourceNames* names_;
    std::size_t index_;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  ResourceNames() = default;
  ResourceNames(std::initializer_list<std::string_view> names);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const;
  const_iterator begin() const { return {*this, 0}; }
  const_iterator end() const { return {*this, size()}; }

  void push_back(std::string_view name);
  // Gives the memory back, unlike a vector's clear.
  void clear();
  void shrink_to_fit();

  friend bool operator==(const ResourceNames& names, const std::vector<std::string>& strings);

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;
};

class ResourceList {
 public:
  void clear() { resources.clear(); }
  bool is_empty() const { return resources.empty(); }
  bool parse_json_file(const std::string& path);
  // False when a listed resource equals a line of the local restriction list.
  bool check_local_restrictions(const std::vector<std::string>& restrictions) const;

  ResourceNames resources;
};
