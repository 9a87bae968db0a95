// What the cloud client computes without a cloud: URL arithmetic, token headers, JSON value
// forms and the parsing of replies and error objects.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>

#include "cloud/cloud_urls.h"
#include "cloud/curl_api.h"
#include "cloud/json_values.h"
#include "cloud/token_headers.h"
#include "log_capture.h"

namespace {

using cloud_urls::VersionUrlError;

// Each case gives a service base URL and what remains after cutting at a versioned segment such as
// "/v2.1" or "/v3", together with everything after it. A path prefix before that segment is kept,
// and a trailing slash is dropped. A segment like "version-2" is not cut, so that URL comes back
// whole.
TEST(VersionDocumentUrl, CutsBeforeTheVersionSegment) {
  struct Case {
    std::string base;
    std::string expected;
  };
  const Case cases[] = {
      {"http://h:8774/v2.1", "http://h:8774"},
      {"http://h:8774/v2.1/0123abcd", "http://h:8774"},
      {"http://h:8776/v3/project", "http://h:8776"},
      {"http://h:5000/v3", "http://h:5000"},
      {"http://h:5000", "http://h:5000"},
      // No explicit port: the scheme's colon is not the cut.
      {"https://cloud.example/v3", "https://cloud.example"},
      {"https://cloud.example", "https://cloud.example"},
      {"https://cloud.example/", "https://cloud.example"},
      // Services published under a path prefix keep it.
      {"https://cloud.example/compute/v2.1", "https://cloud.example/compute"},
      {"https://cloud.example/volume/v3/project", "https://cloud.example/volume"},
      {"https://cloud.example/identity/", "https://cloud.example/identity"},
      {"https://cloud.example/api/version-2", "https://cloud.example/api/version-2"},
      {"http://[::1]:5000/v3", "http://[::1]:5000"},
  };
  for (const Case& c : cases) {
    // Left uninitialised here, so the check below passes only if version_document_url itself
    // writes none on success.
    VersionUrlError error;
    EXPECT_EQ(cloud_urls::version_document_url(c.base, error), c.expected) << c.base;
    EXPECT_EQ(error, VersionUrlError::none) << c.base;
  }
}

// Both refusals return an empty string. "identity/v3" has no colon at all. "host:5000/v3" has a
// colon, so its failure is reported as no_slash instead. Reusing one error variable also shows
// that the second call overwrites the first result.
TEST(VersionDocumentUrl, RefusesUrlsWithoutSchemeOrColon) {
  VersionUrlError error;
  EXPECT_EQ(cloud_urls::version_document_url("identity/v3", error), "");
  EXPECT_EQ(error, VersionUrlError::no_colon);
  EXPECT_EQ(cloud_urls::version_document_url("host:5000/v3", error), "");
  EXPECT_EQ(error, VersionUrlError::no_slash);
}

// A match needs the same scheme, the same host compared without regard to case, and the same
// effective port. Ports 80 and 443 are filled in for http and https, and user info is ignored. The
// host must match whole, not as a prefix. Schemes other than http/https, and relative references,
// never match, not even against themselves.
TEST(UrlOrigin, TellsWhetherARedirectStaysWithTheService) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"http://H:80/x", "http://h/y", true},
      {"https://h/x", "https://h:443/servers?marker=1", true},
      {"http://user@h:5000/x", "http://h:5000/", true},
      {"https://h/x", "http://h/x", false},
      {"http://h:5000/x", "http://h:5001/x", false},
      {"http://a/x", "http://b/x", false},
      {"http://a/x", "http://a.evil.example/x", false},
      {"http://[::1]:5000/x", "http://[::1]:5000/y", true},
      {"ftp://h/x", "ftp://h/x", false},
      {"/relative", "/relative", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cloud_urls::same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
}

// query_of returns the text after "?" and stops before a "#" fragment. Without "?" it returns an
// empty string.
TEST(UrlOrigin, QueryOfALink) {
  EXPECT_EQ(cloud_urls::query_of("http://h/v2.1/servers/detail?limit=2&marker=abc"),
            "limit=2&marker=abc");
  EXPECT_EQ(cloud_urls::query_of("http://h/v2.1/servers/detail"), "");
  EXPECT_EQ(cloud_urls::query_of("http://h/x?marker=1#frag"), "marker=1");
}

// received is the raw header block followed by the body. The header name matches without regard to
// case, and spaces around the value are trimmed, so "  abc " gives "abc". Only the header part is
// searched, so the name appearing after the blank line gives "".
TEST(TokenHeaders, SubjectTokenIsTheHeaderValue) {
  struct Case {
    const char* what;
    std::string received;
    std::string token;
  };
  const Case cases[] = {
      {"usual order",
       "HTTP/1.1 201 Created\r\nX-Subject-Token: gAAAA123\r\nVary: X-Auth-Token\r\n\r\n{}",
       "gAAAA123"},
      {"lower case name", "HTTP/1.1 201 Created\r\nx-subject-token: abc\r\n\r\n{}", "abc"},
      // Without a "Vary" header right after it, only the header's own line is the token.
      {"other headers follow",
       "HTTP/1.1 201 Created\r\nX-Subject-Token: abc\r\nContent-Length: 2\r\nServer: x\r\n\r\n{}",
       "abc"},
      {"token is the last header", "HTTP/1.1 201 Created\r\nX-Subject-Token:  abc \r\n\r\n{}",
       "abc"},
      {"no token", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}", ""},
      {"name only inside the body", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"X-Subject-Token: x\"}",
       ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(token_headers::subject_token_of(c.received), c.token) << c.what;
}

// The values of X-Auth-Token and X-Subject-Token become XXX whether the line ends in \r\n, \n or
// the end of the text. Header names and all other headers are kept. Each listed secret is replaced
// at every occurrence. An empty entry in the list replaces nothing.
TEST(TokenHeaders, MaskSecretsHidesTokenValuesAndSecrets) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nX-Auth-Token: tok123\r\nAccept: application/json\r\n",
       {},
       "GET /x HTTP/1.1\r\nX-Auth-Token: XXX\r\nAccept: application/json\r\n"},
      {"x-subject-token: tok\nvary: X-Auth-Token\n",
       {},
       "x-subject-token: XXX\nvary: X-Auth-Token\n"},
      {"X-Subject-Token: tok", {}, "X-Subject-Token: XXX"},
      {"id tok123 again tok123", {"tok123", ""}, "id XXX again XXX"},
      {"nothing secret", {""}, "nothing secret"},
  };
  for (const Case& c : cases) EXPECT_EQ(token_headers::mask_secrets(c.text, c.secrets), c.masked);
}

// After parsing, s holds a"b and path holds C:\x. json_text serialises a value back to JSON.
// stripped_text is that JSON with every double quote removed, so escapes stay in place: "a\"b"
// becomes a\b, "C:\\x" becomes C:\\x, and the object becomes {k:v}.
TEST(JsonValueForms, TextStrippedAndString) {
  const boost::json::value reply = boost::json::parse(
      R"({"s": "a\"b", "path": "C:\\x", "n": 4, "t": true, "z": null, "o": {"k": "v"}})");
  const auto& o = reply.as_object();
  EXPECT_EQ(json_values::json_text(o.at("s")), R"("a\"b")");
  EXPECT_EQ(json_values::stripped_text(o.at("s")), R"(a\b)");
  EXPECT_EQ(json_values::stripped_text(o.at("path")), R"(C:\\x)");
  EXPECT_EQ(json_values::json_text(o.at("n")), "4");
  EXPECT_EQ(json_values::json_text(o.at("t")), "true");
  EXPECT_EQ(json_values::stripped_text(o.at("z")), "null");
  EXPECT_EQ(json_values::stripped_text(o.at("o")), "{k:v}");
  // string_value gives the decoded string a"b. For any value that is not a string, such as the
  // number 4 below, it throws std::invalid_argument.
  EXPECT_EQ(json_values::string_value(o.at("s")), "a\"b");
  try {
    json_values::string_value(o.at("n"));
    FAIL() << "a number was read as a string";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "not a string");
  }
}

TEST(JsonValueForms, AddStringInQuotesEscapes) {
  const conf config;
  curlAPI api(config);
  // Both empty input and the literal text null map to the bare JSON null token. Anything else is
  // escaped and wrapped in quotes.
  EXPECT_EQ(api.add_string_in_quotes(""), "null");
  EXPECT_EQ(api.add_string_in_quotes("null"), "null");
  EXPECT_EQ(api.add_string_in_quotes("vol 1"), "\"vol 1\"");
  // A value can never close its string and add members of its own.
  const std::string hostile = "x\", \"imageRef\": \"evil\\";
  const std::string literal = api.add_string_in_quotes(hostile);
  const boost::json::value parsed = boost::json::parse("{\"name\": " + literal + "}");
  EXPECT_EQ(parsed.as_object().size(), 1u);
  EXPECT_EQ(parsed.as_object().at("name").as_string(), hostile);
  // Control characters become two-character JSON escapes: a tab becomes \t and a newline becomes
  // \n.
  EXPECT_EQ(json_values::escaped("tab\tline\n"), "tab\\tline\\n");
}

// parse_result_string returns 0 and leaves an object in out only when the reply's top level is a
// JSON object. Text that does not parse (empty, HTML, a trailing comma) returns 1, and so does
// valid JSON that is not an object (an array, a string). The error starts with the method's full
// signature; the first case spells it out and the others match only its tail.
TEST(ReplyParsing, ResultCodeAndLogLine) {
  const conf config;
  curlAPI api(config);
  struct Case {
    std::string text;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {R"({"servers": []})", 0, ""},
      {"{}", 0, ""},
      {"", 1,
       "int curlAPI::parse_result_string(const std::string&, boost::json::value&): json parsing "
       "failed: "},
      {"<html>Bad Gateway</html>", 1, ": json parsing failed: "},
      {R"({"a": 1,})", 1, ": json parsing failed: "},
      {"[1, 2]", 1, ": json value is not an object"},
      {"\"text\"", 1, ": json value is not an object"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so counts and matches see only that case's lines.
    LogCapture log;
    boost::json::value out;
    EXPECT_EQ(api.parse_result_string(c.text, out), c.code) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(log.count("Error"), 0) << log.all();
      EXPECT_TRUE(out.is_object());
    } else {
      EXPECT_TRUE(log.has("Error", c.error)) << c.text << "\n" << log.all();
    }
  }
}

// Code and message are written as the JSON text of their fields. A number therefore stays 404,
// while strings keep their quotes. An object with neither field returns 0 and leaves both
// untouched. A non-object or an empty object returns 6 and logs an error.
TEST(ReplyParsing, ErrorObjects) {
  const conf config;
  curlAPI api(config);
  struct Case {
    std::string inner;
    int result;
    std::string code;
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {R"({"code": 404, "message": "Volume x could not be found."})", 0, "404",
       "\"Volume x could not be found.\"", ""},
      {R"({"message": "m", "details": "d", "code": "E1"})", 0, "\"E1\"", "\"m\"", ""},
      {R"({"title": "t"})", 0, "unchanged", "unchanged", ""},
      {R"([1])", 6, "unchanged", "unchanged", ": json value is not an object. Expected error info"},
      {R"({})", 6, "unchanged", "unchanged", ": json object is empty. Expected error message"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Seeding both with "unchanged" shows which cases leave the out-parameters alone.
    std::string code = "unchanged";
    std::string message = "unchanged";
    EXPECT_EQ(api.get_error_info(boost::json::parse(c.inner), code, message), c.result);
    EXPECT_EQ(code, c.code) << c.inner;
    EXPECT_EQ(message, c.message) << c.inner;
    if (!c.error.empty()) {
      EXPECT_TRUE(log.has("Error", c.error)) << log.all();
    }
  }
}

TEST(NetworkPorts, NetworkOfAnAddress) {
  const network_ports ports = {{"10.0.0.5", "net-a"}, {"10.0.0.6", "net-b"}, {"10.0.0.5", "net-c"}};
  EXPECT_EQ(get_network_id_by_ip("10.0.0.5", ports), "net-a");
  EXPECT_EQ(get_network_id_by_ip("10.0.0.6", ports), "net-b");
  EXPECT_EQ(get_network_id_by_ip("10.0.0.50", ports), "");
  EXPECT_EQ(get_network_id_by_ip("10.0.0.", ports), "");
}

// Both lookups are static and compare exactly. Names match case-sensitively, and ids are matched
// only against ids, never against names.
TEST(ServerList, NameAndIdLookups) {
  const std::vector<zurozo_vm_info> list = {{"id-1", "web", "ACTIVE"}, {"id-2", "db", "SHUTOFF"}};
  EXPECT_TRUE(curlAPI::server_name_exists(list, "db"));
  EXPECT_FALSE(curlAPI::server_name_exists(list, "DB"));
  EXPECT_TRUE(curlAPI::server_id_exists(list, "id-1"));
  EXPECT_FALSE(curlAPI::server_id_exists(list, "web"));
}

}  // namespace
