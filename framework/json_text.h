#pragma once
// Reading the JSON that lsblk and the dattobd driver print: values are taken by their JSON text
// with the double quotes dropped, as the tools' keys and numbers are compared and converted.
#include <algorithm>
#include <boost/json.hpp>
#include <new>
#include <string>

#include "common/kr_logger.h"

namespace krevanto::json_text {

// The JSON text of `value` without any double quote: "abc" gives abc, 512 gives 512, null null.
inline std::string unquoted(const boost::json::value& value) {
  std::string text = boost::json::serialize(value);
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// Parses `text` into a non-empty object; otherwise logs why, after `signature`, and fails.
inline bool parse_object(const std::string& text, const char* signature,
                         boost::json::object& object) {
  boost::json::value value;
  try {
    boost::system::error_code ec;
    value = boost::json::parse(text, ec);
    if (ec) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": json parsing failed: " << ec.message() << std::endl;
      return false;
    }
  } catch (const std::bad_alloc& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": json parsing failed: " << e.what() << std::endl;
    return false;
  }
  if (!value.is_object()) {
    KrLogStream(KrLogLvl::Error) << signature << ": json value is not an object" << std::endl;
    return false;
  }
  if (value.as_object().empty()) {
    KrLogStream(KrLogLvl::Error) << signature << ": json object value is empty" << std::endl;
    return false;
  }
  object = std::move(value.as_object());
  return true;
}

// An unsigned decimal number made of digits only that fits uintmax_t.
inline bool to_uintmax(const std::string& text, uintmax_t& number) {
  if (text.empty() || text.size() > 20) return false;
  uintmax_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uintmax_t digit = static_cast<uintmax_t>(c - '0');
    if (result > (UINTMAX_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  number = result;
  return true;
}

}  // namespace krevanto::json_text
