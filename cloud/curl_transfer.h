#pragma once
// What one transfer needs that the transport and the login share; not for other callers.
#include <curl/curl.h>

#include <stdexcept>
#include <string>

#include "cloud/curl_api.h"

// The header list of a request; libcurl reads it until the transfer ends.
class curlAPI::HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  void append(const std::string& line) {
    curl_slist* longer = curl_slist_append(list_, line.c_str());
    if (longer == nullptr) throw std::runtime_error("unable to build the request headers");
    list_ = longer;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

struct curlAPI::Transfer {
  std::string url;
  RequestType method;
  const std::string& body;
  bool carries_token;                // the headers hold a token
  curl_slist* other_origin_headers;  // the headers for another origin: never a token
  bool body_is_secret;               // a login body with its password
};
