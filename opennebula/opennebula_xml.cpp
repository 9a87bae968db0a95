/*
 * Implements the shared query helpers: command words with shell quoting, runs through
 * kr_utils_common::execute_command, failure logs in fixed report shapes, and parsing of a tool's
 * XML into an owning Document whose root name is checked. A query flows run, then run_reported
 * (report on a non-zero status), then parse_direct or parse_checked. Each step returns false or an
 * empty Document after writing its Error line, so callers test only the result. The node helpers
 * look only at direct children and accept null, which yields null, an empty list or the empty
 * text.
 */
#include "opennebula/opennebula_xml.h"

#include <sstream>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "common/kr_utils_common.h"
#include "opennebula/opennebula_records.h"

namespace kr_opennebula_common::xml {

// Any character outside letters, digits and / . _ - + sends the whole path through shell_quote:
// "/usr/bin/onevm" stays as is, "/tmp/a b/onevm" is quoted. An empty path comes back unchanged.
std::string program_word(const std::string& path) {
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return krevanto::shell_quote(path);
  }
  return path;
}

std::string on_host(const std::string& host, const std::string& remote_command) {
  // The remote command is quoted once more as a whole, so the local shell hands it to ssh as one
  // argument and the host's shell removes that layer.
  return program_word(krevanto::paths::ssh()) + " " + krevanto::shell_quote("root@" + host) + " " +
         krevanto::shell_quote(remote_command);
}

int run(const std::string& command, std::string& output) {
  // Cleared here so a caller reusing a buffer never sees an earlier command's text mixed with this
  // one's.
  output.clear();
  return kr_utils_common::execute_command(command, output);
}

void report_failure(Report report, const std::string& signature, const std::string& command,
                    const std::string& output, const std::string& subject) {
  // Each case writes its own header line; every case but CommandThenOutput then continues to the
  // shared Command output line below.
  switch (report) {
    case Report::CommandThenOutput:
      // CommandThenOutput prints the raw output on its own line and returns, skipping the prefixed
      // line.
      KrLogStream(KrLogLvl::Error) << signature << ": command " << command << std::endl;
      KrLogStream(KrLogLvl::Error) << output << std::endl;
      return;
    case Report::CommandOutput:
      KrLogStream(KrLogLvl::Error) << signature << ": command " << command << std::endl;
      break;
    case Report::CommandWas:
      KrLogStream(KrLogLvl::Error) << signature << ": command was: " << command << std::endl;
      break;
    case Report::FollowingFailed:
      KrLogStream(KrLogLvl::Error)
          << signature << ": the following command failed: " << command << std::endl;
      break;
    case Report::ProducedAnError:
      KrLogStream(KrLogLvl::Error)
          << signature << ": command " << command << " produced an error" << std::endl;
      break;
    case Report::CantGetInfoForVm:
      KrLogStream(KrLogLvl::Error)
          << signature << ": can't get info for VM: " << subject << std::endl;
      KrLogStream(KrLogLvl::Error) << "Command was: " << command << std::endl;
      break;
    case Report::CantGetPoolOfHosts:
      KrLogStream(KrLogLvl::Error)
          << signature << ": can't get pool of hosts, command was" << command << std::endl;
      break;
    case Report::OwnText:
      KrLogStream(KrLogLvl::Error) << signature << subject << std::endl;
      KrLogStream(KrLogLvl::Error) << "Command was: " << command << std::endl;
      break;
    case Report::FollowingProducedAnError:
      KrLogStream(KrLogLvl::Error)
          << signature << ": the following command produced an error: " << command << std::endl;
      break;
  }
  // Also reached for a Report value that no case names, which then logs only this line.
  KrLogStream(KrLogLvl::Error) << "Command output: " << output << std::endl;
}

void report_wrong_root(const std::string& signature, const char* root, const char* tail) {
  KrLogStream(KrLogLvl::Error) << signature << ": document of the wrong type, root node != " << root
                               << tail << std::endl;
}

bool run_reported(const std::string& command, std::string& output, Report report,
                  const std::string& signature, const std::string& subject) {
  // The exit status alone decides; output from a successful command is returned even when it holds
  // error text.
  if (run(command, output) == 0) return true;
  report_failure(report, signature, command, output, subject);
  return false;
}

Document parse_direct(const std::string& output, const char* root, const std::string& signature,
                      const char* not_parsed, const char* wrong_type_tail, const char* empty) {
  // Owned from the start, so the returns below free the document on a missing or wrong root.
  Document document(xmlParseMemory(output.data(), static_cast<int>(output.size())));
  if (!document) {
    KrLogStream(KrLogLvl::Error) << signature << not_parsed << std::endl;
    return nullptr;
  }
  xmlNode* top = xmlDocGetRootElement(document.get());
  if (!top) {
    KrLogStream(KrLogLvl::Error) << signature << empty << std::endl;
    return nullptr;
  }
  // Exact, case-sensitive comparison of the root element's name.
  if (xmlStrcmp(top->name, reinterpret_cast<const xmlChar*>(root)) != 0) {
    report_wrong_root(signature, root, wrong_type_tail);
    return nullptr;
  }
  return document;
}

Document parse_description(const std::string& output, const char* root,
                           const std::string& signature) {
  // Differs from the defaults only in the wrong-type tail ": " and an empty-document line ending
  // in ": ".
  return parse_direct(output, root, signature, ": document not parsed successfully", ": ",
                      ": empty document: ");
}

Document parse_checked(const std::string& output, const char* root, const std::string& signature,
                       const char* own_line, const char* wrong_type_tail) {
  xmlDoc* parsed = nullptr;
  // parse_xml_document writes its own line on failure and guarantees a root element on success, so
  // no empty-document check is needed here.
  if (parse_xml_document(output, parsed) != 0) {
    if (own_line) KrLogStream(KrLogLvl::Error) << signature << own_line << std::endl;
    return nullptr;
  }
  // Taken into ownership before the root check so a wrong root still frees the document.
  Document document(parsed);
  if (!is_element(xmlDocGetRootElement(parsed), root)) {
    report_wrong_root(signature, root, wrong_type_tail);
    return nullptr;
  }
  return document;
}

Document query(const std::string& command, Report report, const std::string& signature,
               const char* root, const char* not_parsed, const char* wrong_type_tail) {
  std::string output;
  // The output is not kept after parsing; no subject is passed, so reports 6 and 8 show an empty
  // one here.
  if (!run_reported(command, output, report, signature)) return nullptr;
  return parse_direct(output, root, signature, not_parsed, wrong_type_tail);
}

bool is_element(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

xmlNode* first_child(const xmlNode* parent, const char* name) {
  if (!parent) return nullptr;
  for (xmlNode* child = parent->children; child; child = child->next)
    if (is_element(child, name)) return child;
  return nullptr;
}

std::vector<xmlNode*> children(const xmlNode* parent, const char* name) {
  std::vector<xmlNode*> found;
  if (!parent) return found;
  for (xmlNode* child = parent->children; child; child = child->next)
    if (is_element(child, name)) found.push_back(child);
  return found;
}

std::string text(xmlDoc* document, const xmlNode* element) {
  std::stringstream value;
  if (!element) return value.str();
  // Passing 1 substitutes entity references; a null result (no child text) gives the empty string,
  // and the libxml buffer is freed with xmlFree.
  xmlChar* content = xmlNodeListGetString(document, element->children, 1);
  if (content) {
    value << reinterpret_cast<const char*>(content);
    xmlFree(content);
  }
  return value.str();
}

std::string joined_text(xmlDoc* document, const xmlNode* parent, const char* name) {
  std::string value;
  // For example, <A>x</A><A>y</A> gives "xy"; no matching child gives the empty text.
  for (xmlNode* child : children(parent, name)) value += text(document, child);
  return value;
}

}  // namespace kr_opennebula_common::xml
