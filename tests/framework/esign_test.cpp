// E-signatures: the signature files written from the client's hexadecimal text, the e-sign JSON,
// and the verification with stand-ins of openssl and the archiver that note what they were given.
#include <stdlib.h>
#include <sys/stat.h>

#include "tests/framework/framework_fixture.h"

namespace fs = boost::filesystem;

namespace {

// Each test gets the fixture's root plus two executable scripts at the openssl and krfd paths
// under it. Through the files "calls" and "signs" and the <NAME>_EXIT variables, a test can see
// the arguments and choose the outcome.
class EsignTest : public FrameworkFixture {
 protected:
  void SetUp() override {
    FrameworkFixture::SetUp();
    // Each stand-in notes its arguments (one a line, then a blank line) and the signature file's
    // bytes in hexadecimal, and ends with <NAME>_EXIT.
    for (const auto& tool : {std::pair<std::string, std::string>{"usr/bin/openssl", "OPENSSL"},
                             {"opt/krevanto/bin/krfd", "KRFD"}}) {
      // The signature file is dumped while the script runs, so the tests can check its bytes after
      // the module has already deleted it. od writes lowercase hex, so "0A0b" from the JSON is
      // recorded as "0a0b".
      const std::string path = write(
          tool.first, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                          at("calls") + "\necho >> " + at("calls") +
                          "\nprevious=\nfor a in \"$@\"; do\n  case \"$previous\" in "
                          "-signature|-g) od -An -tx1 \"$a\" | tr -d ' \\n' >> " +
                          at("signs") + "; echo >> " + at("signs") +
                          ";;\n  esac\n  previous=$a\ndone\nexit ${" + tool.second + "_EXIT:-0}\n");
      chmod(path.c_str(), 0755);
    }
  }
  // Clearing the exit variables puts both scripts back to exit 0 for the next test.
  void TearDown() override {
    unsetenv("OPENSSL_EXIT");
    unsetenv("KRFD_EXIT");
    FrameworkFixture::TearDown();
  }

  // The key and meta paths contain a space and an apostrophe, so each expected argument also
  // checks quoting. The local-directory@4@ prefix on archive_name is needed: the refusal cases
  // show that names without it are rejected.
  KrModuleOptions options() const {
    KrModuleOptions o;
    o.operation = VerifyInClientDefinedStorage;
    o.task_id = "42";
    o.key_file = "/keys/public key.pem";
    o.sign_hash = "sha256";
    o.meta_file = "/store/db's.snap";
    o.esign_json = R"({"archive_name":"local-directory@4@/store/db's.krfd","archive_sign":"0A0b",)"
                   R"("snapshot_sign":"c0ffee","other":1})";
    return o;
  }

  // The blank line each script writes after its arguments becomes an empty string, marking where
  // one invocation ends.
  std::vector<std::string> lines(const std::string& path) const {
    std::vector<std::string> words;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) words.push_back(line);
    return words;
  }

  // For example, kind "archive" gives tasks/task_42.archive.sign under the root.
  std::string sign_file(const std::string& kind) const {
    return at("opt/krevanto/var/tasks") + "/task_42." + kind + ".sign";
  }
};

TEST_F(EsignTest, SignatureFilesFromHexText) {
  const struct {
    std::string hex;
    std::string bytes;
  } cases[] = {
      {"00ff10", std::string("\x00\xff\x10", 3)},
      {"ABcd", "\xab\xcd"},
      {"abc", "\xab"},   // a last single digit is dropped
      {"zz01", "\x01"},  // a pair without a leading digit adds nothing
      {"5z", "\x05"},    // a pair with one leading digit adds it
      {"", ""},
  };
  OpenModule m(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // The old content is longer than any result, so an exact match proves write_esign truncates
    // the file.
    write("sign", "old content that must go");
    EXPECT_TRUE(m.write_esign(c.hex, at("sign")));
    EXPECT_EQ(read(at("sign")), c.bytes);
  }
  log_.clear();
  // A missing parent directory is not created: the write fails, returns false and logs the path.
  EXPECT_FALSE(m.write_esign("00", at("no/such/dir/sign")));
  EXPECT_TRUE(
      logged("Error: bool KrModuleUniversal::write_esign(const string&, const string&): "
             "can't create: " +
             at("no/such/dir/sign")))
      << log_;
}

TEST_F(EsignTest, EsignJson) {
  // Failure lines begin with the function signature as logged. The truncated-JSON row checks only
  // this prefix because its parser message is not fixed.
  static const std::string kSignature =
      "Error: virtual bool KrModuleUniversal::parse_esign_json(const string&, "
      "std::__cxx11::string&, std::__cxx11::string&, std::__cxx11::string&): ";
  const struct {
    std::string json;
    bool ok;
    std::string name, archive, snapshot;  // or the Error's text in `name`
  } cases[] = {
      {R"({"archive_name":"local-directory@1@/a","archive_sign":"aa","snapshot_sign":"bb"})", true,
       "local-directory@1@/a", "aa", "bb"},
      {R"({"x":{"y":2},"archive_sign":"aa","archive_sign":"cc"})", true, "before", "cc", "before"},
      {R"({"archive_name":7})", true, "7", "before", "before"},
      {R"({"other":"x"})", true, "before", "before", "before"},
      {"{}", false, "json object value is empty", "", ""},
      {"[]", false, "json value is not an object", "", ""},
      {"{\"archive_name\":", false, "", "", ""},
  };
  OpenModule m(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Outputs start as "before" so the rows show which fields a successful parse leaves alone:
    // keys that are absent or only inside nested objects. The rows also show that the last
    // duplicate key wins and that a numeric archive_name becomes the text "7".
    std::string name = "before", archive = "before", snapshot = "before";
    log_.clear();
    EXPECT_EQ(m.parse_esign_json(c.json, name, archive, snapshot), c.ok);
    if (c.ok) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(archive, c.archive);
      EXPECT_EQ(snapshot, c.snapshot);
    } else {
      EXPECT_TRUE(logged(kSignature + c.name)) << log_;
    }
  }
}

// verify_in_client_defined_storage returns true even when a check fails; the verdict appears only
// in the printed VERIFICATION RESULT line. krfd checks the archive first and openssl the snapshot
// second, and openssl runs whatever krfd returned.
TEST_F(EsignTest, VerificationChecksBothFilesAndRemovesTheSignatures) {
  const struct {
    std::string name;
    const char* openssl_exit;
    const char* krfd_exit;
    std::string result;
  } cases[] = {
      {"both verify", "0", "0", "VERIFICATION RESULT:Trusted\n"},
      {"archive fails, the snapshot is still checked", "0", "1",
       "VERIFICATION RESULT:Wrong status\n"},
      {"snapshot fails", "1", "0", "VERIFICATION RESULT:Wrong status\n"},
  };
  const std::vector<std::string> krfd = {
      "-n",           "/store/db's.krfd",     "-g", sign_file("archive"), "--verify",
      "--public-key", "/keys/public key.pem", ""};
  // sign_hash "sha256" becomes the option -sha256 and the meta file is the last argument; the
  // trailing "" in both vectors is the script's blank separator line.
  const std::vector<std::string> openssl = {
      "dgst",    "-signature",           sign_file("snapshot"), "-sha256",
      "-verify", "/keys/public key.pem", "/store/db's.snap",    ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(at("calls"));
    fs::remove(at("signs"));
    setenv("OPENSSL_EXIT", c.openssl_exit, 1);
    setenv("KRFD_EXIT", c.krfd_exit, 1);
    OpenModule m(options());
    log_.clear();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m.verify_in_client_defined_storage()) << log_;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.result);
    std::vector<std::string> expected = krfd;
    expected.insert(expected.end(), openssl.begin(), openssl.end());
    EXPECT_EQ(lines(at("calls")), expected);
    // Signatures are written archive first, then snapshot.
    EXPECT_EQ(lines(at("signs")), (std::vector<std::string>{"0a0b", "c0ffee"}));
    EXPECT_FALSE(fs::exists(sign_file("archive")));
    EXPECT_FALSE(fs::exists(sign_file("snapshot")));
    // The krfd exit status picks both the log level and the verdict word on this line.
    EXPECT_TRUE(logged(std::string(*c.krfd_exit == '0' ? "Info: " : "Error: : ") +
                       "Verification of: '/store/db's.krfd': [ " +
                       (*c.krfd_exit == '0' ? "ok" : "failed") + " ]"))
        << log_;
    EXPECT_TRUE(logged("Debug: Remove obsoleted e-sign " + sign_file("snapshot"))) << log_;
  }
}

// Each refusal must happen before either tool runs: nothing is printed and the calls file is never
// created. A task ID containing ../ is refused because the signature files would land outside the
// tasks directory.
TEST_F(EsignTest, VerificationRefusals) {
  const struct {
    std::string name;
    std::function<void(KrModuleOptions&)> setup;
    std::string error;
  } cases[] = {
      {"json", [](KrModuleOptions& o) { o.esign_json = "{}"; },
       "Error: virtual bool KrModuleUniversal::verify_in_client_defined_storage(): can't parse "
       "json: {}"},
      {"default storage",
       [](KrModuleOptions& o) { o.esign_json = R"({"archive_name":"default@4@/store/a"})"; },
       "unsupported client defined storage here: default@4@/store/a"},
      {"s3 storage", [](KrModuleOptions& o) { o.esign_json = R"({"archive_name":"s3@4@a"})"; },
       "unsupported client defined storage here: s3@4@a"},
      {"archive name without its storage",
       [](KrModuleOptions& o) { o.esign_json = R"({"archive_name":"/store/a.krfd"})"; },
       "unsupported client defined storage here: /store/a.krfd"},
      {"task id that leaves the tasks directory", [](KrModuleOptions& o) { o.task_id = "../../x"; },
       "wrong task ID \"../../x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KrModuleOptions o = options();
    c.setup(o);
    OpenModule m(o);
    log_.clear();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.verify_in_client_defined_storage());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(logged(c.error)) << log_;
    EXPECT_FALSE(fs::exists(at("calls")));
  }

  // The second signature file cannot be written: the first goes again.
  fs::create_directories(sign_file("snapshot") + "/occupied");
  // A non-empty directory occupies the snapshot signature path, so that write fails after the
  // archive signature is already on disk. The module must then delete the archive signature and
  // run neither tool.
  OpenModule m(options());
  log_.clear();
  EXPECT_FALSE(m.verify_in_client_defined_storage());
  EXPECT_TRUE(logged("can't create: " + sign_file("snapshot"))) << log_;
  EXPECT_TRUE(logged("Debug: Remove obsoleted e-sign " + sign_file("archive"))) << log_;
  EXPECT_FALSE(fs::exists(sign_file("archive")));
  EXPECT_FALSE(fs::exists(at("calls")));
}

// Digests that contain a space, start with a dash or are empty are refused before openssl runs, so
// the calls file exists exactly when the check passes. sha3-512 shows that a dash inside the name
// is allowed, and because the script exits 0 that digest returns true.
TEST_F(EsignTest, DigestNameCannotBecomeAnotherOption) {
  for (const std::string& digest : {std::string("sha256 -out /tmp/x"), std::string("-out"),
                                    std::string(""), std::string("sha3-512")}) {
    SCOPED_TRACE(digest);
    fs::remove(at("calls"));
    OpenModule m(options());
    log_.clear();
    const bool ok = m.check_filename_by_esing("/k", digest, at("sig"), "/f", true);
    EXPECT_EQ(ok, digest == "sha3-512") << log_;
    EXPECT_EQ(fs::exists(at("calls")), ok);
    if (!ok) {
      EXPECT_TRUE(logged("Error: : Verification of: '/f': [ failed ]")) << log_;
    }
  }
}

// Through run(), verified gives 0, an unloaded configuration 2, a meta file that cannot be
// unpacked 2 and a refused storage 12, and the MODULE PID line is never printed. The text is
// searched for in both the log and stdout because the verdict goes to stdout.
TEST_F(EsignTest, VerifyOperation) {
  const struct {
    std::string name;
    std::string meta;
    bool config_loads;
    unsigned status;
    std::string log;
  } cases[] = {
      {"verified", "", true, 0, "VERIFICATION RESULT"},
      {"configuration not loaded", "", false, 2,
       "Error: Unable to load configuration from config file."},
      {"snapshot not unpacked", "/store/x.txt", true, 2,
       "Error: Unable to unpack snapshot file: \"/store/x.txt\"."},
      {"refused", "", true, 12, "unsupported client defined storage here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KrModuleOptions o = options();
    // The verified row shows that an empty meta_file causes no unpack error.
    o.meta_file = c.meta;
    if (c.name == "refused") o.esign_json = R"({"archive_name":"s3@1@x"})";
    OpenModule m(o);
    m.config_loads = c.config_loads;
    log_.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.run(), c.status) << log_;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("MODULE PID:"), std::string::npos);
    EXPECT_TRUE(logged(c.log) || out.find(c.log) != std::string::npos) << log_ << out;
  }
}

// The file openssl checks must be the packed snapshot itself, which stays in place, while the
// directory unpacked under tmp_operation_directory is removed afterwards.
TEST_F(EsignTest, ServerModeVerificationKeepsTheSnapshotFileItChecks) {
  ASSERT_NO_FATAL_FAILURE(pack_meta_snapshot());
  KrModuleOptions o = options();
  o.meta_file = at("store/db.snap");
  o.tmp_operation_directory = at("work");
  OpenModule m(o);
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.run(), 0u) << log_;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VERIFICATION RESULT:Trusted\n");
  EXPECT_TRUE(fs::exists(at("store/db.snap")));
  // What was unpacked for the request does not stay behind.
  EXPECT_TRUE(logged("Info: Remove obsolete snapshot directory: " + at("work/db.snap_dir")))
      << log_;
  EXPECT_FALSE(fs::exists(at("work/db.snap_dir")));
  // The last line is the blank separator, so the line before it is openssl's final argument: the
  // file it verified.
  EXPECT_EQ(lines(at("calls")).back(), "");
  EXPECT_EQ(lines(at("calls"))[lines(at("calls")).size() - 2], at("store/db.snap"));
}

}  // namespace
