// Login, version discovery and the server list against what real services do: version
// documents behind redirects, token headers in any spelling, paged lists, refused requests,
// redirects to other hosts, and services that cannot be reached.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/curl_api.h"
#include "cloud_signatures.h"
#include "own_cloud.h"

namespace {

namespace json = boost::json;
using request_log::text;

// Drives curlAPI against the cloud double of the OwnCloud fixture (cloud, config, log) to check
// login, identity and compute version discovery, token header spellings, paging of the server
// list, redirects and services that time out or refuse connections. Each test reshapes the double
// through cloud.call ("configure", "add_fault", "add_server"), builds a fresh curlAPI from config,
// runs one call and checks its return code, the captured log and the requests the double recorded.
// cloud.clear_requests comes before the measured call so the recorded list holds only that call's
// traffic. Across these tests 0 is success, 2 a failed login, transport or parse, and 6 a refused
// HTTP status.
bool has_token(const json::value& request) {
  return request.at("headers").as_object().contains("x-auth-token");
}

// Empty subclass that only gives these tests their own suite name over the OwnCloud fixture.
class CloudLogin : public OwnCloud {};

TEST_F(CloudLogin, IdentityVersionWhateverTheRootAnswers) {
  // The identity root answers 300 with a Location header, 300 without one, a redirect, or 200
  // directly; every form must still yield the same version string.
  for (const char* mode : {"multiple-choices-location", "multiple-choices", "redirect", "ok"}) {
    SCOPED_TRACE(mode);
    // The curlAPI is built after the mode is set, so each mode is read by a new object with no
    // state left from the one before.
    cloud.call("configure", {{"identity_root", mode}});
    curlAPI api(config);
    std::string version;
    EXPECT_EQ(api.get_identity_version(config.identity_url, version), 0) << log.all();
    EXPECT_EQ(version, "v3.14");
  }
}

TEST_F(CloudLogin, VersionDocumentOfABaseUrlWithProject) {
  curlAPI api(config);
  std::string version;
  cloud.clear_requests();
  // The project id is appended to the compute URL, yet the only recorded request path is "/": the
  // version document is fetched from the host root, not from the project path.
  ASSERT_EQ(api.get_api_version(config.compute_url + "/" + CloudDouble::kProjectId, version), 0)
      << log.all();
  EXPECT_EQ(version, "v2.87");
  EXPECT_EQ(text(cloud.requests("compute")[0], "path"), "/");
}

// The compute version document names the newest microversion of the current version: what a
// replacement may ask of the cloud. Stein offers 2.72, Train 2.79, Zed 2.93.
TEST_F(CloudLogin, NewestComputeMicroversion) {
  // microversion_at_least compares the numbers, not the text: of these only 2.93 reaches 2.85,
  // while 2.72 and 2.79 fall short.
  for (const char* newest : {"2.72", "2.79", "2.93"}) {
    SCOPED_TRACE(newest);
    cloud.call("configure", {{"max_microversion", newest}});
    curlAPI api(config);
    std::string version;
    // Seeded with "before" so the checks prove get_api_version overwrote it rather than leaving it
    // as it was.
    std::string microversion = "before";
    ASSERT_EQ(api.get_api_version(config.compute_url, version, &microversion), 0) << log.all();
    EXPECT_EQ(version, "v2.87");
    EXPECT_EQ(microversion, newest);
    EXPECT_EQ(microversion_at_least(microversion, 2, 85), std::string(newest) == "2.93");
  }
  // A current version that names no microversion leaves it empty.
  curlAPI api(config);
  std::string version;
  std::string microversion = "before";
  // Replaces the root document with one whose CURRENT entry has no newest microversion; the out
  // value must become empty, not stay "before".
  cloud.call("add_fault", {{"method", "GET"},
                           {"path", "^/$"},
                           {"service", "compute"},
                           {"status", 200},
                           {"json", {{"versions", {{{"id", "v2.1"}, {"status", "CURRENT"}}}}}}});
  ASSERT_EQ(api.get_api_version(config.compute_url, version, &microversion), 0) << log.all();
  EXPECT_EQ(version, "v2.1");
  EXPECT_EQ(microversion, "");
}

TEST(Microversion, AtLeast) {
  struct Case {
    const char* offered;
    bool at_least_2_85;
  };
  // Major then minor are compared numerically, so "2.100" passes (100 > 85) and "2.9" fails (9 <
  // 85). "3.0" passes on its major alone. Incomplete, prefixed, suffixed or negative forms are
  // false, and so is "99999.1".
  const Case cases[] = {
      {"2.85", true}, {"2.93", true},   {"2.100", true},  {"3.0", true},   {"2.84", false},
      {"2.9", false}, {"2.1", false},   {"", false},      {"2", false},    {"2.", false},
      {".85", false}, {"v2.93", false}, {"2.93a", false}, {"2.-1", false}, {"99999.1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(microversion_at_least(c.offered, 2, 85), c.at_least_2_85) << c.offered;
}

TEST_F(CloudLogin, TokenHeaderInEverySpelling) {
  // Each mode changes how the double spells or sends the token header in the login reply. The
  // server list call that follows succeeds only if login captured a token the double itself
  // issued.
  for (const char* mode : {"standard", "lowercase", "no-vary"}) {
    SCOPED_TRACE(mode);
    cloud.call("configure", {{"token_header", mode}});
    curlAPI api(config);
    ASSERT_EQ(api.login(false), 0) << log.all();
    // The stand-in refuses any token it did not issue.
    std::vector<zurozo_vm_info> list;
    EXPECT_EQ(api.get_server_list(list), 0) << log.all();
  }
  // With no token header in the reply, login returns 2 and logs the full signature of
  // curlAPI::login.
  cloud.call("configure", {{"token_header", "none"}});
  curlAPI api(config);
  EXPECT_EQ(api.login(false), 2);
  EXPECT_TRUE(
      log.has("Error", "int curlAPI::login(bool): can't get token from the server response"))
      << log.all();
}

TEST_F(CloudLogin, RefusedLoginThenARequestWithoutToken) {
  // A wrong password makes the identity service refuse the login, so no token is stored.
  config.password = "wrong";
  curlAPI api(config);
  EXPECT_EQ(api.login(false), 2);
  EXPECT_TRUE(log.has("Error", "can't get token from the server response"));
  log.clear();
  cloud.clear_requests();
  std::vector<zurozo_vm_info> list;
  // The same object retries login first; that fails again, so the list request goes out without a
  // token, gets 401 and returns 6.
  EXPECT_EQ(api.get_server_list(list), 6);
  EXPECT_TRUE(log.has("Error", "get_server_list(std::vector<zurozo_vm_info>&): returned code: 401"))
      << log.all();
  // The failed login is tried again by the next request of the same object.
  const json::array sent = cloud.requests();
  // Exactly two requests after clear_requests: the repeated login, then the server list with no
  // x-auth-token header.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(text(sent[0], "path"), "/v3/auth/tokens");
  EXPECT_FALSE(has_token(sent[1]));
}

TEST_F(CloudLogin, PagedServerListIsReadToTheEnd) {
  // A page limit of 2 over 5 servers gives pages of 2, 2 and 1, so three list requests are
  // expected.
  cloud.call("configure", {{"server_page_limit", 2}});
  for (int i = 0; i < 5; ++i) cloud.call("add_server", {{"name", "vm-" + std::to_string(i)}});
  cloud.clear_requests();
  curlAPI api(config);
  std::vector<zurozo_vm_info> list;
  ASSERT_EQ(api.get_server_list(list), 0) << log.all();
  ASSERT_EQ(list.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(curlAPI::server_name_exists(list, "vm-" + std::to_string(i)));
  const json::array pages = cloud.requests("compute");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(text(pages[0], "query"), "");
  // Each later page is asked with the id of the last server of the previous page as marker:
  // list[1] after the first page, list[3] after the second.
  EXPECT_EQ(text(pages[1], "query"), "limit=2&marker=" + list[1].id);
  EXPECT_EQ(text(pages[2], "query"), "limit=2&marker=" + list[3].id);
  for (const json::value& page : pages) EXPECT_EQ(page.at("status").as_int64(), 200);
  EXPECT_EQ(log.count("Error"), 0) << log.all();
}

// Four servers at limit 2 end on a full page; reading must still stop without logging any Info
// line, such as the one an empty server array logs.
TEST_F(CloudLogin, PagedServerListEndingOnAFullPage) {
  cloud.call("configure", {{"server_page_limit", 2}});
  for (int i = 0; i < 4; ++i) cloud.call("add_server", {{"name", "vm-" + std::to_string(i)}});
  curlAPI api(config);
  std::vector<zurozo_vm_info> list;
  ASSERT_EQ(api.get_server_list(list), 0) << log.all();
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(log.count("Info"), 0) << log.all();
}

TEST_F(CloudLogin, PagingLinkThatRepeatsItselfEnds) {
  cloud.call("add_server", {{"name", "only"}});
  // Every /servers/detail reply names marker=a as next. The first request has no query, the second
  // asks marker=a and gets marker=a named again, so the call stops with 2 instead of looping.
  cloud.call(
      "add_fault",
      {{"service", "compute"},
       {"path", "/servers/detail$"},
       {"status", 200},
       {"body",
        R"({"servers": [{"id": "a", "name": "a", "status": "ACTIVE"}], )"
        R"("servers_links": [{"rel": "next", "href": "http://x/servers/detail?marker=a"}]})"}});
  curlAPI api(config);
  std::vector<zurozo_vm_info> list;
  EXPECT_EQ(api.get_server_list(list), 2);
  EXPECT_TRUE(log.has("Error", "the server list names the same page again: marker=a")) << log.all();
}

TEST_F(CloudLogin, PagingLinksInACycleEndAtTheFirstPageSeenAgain) {
  // Each page: the query it answers and the query its "next" link names.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pages;
    std::string repeated;
  } cases[] = {
      {"two pages",
       {{"", "marker=a"}, {"marker=a", "marker=b"}, {"marker=b", "marker=a"}},
       "marker=a"},
      {"three pages",
       {{"", "marker=a"},
        {"marker=a", "marker=b"},
        {"marker=b", "marker=c"},
        {"marker=c", "marker=a"}},
       "marker=a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults of the previous case are removed first, or their pages would still match.
    cloud.call("clear_faults");
    for (const auto& [query, next] : c.pages)
      cloud.call("add_fault",
                 {{"service", "compute"},
                  {"path", "/servers/detail$"},
                  {"query", "^" + query + "$"},
                  {"status", 200},
                  {"body", R"({"servers": [{"id": "s", "name": "s", "status": "ACTIVE"}], )"
                           R"("servers_links": [{"rel": "next", "href": "http://x/servers/)"
                           R"(detail?)" +
                               next + R"("}]})"}});
    cloud.clear_requests();
    log.clear();
    curlAPI api(config);
    std::vector<zurozo_vm_info> list;
    EXPECT_EQ(api.get_server_list(list), 2);
    EXPECT_TRUE(log.has("Error", "the server list names the same page again: " + c.repeated))
        << log.all();
    std::size_t asked = 0;
    for (const json::value& request : cloud.requests("compute"))
      if (text(request, "path").find("/servers/detail") != std::string::npos) ++asked;
    // One list request per listed page: the repeated page is detected from the link before it is
    // asked a second time.
    EXPECT_EQ(asked, c.pages.size());
  }
}

TEST_F(CloudLogin, ConfigurationOfAMissingServerIsAFailure) {
  curlAPI api(config);
  server_conf sc;
  sc.name = "kept";
  // A 404 for the server returns 6 and leaves the caller's server_conf untouched, as the kept name
  // shows.
  EXPECT_EQ(api.get_server_config("no-such-server", sc, false, false), 6);
  EXPECT_EQ(sc.name, "kept");
  EXPECT_TRUE(log.has("Error", cloud_signature("get_server_config") + ": returned code: 404"))
      << log.all();
}

TEST_F(CloudLogin, RedirectWithinTheServiceKeepsTheToken) {
  // A single 302 ("times" 1) to the same host with ?moved=1. The followed request must still carry
  // the token and gets 200 because the fault is used up.
  cloud.call(
      "add_fault",
      {{"service", "compute"},
       {"path", "/servers/detail$"},
       {"times", 1},
       {"status", 302},
       {"body", ""},
       {"headers", json::object{{"Location", config.compute_url + "/servers/detail?moved=1"}}}});
  cloud.clear_requests();
  curlAPI api(config);
  std::vector<zurozo_vm_info> list;
  EXPECT_EQ(api.get_server_list(list), 0) << log.all();
  const json::array sent = cloud.requests("compute");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(text(sent[1], "query"), "moved=1");
  EXPECT_TRUE(has_token(sent[1]));
  EXPECT_EQ(sent[1].at("status").as_int64(), 200);
}

TEST_F(CloudLogin, RedirectToAnotherHostNeverCarriesTheToken) {
  // The volume service listens on another port, so its URL is a different origin from compute.
  const std::string elsewhere = cloud.url("volume_url") + "/volumes";  // another port
  cloud.call("add_fault", {{"service", "compute"},
                           {"path", "/servers/detail$"},
                           {"status", 307},
                           {"body", ""},
                           {"headers", json::object{{"Location", elsewhere}}}});
  cloud.clear_requests();
  curlAPI api(config);
  std::vector<zurozo_vm_info> list;
  EXPECT_NE(api.get_server_list(list), 0);
  // The double recorded exactly one request at the volume service, and it arrived without the
  // token header.
  const json::array moved = cloud.requests("volume");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(has_token(moved[0]));
  EXPECT_EQ(text(moved[0], "method"), "GET");
  EXPECT_TRUE(log.has("Warning", "the token is not sent there")) << log.all();
}

TEST_F(CloudLogin, LoginRedirectedToAnotherHostKeepsTheCredentials) {
  // The login POST is redirected to the compute host; no request may reach compute, so the
  // credentials never leave the identity service and login returns 2.
  cloud.call("add_fault",
             {{"service", "identity"},
              {"method", "POST"},
              {"path", "/auth/tokens$"},
              {"status", 307},
              {"body", ""},
              {"headers", json::object{{"Location", cloud.url("compute") + "/v3/auth/tokens"}}}});
  cloud.clear_requests();
  curlAPI api(config);
  EXPECT_EQ(api.login(false), 2);
  EXPECT_EQ(cloud.requests("compute").size(), 0u);
  EXPECT_TRUE(log.has("Warning", "the credentials are not sent there")) << log.all();
}

TEST_F(CloudLogin, ServiceThatDoesNotAnswerInTime) {
  // One second of timeout against a reply delayed by three, so curl gives up and the call returns
  // 2.
  config.timeout = 1;
  cloud.call("add_fault", {{"service", "compute"}, {"path", "/servers/detail$"}, {"delay", 3}});
  curlAPI api(config);
  std::vector<zurozo_vm_info> list;
  EXPECT_EQ(api.get_server_list(list), 2);
  EXPECT_TRUE(log.has("Error",
                      "get_server_list(std::vector<zurozo_vm_info>&): exception:Timeout "
                      "was reached"))
      << log.all();
}

TEST(CloudUnreachable, RefusedConnection) {
  // A port that nothing listens on: bound once, then released.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  LogCapture log;
  // A plain conf with no double behind it; the two second timeout bounds each attempt.
  conf config;
  config.identity_url = base + "/v3";
  config.compute_url = base + "/v2.1";
  config.timeout = 2;
  curlAPI api(config);
  // Login, server list and identity version each return 2 and log curl's "Couldn't connect to
  // server" under their own signatures.
  EXPECT_EQ(api.login(false), 2);
  EXPECT_TRUE(log.has("Error", "int curlAPI::login(bool): exception:Couldn't connect to server"))
      << log.all();
  std::vector<zurozo_vm_info> list;
  EXPECT_EQ(api.get_server_list(list), 2);
  EXPECT_TRUE(log.has(
      "Error", cloud_signature("get_server_list") + ": exception:Couldn't connect to server"))
      << log.all();
  std::string version;
  EXPECT_EQ(api.get_identity_version(config.identity_url, version), 2);
  EXPECT_TRUE(log.has(
      "Error", cloud_signature("get_identity_version") + ": exception:Couldn't connect to server"))
      << log.all();
}

}  // namespace
