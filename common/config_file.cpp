/*
 * Holds a configuration file as a list of comment and variable entries in file order, with a map
 * from each variable name to its position in that list for lookups. loadConfig turns each trimmed
 * line into a comment or a name-value pair through addComment and addVariable, the same calls that
 * edits and copies use. Each Variable's name_ points at its key in index_, so an entry and its
 * index node are added and removed together. save renders every entry and replaces the target
 * through a temporary file and a rename.
 */
#include "common/config_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/kr_quoting.h"

namespace kr_config {

ConfigFile::ConfigFile(const std::string& path) { load(path); }

// Entries are rebuilt rather than shared, so the index holds iterators into this list and each
// name_ points at this map's keys; path_ is not copied.
ConfigFile::ConfigFile(const ConfigFile& other) { copy_entries(other); }

ConfigFile& ConfigFile::operator=(const ConfigFile& other) {
  // Without this check, clear would empty the source before it is copied.
  if (this == &other) return *this;
  clear();
  copy_entries(other);
  return *this;
}

void ConfigFile::copy_entries(const ConfigFile& other) {
  for (const auto& entity : other.entities_) {
    if (auto comment = std::dynamic_pointer_cast<Comment>(entity)) {
      addComment(comment->getPure());
    } else if (auto variable = std::dynamic_pointer_cast<Variable>(entity)) {
      addVariable(variable->getName(), variable->getValue());
    } else {
      throw WrongConfigException("Unsupported format data " +
                                 krevanto_common::single_quoted(entity->get()));
    }
  }
}

void ConfigFile::load(const std::string& path) {
  path_ = path;
  std::string error;
  if (!loadConfig(error)) throw WrongConfigException(error);
}

bool ConfigFile::loadConfig(std::string& error) {
  std::ifstream in(path_);
  if (!in.is_open()) {
    error = "Can't open file " + krevanto_common::single_quoted(path_);
    return false;
  }
  std::string line;
  while (!in.eof() && !in.fail()) {
    if (!std::getline(in, line)) break;
    // Both ends are trimmed, so indentation is lost, and a # after leading blanks still starts a
    // comment.
    boost::algorithm::trim(line);
    if (line.empty()) continue;
    if (line[0] == commentSign) {
      addComment(line.substr(1));
      continue;
    }
    // The name ends at the first blank or tab: "port  8080 x" gives name port and value "8080 x",
    // and a line of one word gives an empty value.
    const auto separator = line.find_first_of(" \t");
    if (separator == std::string::npos) {
      addVariable(line, "");
      continue;
    }
    const auto value_start = line.find_first_not_of(" \t", separator);
    // The line is trimmed, so a separator is always followed by a value character.
    addVariable(line.substr(0, separator),
                value_start == std::string::npos ? "" : line.substr(value_start));
  }
  // A read error only ends the loop; a failed open is the one case that returns false.
  return true;
}

std::string ConfigFile::operator[](const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) throw VariableAbsentException(name);
  return static_cast<const Variable&>(**it->second).getValue();
}

bool ConfigFile::variableExists(const std::string& name) const {
  return index_.find(name) != index_.end();
}

void ConfigFile::addVariable(const std::string& name, const std::string& value) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    // A repeated name keeps its first position and takes the new value: "a 1" followed by "a 2"
    // saves as a single line "a 2" where "a 1" was.
    static_cast<Variable&>(**it->second).value_ = value;
    return;
  }
  auto variable = std::make_shared<Variable>(value);
  auto position = entities_.insert(entities_.end(), variable);
  auto inserted = index_.emplace(name, position).first;
  // A std::map key keeps its address while its node lives, so this pointer stays valid until
  // removeVariable or clear.
  variable->name_ = &inserted->first;
}

void ConfigFile::addComment(const std::string& text) {
  entities_.push_back(std::make_shared<Comment>(text));
}

void ConfigFile::removeVariable(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) throw VariableAbsentException(name);
  // The list entry is erased first, through the iterator stored in the map node that is erased
  // after it.
  entities_.erase(it->second);
  index_.erase(it);
}

void ConfigFile::removeComment(const std::string& line) {
  for (auto it = entities_.begin(); it != entities_.end(); ++it) {
    // The whole line is compared, # included, and only the first match is removed.
    if ((*it)->getType() == ConfigEntityType::Comment && (*it)->get() == line) {
      entities_.erase(it);
      return;
    }
  }
}

bool ConfigFile::commentExists(const std::string& line) const {
  for (const auto& entity : entities_)
    if (entity->getType() == ConfigEntityType::Comment && entity->get() == line) return true;
  return false;
}

namespace {

bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves past what was written and retries
    // on EINTR.
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// A configuration file reached through a symbolic link is rewritten where the link points, as
// writing through the link would do, instead of replacing the link by a plain file.
std::string resolve_target(const std::string& path) {
  struct stat link_status {};
  if (::lstat(path.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::string directory_of(const std::string& path) {
  // dirname may modify its argument, so it is given a null-terminated copy.
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return ::dirname(copy.data());
}

}  // namespace

bool ConfigFile::save(const std::string& path) const {
  std::ostringstream text;
  for (const auto& entity : entities_) text << *entity;

  const std::string target = resolve_target(path);
  std::string temporary;
  int fd = -1;
  // O_EXCL never reuses an existing file; only EEXIST moves on to the next name, for up to 100
  // names.
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = true;
  struct stat old_status {};
  if (::stat(target.c_str(), &old_status) == 0) {
    // The new file takes over the old one's permissions and, where allowed, its owner.
    ok = ::fchmod(fd, old_status.st_mode & 07777) == 0;
    if (ok && ::fchown(fd, old_status.st_uid, old_status.st_gid) != 0) {
      // Only root may give a file away; a file of another owner keeps the writer's.
    }
  }
  // The data is synced before the rename, so it is on disk before it takes the target's name.
  ok = ok && write_all(fd, text.str()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // The temporary file is in the target's directory, so the rename replaces the target in one
  // step.
  if (ok) ok = ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself durable; a failure here does not fail the save.
  int dir_fd = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

void ConfigFile::clear() {
  index_.clear();
  entities_.clear();
  path_.clear();
}

std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity) {
  return out << entity.get() << std::endl;
}

}  // namespace kr_config
