#pragma once
// Reading JSON: what lsblk and the dattobd driver print, and the requests and records the client
// passes. Values are taken by their JSON text with the double quotes dropped, as keys and numbers
// are compared and converted.
#include <algorithm>
#include <boost/json.hpp>
#include <new>
#include <string>

#include "common/kr_logger.h"

namespace krevanto::json_text {

inline std::string without_double_quotes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// The JSON text of `value` without any double quote: "abc" gives abc, 512 gives 512, null null.
inline std::string unquoted(const boost::json::value& value) {
  return without_double_quotes(boost::json::serialize(value));
}

// A member's key as its JSON text without any double quote.
inline std::string unquoted(boost::json::string_view key) {
  return without_double_quotes(boost::json::serialize(key));
}

// Tells, after `signature`, why `value` is not an object.
inline bool check_object(const boost::json::value& value, const char* signature) {
  if (!value.is_object()) {
    KrLogStream(KrLogLvl::Error) << signature << ": json value is not an object" << std::endl;
    return false;
  }
  return true;
}

// Tells, after `signature`, why `value` is not an object with members.
inline bool check_filled_object(const boost::json::value& value, const char* signature) {
  if (!check_object(value, signature)) return false;
  if (value.get_object().empty()) {
    KrLogStream(KrLogLvl::Error) << signature << ": json object value is empty" << std::endl;
    return false;
  }
  return true;
}

// Parses `text` into `value`, letting nothing the parser throws pass. A failure is logged after
// `signature`: running out of memory as "json parsing failed", anything else after
// `failure_text`. Given `shown`, a text the parser rejects is logged as "boost::json" with
// shown(text) in place of the text, which may hold secrets.
inline bool parse_value(const std::string& text, const char* signature, const char* failure_text,
                        boost::json::value& value,
                        std::string (*shown)(const std::string&) = nullptr) {
  try {
    value = boost::json::parse(text);
  } catch (const std::bad_alloc& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": json parsing failed: " << e.what() << std::endl;
    return false;
  } catch (const boost::system::system_error& e) {
    if (shown)
      KrLogStream(KrLogLvl::Error)
          << signature << ": boost::json: " << e.what() << ": " << shown(text) << std::endl;
    else
      KrLogStream(KrLogLvl::Error) << signature << failure_text << e.what() << std::endl;
    return false;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << signature << failure_text << e.what() << std::endl;
    return false;
  }
  return true;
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
  if (!check_filled_object(value, signature)) return false;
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
