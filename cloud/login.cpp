// Password login of the identity service (version 3), scoped to the configured project.
#include <boost/algorithm/string/replace.hpp>
#include <exception>

#include "cloud/curl_api.h"
#include "cloud/curl_transfer.h"
#include "cloud/json_values.h"
#include "cloud/token_headers.h"
#include "common/kr_logger.h"

namespace {

// Header lines reach the write callback only while a login reads its token.
class HeaderDelivery {
 public:
  // Turns on CURLOPT_HEADER so that the response headers, where the new token arrives, are written
  // into the response buffer along with the body.
  explicit HeaderDelivery(CURL* handle) : handle_(handle) {
    curl_easy_setopt(handle_, CURLOPT_HEADER, 1L);
  }
  // Turns the option off again so that later requests on the same handle receive only the body.
  ~HeaderDelivery() { curl_easy_setopt(handle_, CURLOPT_HEADER, 0L); }
  HeaderDelivery(const HeaderDelivery&) = delete;
  HeaderDelivery& operator=(const HeaderDelivery&) = delete;

 private:
  CURL* handle_;
};

}  // namespace

// Logs in as the admin or as the ordinary user. It returns 0 after storing the token in
// admin_token or token. It returns 2 on a TLS setup failure, on a reply without a token, or on any
// exception.
int curlAPI::login(bool admin) {
  const char* const signature = "int curlAPI::login(bool)";
  try {
    const std::string& user = admin ? config.admin_name : config.username;
    const std::string& password = admin ? config.admin_password : config.password;
    // Kept apart so that the verbose log can find the same escaped form in the body and mask it.
    const std::string escaped_password = json_values::escaped(password);

    HeaderList headers;
    headers.append("Accept: application/json");
    headers.append("Content-Type: application/json");
    const std::string body =
        "{ \"auth\": {\"identity\": { \"methods\": [\"password\"],\"password\": {\"user\": { "
        "\"name\": \"" +
        json_values::escaped(user) + "\",\"domain\": { \"name\": \"" +
        json_values::escaped(config.domain) + "\" },\"password\": \"" + escaped_password +
        "\"}}},\"scope\": { \"project\": { \"id\": \"" + json_values::escaped(config.project_id) +
        "\" }}}}";
    const std::string url = config.identity_url + "/auth/tokens";

    // Options of an earlier request on this handle must not leak into the login; the
    // connection stays open for the request that follows.
    curl_easy_reset(curl);
    apply_common_options();
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    apply_method(curl, RequestType::Post, body);

    if (config.curl_verbose) {
      std::string shown = body;
      // Only the password is masked; the user, domain and project id are logged as sent.
      if (!escaped_password.empty()) boost::algorithm::replace_all(shown, escaped_password, "XXX");
      KrLogStream(KrLogLvl::Info) << signature << ": URL: " << url << std::endl;
      KrLogStream(KrLogLvl::Info) << signature << ": POST BODY: '" << shown << "'" << std::endl;
    }
    if (apply_tls(signature) != 0) return 2;

    // The request carries no token, and its body is marked secret because it holds the password.
    Transfer transfer{url, RequestType::Post, body, false, headers.get(), true};
    {
      // The block ends HeaderDelivery before the reply is read, so header delivery is off again
      // even when perform throws.
      HeaderDelivery header_delivery(curl);
      perform(signature, transfer);
    }
    const std::string received = response.str();
    // The token is taken from the headers that are now part of the received text; an empty result
    // means none was found.
    const std::string new_token = token_headers::subject_token_of(received);

    if (config.curl_verbose) {
      std::vector<std::string> hidden = secrets();
      // The new token is masked too, because the received text contains it.
      hidden.push_back(new_token);
      KrLogStream(KrLogLvl::Info) << signature << ": HTTP Code: " << http_code
                                  << ", Server response: '"
                                  << token_headers::mask_secrets(received, hidden) << "'"
                                  << std::endl;
    }
    if (new_token.empty()) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": can't get token from the server response" << std::endl;
      return 2;
    }
    (admin ? admin_token : token) = new_token;
    return 0;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << signature << ": exception:" << e.what() << std::endl;
  }
  return 2;
}
