#pragma once
// Text configuration files of "name value" lines and "#comment" lines. The model keeps the
// entries in file order so that a file read, edited and saved keeps its layout and comments.
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace kr_config {

constexpr char commentSign = '#';

enum class ConfigEntityType { Comment = 0, Variable = 1 };

class ConfigEntity {
 public:
  explicit ConfigEntity(ConfigEntityType type) : type_(type) {}
  virtual ~ConfigEntity() = default;
  // The entry's line as it is written to the file, without the newline.
  virtual std::string get() const = 0;
  ConfigEntityType getType() const { return type_; }

 private:
  ConfigEntityType type_;
};

class Comment : public ConfigEntity {
 public:
  explicit Comment(std::string text)
      : ConfigEntity(ConfigEntityType::Comment), text_(std::move(text)) {}
  std::string get() const override { return commentSign + text_; }
  std::string getPure() const { return text_; }

 private:
  std::string text_;
};

class ConfigFile;

class Variable : public ConfigEntity {
 public:
  explicit Variable(std::string value)
      : ConfigEntity(ConfigEntityType::Variable), value_(std::move(value)) {}
  std::string get() const override { return getName() + " " + value_; }
  std::string getName() const { return name_ ? *name_ : std::string(); }
  std::string getValue() const { return value_; }

 private:
  friend class ConfigFile;
  // The name is the key of the owning file's index; the variable only refers to it.
  const std::string* name_ = nullptr;
  std::string value_;
};

class WrongConfigException : public std::exception {
 public:
  explicit WrongConfigException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class VariableAbsentException : public std::exception {
 public:
  explicit VariableAbsentException(std::string name) : name_(std::move(name)) {}
  const char* what() const noexcept override { return name_.c_str(); }

 private:
  std::string name_;
};

class ConfigFile {
 public:
  using EntityList = std::list<std::shared_ptr<ConfigEntity>>;
  using const_iterator = EntityList::const_iterator;

  ConfigFile() = default;
  explicit ConfigFile(const std::string& path);
  ConfigFile(const ConfigFile& other);
  ConfigFile& operator=(const ConfigFile& other);
  virtual ~ConfigFile() = default;

  // Reads `path` and adds its entries to those already held; a name already present gets the
  // new value in place. Throws WrongConfigException when the file cannot be opened.
  void load(const std::string& path);
  bool loadConfig(std::string& error);

  std::string operator[](const std::string& name) const;
  bool variableExists(const std::string& name) const;
  void addVariable(const std::string& name, const std::string& value);
  void addComment(const std::string& text);
  void removeVariable(const std::string& name);
  // `line` is the comment as written, comment sign included.
  void removeComment(const std::string& line);
  bool commentExists(const std::string& line) const;

  // Writes every entry to `path`. The new text goes to a temporary file beside it that replaces
  // the old file only when fully written, so a failed save leaves the old file as it was.
  bool save(const std::string& path) const;
  void clear();

  const_iterator begin() const { return entities_.begin(); }
  const_iterator end() const { return entities_.end(); }

 private:
  void copy_entries(const ConfigFile& other);

  std::string path_;
  EntityList entities_;
  std::map<std::string, EntityList::iterator> index_;
};

std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity);

}  // namespace kr_config
