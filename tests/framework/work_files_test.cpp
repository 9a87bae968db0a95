/*
 * Checks how the framework derives its work file names from the work directory and the archive
 * name, how it packs the snapshot directory into a .snap file and unpacks one back, and which
 * inputs it refuses. The fixture's module() builds a fresh module on each call, and
 * packed_snapshot() makes a gzip tar through the shell, as a backup would leave it. Unpacking
 * lands in a directory named after the .snap file's base name, under the work directory of the
 * module doing the unpacking.
 */
#include "common/kr_utils_common.h"
#include "tests/framework/framework_fixture.h"

namespace fs = boost::filesystem;

namespace {

class WorkFilesTest : public FrameworkFixture {
 protected:
  // Each call replaces module_, so a reference returned earlier must not be used after the next
  // call. The archive name is always arch.
  OpenModule& module(bool autonomous = false, const std::string& directory = "") {
    KrModuleOptions options;
    options.tmp_operation_directory = directory.empty() ? at("work") : directory;
    options.archive_name = "arch";
    options.autonomous = autonomous;
    module_ = std::make_unique<OpenModule>(options);
    return *module_;
  }

  // A packed snapshot as a backup leaves it: the content of a directory, names beginning "./".
  std::string packed_snapshot(const std::string& relative,
                              const std::map<std::string, std::string>& files) {
    // The counter gives every packed snapshot its own content directory, so files from one case
    // never end up in another case's tar.
    const std::string content = at("content-" + std::to_string(++packed_));
    fs::create_directories(content);
    for (const auto& [name, text] : files) std::ofstream(content + "/" + name) << text;
    const std::string file = at(relative);
    fs::create_directories(fs::path(file).parent_path());
    std::string output;
    // tar runs inside the content directory on ".", which gives the member names their leading
    // "./".
    EXPECT_EQ(
        kr_utils_common::execute_command("cd " + content + " && tar czf " + file + " .", output), 0)
        << output;
    return file;
  }

  std::unique_ptr<OpenModule> module_;
  int packed_ = 0;
};

// In server mode, names join the directory and the archive name with "/", even after a trailing
// "/", so /w/ gives /w//arch. The autonomous archive gains .krfd and its signature name follows
// the archive name, while the .snap name does not change.
TEST_F(WorkFilesTest, NamesFollowTheWorkDirectoryAndTheArchiveName) {
  OpenModule& server = module(false, "/w/");
  EXPECT_EQ(server.archive_filename(), "/w//arch");
  EXPECT_EQ(server.snapshot_directory_path(), "/w//arch.snap_dir");
  EXPECT_EQ(server.meta_filename(), "/w//arch.snap_dir/arch.meta");
  EXPECT_EQ(server.leveldb_directory_path(), "/w//arch.snap_dir/leveldb");
  EXPECT_EQ(server.snapshot_filename(), "/w//arch.snap");
  EXPECT_EQ(server.archive_sign_filename(), "/w//arch.signature");
  OpenModule& autonomous = module(true, "/w");
  EXPECT_EQ(autonomous.archive_filename(), "/w/arch.krfd");
  EXPECT_EQ(autonomous.archive_sign_filename(), "/w/arch.krfd.signature");
  EXPECT_EQ(autonomous.snapshot_filename(), "/w/arch.snap");
  log_.clear();
  autonomous.reference_snapshot_directory = "/w/r.snap_dir";
  EXPECT_EQ(autonomous.reference_snapshot_directory_path(), "/w/r.snap_dir");
  EXPECT_TRUE(
      logged("Debug: std::__cxx11::string "
             "KrModuleUniversal::reference_snapshot_directory_path() const : /w/r.snap_dir"));
}

TEST_F(WorkFilesTest, PackingAndUnpackingGiveTheMetaFileBack) {
  OpenModule& backup = module(true);
  fs::create_directories(backup.leveldb_directory_path());
  std::ofstream(backup.meta_filename()) << "meta of arch";
  // The leveldb directory is removed again before packing, so packing must work with only the meta
  // file present.
  fs::remove_all(backup.leveldb_directory_path());
  ASSERT_EQ(backup.pack_snapshot_file(), 0) << log_;
  ASSERT_TRUE(fs::exists(at("work/arch.snap")));
  // Removing the directory forces the unpack below to recreate it.
  fs::remove_all(backup.snapshot_directory_path());

  // The next backup of the task unpacks it beside its own work files, whatever its location.
  fs::create_directories(at("elsewhere"));
  fs::rename(at("work/arch.snap"), at("elsewhere/arch.snap"));
  KrModuleOptions options;
  options.tmp_operation_directory = at("work");
  options.archive_name = "next";
  options.autonomous = true;
  OpenModule next(options);
  ASSERT_EQ(next.unpack_snapshot_file(at("elsewhere/arch.snap")), 0) << log_;
  // The directory name comes from the .snap file, arch, not from this module's archive name, next.
  EXPECT_EQ(next.reference_snapshot_directory, at("work/arch.snap_dir"));
  EXPECT_EQ(next.opts().reference_meta_file, at("work/arch.snap_dir/arch.meta"));
  EXPECT_EQ(read(at("work/arch.snap_dir/arch.meta")), "meta of arch");
  EXPECT_TRUE(fs::exists(at("elsewhere/arch.snap")));  // autonomous mode keeps it
  EXPECT_TRUE(
      logged("Debug: int KrModuleUniversal::unpack_snapshot_file(const string&) : "
             "unpacking: " +
             at("elsewhere/arch.snap")));
}

// In server mode, unpacking deletes the .snap file and first removes a directory left by an
// earlier unpack, so stale files do not survive.
TEST_F(WorkFilesTest, UnpackingInServerModeRemovesThePackedFileAndReplacesAnOldDirectory) {
  const std::string snap = packed_snapshot("in/r.snap", {{"r.meta", "m"}, {"x.txt", "x"}});
  OpenModule& m = module(false);
  fs::create_directories(at("work/r.snap_dir"));
  std::ofstream(at("work/r.snap_dir/stale")) << "old";
  ASSERT_EQ(m.unpack_snapshot_file(snap), 0) << log_;
  EXPECT_FALSE(fs::exists(snap));
  EXPECT_FALSE(fs::exists(at("work/r.snap_dir/stale")));
  EXPECT_TRUE(fs::exists(at("work/r.snap_dir/x.txt")));
  EXPECT_EQ(m.opts().reference_meta_file, at("work/r.snap_dir/r.meta"));
  EXPECT_TRUE(
      logged("Warning: int KrModuleUniversal::unpack_snapshot_file(const string&): "
             "Removing already existing directory " +
             at("work/r.snap_dir")));
  EXPECT_TRUE(logged("Info: Removing obsolete snapshot file: " + snap));
}

// Every refusal returns 12 and leaves reference_meta_file empty. A missing file still reaches tar,
// whose exit code 2 is logged. The extension check is case-sensitive and requires .snap.
TEST_F(WorkFilesTest, UnpackingRefusals) {
  struct Case {
    std::string file;
    int result;
    std::string log;
  };
  const Case cases[] = {
      {packed_snapshot("a/nometa.snap", {{"x.txt", "x"}}), 12,
       "Error: int KrModuleUniversal::unpack_snapshot_file(const string&)Snapshot doesn't contain "
       "any metafile!"},
      {write("a/broken.snap", "not a tar file"), 12,
       "Error: int KrModuleUniversal::unpack_snapshot_file(const string&): command: '"},
      {at("a/missing.snap"), 12, "' returned code: 2 result: "},
      {at("a/upper.SNAP"), 12,
       "Error: Invalid snapshot file extension: \"" + at("a/upper.SNAP") + "\""},
      {at("a/noextension"), 12, "Error: Invalid snapshot file extension: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    OpenModule& m = module(true);
    log_.clear();
    EXPECT_EQ(m.unpack_snapshot_file(c.file), c.result);
    EXPECT_TRUE(logged(c.log)) << log_;
    EXPECT_EQ(m.opts().reference_meta_file, "");
  }
  // The unpacked directory stays when it holds no meta file.
  EXPECT_TRUE(fs::exists(at("work/nometa.snap_dir/x.txt")));
}

// A path ending in .meta is taken as the reference meta file without being looked for on disk, and
// no snapshot directory is set.
TEST_F(WorkFilesTest, AMetaFileIsAdoptedAsItIs) {
  OpenModule& m = module(false);
  EXPECT_EQ(m.unpack_snapshot_file("/nowhere/x.meta"), 0);
  EXPECT_EQ(m.opts().reference_meta_file, "/nowhere/x.meta");
  EXPECT_EQ(m.reference_snapshot_directory, "");
}

TEST_F(WorkFilesTest, NamesWithShellCharactersStayNames) {
  // Work directory and archive name reach tar as they are: no word splitting, no substitution.
  const std::string directory = at("work dir;$(touch injected)");
  KrModuleOptions options;
  options.tmp_operation_directory = directory;
  options.archive_name = "a'rch `id`";
  options.autonomous = true;
  OpenModule m(options);
  fs::create_directories(m.snapshot_directory_path());
  std::ofstream(m.meta_filename()) << "meta";
  ASSERT_EQ(m.pack_snapshot_file(), 0) << log_;
  fs::remove_all(m.snapshot_directory_path());
  ASSERT_EQ(m.unpack_snapshot_file(m.snapshot_filename()), 0) << log_;
  EXPECT_EQ(m.opts().reference_meta_file, m.meta_filename());
  // Neither the current directory nor the fixture tree may hold the file named in the $(touch
  // injected) text.
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_FALSE(fs::exists(at("injected")));
}

TEST_F(WorkFilesTest, PackingFailureIsReported) {
  OpenModule& m = module(false);
  EXPECT_EQ(m.pack_snapshot_file(), 12);  // no snapshot work directory
  // The command is logged at debug level before the error, so a failure shows what ran.
  EXPECT_TRUE(logged("Debug: int KrModuleUniversal::pack_snapshot_file() const: command: 'cd "));
  EXPECT_TRUE(logged("Error: Unable to pack snapshot file: "));
}

}  // namespace
