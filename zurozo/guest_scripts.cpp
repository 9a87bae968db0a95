// Programs run inside a guest through its hypervisor's QEMU guest agent.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <vector>

#include "cloud/curl_api.h"
#include "common/kr_clock.h"
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "zurozo/kr_module_zurozo.h"
#include "zurozo/openstack.h"

namespace {

// The process id in the agent's reply to "guest-exec" ({"return":{"pid":1234}}): the text after
// the first "pid": up to the next one, without braces, line feeds and blanks. Only a plain
// decimal number is taken, since it goes back into the status request.
bool read_pid(const std::string& output, std::int64_t& pid, std::string& text) {
  // The search ignores case. Example: `{"return":{"pid":1234}}` followed by a line feed leaves
  // "1234}}" and the line feed after the first match; dropping braces and line feeds gives "1234",
  // and pid becomes 1234.
  const auto first = boost::algorithm::ifind_first(output, "\"pid\":");
  if (first.empty()) return false;
  std::string rest(first.end(), output.end());
  const auto next = boost::algorithm::ifind_first(rest, "\"pid\":");
  // Cuts the rest at a second "pid": so that only the first value is read.
  if (!next.empty()) rest.erase(next.begin() - rest.begin());
  text.clear();
  for (char c : rest)
    if (c != '}' && c != '\n') text += c;
  // A value made only of blanks gives false.
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return false;
  text = text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
  // At most 18 digits keeps the number below the int64 limit, so stoll cannot throw out_of_range.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  pid = std::stoll(text);
  return true;
}

}  // namespace

int KrModuleZurozo::run_script_inside_vm(std::string const& host, std::string const& instance,
                                         std::string const& path, std::string& args,
                                         curlAPI* client, unsigned int& timeout) {
  // A null client fails at once, without an Error.
  if (client == nullptr) return 1;
  // Fixed text that begins every Error of this function.
  const std::string prefix =
      "int KrModuleZurozo::run_script_inside_vm(const string&, const string&, const string&, "
      "std::__cxx11::string&, curlAPI*, unsigned int&): ";
  auto fail = [&](const std::string& text) {
    KrLogStream(KrLogLvl::Error) << prefix << text << std::endl;
    return 1;
  };
  try {
    // Both come from the cloud. Quoting keeps them one word each, but a host could still carry
    // URI parameters or ssh options, and an instance name could read as a virsh option.
    if (!openstack::is_plain_host(host))
      return fail("hypervisor address is not a plain host name or IP address: " +
                  krevanto::as_quoted_single(host));
    if (!openstack::is_plain_name(instance))
      return fail("instance name is not a plain libvirt domain name: " +
                  krevanto::as_quoted_single(instance));

    const std::string virsh_path = krevanto::paths::virsh();
    const std::string virsh = openstack::program_word(virsh_path);
    std::string output;
    // A nonzero exit from `virsh -v` is read as virsh missing.
    if (kr_utils_common::execute_command(virsh + " -v", output) != 0)
      return fail(virsh_path + " doesn't installed. Install it first");

    // A failed ssh check returns 1 with no Error from this function.
    if (!openstack::test_ssh_connection(host, "root", 5, true, "", false)) return 1;

    std::vector<std::string> pieces;
    // Every single blank splits, so two blanks in a row give an empty argument, and an empty
    // `args` gives one empty argument.
    boost::algorithm::split(pieces, args, boost::algorithm::is_any_of(" "));
    boost::json::array arg;
    std::string quoted;
    for (const auto& piece : pieces) {
      arg.emplace_back(piece);
      if (!quoted.empty()) quoted += ", ";
      quoted += boost::json::serialize(boost::json::string(piece));
    }
    // The caller's `args` now holds the JSON-quoted list, for example `"-c", "x"` for "-c x"; the
    // Info line below shows this form.
    args = quoted;

    // An IPv6 address must be bracketed inside the URI.
    const std::string uri_host = host.find(':') == std::string::npos ? host : "[" + host + "]";
    // virsh runs in the C locale; the JSON request is appended later as one shell-quoted word.
    const std::string agent = "LANG=C " + virsh + " -c " +
                              krevanto::shell_quote("qemu+ssh://root@" + uri_host + "/system") +
                              " qemu-agent-command " + krevanto::shell_quote(instance) + " ";

    const boost::json::object start{
        {"execute", "guest-exec"},
        {"arguments", boost::json::object{{"path", path}, {"arg", std::move(arg)}}}};
    int status = kr_utils_common::execute_command(
        agent + krevanto::shell_quote(boost::json::serialize(start)), output);
    if (status != 0)
      return fail("can't execute script inside VM. " + virsh_path + " returned: " +
                  std::to_string(status) + " with error: " + krevanto::as_quoted_single(output));

    std::int64_t pid = 0;
    std::string pid_text;
    if (!read_pid(output, pid, pid_text))
      return fail("unable to read the pid of the started script from the agent's reply: " +
                  krevanto::as_quoted_single(output));

    // Runs of /usr/bin/test are not logged at Info.
    if (path != "/usr/bin/test")
      KrLogStream(KrLogLvl::Info) << "Run command '" << path << "' with argument '" << args
                                  << "' inside VM: " << instance << ", pid: " << pid_text
                                  << std::endl;

    const std::string poll =
        agent +
        krevanto::shell_quote(boost::json::serialize(boost::json::object{
            {"execute", "guest-exec-status"}, {"arguments", boost::json::object{{"pid", pid}}}}));
    // A short pause before the first status poll.
    krevanto::sleep_milliseconds(10);
    // Example: with `timeout` 3, three polls that show no exit each sleep a second, and the third
    // fails with a timeout. With 0, the first such poll fails at once. The caller's `timeout` is
    // never changed.
    unsigned int polls_left = timeout;
    for (;;) {
      output.clear();
      status = kr_utils_common::execute_command(poll, output);
      if (status != 0)
        return fail("can't get exec status of running script. " + virsh_path + " returned: " +
                    std::to_string(status) + " with error: " + krevanto::as_quoted_single(output));

      boost::json::value reply;
      if (client->parse_result_string(output, reply) != 0) {
        // The client has said why; a reply that is no JSON at all is this function's failure too.
        boost::system::error_code error;
        boost::json::parse(output, error);
        if (error) return fail("json: " + error.message());
        return 1;
      }
      std::string exit_code;
      std::string exited;
      // get_object throws when the reply is not an object; the handlers below turn that into a
      // failure.
      for (const auto& member : reply.get_object()) {
        if (member.key() != "return") continue;
        if (!member.value().is_object()) return fail("json value is not an object");
        const boost::json::object& info = member.value().get_object();
        if (info.empty()) return fail("json object is empty. Expected virsh command exec info");
        for (const auto& field : info) {
          // Values are kept as serialized JSON text, so `exited` matches only a boolean true and
          // the exit code reads as its number. A reply with no "return" leaves both empty, and the
          // status is polled again.
          if (field.key() == "exitcode")
            exit_code = boost::json::serialize(field.value());
          else if (field.key() == "exited")
            exited = boost::json::serialize(field.value());
        }
      }

      if (exited != "true") {
        if (polls_left > 0) {
          krevanto::sleep_seconds(1);
          --polls_left;
        }
        if (polls_left == 0) return fail("internal VM script execution timed out");
        continue;
      }
      // An exit reported without an exit code is a failure.
      if (exit_code.empty()) return fail("got empty exit code for executed script");
      if (exit_code == "0") return 0;
      return fail("internal VM script returned: " + exit_code);
    }
  } catch (const boost::system::system_error& e) {
    return fail(std::string("json: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("exception:") + e.what());
  }
}
