/*
 * Reads reply values through Boost.JSON serialisation, as JSON text, as quote-stripped text or as
 * the raw string, and escapes text that goes into a JSON request body.
 */
#include "cloud/json_values.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace json_values {

std::string json_text(const boost::json::value& value) { return boost::json::serialize(value); }

std::string stripped_text(const boost::json::value& value) {
  std::string text = json_text(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '"') out += c;
  return out;
}

std::string string_value(const boost::json::value& value) {
  const boost::json::string& text = value.as_string();
  return std::string(text.data(), text.size());
}

std::string escaped(const std::string& text) {
  std::string quoted = boost::json::serialize(boost::json::string_view(text.data(), text.size()));
  // serialize wraps the escaped text in double quotes, and substr drops them: for a"b it returns
  // "a\"b" and this keeps a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

std::string quoted(const std::string& text) { return "\"" + escaped(text) + "\""; }

std::string value_or_string(const std::string& text) {
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(text, error);
  if (error) return quoted(text);
  return json_text(parsed);
}

}  // namespace json_values
