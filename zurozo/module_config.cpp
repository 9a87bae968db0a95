// The module configuration file: one "key value" setting per line.
#include <boost/algorithm/string/trim.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <fstream>
#include <string>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "zurozo/kr_module_zurozo.h"

namespace {

// When `text` is shorter than `prefix` the compare covers all of `text` and fails, so "curl" does
// not start with "curl_verbose".
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string without_trailing_slash(std::string value) {
  boost::algorithm::trim(value);
  if (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string trimmed(std::string value) {
  boost::algorithm::trim(value);
  return value;
}

// A secret is taken from the line as written, so runs of blanks inside it survive; only the
// blanks around it go.
std::string secret_value(const std::string& raw_line, const std::string& key) {
  // The caller has already matched the key on the normalized line, so the trimmed raw line starts
  // with `key` followed by a blank. The key is passed without its trailing space, so the second
  // trim takes that blank (a space or a tab) with the rest.
  return trimmed(trimmed(raw_line).substr(key.size()));
}

}  // namespace

bool KrModuleZurozo::load_module_config() {
  const std::string path = krevanto::paths::zurozo_config();
  const char* const signature = "virtual bool KrModuleZurozo::load_module_config()";
  std::ifstream file(path);
  if (!file.is_open()) {
    KrLogStream(KrLogLvl::Error) << signature << ": unable to open config file: " << path
                                 << std::endl;
    return false;
  }

  std::string raw;
  unsigned long line_number = 0;
  // Lines are read to the end of the file and a key given twice keeps its last value. Tabs become
  // spaces before trim_all so that "username\t\tbob" normalizes to "username bob" like any run of
  // blanks, and only a line whose first non-blank character is '#' counts as a comment.
  while (std::getline(file, raw)) {
    ++line_number;
    std::string line = raw;
    for (char& c : line)
      if (c == '\t') c = ' ';
    boost::algorithm::trim_all(line);
    if (line.empty() || line[0] == '#') continue;

    // Called only after starts_with has matched `key`, so the value is everything after the key
    // and its single separating space.
    auto value_of = [&line](const std::string& key) { return line.substr(key.size()); };
    if (starts_with(line, "identity_url ")) {
      config.identity_url = without_trailing_slash(value_of("identity_url "));
    } else if (starts_with(line, "compute_url ")) {
      config.compute_url = without_trailing_slash(value_of("compute_url "));
    } else if (starts_with(line, "volume_url ")) {
      config.volume_url = without_trailing_slash(value_of("volume_url "));
    } else if (starts_with(line, "network_url ")) {
      config.network_url = without_trailing_slash(value_of("network_url "));
    } else if (starts_with(line, "project_id ")) {
      config.project_id = trimmed(value_of("project_id "));
    } else if (starts_with(line, "username ")) {
      config.username = trimmed(value_of("username "));
    } else if (starts_with(line, "password ")) {
      config.password = secret_value(raw, "password");
    } else if (starts_with(line, "admin_name ")) {
      config.admin_name = value_of("admin_name ");
    } else if (starts_with(line, "admin_password ")) {
      config.admin_password = secret_value(raw, "admin_password");
    } else if (starts_with(line, "domain ")) {
      config.domain = trimmed(value_of("domain "));
    } else if (starts_with(line, "timeout ")) {
      // A value that is not a number is left to the caller's exception handling.
      config.timeout = static_cast<unsigned int>(std::stoi(value_of("timeout ")));
      if (config.timeout == 0 || config.timeout > 300) {
        KrLogStream(KrLogLvl::Warning)
            << "Selected value '" << config.timeout
            << "' for parameter 'timeout ' is out of range [1, 300]" << std::endl
            << "The default value will be used: 5 (seconds)" << std::endl;
        config.timeout = 5;
      }
    } else if (starts_with(line, "krevanto-vm-id ")) {
      // The name used in log messages is the id itself.
      config.krevanto_vm_id = trimmed(value_of("krevanto-vm-id "));
      config.krevanto_vm_name = config.krevanto_vm_id;
    } else if (starts_with(line, "ca_info ")) {
      config.ca_info = trimmed(value_of("ca_info "));
    } else if (starts_with(line, "enable_ssl ")) {
      // Any other value, such as "maybe", leaves both fields as they already were, on or off.
      const std::string value = trimmed(value_of("enable_ssl "));
      // Certificate checks stay on unless the file turns them off in so many words.
      if (value == "no" || value == "false") {
        config.enable_ssl = false;
        config.ssl_verify_explicitly_off = true;
      } else if (value == "yes" || value == "true") {
        config.enable_ssl = true;
        config.ssl_verify_explicitly_off = false;
      }
    } else if (starts_with(line, "curl_verbose")) {
      config.curl_verbose = true;
    } else {
      // An unknown or malformed line costs only a warning and the rest of the file is still read.
      // A key written with no value ("username") lands here, because trim_all leaves no space
      // after it.
      KrLogStream(KrLogLvl::Warning)
          << signature << ": wrong definition in the config file: " << path
          << ", line: " << line_number << std::endl;
    }
  }
  file.close();

  // admin_name, admin_password, timeout, ca_info, enable_ssl and curl_verbose may be absent. Of
  // the settings below, the first one still empty is reported, in this order, and loading fails.
  const std::pair<const char*, const std::string*> required[] = {
      {"identity_url ", &config.identity_url},
      {"compute_url ", &config.compute_url},
      {"volume_url ", &config.volume_url},
      {"network_url ", &config.network_url},
      {"project_id ", &config.project_id},
      {"username ", &config.username},
      {"password ", &config.password},
      {"domain ", &config.domain},
      {"krevanto-vm-id ", &config.krevanto_vm_id},
  };
  for (const auto& [key, value] : required) {
    if (value->empty()) {
      KrLogStream(KrLogLvl::Error)
          << signature << ": Empty configuration file parameter: " << key << std::endl;
      return false;
    }
  }
  return true;
}
