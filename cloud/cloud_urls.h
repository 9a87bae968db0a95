#pragma once
// URL arithmetic of the cloud client: where a service publishes its version document, and whether
// a redirect leaves the origin (scheme, host and port) that a token was meant for.
#include <string>

namespace cloud_urls {

enum class VersionUrlError { none, no_colon, no_slash };

// The URL of the version document of a service whose base URL is `url`: everything before the
// first path segment that names an API version ("v" and a digit: v2.1, v3), or the whole URL less
// trailing slashes when no segment does. So "http://h:8774/v2.1/p" and "https://h/compute/v2.1"
// give "http://h:8774" and "https://h/compute". `error` tells why a URL cannot be used.
std::string version_document_url(const std::string& url, VersionUrlError& error);

// "scheme://host:port" in lower case with the scheme's default port filled in, or empty when
// `url` is not an absolute http or https URL.
std::string origin_of(const std::string& url);

// True when both URLs are absolute http(s) URLs of one origin.
bool same_origin(const std::string& a, const std::string& b);

// The query of a link ("marker=x&limit=2" of ".../servers/detail?marker=x&limit=2"), or empty.
std::string query_of(const std::string& url);

// `text` as one value of a URL query: every byte but the unreserved ones percent-encoded, so that
// no "&", "=" or "#" of it changes the query.
std::string query_value(const std::string& text);

}  // namespace cloud_urls
