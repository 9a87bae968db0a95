#pragma once
// The three ways the cloud client reads a JSON value of a reply, and the escaping of a text that
// goes into a JSON request body.
#include <boost/json/value.hpp>
#include <string>

namespace json_values {

// The value serialised as JSON: a string keeps its double quotes and escapes.
std::string json_text(const boost::json::value& value);

// The JSON text with every double quote removed.
std::string stripped_text(const boost::json::value& value);

// The string itself; throws std::invalid_argument "not a string" for any other JSON type.
std::string string_value(const boost::json::value& value);

// `text` escaped for use between the double quotes of a JSON string (no quotes added).
std::string escaped(const std::string& text);

// `text` as a JSON string, quotes included.
std::string quoted(const std::string& text);

// A value kept as JSON text, for a request body: the text when it is exactly one JSON value
// (serialised anew, so that it can never close its member and add others), otherwise the text
// as a JSON string.
std::string value_or_string(const std::string& text);

}  // namespace json_values
