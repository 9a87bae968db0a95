#include "one_double_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>

namespace {

// The macro is joined to the literal at compile time, and every link made from kPrograms points at
// this one script.
const char* const kDouble = KR_TEST_DOUBLES_DIR "/opennebula/one_double.py";

struct Program {
  const char* directory;
  const char* name;
};
// rbd is placed in path-bin, which SetUp puts first on PATH, so it is found by a PATH search; the
// others sit under their usual absolute directories below the root.
const Program kPrograms[] = {
    {"/usr/bin", "onevm"},   {"/usr/bin", "oneimage"},     {"/usr/bin", "onetemplate"},
    {"/usr/bin", "onehost"}, {"/usr/bin", "onedatastore"}, {"/usr/bin", "virsh"},
    {"/usr/bin", "ssh"},     {"/usr/bin", "qemu-img"},     {"/usr/bin", "md5sum"},
    {"/usr/sbin", "lvs"},    {"/path-bin", "rbd"},
};

boost::json::array string_array(const std::vector<std::string>& values) {
  boost::json::array array;
  for (const std::string& value : values) array.emplace_back(value);
  return array;
}

// A value that is not an array gives an empty vector, and an item that is not a string becomes an
// empty string, so it keeps its place and the later words do not shift.
std::vector<std::string> strings_of(const boost::json::value& value) {
  std::vector<std::string> strings;
  if (!value.is_array()) return strings;
  for (const auto& item : value.as_array())
    strings.emplace_back(item.is_string() ? std::string(item.as_string()) : std::string());
  return strings;
}

}  // namespace

void OneDoubleTest::SetUp() {
  char pattern[] = "/tmp/kr-opennebula-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern becomes the created directory. If the
  // assertion fails, SetUp returns before root_ is set, and TearDown then skips the removal
  // because root_ is empty.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root_ = pattern;
  namespace fs = boost::filesystem;
  for (const Program& program : kPrograms) {
    fs::create_directories(root_ + program.directory);
    fs::create_symlink(kDouble, root_ + program.directory + "/" + program.name);
  }
  // The callers' local pipelines filter the answers with the real tools.
  fs::create_directories(root_ + "/bin");
  fs::create_symlink("/bin/grep", root_ + "/bin/grep");
  fs::create_symlink("/usr/bin/awk", root_ + "/usr/bin/awk");
  fs::create_directories(root_ + "/one-double");

  const char* root = getenv("KREVANTO_ROOT");
  // had_root_ tells an unset KREVANTO_ROOT apart from an empty one, so TearDown can unset it
  // instead of leaving it set to an empty value.
  had_root_ = root != nullptr;
  old_root_ = root ? root : "";
  const char* path = getenv("PATH");
  old_path_ = path ? path : "/usr/bin:/bin";
  setenv("KREVANTO_ROOT", root_.c_str(), 1);
  setenv("PATH", (root_ + "/path-bin:" + old_path_).c_str(), 1);
  unsetenv("KR_ONE_DOUBLE_SCENARIO");
  unsetenv("KR_ONE_DOUBLE_LOG");
  // The scenario file exists from the start as an empty array, even in a case that never calls
  // answer().
  scenario_ = "[]";
  write_scenario();
}

void OneDoubleTest::TearDown() {
  if (!allow_unexpected_) {
    for (const Call& call : calls()) {
      if (!call.unexpected) continue;
      std::string line;
      for (const std::string& word : call.raw) line += "[" + word + "] ";
      ADD_FAILURE() << "unexpected call of an outside program: " << line;
    }
  }
  setenv("PATH", old_path_.c_str(), 1);
  if (had_root_)
    setenv("KREVANTO_ROOT", old_root_.c_str(), 1);
  else
    unsetenv("KREVANTO_ROOT");
  // With an error_code, remove_all does not throw, so a root that cannot be fully removed does not
  // fail the case.
  boost::system::error_code ignored;
  if (!root_.empty()) boost::filesystem::remove_all(root_, ignored);
}

void OneDoubleTest::answer(const std::vector<std::string>& argv, const std::string& out, int status,
                           const std::string& err) {
  // Parsing again and appending keeps the answers in the order they were given, which is what lets
  // repeated answers for one vector serve its later calls in turn.
  boost::json::array calls = boost::json::parse(scenario_).as_array();
  boost::json::object call;
  call["argv"] = string_array(argv);
  call["stdout"] = out;
  call["stderr"] = err;
  call["status"] = status;
  calls.emplace_back(std::move(call));
  scenario_ = boost::json::serialize(calls);
  write_scenario();
}

void OneDoubleTest::write_scenario() const {
  std::ofstream file(root_ + "/one-double/scenario.json", std::ios::trunc);
  file << "{\"calls\": " << scenario_ << "}\n";
}

std::vector<OneDoubleTest::Call> OneDoubleTest::calls() const {
  std::vector<Call> result;
  std::ifstream file(root_ + "/one-double/calls.jsonl");
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    // parse throws on a malformed line and at() throws on a missing key, so one broken log line
    // ends calls() with an exception.
    const boost::json::value entry = boost::json::parse(line);
    const boost::json::object& object = entry.as_object();
    Call call;
    call.argv = strings_of(object.at("argv"));
    call.raw = strings_of(object.at("raw"));
    // A lang that is null or not a string leaves Call::lang empty.
    if (object.at("lang").is_string()) call.lang = std::string(object.at("lang").as_string());
    call.unexpected = object.at("unexpected").as_bool();
    result.push_back(std::move(call));
  }
  return result;
}

std::vector<std::vector<std::string>> OneDoubleTest::call_vectors() const {
  std::vector<std::vector<std::string>> vectors;
  for (const Call& call : calls()) vectors.push_back(call.argv);
  return vectors;
}

std::string OneDoubleTest::write_file(const std::string& absolute,
                                      const std::string& content) const {
  // absolute is joined to the root as text, so it must begin with a slash: "/images/real.qcow2"
  // becomes root_ + "/images/real.qcow2".
  const std::string path = root_ + absolute;
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  return path;
}

std::string OneDoubleTest::link(const std::string& absolute, const std::string& to) const {
  const std::string path = root_ + absolute;
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  // to is stored as given, so a relative target such as "real.qcow2" resolves against the link's
  // own directory.
  boost::filesystem::create_symlink(to, path);
  return path;
}
