/*
 * Tests for kr_config::ConfigFile, which reads "name value" lines and '#' comments into an ordered
 * list of entries, answers lookups and edits on that list, and writes it back with save. Each test
 * writes its input into a private temporary directory and builds a ConfigFile from it. It then
 * compares what save wrote, read back byte for byte, with the exact text expected. The later tests
 * check that a failing save leaves an existing file whole: into a plain file or a missing
 * directory, into a read-only directory, and under a file-size limit. Another test checks that
 * saving through a symbolic link keeps the link and the target's mode.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/config_file.h"

namespace fs = boost::filesystem;

namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Boost replaces each '%' with a random hexadecimal digit, so parallel test runs get separate
    // directories.
    dir_ = fs::temp_directory_path() / fs::unique_path("kr-config-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    boost::system::error_code ec;
    // The error_code overloads keep a cleanup failure from throwing out of TearDown; owner_all
    // gives the owner back full rights on the directory before removal.
    fs::permissions(dir_, fs::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Only used where a single entry is expected, since directory_iterator gives no defined order.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

// written_back is the exact text save must produce; values are lookups that must succeed after
// parsing.
struct ParseCase {
  const char* title;
  std::string text;
  std::string written_back;
  std::vector<std::pair<std::string, std::string>> values;
};

TEST_F(ConfigFileTest, ParsesAndWritesBackInFileOrder) {
  // First case traced: "a 1", then "b", then "a 2". The second "a" replaces the value in the first
  // one's place, and the lone "b" is written back as "b " with a trailing blank.
  const std::vector<ParseCase> cases = {
      {"a repeated name keeps its first place, a lone name has an empty value",
       "a 1\nb\na 2\n",
       "a 2\nb \n",
       {{"a", "2"}, {"b", ""}}},
      {"leading blanks go, a comment keeps the blanks after its sign",
       "   #  x\n  name value\n",
       "#  x\nname value\n",
       {{"name", "value"}}},
      {"tabs separate like blanks, inner blanks of a value stay",
       "name\t \tvalue with  blanks\t\nother\tv\n",
       "name value with  blanks\nother v\n",
       {{"name", "value with  blanks"}, {"other", "v"}}},
      {"CRLF line ends are not part of names or values",
       "log_level Info\r\n#note\r\nkey\r\n",
       "log_level Info\n#note\nkey \n",
       {{"log_level", "Info"}, {"key", ""}}},
      {"a sign after the first character belongs to the value",
       "url http://host/#frag\n",
       "url http://host/#frag\n",
       {{"url", "http://host/#frag"}}},
      {"names are case-sensitive",
       "Key 1\nkey 2\n",
       "Key 1\nkey 2\n",
       {{"Key", "1"}, {"key", "2"}}},
      {"an empty file", "", "", {}},
      {"a file of blank lines", "\n   \n\t\n\r\n", "", {}},
      {"a last line without newline", "a 1\nb 2", "a 1\nb 2\n", {{"a", "1"}, {"b", "2"}}},
  };
  // in.conf and out.conf are overwritten on each pass and a new ConfigFile is built, so no case
  // sees another's entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    write(file("in.conf"), c.text);
    kr_config::ConfigFile config(file("in.conf"));
    for (const auto& value : c.values) EXPECT_EQ(config[value.first], value.second);
    ASSERT_TRUE(config.save(file("out.conf")));
    EXPECT_EQ(read(file("out.conf")), c.written_back);
  }
}

TEST_F(ConfigFileTest, EntriesKeepKindAndLineText) {
  write(file("in.conf"), "#  two blanks\nname value\n");
  kr_config::ConfigFile config(file("in.conf"));
  // Iteration yields shared entries in file order, comments and variables alike.
  std::vector<std::shared_ptr<kr_config::ConfigEntity>> entries(config.begin(), config.end());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->getType(), kr_config::ConfigEntityType::Comment);
  EXPECT_EQ(entries[0]->get(), "#  two blanks");
  // getPure drops only the '#' sign; the blanks after it are part of the comment.
  EXPECT_EQ(std::dynamic_pointer_cast<kr_config::Comment>(entries[0])->getPure(), "  two blanks");
  EXPECT_EQ(entries[1]->getType(), kr_config::ConfigEntityType::Variable);
  auto variable = std::dynamic_pointer_cast<kr_config::Variable>(entries[1]);
  EXPECT_EQ(variable->getName(), "name");
  EXPECT_EQ(variable->getValue(), "value");
  EXPECT_EQ(variable->get(), "name value");
  std::ostringstream out;
  // Streaming an entry writes its line text followed by a newline.
  out << *entries[1];
  EXPECT_EQ(out.str(), "name value\n");
}

// Traced: of the two "#note" lines one remains. "key" changes in its own place, "new" and "#tail"
// go to the end, and "other" is removed, which gives the expected output.
TEST_F(ConfigFileTest, LookupsAndEdits) {
  write(file("in.conf"), "#note\n#note\nkey 1\nother 2\n");
  kr_config::ConfigFile config(file("in.conf"));

  try {
    // Lookup of a missing name throws VariableAbsentException whose what() is the name itself.
    config["note"];
    FAIL() << "a comment's text is not a variable";
  } catch (const kr_config::VariableAbsentException& e) {
    EXPECT_STREQ(e.what(), "note");
  }
  EXPECT_FALSE(config.variableExists("note"));
  EXPECT_TRUE(config.variableExists("key"));

  config.removeComment("note");  // without the sign: nothing
  EXPECT_TRUE(config.commentExists("#note"));
  EXPECT_FALSE(config.commentExists("note"));
  config.removeComment("#note");  // removes the first only
  EXPECT_TRUE(config.commentExists("#note"));

  config.addVariable("key", "changed");  // replaced in place
  config.addVariable("new", "3");        // appended
  config.addComment("tail");
  EXPECT_THROW(config.removeVariable("absent"), kr_config::VariableAbsentException);
  config.removeVariable("other");
  EXPECT_FALSE(config.variableExists("other"));
  EXPECT_THROW(config["other"], kr_config::VariableAbsentException);

  ASSERT_TRUE(config.save(file("out.conf")));
  EXPECT_EQ(read(file("out.conf")), "#note\nkey changed\nnew 3\n#tail\n");

  // clear empties every entry, so begin meets end and no variable is found.
  config.clear();
  EXPECT_EQ(config.begin(), config.end());
  EXPECT_FALSE(config.variableExists("key"));
}

// A second load merges: "a 9" overwrites "a" at its first position, and only the new name "c" is
// appended.
TEST_F(ConfigFileTest, LoadOfASecondFileAppendsNewNames) {
  write(file("first.conf"), "a 1\nb 2\n");
  write(file("second.conf"), "c 3\na 9\n");
  kr_config::ConfigFile config(file("first.conf"));
  config.load(file("second.conf"));
  ASSERT_TRUE(config.save(file("out.conf")));
  EXPECT_EQ(read(file("out.conf")), "a 9\nb 2\nc 3\n");
}

// Each way of loading reports the same message with the path in single quotes. The constructor and
// load throw WrongConfigException, while loadConfig returns false and fills the string.
TEST_F(ConfigFileTest, MissingFileIsReportedWithQuotedPath) {
  const std::string missing = file("missing.conf");
  const std::string message = "Can't open file '" + missing + "'";
  try {
    kr_config::ConfigFile config(missing);
    FAIL() << "no exception";
  } catch (const kr_config::WrongConfigException& e) {
    EXPECT_EQ(e.what(), message);
  }
  kr_config::ConfigFile config;
  EXPECT_THROW(config.load(missing), kr_config::WrongConfigException);
  std::string error;
  // loadConfig is given no path, yet its message names the missing file, so the failed load left
  // that path as the one loadConfig reads.
  EXPECT_FALSE(config.loadConfig(error));
  EXPECT_EQ(error, message);
}

TEST_F(ConfigFileTest, CopiesAreIndependent) {
  write(file("in.conf"), "#c\na 1\nb 2\n");
  auto original = std::make_unique<kr_config::ConfigFile>(file("in.conf"));
  kr_config::ConfigFile copy(*original);
  kr_config::ConfigFile assigned;
  assigned.addVariable("gone", "x");
  assigned = *original;
  // Self-assignment must leave the contents intact.
  assigned = assigned;

  copy.addVariable("a", "changed");
  copy.removeVariable("b");
  ASSERT_TRUE(original->save(file("original.conf")));
  EXPECT_EQ(read(file("original.conf")), "#c\na 1\nb 2\n");

  // The copies' names live in the copies, not in the object they were made from.
  original.reset();
  ASSERT_TRUE(copy.save(file("copy.conf")));
  EXPECT_EQ(read(file("copy.conf")), "#c\na changed\n");
  ASSERT_TRUE(assigned.save(file("assigned.conf")));
  EXPECT_EQ(read(file("assigned.conf")), "#c\na 1\nb 2\n");
  EXPECT_FALSE(assigned.variableExists("gone"));
}

// Neither a path below a regular file nor one in a missing directory can be created; the regular
// file must keep its content.
TEST_F(ConfigFileTest, SaveIntoAnUnusableDirectoryFails) {
  write(file("plain-file"), "x");
  kr_config::ConfigFile config;
  config.addVariable("a", "1");
  EXPECT_FALSE(config.save(file("plain-file") + "/kr.conf"));
  EXPECT_FALSE(config.save(file("no-such-dir") + "/kr.conf"));
  EXPECT_EQ(read(file("plain-file")), "x");
}

TEST_F(ConfigFileTest, SaveIntoAReadOnlyDirectoryKeepsTheOldFile) {
  // The superuser ignores directory permissions, so the failure this test needs would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  write((locked / "kr.conf").string(), "a 1\n");
  // kr.conf keeps its owner write bit; only the directory refuses new entries. The failed save
  // thus shows it needs a new file beside the old one.
  fs::permissions(locked, fs::owner_read | fs::owner_exe);
  kr_config::ConfigFile config;
  config.addVariable("a", "2");
  EXPECT_FALSE(config.save((locked / "kr.conf").string()));
  EXPECT_EQ(read((locked / "kr.conf").string()), "a 1\n");
}

// Limits the size of files this process may write, as a full disk would.
class FileSizeLimit {
 public:
  // Exceeding RLIMIT_FSIZE normally kills the process with SIGXFSZ. Ignoring that signal makes the
  // write fail instead. Only the soft limit is lowered, so the destructor can raise it back.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

TEST_F(ConfigFileTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string path = file("kr.conf");
  write(path, "#old\nkeep me\n");
  kr_config::ConfigFile config;
  // The comment alone saves as 202 bytes, far past the 16-byte limit, so the write must fail
  // partway.
  config.addComment(std::string(200, 'c'));
  config.addVariable("a", std::string(200, 'v'));
  {
    // The limit's scope ends before the next save, which must then succeed on the same object.
    FileSizeLimit limit(16);
    EXPECT_FALSE(config.save(path));
  }
  EXPECT_EQ(read(path), "#old\nkeep me\n");
  // The only directory entry is kr.conf, so the failed save removed whatever partial output it had
  // made.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"kr.conf"}) << "no temporary file is left";

  ASSERT_TRUE(config.save(path));
  // 1 + 200 + 1 bytes for the comment line and 2 + 200 + 1 for the variable line: 405 bytes in
  // all.
  EXPECT_EQ(read(path), "#" + std::string(200, 'c') + "\na " + std::string(200, 'v') + "\n");
}

// Saving through link.conf must replace the target's content yet keep link.conf a symbolic link
// and the target's mode 0640.
TEST_F(ConfigFileTest, SaveKeepsTheFilesModeAndLink) {
  const std::string real = file("real.conf");
  write(real, "a 1\n");
  fs::permissions(real, fs::owner_read | fs::owner_write | fs::group_read);
  fs::create_symlink(real, file("link.conf"));
  kr_config::ConfigFile config(file("link.conf"));
  config.addVariable("a", "2");
  ASSERT_TRUE(config.save(file("link.conf")));
  EXPECT_TRUE(fs::is_symlink(file("link.conf")));
  EXPECT_EQ(read(real), "a 2\n");
  EXPECT_EQ(fs::status(real).permissions(), fs::owner_read | fs::owner_write | fs::group_read);
}

}  // namespace
