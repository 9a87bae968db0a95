/*
 * Runs a scripted cloud as a child process and drives it over HTTP. The constructor makes a
 * private temporary directory and starts the script under KR_PYTHON, with its data, URL file and
 * optional TLS files kept in that directory. It then polls until the script writes its URL file,
 * and keeps that file's JSON object in urls_. Every control method goes through call(), which
 * posts one {"method", "params"} request to the "control" URL, while url(), ca_file() and
 * make_conf() only read urls_. The destructor closes the child's stdin, reaps the child and
 * deletes the directory.
 */
#include "cloud_double.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

const char* const CloudDouble::kProjectId = "3f0d5a1e9c7b4e2a8d6f1b0c2e4a6d8f";

namespace {

// libcurl write callback: appends each received chunk to the std::string given as
// CURLOPT_WRITEDATA. It returns the full size * nmemb because a smaller count makes libcurl abort
// the transfer.
std::size_t collect(char* ptr, std::size_t size, std::size_t nmemb, void* out) {
  static_cast<std::string*>(out)->append(ptr, size * nmemb);
  return size * nmemb;
}

}  // namespace

CloudDouble::CloudDouble(const Options& options) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array, not a
  // string literal.
  char pattern[] = "/tmp/kr-cloud-double-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string url_file = dir_ + "/urls.json";
  // zurozo_cloud.py, run compiled.
  const std::string script = std::string(KR_TEST_DOUBLES_DIR) + "/cloud/zurozo_cloud";

  // --exit-on-stdin-eof ties the child's life to the pipe made below, so closing the pipe's write
  // end is how the destructor ends it.
  std::vector<std::string> args = {KR_PYTHON,    script,   "--data-dir",         dir_ + "/data",
                                   "--url-file", url_file, "--exit-on-stdin-eof"};
  if (!options.tls.empty()) {
    args.insert(args.end(), {"--tls", options.tls, "--tls-dir", dir_ + "/tls"});
  }
  if (!options.config.empty()) args.insert(args.end(), {"--config", options.config});

  int stdin_pipe[2];
  // O_CLOEXEC keeps both pipe ends out of any program started later, so no other process holds the
  // write end open and delays end of input. dup2 clears the flag on fd 0, so the child still reads
  // the pipe as its stdin.
  if (pipe2(stdin_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(stdin_pipe[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    // Only stdout is silenced. stderr stays the test's, so the child's error output still shows.
    dup2(devnull, 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(KR_PYTHON, argv.data());
    // Reached only when execv fails. _exit skips the atexit handlers and the stdio buffers copied
    // from the test process.
    _exit(127);
  }
  // The parent keeps only the write end, and closes the read end before the fork result is
  // checked.
  close(stdin_pipe[0]);
  stdin_fd_ = stdin_pipe[1];
  if (pid_ < 0) throw std::runtime_error("fork failed");

  // Polls every 20 ms for the URL file, for at most 60 s. A child that has already exited is
  // reaped by the WNOHANG wait, so that failure is reported at once rather than after the full
  // minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!boost::filesystem::exists(url_file)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the stand-in cloud ended before it was ready");
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the stand-in cloud did not get ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(url_file);
  std::stringstream text;
  text << in.rdbuf();
  // as_object() throws unless the file holds a JSON object. Keys read later are "control", the
  // four service URLs and "ca_file".
  urls_ = boost::json::parse(text.str()).as_object();
}

CloudDouble::~CloudDouble() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the stand-in ends when its input closes
  if (pid_ > 0) {
    int status = 0;
    // Makes up to 200 non-blocking waits 10 ms apart, about 2 s in all, for the child to exit
    // after losing its stdin.
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the loop already reaped the child, this waitpid returns -1 rather than 0. So only a child
    // that is still running is killed, then reaped with a blocking wait.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  boost::system::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  boost::filesystem::remove_all(dir_, ignored);
}

// Example: call("get_volume", {{"id", "v1"}}) posts {"method":"get_volume","params":{"id":"v1"}}
// to <control URL>/rpc.
boost::json::value CloudDouble::call(const std::string& method, const boost::json::object& params) {
  const std::string body =
      boost::json::serialize(boost::json::object{{"method", method}, {"params", params}});
  const std::string control = url("control") + "/rpc";
  std::string reply;
  CURL* handle = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(handle, CURLOPT_URL, control.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  // POSTFIELDS makes this a POST and does not copy the buffer, so body must outlive
  // curl_easy_perform, which it does here.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  const CURLcode result = curl_easy_perform(handle);
  // The header list and the handle are freed before the result is checked, so a throw below leaks
  // neither.
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  // Only transport failures end here. An HTTP error status is still parsed, so refusals arrive
  // through the "error" member.
  if (result != CURLE_OK)
    throw std::runtime_error(std::string("control call failed: ") + curl_easy_strerror(result));
  const boost::json::value parsed = boost::json::parse(reply);
  if (const boost::json::value* error = parsed.as_object().if_contains("error"))
    throw std::runtime_error("stand-in refused " + method + ": " + boost::json::serialize(*error));
  // parse throws on a reply that is not JSON, and at() throws when the reply has neither "error"
  // nor "result".
  return parsed.as_object().at("result");
}

std::string CloudDouble::url(const std::string& key) const {
  return std::string(urls_.at(key).as_string());
}

std::string CloudDouble::ca_file() const {
  const boost::json::value& file = urls_.at("ca_file");
  // A present but non-string "ca_file" gives an empty string, while a missing key still throws.
  return file.is_string() ? std::string(file.as_string()) : std::string();
}

conf CloudDouble::make_conf() const {
  conf c;
  c.identity_url = url("identity_url");
  c.compute_url = url("compute_url");
  c.volume_url = url("volume_url");
  c.network_url = url("network_url");
  c.project_id = kProjectId;
  c.username = "krevanto";
  c.password = "krevanto-secret";
  c.admin_name = "admin";
  c.admin_password = "admin-secret";
  c.domain = "Default";
  c.ca_info = ca_file();
  // TLS is on exactly when the double reported a CA file.
  c.enable_ssl = !c.ca_info.empty();
  c.timeout = 3;
  return c;
}

boost::json::array CloudDouble::requests(const std::string& service) {
  boost::json::object params;
  if (!service.empty()) params["service"] = service;
  return call("requests", params).as_array();
}

std::string CloudDouble::id_of(const boost::json::value& record) {
  return std::string(record.at("id").as_string());
}

std::vector<std::string> CloudDouble::attached_to(const std::string& server_id) {
  std::vector<std::string> ids;
  // Reads the server through the control interface and takes each attached entry's "id". at()
  // throws if the record lacks the list.
  const boost::json::value server = call("get_server", {{"id", server_id}});
  for (const auto& a : server.at("os-extended-volumes:volumes_attached").as_array())
    ids.emplace_back(a.at("id").as_string());
  return ids;
}
