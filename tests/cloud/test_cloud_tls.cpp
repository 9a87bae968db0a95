// Certificate checks of the services, and what libcurl's trace and the log show of secrets.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "cloud/curl_api.h"
#include "cloud/tls_warning.h"
#include "cloud_double.h"
#include "cloud_signatures.h"
#include "log_capture.h"

namespace {

namespace json = boost::json;

// One row of the verification table: which certificate the CloudDouble serves, which CA file the
// conf names, the two verification switches, and what get_server_list should then return and log.
struct TlsCase {
  const char* what;
  const char* certificate;  // "good": for 127.0.0.1; "wrong-host": for wrong.example
  // test_ca uses the CloudDouble's own CA file, none leaves ca_info empty, and missing names a
  // path that does not exist.
  enum CaFile { test_ca, none, missing } ca_file;
  bool enable_ssl;
  bool explicitly_off;
  int code;           // of get_server_list
  std::string error;  // expected Error text, empty for none
  bool nothing_sent;  // the stand-in saw no request at all
};

const std::string kPeerRefused = "exception:SSL peer certificate or SSH remote key was not OK";

// Only ssl_verify_explicitly_off turns checking off. With enable_ssl false but not explicitly off,
// certificates are still checked, so success then needs the test CA. A missing CA file and a
// rejected certificate both return 2 and leave the server with no request.
TEST(CloudTls, VerificationTable) {
  const TlsCase cases[] = {
      {"valid CA", "good", TlsCase::test_ca, true, false, 0, "", false},
      {"wrong host name", "wrong-host", TlsCase::test_ca, true, false, 2, kPeerRefused, true},
      {"CA file missing", "good", TlsCase::missing, true, false, 2,
       "CA file /nonexistent/kr-ca.pem does not exist on Krevanto VM", true},
      {"verification explicitly off", "wrong-host", TlsCase::none, false, true, 0, "", false},
      // Not configured is not "off": the system's CA store does not know the test CA.
      {"enable_ssl not given, no CA file", "good", TlsCase::none, false, false, 2, kPeerRefused,
       true},
      {"enable_ssl not given, test CA", "good", TlsCase::test_ca, false, false, 0, "", false},
      {"enable_ssl not given, CA file missing", "good", TlsCase::missing, false, false, 2,
       "CA file /nonexistent/kr-ca.pem does not exist on Krevanto VM", true},
      {"enable_ssl true, no CA file", "good", TlsCase::none, true, false, 2, kPeerRefused, true},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.what);
    CloudDouble cloud(CloudDouble::Options{c.certificate, ""});
    conf config = cloud.make_conf();
    // The table only means something over TLS, so the generated identity URL must start with
    // https.
    ASSERT_EQ(config.identity_url.rfind("https://", 0), 0u);
    config.ca_info = c.ca_file == TlsCase::test_ca   ? cloud.ca_file()
                     : c.ca_file == TlsCase::missing ? "/nonexistent/kr-ca.pem"
                                                     : "";
    config.enable_ssl = c.enable_ssl;
    config.ssl_verify_explicitly_off = c.explicitly_off;
    // Clears the recorded requests, so the later count covers only requests made after this point.
    cloud.clear_requests();

    LogCapture log;
    curlAPI api(config);
    std::vector<zurozo_vm_info> list;
    EXPECT_EQ(api.get_server_list(list), c.code) << log.all();
    if (c.error.empty()) {
      EXPECT_EQ(log.count("Error"), 0) << log.all();
    } else {
      EXPECT_TRUE(log.has("Error", c.error)) << log.all();
    }
    if (c.nothing_sent) {
      EXPECT_EQ(cloud.requests().size(), 0u);
    }
  }
}

// The missing CA file is caught before any transfer. With curl_verbose set, the URL is logged at
// Info first, then the error follows with the method's signature. reply keeps its old value, login
// fails the same way, and the server records no request.
TEST(CloudTls, MissingCaFileSendsNothingAndLogsTheUrlFirst) {
  CloudDouble cloud(CloudDouble::Options{"good", ""});
  conf config = cloud.make_conf();
  config.ca_info = "/nonexistent/kr-ca.pem";
  config.curl_verbose = true;
  cloud.clear_requests();
  LogCapture log;
  curlAPI api(config);
  std::string reply = "untouched";
  EXPECT_EQ(api.process_curl_api_request(config.compute_url + "/servers/detail", RequestType::Get,
                                         reply, "", false, false),
            2);
  EXPECT_EQ(reply, "untouched");
  EXPECT_TRUE(log.has("Info", ": URL: " + config.compute_url + "/servers/detail"));
  EXPECT_TRUE(
      log.has("Error", cloud_signature("process_curl_api_request") +
                           ": CA file /nonexistent/kr-ca.pem does not exist on Krevanto VM"))
      << log.all();
  EXPECT_EQ(api.login(false), 2);
  EXPECT_TRUE(log.has(
      "Error",
      cloud_signature("login") + ": CA file /nonexistent/kr-ca.pem does not exist on Krevanto VM"));
  EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST(CloudTls, SwitchedOffVerificationWarnsOncePerProcess) {
  CloudDouble cloud(CloudDouble::Options{"wrong-host", ""});
  conf config = cloud.make_conf();
  config.ca_info.clear();
  config.enable_ssl = false;
  config.ssl_verify_explicitly_off = true;
  // Clears the process-wide flag, so the two separate curlAPI objects below together produce
  // exactly one warning.
  cloud_tls::reset_warning_for_tests();
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    curlAPI api(config);
    std::vector<zurozo_vm_info> list;
    EXPECT_EQ(api.get_server_list(list), 0) << log.all();
  }
  EXPECT_EQ(log.count("Warning"), 1) << log.all();
  EXPECT_TRUE(log.has("Warning", "certificate verification")) << log.all();
}

// With libcurl's trace and the request logging on, no password and no token shows in the clear.
TEST(CloudSecrets, TraceAndLogMaskPasswordsAndTokens) {
  CloudDouble cloud;
  conf config = cloud.make_conf();
  config.curl_verbose = true;
  LogCapture log;
  // libcurl's verbose trace goes to stderr, so stderr is captured around the calls and read only
  // after the api object has gone out of scope.
  testing::internal::CaptureStderr();
  {
    curlAPI api(config);
    std::vector<zurozo_vm_info> list;
    EXPECT_EQ(api.get_server_list(list), 0);
    server_conf sc;
    EXPECT_EQ(api.get_hypervisor_info(sc), 0);
  }
  const std::string trace = testing::internal::GetCapturedStderr();

  // Recorded requests keep their header names in lower case. Exactly two carried a token, and the
  // two values differ, so both are searched for below.
  std::vector<std::string> tokens;
  for (const json::value& request : cloud.requests()) {
    const json::value* token = request.at("headers").as_object().if_contains("x-auth-token");
    if (token != nullptr) tokens.emplace_back(token->as_string());
  }
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_NE(tokens[0], tokens[1]);

  const std::string logged = log.all();
  // Both the trace and the log are searched for each token and for both passwords. The positive
  // checks after the loop show that the lines are still written, with XXX in place of the values.
  for (const std::string& shown : {trace, logged}) {
    for (const std::string& token : tokens)
      EXPECT_EQ(shown.find(token), std::string::npos) << shown;
    EXPECT_EQ(shown.find("krevanto-secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("admin-secret"), std::string::npos) << shown;
  }
  EXPECT_NE(trace.find("> GET /v2.1/servers/detail HTTP/1.1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("X-Auth-Token: XXX"), std::string::npos) << trace;
  EXPECT_NE(trace.find("X-Subject-Token: XXX"), std::string::npos) << trace;
  EXPECT_TRUE(log.has("Info", "int curlAPI::login(bool): POST BODY: '")) << logged;
  EXPECT_TRUE(log.has("Info", "\"password\": \"XXX\"")) << logged;
  EXPECT_TRUE(log.has("Info", "int curlAPI::login(bool): HTTP Code: 201, Server response: '"))
      << logged;
  EXPECT_TRUE(log.has("Info", "X-Subject-Token: XXX")) << logged;
}

}  // namespace

namespace {

// A CA path of 5001 characters cannot be checked at all. The filesystem error is logged after the
// tail of process_curl_api_request's signature, and the call returns 2, as it does for a missing
// file.
TEST(CloudTls, CaFileThatCannotBeTested) {
  conf config;
  config.ca_info = "/" + std::string(5000, 'a');
  config.enable_ssl = true;
  LogCapture log;
  curlAPI api(config);
  std::string reply;
  EXPECT_EQ(api.process_curl_api_request("https://127.0.0.1:9/", RequestType::Get, reply, "", false,
                                         false),
            2);
  EXPECT_TRUE(log.has("Error", "bool, bool): fs:File name too long")) << log.all();
}

}  // namespace
