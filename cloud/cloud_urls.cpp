/*
 * Plain string functions on URLs, with no URL library. version_document_url cuts a service URL
 * back to where its version document lives. origin_of reduces a URL to lower-case scheme, host and
 * port, so that same_origin can compare two URLs as text. query_of takes the query out of a link,
 * and query_value encodes a value for one. None of them keeps state.
 */
#include "cloud/cloud_urls.h"

#include <cctype>

namespace cloud_urls {
namespace {

// Only the first two characters decide: "v2.1", "V3" and "v1beta" pass, while "version", "v" and
// an empty segment do not.
bool names_api_version(const std::string& segment) {
  return segment.size() >= 2 && (segment[0] == 'v' || segment[0] == 'V') &&
         std::isdigit(static_cast<unsigned char>(segment[1]));
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string version_document_url(const std::string& url, VersionUrlError& error) {
  error = VersionUrlError::none;
  // The checks run in this order, so "h/v2" fails as no_colon and "h:8774/v2" fails as no_slash.
  if (url.find(':') == std::string::npos) {
    error = VersionUrlError::no_colon;
    return {};
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    error = VersionUrlError::no_slash;
    return {};
  }
  const std::size_t path_start = url.find('/', scheme_end + 3);
  if (path_start == std::string::npos) return url;

  std::size_t path_end = url.find_first_of("?#", path_start);
  if (path_end == std::string::npos) path_end = url.size();
  std::size_t segment_start = path_start + 1;
  while (segment_start <= path_end) {
    std::size_t segment_end = url.find('/', segment_start);
    if (segment_end == std::string::npos || segment_end > path_end) segment_end = path_end;
    if (names_api_version(url.substr(segment_start, segment_end - segment_start)))
      return url.substr(0, segment_start - 1);
    segment_start = segment_end + 1;
  }
  std::string whole = url.substr(0, path_end);
  while (whole.size() > path_start && whole.back() == '/') whole.pop_back();
  return whole;
}

std::string origin_of(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  const std::string scheme = lower(url.substr(0, scheme_end));
  std::string default_port;
  if (scheme == "http")
    default_port = "80";
  else if (scheme == "https")
    default_port = "443";
  else
    return {};

  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string authority = url.substr(authority_start, authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);

  std::string host = authority;
  std::string port;
  // A bracketed IPv6 host keeps its brackets and may contain colons, so the port is only what
  // follows "]:".
  if (!authority.empty() && authority[0] == '[') {  // [IPv6]:port
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return {};
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    // Otherwise the last colon splits host from port; "h:" leaves an empty port, which the default
    // then fills.
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return {};
  if (port.empty()) port = default_port;
  return scheme + "://" + lower(host) + ":" + port;
}

bool same_origin(const std::string& a, const std::string& b) {
  const std::string origin_a = origin_of(a);
  // An unusable first URL never matches, even when the second is equally unusable.
  return !origin_a.empty() && origin_a == origin_of(b);
}

std::string query_of(const std::string& url) {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return {};
  const std::size_t hash = url.find('#', question);
  return url.substr(question + 1,
                    hash == std::string::npos ? std::string::npos : hash - question - 1);
}

std::string query_value(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The RFC 3986 unreserved characters pass through; every other byte becomes %XX in upper-case
    // hex, so "a b&c" gives "a%20b%26c".
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace cloud_urls
