#pragma once
// The building blocks every OpenNebula query is written with: a command line of fixed pieces with
// each outside value shell-quoted, the run through the shell, the failure reports, the parse of
// the tool's XML with its root check, walks over an element's children and element texts.
//
// A command is built from fixed pieces; every outside value (name, ID, path, host) enters it only
// through krevanto::shell_quote, and every program path through program_word:
//   xml::program_word(krevanto::paths::oneimage()) + " show " + krevanto::shell_quote(id) + " -x"
// A command for a machine's host goes through on_host, which quotes it a second time for the
// host's shell.
//
// A query that prints XML is one call: query (or run_reported and a parse where the output is
// needed again). Every report starts with the `signature` given, the pretty-function name of the
// public function that asked, never a helper's.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

namespace kr_opennebula_common::xml {

// Frees a parsed document once, whatever path the function takes.
struct DocumentFree {
  void operator()(xmlDoc* document) const {
    if (document) xmlFreeDoc(document);
  }
};
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

// A program path as the first word of a command line: unchanged when it needs no quoting (so
// messages show "/usr/bin/onevm"), else shell-quoted (a test root may hold any character).
std::string program_word(const std::string& path);

// "ssh root@HOST REMOTE" for the local shell: the destination and the remote command line (whose
// values the caller has quoted for the host's shell) each as one quoted word.
std::string on_host(const std::string& host, const std::string& remote_command);

// Runs `command` through the shell; `output` is cleared first and receives standard output and
// standard error. Returns the exit status (0 success).
int run(const std::string& command, std::string& output);

// The failure reports of a command that ended with a non-zero status. `signature` is the writing
// function's pretty-function name; `subject` is the VM of report 6 and the function's own text
// followed by the argument in report 8.
enum class Report {
  CommandThenOutput = 1,   // sig: command C / output
  CommandOutput = 2,       // sig: command C / Command output: O
  CommandWas = 3,          // sig: command was: C / Command output: O
  FollowingFailed = 4,     // sig: the following command failed: C / Command output: O
  ProducedAnError = 5,     // sig: command C produced an error / Command output: O
  CantGetInfoForVm = 6,    // sig: can't get info for VM: V / Command was: C / Command output: O
  CantGetPoolOfHosts = 7,  // sig: can't get pool of hosts, command wasC / Command output: O
  OwnText = 8,             // sig + subject / Command was: C / Command output: O
  // sig: the following command produced an error: C / Command output: O
  FollowingProducedAnError = 9,
};
void report_failure(Report report, const std::string& signature, const std::string& command,
                    const std::string& output, const std::string& subject = std::string());

// run, then `report` when the command ends with a non-zero status. True when it succeeded.
bool run_reported(const std::string& command, std::string& output, Report report,
                  const std::string& signature, const std::string& subject = std::string());

// The direct parse: xmlParseMemory over `output`, then the root check. On failure one Error line
// (signature + `not_parsed`, signature + `empty`, or signature + ": document of the wrong type,
// root node != " + root + `wrong_type_tail`) and an empty result.
Document parse_direct(const std::string& output, const char* root, const std::string& signature,
                      const char* not_parsed = ": document not parsed successfully",
                      const char* wrong_type_tail = "", const char* empty = ": empty document");

// parse_direct with the lines of a description that is saved beside a backup.
Document parse_description(const std::string& output, const char* root,
                           const std::string& signature);

// parse_xml_document (which writes its own line on a failure), then the root check. `own_line`
// (when not null) follows the parser's line on a parse failure.
Document parse_checked(const std::string& output, const char* root, const std::string& signature,
                       const char* own_line = nullptr, const char* wrong_type_tail = "");

// A query of a cloud tool that prints XML: run_reported, then parse_direct of its output. The
// document, or none after the reports.
Document query(const std::string& command, Report report, const std::string& signature,
               const char* root, const char* not_parsed = ": document not parsed successfully",
               const char* wrong_type_tail = "");

// The wrong-type line alone, for documents from parse_xml_document or xmlParseFile.
void report_wrong_root(const std::string& signature, const char* root, const char* tail = "");

// True when `node` is an element named exactly `name` (text and comment nodes never are).
bool is_element(const xmlNode* node, const char* name);
// The first child element of `parent` named `name`, or null.
xmlNode* first_child(const xmlNode* parent, const char* name);
// Every child element of `parent` named `name`, in document order.
std::vector<xmlNode*> children(const xmlNode* parent, const char* name);
// The element's text with entity references replaced; the empty text when it has none.
std::string text(xmlDoc* document, const xmlNode* element);
// The texts of every child of `parent` named `name`, one after the other without separator.
std::string joined_text(xmlDoc* document, const xmlNode* parent, const char* name);

}  // namespace kr_opennebula_common::xml
