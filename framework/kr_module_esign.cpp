// E-signatures of a backup kept in a client-defined local directory: the archive's signature is
// checked by the archiver, the snapshot file's by openssl.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <iostream>
#include <new>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "framework/json_text.h"
#include "framework/kr_modules_common.h"

namespace fs = boost::filesystem;
namespace json_text = krevanto::json_text;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A digest name as openssl takes it after the dash ("sha256", "sha3-512"), and one that the
// crypto library knows: any other word may be an option of "openssl dgst" ("-out", "-list",
// "-propquery", ...) that takes the following "-verify" as its own value, so that the check
// passes without any signature having been verified.
bool is_digest_name(const std::string& name) {
  if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  // The openssl command knows the digests that the system's OpenSSL configuration (OPENSSL_CONF
  // included) brings, from providers and from engines: this process reads the same configuration,
  // and asks both ways, since an engine's digests are found by name only.
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) ERR_clear_error();
  if (EVP_MD* digest = EVP_MD_fetch(nullptr, name.c_str(), nullptr)) {
    EVP_MD_free(digest);
    return true;
  }
  ERR_clear_error();
  return EVP_get_digestbyname(name.c_str()) != nullptr;
}

void remove_esign(const std::string& path) {
  // A missing file is no error; any other failure reaches the dispatcher's handler.
  fs::remove(path);
  KrLogStream(KrLogLvl::Debug) << "Remove obsoleted e-sign " << path << std::endl;
}

}  // namespace

unsigned int KrModuleUniversal::run_verify_operation() {
  if (!load_module_config()) {
    KrLogStream(KrLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return 2;
  }
  if (!options_.meta_file.empty()) {
    unpack_beside_snapshot_without_work_directory();
    // The snapshot file is checked after the unpacking: it must stay where the client put it.
    keep_unpacked_snapshot_file = true;
    const int unpacked = unpack_snapshot_file(options_.meta_file);
    keep_unpacked_snapshot_file = false;
    if (unpacked != 0) {
      KrLogStream(KrLogLvl::Error)
          << "Unable to unpack snapshot file: " << krevanto::as_quoted(options_.meta_file) << "."
          << std::endl;
      return 2;
    }
  }
  const bool verified = verify_in_client_defined_storage();
  // The unpacked snapshot served this request only; in a client's storage directory it must not
  // stay behind.
  remove_reference_snapshot_directory();
  return verified ? 0 : 12;
}

bool KrModuleUniversal::need_esign_for_operation(KrModuleOperations operation) {
  return operation == VerifyInClientDefinedStorage;
}

bool KrModuleUniversal::verify_in_client_defined_storage() {
  static const char* const kSignature =
      "virtual bool KrModuleUniversal::verify_in_client_defined_storage()";
  std::string archive_name;
  std::string archive_sign;
  std::string snapshot_sign;
  if (!parse_esign_json(options_.esign_json, archive_name, archive_sign, snapshot_sign)) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": can't parse json: " << options_.esign_json
                                 << std::endl;
    return false;
  }
  ClientDefinedArchiveInfo archive;
  if (!split_client_defined_archive_name(archive_name, archive) || archive.method != 1) {
    KrLogStream(KrLogLvl::Error) << kSignature
                                 << ": unsupported client defined storage here: " << archive_name
                                 << std::endl;
    return false;
  }
  // The task id names the two signature files, which are written and then removed.
  if (!is_safe_path_component(options_.task_id)) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": wrong task ID "
                                 << krevanto::as_quoted(options_.task_id)
                                 << ": it must not be empty or contain '/' or '..'." << std::endl;
    return false;
  }
  const std::string prefix = krevanto::paths::tasks_dir() + "/task_" + options_.task_id;
  const std::string archive_file = prefix + ".archive.sign";
  // Listed before they are written: a terminating signal removes whatever part of them exists.
  esign_files = {archive_file};
  if (!write_esign(archive_sign, archive_file)) {
    remove_esign_files();
    return false;
  }
  KrLogStream(KrLogLvl::Debug) << "Create e-sign " << archive_file << std::endl;
  const std::string snapshot_file = prefix + ".snapshot.sign";
  esign_files.push_back(snapshot_file);
  if (!write_esign(snapshot_sign, snapshot_file)) {
    remove_esign_files();
    return false;
  }
  KrLogStream(KrLogLvl::Debug) << "Create e-sign " << snapshot_file << std::endl;

  const bool archive_ok = check_filename_by_esing(options_.key_file, options_.sign_hash,
                                                  archive_file, archive.name, false);
  const bool snapshot_ok = check_filename_by_esing(options_.key_file, options_.sign_hash,
                                                   snapshot_file, options_.meta_file, true);
  remove_esign(archive_file);
  remove_esign(snapshot_file);
  esign_files.clear();
  std::cout << "VERIFICATION RESULT:" << (archive_ok && snapshot_ok ? "Trusted" : "Wrong status")
            << std::endl;
  return true;
}

void KrModuleUniversal::remove_esign_files() {
  static const char* const kSignature = "void KrModuleUniversal::remove_esign_files()";
  for (const auto& path : esign_files) {
    boost::system::error_code error;
    fs::remove(path, error);
    if (error)
      KrLogStream(KrLogLvl::Error)
          << kSignature << ": can't remove " << path << ": " << error.message() << std::endl;
    else
      KrLogStream(KrLogLvl::Debug) << "Remove obsoleted e-sign " << path << std::endl;
  }
  esign_files.clear();
}

bool KrModuleUniversal::parse_esign_json(const std::string& json, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign) {
  static const char* const kSignature =
      "virtual bool KrModuleUniversal::parse_esign_json(const string&, std::__cxx11::string&, "
      "std::__cxx11::string&, std::__cxx11::string&)";
  boost::json::value value;
  if (!json_text::parse_value(json, kSignature, ": ", value) ||
      !json_text::check_filled_object(value, kSignature))
    return false;
  for (const auto& member : value.get_object()) {
    const std::string key = json_text::unquoted(member.key());
    const std::string text = json_text::unquoted(member.value());
    if (key == "archive_name")
      archive_name = text;
    else if (key == "archive_sign")
      archive_sign = text;
    else if (key == "snapshot_sign")
      snapshot_sign = text;
  }
  return true;
}

bool KrModuleUniversal::write_esign(const std::string& hex_text, const std::string& path) {
  static const char* const kSignature =
      "bool KrModuleUniversal::write_esign(const string&, const string&)";
  try {
    std::string bytes;
    bytes.reserve(hex_text.size() / 2);
    for (std::size_t p = 0; p + 1 < hex_text.size(); p += 2) {
      // As a hexadecimal stream extraction of the pair: its leading digits, or nothing.
      const int high = hex_digit(hex_text[p]);
      if (high < 0) continue;
      const int low = hex_digit(hex_text[p + 1]);
      bytes += static_cast<char>(low < 0 ? high : high * 16 + low);
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
      KrLogStream(KrLogLvl::Error) << kSignature << ": can't create: " << path << std::endl;
      return false;
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      KrLogStream(KrLogLvl::Error) << kSignature << ": can't create: " << path << std::endl;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": " << e.what() << std::endl;
  }
  return false;
}

bool KrModuleUniversal::check_filename_by_esing(const std::string& key_file,
                                                const std::string& sign_hash,
                                                const std::string& sign_file,
                                                const std::string& file, bool snapshot) {
  static const char* const kSignature =
      "bool KrModuleUniversal::check_filename_by_esing(const string&, const string&, const "
      "string&, const string&, bool)";
  using krevanto::shell_quote;
  try {
    KrLogStream(KrLogLvl::Debug) << "Verify the file: " << file << " by e-sing located in "
                                 << sign_file << ", public key: " << key_file << std::endl;
    std::string command;
    bool runnable = true;
    if (snapshot) {
      if (!is_digest_name(sign_hash)) {
        KrLogStream(KrLogLvl::Error)
            << kSignature << ": wrong digest name " << krevanto::as_quoted(sign_hash) << std::endl;
        runnable = false;
      }
      command = shell_quote(krevanto::paths::openssl()) + " dgst -signature " +
                shell_quote(sign_file) + " -" + sign_hash + " -verify " + shell_quote(key_file) +
                " " + krevanto::shell_quote_file(file);
    } else {
      command = shell_quote(krevanto::paths::krfd()) + " -n " + shell_quote(file) + " -g " +
                shell_quote(sign_file) + " --verify --public-key " + shell_quote(key_file);
    }
    std::string output;
    if (runnable && kr_utils_common::execute_command(command, output) == 0) {
      KrLogStream(KrLogLvl::Info) << "Verification of: '" << file << "': [ ok ]" << std::endl;
      return true;
    }
    KrLogStream(KrLogLvl::Error) << ": Verification of: '" << file << "': [ failed ]" << std::endl;
    return false;
  } catch (const std::exception& e) {
    KrLogStream(KrLogLvl::Error) << kSignature << ": " << e.what() << std::endl;
  }
  return false;
}
