/*
 * Drives libcurl for the cloud client. process_curl_api_request starts each request on a fresh
 * easy handle and logs in first when the token it needs is empty. It then applies the headers, the
 * common options, the method and the TLS settings in that order, and hands a Transfer to perform.
 * perform runs the transfer and follows redirects itself: it switches to a header list without the
 * token once the chain leaves the first URL's origin, and it stops rather than carry a secret POST
 * body there. Reply bytes collect in the response stream through write_data, and the verbose trace
 * masks whatever secrets returns.
 */
#include "cloud/curl_api.h"

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <stdexcept>

#include "cloud/cloud_urls.h"
#include "cloud/curl_transfer.h"
#include "cloud/tls_warning.h"
#include "cloud/token_headers.h"
#include "common/kr_interruption.h"
#include "common/kr_logger.h"

namespace {

const char* const kAccept = "Accept: application/json";
const char* const kContentType = "Content-Type: application/json";
// perform throws when a reply still redirects after 20 hops have been followed, so at most 20 are
// followed.
const int kMaxRedirects = 20;

// 304 and the other 3xx statuses are not followed; perform hands them to the caller as the reply.
bool is_followed_redirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// libcurl's own rules: 303 turns every method into GET, 301 and 302 turn a POST into GET.
RequestType method_after_redirect(long status, RequestType method) {
  if (status == 303) return RequestType::Get;
  if ((status == 301 || status == 302) && method == RequestType::Post) return RequestType::Get;
  return method;
}

// A transfer is given up when the process is to end (a terminating signal), so that the ending
// does not wait for a slow or silent service; the caller's next safe point carries it out.
int give_up_for_ending(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl
  // calls this only because apply_common_options clears CURLOPT_NOPROGRESS.
  return krevanto::interruption::ending_requested() ? 1 : 0;
}

}  // namespace

// curl_easy_init may give null, which the destructor tolerates; process_curl_api_request replaces
// the handle before each request anyway.
curlAPI::curlAPI(const conf& configuration)
    : curl(curl_easy_init()), http_code(0), config(configuration) {}

curlAPI::~curlAPI() {
  if (curl != nullptr) curl_easy_cleanup(curl);
}

std::size_t curlAPI::write_data(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  // libcurl passes back the CURLOPT_WRITEDATA pointer, which apply_common_options sets to this
  // object.
  return static_cast<curlAPI*>(userdata)->write_function(ptr, size, nmemb);
}

std::size_t curlAPI::write_function(char* ptr, std::size_t size, std::size_t nmemb) {
  response.write(ptr, static_cast<std::streamsize>(size * nmemb));
  // Returning fewer bytes than were given would make libcurl fail the transfer, so every chunk is
  // taken whole.
  return size * nmemb;
}

std::vector<std::string> curlAPI::secrets() const { return {token, admin_token}; }

int curlAPI::trace(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    default:
      return 0;  // bodies and TLS records stay out of the trace, as in libcurl's own
  }
  const std::string masked = token_headers::mask_secrets(
      std::string(data, size), static_cast<const curlAPI*>(self)->secrets());
  // Every line of the masked chunk gets the prefix. "Host: h\r\nAccept: x" from libcurl prints as
  // "> Host: h" and "> Accept: x", and the closing newline is added because the chunk lacked one.
  std::size_t start = 0;
  while (start < masked.size()) {
    std::size_t end = masked.find('\n', start);
    end = end == std::string::npos ? masked.size() : end + 1;
    std::fputs(prefix, stderr);
    std::fwrite(masked.data() + start, 1, end - start, stderr);
    start = end;
  }
  if (!masked.empty() && masked.back() != '\n') std::fputc('\n', stderr);
  // libcurl requires a debug callback to return 0.
  return 0;
}

void curlAPI::apply_common_options() {
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // perform() follows, token-aware
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlAPI::write_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  // config.timeout is taken as seconds. It bounds the connection and the whole transfer, for each
  // hop of perform separately.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.timeout));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(config.timeout));
  // Keeps libcurl from installing signal handlers or raising signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &give_up_for_ending);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (config.curl_verbose) {
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &curlAPI::trace);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
}

void curlAPI::apply_method(CURL* handle, RequestType method, const std::string& body) {
  // Every case sets CURLOPT_CUSTOMREQUEST, clearing it for POST and GET. perform calls this again
  // on a handle that still holds the previous method's settings.
  switch (method) {
    case RequestType::Post:
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
      // The size is set before CURLOPT_COPYPOSTFIELDS, so libcurl copies exactly that many bytes;
      // because of the copy, the body need not outlive the transfer.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
      break;
    case RequestType::Delete:
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
      // DELETE goes out as a POST with an empty body under the custom verb.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, "");
      break;
    case RequestType::Put:
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
      break;
    case RequestType::Get:
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
      // HTTPGET undoes a POST left on the handle, as happens after a 303.
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      break;
  }
}

int curlAPI::apply_tls(const char* signature) {
  // Only an explicit "off" in the configuration skips verification; unset means verify.
  if (!config.enable_ssl && config.ssl_verify_explicitly_off) {
    cloud_tls::warn_once_unverified();
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    return 0;
  }
  if (!config.ca_info.empty()) {
    boost::system::error_code error;
    // This overload reports failures in `error` instead of throwing.
    const bool exists = boost::filesystem::exists(boost::filesystem::status(config.ca_info, error));
    // A missing file or directory is an answer of the test, not a failure of it.
    if (exists || error == boost::system::errc::no_such_file_or_directory ||
        error == boost::system::errc::not_a_directory)
      error.clear();
    if (error) {
      KrLogStream(KrLogLvl::Error) << signature << ": fs:" << error.message() << std::endl;
      return 2;
    }
    if (!exists) {
      KrLogStream(KrLogLvl::Error) << signature << ": CA file " << config.ca_info
                                   << " does not exist on Krevanto VM" << std::endl;
      return 2;
    }
    curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_info.c_str());
  }
  // Without a CA file libcurl's built-in default, the system's CA store, is used.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl check that the certificate names the host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  return 0;
}

void curlAPI::perform(const char* signature, Transfer& transfer) {
  // Each hop's origin is compared with this first URL, not with the previous hop. So a chain that
  // leaves the origin and comes back keeps the token-free headers.
  const std::string first_url = transfer.url;
  bool left_origin = false;
  for (int redirects = 0;; ++redirects) {
    curl_easy_setopt(curl, CURLOPT_URL, transfer.url.c_str());
    // Only the last hop's body and status remain; the body of a followed redirect is discarded.
    response.str(std::string());
    response.clear();
    http_code = 0;
    krevanto::interruption::safe_point();
    const CURLcode result = curl_easy_perform(curl);
    // Outside libcurl again: a transfer given up for a terminating signal ends the process here.
    krevanto::interruption::safe_point();
    if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_code);

    char* location = nullptr;
    if (!is_followed_redirect(http_code) ||
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr)
      return;
    const std::string next_url = location;
    if (cloud_urls::origin_of(next_url).empty()) return;  // not http(s): the caller sees the 3xx
    if (redirects >= kMaxRedirects)
      throw std::runtime_error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));

    // The method is computed before the origin test, so a 303, or a 301 or 302 that turns the
    // login POST into GET, may still go elsewhere, without the body.
    const RequestType next_method = method_after_redirect(http_code, transfer.method);
    if (!cloud_urls::same_origin(first_url, next_url)) {
      if (transfer.body_is_secret && next_method == RequestType::Post) {
        KrLogStream(KrLogLvl::Warning)
            << signature << ": the login was redirected to another host: " << next_url
            << "; the credentials are not sent there" << std::endl;
        return;
      }
      // The headers switch only once; the token-free list stays for the rest of the chain.
      if (!left_origin) {
        left_origin = true;
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.other_origin_headers);
        if (transfer.carries_token)
          KrLogStream(KrLogLvl::Warning)
              << signature << ": the request was redirected to another host: " << next_url
              << "; the token is not sent there" << std::endl;
      }
    }
    // transfer.method tracks the current method, so a 302 that follows a 303 sees GET.
    if (next_method != transfer.method) {
      apply_method(curl, next_method, transfer.body);
      transfer.method = next_method;
    }
    transfer.url = next_url;
  }
}

int curlAPI::process_curl_api_request(const std::string& url, const RequestType& type,
                                      std::string& reply, const std::string& body, bool admin,
                                      bool with_token) {
  const char* const signature =
      "int curlAPI::process_curl_api_request(const string&, const RequestType&, "
      "std::__cxx11::string&, const string&, bool, bool)";
  // Taken before a login that this request may need, which must not carry it.
  std::string microversion;
  // The swap also empties the member, so a microversion serves one request only.
  microversion.swap(compute_microversion);
  // Every request starts from a handle with default options.
  if (curl != nullptr) curl_easy_cleanup(curl);
  curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("unable to create a libcurl handle");

  HeaderList headers;
  HeaderList other_origin_headers;
  if (with_token) {
    // wanted is a reference, so the header below reads the token that login stored.
    std::string& wanted = admin ? admin_token : token;
    if (wanted.empty()) {
      // A failed login leaves the token empty; the service's refusal then comes back as the
      // reply of the request itself.
      login(admin);
      curl_easy_reset(curl);  // keeps the connection for the request that follows
    }
    headers.append("X-Auth-Token: " + wanted);
    // Accept and Content-Type go into both lists; only the token line stays out of the list used
    // after leaving the origin.
    for (const char* line : {kAccept, kContentType}) {
      headers.append(line);
      other_origin_headers.append(line);
    }
  }
  if (!microversion.empty()) {
    const std::string line = "X-OpenStack-Nova-API-Version: " + microversion;
    headers.append(line);
    other_origin_headers.append(line);
  }
  // These options are set after the possible login and reset, which would clear them.
  apply_common_options();
  // Both lists are locals that outlive perform; libcurl uses a CURLOPT_HTTPHEADER list without
  // copying it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  apply_method(curl, type, body);

  if (config.curl_verbose) {
    KrLogStream(KrLogLvl::Info) << signature << ": URL: " << url << std::endl;
    if (type == RequestType::Post || type == RequestType::Put)
      KrLogStream(KrLogLvl::Info) << signature << ": POST BODY: '"
                                  << token_headers::mask_secrets(body, secrets()) << "'"
                                  << std::endl;
  }
  // A CA file problem returns 2 before perform, so this request is not sent.
  if (apply_tls(signature) != 0) return 2;

  Transfer transfer{url, type, body, with_token, other_origin_headers.get(), false};
  perform(signature, transfer);
  // This is the body of the last hop only. Any HTTP status still yields 0 here; the status stays
  // in http_code for get_http_code.
  reply = response.str();

  if (config.curl_verbose)
    KrLogStream(KrLogLvl::Info) << signature << ": HTTP Code: " << http_code
                                << ", Server response: '"
                                << token_headers::mask_secrets(reply, secrets()) << "'"
                                << std::endl;
  return 0;
}
