// Programs run inside a guest through the QEMU guest agent, judged by what the virsh and ssh
// stand-ins were asked.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "cloud/curl_api.h"
#include "common/kr_paths.h"
#include "tests/zurozo/host_doubles_fixture.h"
#include "zurozo/kr_module_zurozo.h"
#include "zurozo/openstack.h"

namespace {

const std::string kHost = "10.0.0.5";
const std::string kDomain = "instance-00000001";
const std::string kScript = "/opt/krevanto/scripts/zurozo.sh";
const std::string kPrefix =
    "int KrModuleZurozo::run_script_inside_vm(const string&, const string&, const string&, "
    "std::__cxx11::string&, curlAPI*, unsigned int&): ";
const std::string kSshPrefix =
    "bool openstack::test_ssh_connection(const string&, const string&, unsigned int, bool, const "
    "string&, bool): ";

// Exposes the module's run_script_inside_vm through a using-declaration so the tests can call it
// on a module built from default KrModuleOptions.
class ZurozoUnderTest : public KrModuleZurozo {
 public:
  ZurozoUnderTest() : KrModuleZurozo(KrModuleOptions()) {}
  using KrModuleZurozo::run_script_inside_vm;
};

// The scenario of a reachable host (and an unreachable 10.0.0.9) whose guest knows `scripts`,
// with further virsh settings in `virsh` (JSON members, or empty).
std::string scenario_text(const std::string& scripts, const std::string& virsh = "") {
  // Builds the JSON by concatenation. For example, scripts "{}" with virsh "\"version\": null"
  // gives a virsh object of domains, then "scripts": {}, then "version": null. With virsh empty,
  // no comma is added, so the scripts object closes the virsh object directly.
  return R"({"ssh": {"10.0.0.5": {"ok": true}, "10.0.0.9": {"ok": false}},
             "virsh": {"domains": ["instance-00000001"], "scripts": )" +
         scripts + (virsh.empty() ? "" : ", " + virsh) + "}}";
}

class GuestScriptTest : public HostDoublesTest {
 protected:
  // Takes args by reference because run_script_inside_vm rewrites it into its quoted form, as when
  // "before" becomes "\"before\"". Host and instance default to kHost and kDomain, and the timeout
  // is passed on as the lvalue the function takes by reference.
  int run(const std::string& path, std::string& args, unsigned int timeout,
          const std::string& host = kHost, const std::string& instance = kDomain) {
    return module_.run_script_inside_vm(host, instance, path, args, &client_, timeout);
  }
  // Lets table rows pass a literal argument: the text is copied into a local so the function can
  // rewrite it, and the rewritten copy is dropped.
  int run(const std::string& path, const std::string& args, unsigned int timeout) {
    std::string copy = args;
    return run(path, copy, timeout);
  }
  // Matches only Error lines that begin with run_script_inside_vm's signature, so messages logged
  // under test_ssh_connection's signature never satisfy it.
  bool has_own_error(const std::string& text) const { return log_.has("Error", kPrefix + text); }

  conf config_;
  // client_ is built from config_, so config_ must stay declared above it: members are initialised
  // in declaration order.
  curlAPI client_{config_};
  ZurozoUnderTest module_;
};

TEST_F(GuestScriptTest, ScriptThatExitsZeroRunsThroughTheAgentAsRoot) {
  scenario(scenario_text(R"({"/opt/krevanto/scripts/zurozo.sh": {"polls_before_exit": 1}})"));
  std::string args = "before";
  // Returns 0 and rewrites args in place into the quoted list that is also logged in the Info
  // line.
  ASSERT_EQ(run(kScript, args, 5), 0) << log_.all();
  EXPECT_EQ(args, "\"before\"");

  const auto all = calls();
  // Five calls are expected. They are the virsh -v check, the ssh test, guest-exec, and two
  // guest-exec-status polls, because polls_before_exit 1 gives one running reply before the exit.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(strings(all[0].at("argv")), std::vector<std::string>{"-v"});
  EXPECT_EQ(all[1].at("prog").as_string(), "ssh");
  EXPECT_EQ(all[1].at("user").as_string(), "root");
  EXPECT_EQ(all[1].at("host").as_string(), kHost);
  EXPECT_TRUE(all[1].at("quiet").as_bool());
  // The ssh test is made quietly and with no identity file; its ConnectTimeout here is "5".
  EXPECT_TRUE(all[1].at("identity").is_null());
  EXPECT_EQ(all[1].at("options").at("ConnectTimeout").as_string(), "5");
  // Every call from the third on is a virsh agent command, recorded with lang "C", the qemu+ssh
  // URI in argv[1] and the domain in argv[3].
  for (std::size_t i = 2; i < all.size(); ++i) {
    EXPECT_EQ(all[i].at("lang").as_string(), "C");
    const auto argv = strings(all[i].at("argv"));
    EXPECT_EQ(argv[1], "qemu+ssh://root@10.0.0.5/system");
    EXPECT_EQ(argv[3], kDomain);
  }
  // The argument text reaches the agent as an arg array, and the pid 4211 from the double's start
  // reply is what the status poll asks for.
  EXPECT_EQ(all[2].at("request"), boost::json::parse(R"({"execute": "guest-exec", "arguments": {
                "path": "/opt/krevanto/scripts/zurozo.sh", "arg": ["before"]}})"));
  EXPECT_EQ(all[3].at("request"),
            boost::json::parse(R"({"execute": "guest-exec-status", "arguments": {"pid": 4211}})"));
  EXPECT_TRUE(log_.has("Info",
                       "Run command '/opt/krevanto/scripts/zurozo.sh' with argument "
                       "'\"before\"' inside VM: instance-00000001, pid: 4211"))
      << log_.all();
  EXPECT_EQ(log_.count("Error"), 0) << log_.all();
}

// One row of the script table: the guest's programs, further virsh settings, the time-out, and
// what must come of it.
struct ScriptCase {
  const char* name;
  std::string scripts;
  std::string virsh;
  unsigned int timeout;
  int result;
  std::string error;  // own Error text; empty: no Error of the function at all
  std::size_t polls;  // guest-exec-status requests sent
};
// The start of a scripts object whose one program is "/s.sh"; a row adds its scenario and "}".
const std::string kShScript = R"({"/s.sh": )";

class ScriptTableTest : public GuestScriptTest {
 protected:
  // Runs each row against a fresh scenario and checks the return value, the function's own Error
  // text and the number of status polls.
  void check(const std::vector<ScriptCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Removes the recorded calls and the agent's state between rows, so poll counts and the
      // guest's progress do not carry over from the previous row.
      boost::filesystem::remove(path("/host-doubles/calls.jsonl"));
      boost::filesystem::remove(path("/host-doubles/agent-state.json"));
      log_.clear();
      scenario(scenario_text(c.scripts, c.virsh));
      // Uses the const-args overload, so every row starts from the argument "before".
      EXPECT_EQ(run("/s.sh", "before", c.timeout), c.result) << log_.all();
      if (c.error.empty()) {
        // A row with no expected error allows no Error line with the function's prefix at all.
        EXPECT_FALSE(log_.has("Error", kPrefix)) << log_.all();
      } else {
        EXPECT_TRUE(has_own_error(c.error)) << log_.all();
      }
      // A successful row may log no Error of any origin, and a failed row at most two.
      EXPECT_LE(log_.count("Error"), c.result == 0 ? 0 : 2) << log_.all();
      EXPECT_EQ(agent_requests("guest-exec-status").size(), c.polls);
    }
  }
};

// The expected polls follow the time-out but never fall below one. Time-outs 3, 1 and 0 give 3, 1
// and 1 polls for a script that never ends. A script ending after two running polls still succeeds
// with time-out 3, on its third and last poll.
TEST_F(ScriptTableTest, ProgramOutcomesAndTimeOuts) {
  check({
      {"exits 0 at once", kShScript + "{}}", "", 5, 0, "", 1},
      {"exits 0 after two running polls", kShScript + R"({"polls_before_exit": 2}})", "", 5, 0, "",
       3},
      {"exit code 3", kShScript + R"({"exitcode": 3}})", "", 5, 1, "internal VM script returned: 3",
       1},
      {"still running after the time-out", kShScript + R"({"polls_before_exit": "never"}})", "", 3,
       1, "internal VM script execution timed out", 3},
      {"time-out 1 polls once", kShScript + R"({"polls_before_exit": "never"}})", "", 1, 1,
       "internal VM script execution timed out", 1},
      {"time-out 0 polls once", kShScript + R"({"polls_before_exit": "never"}})", "", 0, 1,
       "internal VM script execution timed out", 1},
      {"ends in time on the last poll", kShScript + R"({"polls_before_exit": 2}})", "", 3, 0, "",
       3},
      {"killed by a signal", kShScript + R"({"signal": 9}})", "", 5, 1,
       "got empty exit code for executed script", 1},
  });
}

// Failures while starting (missing script, agent down, virsh absent) send no status poll. Failures
// while polling stop after the first one. Captured output appears with a blank before each
// newline, as "EOF\n" becomes 'EOF \n'.
TEST_F(ScriptTableTest, AgentAndVirshFailures) {
  const std::string virsh = krevanto::paths::virsh();
  check({
      {"script absent", "{}", "", 5, 1,
       "can't execute script inside VM. " + virsh + " returned: 1 with error: '9.0.0 \n" +
           "error: internal error: unable to execute QEMU agent command \\'guest-exec\\'",
       0},
      {"agent not running", kShScript + "{}}", R"("agent_error": "not connected")", 5, 1,
       "can't execute script inside VM. " + virsh + " returned: 1 with error: '9.0.0 \n" +
           "error: Guest agent is not responding: not connected \n'",
       0},
      {"agent refuses the status", kShScript + R"({"status_error": "gone"}})", "", 5, 1,
       "can't get exec status of running script. " + virsh +
           " returned: 1 with error: 'error: "
           "internal error",
       1},
      {"virsh fails at a poll",
       kShScript + R"({"status_failure": {"exit": 255, "stderr": "EOF\n"}}})", "", 5, 1,
       "can't get exec status of running script. " + virsh + " returned: 255 with error: 'EOF \n'",
       1},
      {"virsh not installed", kShScript + "{}}", R"("version": null)", 5, 1,
       virsh + " doesn't installed. Install it first", 0},
  });
}

// A status reply lacking "return", or with "exited" as text rather than a boolean, is treated as
// still running, so time-out 2 ends after two polls. A malformed "return" fails on the first poll.
// The start reply is accepted with a trailing newline or a capitalised PID key, but a missing or
// non-numeric pid stops before any poll.
TEST_F(ScriptTableTest, AgentReplies) {
  check({
      {"reply without return keeps polling", kShScript + R"({"status_replies": ["{\"x\": 1}"]}})",
       "", 2, 1, "internal VM script execution timed out", 2},
      {"exited as text keeps polling",
       kShScript +
           R"({"status_replies": ["{\"return\": {\"exitcode\": 0, \"exited\": \"true\"}}"]}})",
       "", 2, 1, "internal VM script execution timed out", 2},
      {"return not an object", kShScript + R"({"status_replies": ["{\"return\": 5}"]}})", "", 5, 1,
       "json value is not an object", 1},
      {"return empty", kShScript + R"({"status_replies": ["{\"return\": {}}"]}})", "", 5, 1,
       "json object is empty. Expected virsh command exec info", 1},
      {"reply not JSON", kShScript + R"({"status_replies": ["not json"]}})", "", 5, 1, "json: ", 1},
      {"reply a JSON array", kShScript + R"({"status_replies": ["[1]"]}})", "", 5, 1, "", 1},
      {"exit code as text",
       kShScript + R"({"status_replies": ["{\"return\": {\"exitcode\": \"0\", )"
                   R"(\"exited\": true}}"]}})",
       "", 5, 1, "internal VM script returned: \"0\"", 1},
      {"start reply with blanks",
       kShScript + R"({"exec_reply": "{\"return\": {\"pid\": 4211}}\n"}})", "", 5, 0, "", 1},
      {"pid key in capitals", kShScript + R"({"exec_reply": "{\"return\":{\"PID\":4211}}\n"}})", "",
       5, 0, "", 1},
      {"start reply without pid", kShScript + R"({"exec_reply": "{\"return\": {}}\n"}})", "", 5, 1,
       "unable to read the pid of the started script from the agent's reply: ", 0},
      {"start reply with a pid that is no number",
       kShScript + R"({"exec_reply": "{\"return\": {\"pid\": \"1 } ; touch x\"}}"}})", "", 5, 1,
       "unable to read the pid of the started script from the agent's reply: ", 0},
  });
}

TEST_F(GuestScriptTest, DefaultScriptProbe) {
  struct Case {
    const char* name;
    std::string scripts;
    int result;
  };
  // /usr/bin/test -f checks whether the script exists in the guest: exit 0 when present, and 1
  // when absent, which yields result 1.
  for (const Case& c : {Case{"present", R"({"/opt/krevanto/scripts/zurozo.sh": {}})", 0},
                        Case{"absent", "{}", 1}}) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove(path("/host-doubles/calls.jsonl"));
    log_.clear();
    scenario(scenario_text(c.scripts));
    std::string args = "-f " + kScript;
    // Time-out 1 allows one status poll. Either way the argument list is quoted and sent as two
    // elements, and no "Run command" Info line is logged for this program.
    EXPECT_EQ(run("/usr/bin/test", args, 1), c.result) << log_.all();
    EXPECT_EQ(args, "\"-f\", \"/opt/krevanto/scripts/zurozo.sh\"");
    const auto starts = agent_requests("guest-exec");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(strings(starts[0].at("arguments").at("arg")),
              (std::vector<std::string>{"-f", kScript}));
    EXPECT_EQ(agent_requests("guest-exec-status").size(), 1u);
    EXPECT_FALSE(log_.has("Info", "Run command")) << log_.all();
  }
  // The log is cleared only at the start of each pass, so this checks the Error left by the
  // second, absent case.
  EXPECT_TRUE(has_own_error("internal VM script returned: 1")) << log_.all();
}

TEST_F(GuestScriptTest, ArgumentsSplitAtEveryBlank) {
  scenario(scenario_text(R"({"/s.sh": {}})"));
  struct Case {
    std::string args;
    std::vector<std::string> sent;
    std::string quoted;
  };
  // Splitting happens at each single blank. "a  b" therefore gives an empty middle element, and an
  // empty string still sends one empty argument.
  const std::vector<Case> cases = {
      {"before", {"before"}, "\"before\""},
      {"a  b", {"a", "", "b"}, "\"a\", \"\", \"b\""},
      {"", {""}, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    boost::filesystem::remove(path("/host-doubles/calls.jsonl"));
    std::string args = c.args;
    EXPECT_EQ(run("/s.sh", args, 5), 0) << log_.all();
    EXPECT_EQ(args, c.quoted);
    const auto starts = agent_requests("guest-exec");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(strings(starts[0].at("arguments").at("arg")), c.sent);
  }
}

// Quotes, blanks and command substitutions in a script name or argument are data for the guest;
// the shell of the Krevanto VM must not act on them.
TEST_F(GuestScriptTest, AwkwardNamesReachTheGuestUnchanged) {
  // Notes whether /tmp/pwned already existed, so the final check runs only when this test could be
  // the one that made it.
  const bool tmp_pwned_before = boost::filesystem::exists("/tmp/pwned");
  // The name mixes blanks, quotes, $( ), backticks, a backslash and %s. Any of these acted on by a
  // shell would create one of the marker files under path().
  const std::string path_name = "/opt/my scripts/it's \"odd\" $(touch " + path("/pwned-path") +
                                ") `touch " + path("/pwned-tick") +
                                "`; $(touch /tmp/pwned) \\ %s.sh";
  const std::string arg = "it's'$(touch${IFS}" + path("/pwned-arg") + ")\"\\n";
  boost::json::object scripts;
  // The scripts object is built with boost::json so the name's quotes and backslashes are escaped
  // inside the scenario.
  scripts[path_name] = boost::json::object{};
  scenario(scenario_text(boost::json::serialize(scripts)));

  std::string args = arg;
  ASSERT_EQ(run(path_name, args, 5), 0) << log_.all();
  const auto starts = agent_requests("guest-exec");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("arguments").at("path").as_string(), path_name);
  EXPECT_EQ(strings(starts[0].at("arguments").at("arg")), std::vector<std::string>{arg});
  // The rewritten args equal the JSON serialisation of the argument, so the quoting is JSON string
  // quoting.
  EXPECT_EQ(args, boost::json::serialize(boost::json::string(arg)));
  for (const char* file : {"/pwned-path", "/pwned-tick", "/pwned-arg"})
    EXPECT_FALSE(boost::filesystem::exists(path(file))) << file;
  if (!tmp_pwned_before) {
    EXPECT_FALSE(boost::filesystem::exists("/tmp/pwned"));
  }
}

TEST_F(GuestScriptTest, HostAndInstanceFromTheCloudMustBePlain) {
  scenario(scenario_text(R"({"/s.sh": {}})"));
  struct Case {
    std::string host;
    std::string instance;
    std::string error;
  };
  // Hosts that look like an option, carry a path or query, hold a blank or are empty are refused.
  // So are instance names that look like an option, hold shell characters or are empty.
  const std::vector<Case> cases = {
      {"-oProxyCommand=touch x", kDomain, "hypervisor address is not a plain host name"},
      {"10.0.0.5/system?command=touch", kDomain, "hypervisor address is not a plain host name"},
      {"10.0.0.5 10.0.0.6", kDomain, "hypervisor address is not a plain host name"},
      {"", kDomain, "hypervisor address is not a plain host name"},
      {kHost, "--help", "instance name is not a plain libvirt domain name"},
      {kHost, "inst; touch x", "instance name is not a plain libvirt domain name"},
      {kHost, "", "instance name is not a plain libvirt domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.instance);
    log_.clear();
    std::string args = "before";
    EXPECT_EQ(run("/s.sh", args, 5, c.host, c.instance), 1);
    EXPECT_TRUE(has_own_error(c.error)) << log_.all();
  }
  // Validation comes before every external call, so none of the seven cases runs virsh or ssh.
  EXPECT_TRUE(calls().empty());
}

TEST_F(GuestScriptTest, Ipv6HypervisorIsBracketedInTheUri) {
  // This scenario has no domains list, and the run is expected to succeed all the same.
  scenario(R"({"ssh": {"fd00::5": {"ok": true}}, "virsh": {"scripts": {"/s.sh": {}}}})");
  std::string args = "after";
  ASSERT_EQ(run("/s.sh", args, 5, "fd00::5"), 0) << log_.all();
  // ssh receives the bare IPv6 address, while the libvirt URI needs it in brackets.
  EXPECT_EQ(calls("ssh").at(0).at("host").as_string(), "fd00::5");
  for (const auto& call : calls("virsh")) {
    // Only calls with a request object are agent commands; the -v check carries no URI to inspect.
    if (call.at("request").is_object()) {
      EXPECT_EQ(strings(call.at("argv"))[1], "qemu+ssh://root@[fd00::5]/system");
    }
  }
}

// When the ssh test fails, its own Error, under test_ssh_connection's signature, is the last and
// only Error line. The failure leaves no agent request behind and exactly one ssh call.
TEST_F(GuestScriptTest, FailingSshTestStopsBeforeTheAgent) {
  struct Case {
    const char* name;
    std::string ssh;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refused quietly", R"({"ok": false})", "unable to connect via ssh to host: '10.0.0.5'"},
      {"refused with output", R"({"ok": false, "output": "Connection closed by 10.0.0.5\n"})",
       "unable to connect via ssh to host: '10.0.0.5', command output: 'Connection closed by "
       "10.0.0.5 \n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove(path("/host-doubles/calls.jsonl"));
    log_.clear();
    scenario(R"({"ssh": {"10.0.0.5": )" + c.ssh + R"(}, "virsh": {"scripts": {"/s.sh": {}}}})");
    std::string args = "before";
    EXPECT_EQ(run("/s.sh", args, 5), 1);
    ASSERT_EQ(log_.count("Error"), 1) << log_.all();
    EXPECT_EQ(log_.lines().back(), "Error: " + kSshPrefix + c.message) << log_.all();
    EXPECT_TRUE(agent_requests().empty());
    EXPECT_EQ(calls("ssh").size(), 1u);
  }
}

// Checks how user, identity, quiet mode and time-out reach the recorded ssh call. An identity path
// containing a blank stays one value.
TEST_F(GuestScriptTest, SshTestOptions) {
  scenario(R"({"ssh": {"10.0.0.5": {"ok": true, "users": ["root", "ops"]},
                       "10.0.0.9": {"ok": false}}})");
  EXPECT_TRUE(openstack::test_ssh_connection(kHost, "ops", 7, true, "/keys/my key", true));
  const auto call = calls("ssh").back();
  EXPECT_EQ(call.at("user").as_string(), "ops");
  EXPECT_FALSE(call.at("quiet").as_bool());
  EXPECT_EQ(call.at("identity").as_string(), "/keys/my key");
  EXPECT_EQ(call.at("options").at("ConnectTimeout").as_string(), "7");

  log_.clear();
  // With these arguments, an unreachable host is logged as a single Warning, not an Error.
  EXPECT_FALSE(openstack::test_ssh_connection("10.0.0.9", "root", 5, false, "", false));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"Warning: unable to connect via ssh to host: '10.0.0.9'"});

  log_.clear();
  const auto before = calls("ssh").size();
  // A host or user that looks like an ssh option is refused with an Error before ssh is run.
  EXPECT_FALSE(openstack::test_ssh_connection("-oProxyCommand=x", "root", 5, true, "", false));
  EXPECT_FALSE(openstack::test_ssh_connection(kHost, "-oProxyCommand=x", 5, true, "", false));
  EXPECT_EQ(log_.count("Error"), 2) << log_.all();
  EXPECT_EQ(calls("ssh").size(), before);
}

TEST_F(GuestScriptTest, NullClientFailsAtOnce) {
  scenario(scenario_text(R"({"/s.sh": {}})"));
  std::string args = "before";
  unsigned int timeout = 5;
  // A null client is rejected before anything else: nothing is logged, nothing is called and args
  // is not rewritten.
  EXPECT_EQ(module_.run_script_inside_vm(kHost, kDomain, "/s.sh", args, nullptr, timeout), 1);
  EXPECT_TRUE(log_.lines().empty()) << log_.all();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(args, "before");
}

}  // namespace
