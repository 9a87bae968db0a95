#pragma once
// Validators of user-given strings, number and size conversions, Base64, digests and file queries.
// Every validator takes the whole text: nothing may precede or follow what it accepts.
#include <string>

namespace kr_utils_common {

bool is_uint(std::string const& text);
bool is_time(std::string const& text);
bool is_hostname(std::string const& text);
bool is_email(std::string const& text);
bool is_https_url_strict(std::string const& text);
bool is_https_ip_strict(std::string const& text);
bool is_ip_address(std::string const& text);
// A UUID of version 1 to 5, with all four dashes or none, optionally in braces.
bool is_valid_uuid(std::string const& text);
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF (what a JSON text
// must hold).
bool is_utf8(std::string const& text);
// With `requirements_only` the function only fills in the message and returns false.
bool check_password_complexity(std::string const& password, std::string& message,
                               bool requirements_only);

// False (and `value` untouched) unless the text is a decimal number that fits an unsigned int.
bool string_to_uint(std::string const& text, unsigned int& value);
std::string size_to_human(float size, unsigned precision);
std::string base64_encode(std::string const& text);
// Empty when the text holds anything but Base64 characters and trailing '=' padding.
std::string base64_decode(std::string const& text);
std::string digest_as_string(unsigned char const* bytes, unsigned length);
void print_digest(unsigned char* bytes, unsigned bits);

// False with the system's error text when the path cannot be examined.
bool is_sparse_file(std::string const& path, bool& sparse, std::string& error);
long get_file_size(std::string const& path);
long get_symlink_size(std::string const& path);
// Appends the system manufacturer and product lines of dmidecode to `output`.
bool get_hw_platform(std::string& output);

}  // namespace kr_utils_common
