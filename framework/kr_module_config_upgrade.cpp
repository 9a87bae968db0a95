// The configuration upgrade of an installation: the installed file, the file of the new version
// and an optional file of forced values merge into the new file.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/config_file.h"
#include "common/kr_logger.h"
#include "common/kr_quoting.h"
#include "framework/kr_modules_common.h"

namespace {

enum class ReadResult { Read, Missing, Unreadable };

// Reads `path` into `file`. A file that does not exist is Missing; a file that exists but cannot
// be read (no permission, a directory) is Unreadable, since merging without it would drop
// settings that are there. `error` says why it was not read.
ReadResult read_config(const std::string& path, kr_config::ConfigFile& file, std::string& error) {
  try {
    file.load(path);
  } catch (const kr_config::WrongConfigException& e) {
    error = e.what();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR))
      return ReadResult::Missing;
    return ReadResult::Unreadable;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    // A directory opens as an empty stream; it holds no settings and is not a configuration file.
    file.clear();
    error =
        "Can't read file " + krevanto_common::single_quoted(path) + ": " + std::strerror(EISDIR);
    return ReadResult::Unreadable;
  }
  return ReadResult::Read;
}

// Reads a file the merge can do without (the installed one, the forced values): a missing one is
// warned about and adds nothing, an unreadable one stops the merge. `which` names the file in the
// messages; `missing_note` ends the warning.
bool read_optional_config(const char* which, const std::string& path, const char* missing_note,
                          kr_config::ConfigFile& file) {
  std::string error;
  switch (read_config(path, file, error)) {
    case ReadResult::Read:
      return true;
    case ReadResult::Missing:
      KrLogStream(KrLogLvl::Warning) << error << std::endl;
      KrLogStream(KrLogLvl::Warning) << which << " configuration file " << path << " doesn't exists"
                                     << missing_note << std::endl;
      return true;
    case ReadResult::Unreadable:
      break;
  }
  KrLogStream(KrLogLvl::Error) << error << std::endl;
  KrLogStream(KrLogLvl::Error) << which << " configuration file " << path
                               << " can't be read. Merge configuration files impossible."
                               << std::endl;
  return false;
}

std::vector<std::string> split_at_colons(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    const auto colon = text.find(':', begin);
    parts.push_back(text.substr(begin, colon == std::string::npos ? colon : colon - begin));
    if (colon == std::string::npos) return parts;
    begin = colon + 1;
  }
}

}  // namespace

bool KrModuleUniversal::upgrade_config() {
  KrLogStream(KrLogLvl::Info) << "UpgradeConfig options.configs_list: " << options_.update_config
                              << std::endl;
  const std::vector<std::string> parts = split_at_colons(options_.update_config);
  if (parts.size() != 3) {
    KrLogStream(KrLogLvl::Error) << "Incorrect configuration file format" << std::endl;
    return false;
  }
  const std::string& old_path = parts[0];
  const std::string& new_path = parts[1];
  const std::string& update_path = parts[2];

  kr_config::ConfigFile old_file;
  if (!read_optional_config("Old", old_path, ". Will use only new configuration file.", old_file))
    return false;

  std::string error;
  kr_config::ConfigFile new_file;
  if (read_config(new_path, new_file, error) != ReadResult::Read) {
    KrLogStream(KrLogLvl::Error) << error << std::endl;
    KrLogStream(KrLogLvl::Error) << "New configuration file " << new_path
                                 << " doesn't exists. Merge configuration files impossible."
                                 << std::endl;
    return false;
  }

  kr_config::ConfigFile update_file;
  if (!read_optional_config("Update", update_path, "", update_file)) return false;

  const kr_config::ConfigFile merged = get_merged_config(old_file, new_file, update_file);
  // save replaces the file only once the merged text is fully written, so a failure leaves the
  // new file as it was.
  if (!merged.save(new_path)) {
    KrLogStream(KrLogLvl::Error) << "Can't save " << krevanto::as_quoted_single(new_path)
                                 << std::endl;
    return false;
  }
  KrLogStream(KrLogLvl::Info) << "The module is installed" << std::endl;
  return true;
}

kr_config::ConfigFile KrModuleUniversal::get_merged_config(
    const kr_config::ConfigFile& old_file, const kr_config::ConfigFile& new_file,
    const kr_config::ConfigFile& update_file) {
  using kr_config::Comment;
  using kr_config::ConfigEntityType;
  using kr_config::Variable;
  kr_config::ConfigFile result;
  // The new file's documentation and defaults stay readable above the values the program reads.
  result.addComment(" Description variables");
  for (const auto& entity : new_file) {
    if (entity->getType() == ConfigEntityType::Comment)
      result.addComment(static_cast<const Comment&>(*entity).getPure());
    else
      result.addComment(entity->get());
  }
  result.addComment("");
  result.addComment(" Variables value");
  for (const auto& entity : new_file) {
    if (entity->getType() != ConfigEntityType::Variable) continue;
    const std::string name = static_cast<const Variable&>(*entity).getName();
    const int presence = get_config_option_presence_type(name);
    if (update_file.variableExists(name)) {
      result.addVariable(name, update_file[name]);
    } else if (old_file.variableExists(name)) {
      result.addVariable(name, resolve_config_option_merge_conflict(name, old_file[name]));
    } else if (presence == 0) {
      KrLogStream(KrLogLvl::Warning)
          << "Variable " << krevanto::as_quoted_single(name)
          << " is mandatory and has no value. Module cannot be used" << std::endl;
      result.addVariable(name, "");
    }
  }
  return result;
}
