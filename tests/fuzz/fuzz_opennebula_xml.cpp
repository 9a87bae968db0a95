// The OpenNebula XML: a tool's output as the queries parse it, and the saved documents of a backup
// as a restore reads and edits them. No input may crash a reader or make it throw; a document that
// was edited must read back with the edit.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "opennebula/opennebula_documents.h"
#include "opennebula/opennebula_records.h"
#include "opennebula/opennebula_vm_disks.h"
#include "opennebula/opennebula_xml.h"
#include "tests/fuzz/fuzz_support.h"

namespace one = kr_opennebula_common;

namespace {

void no_message(void*, const char*, ...) {}

// Every DISK element below `node`, as the disk loader finds them in a machine's description.
void read_disks(xmlDoc* document, xmlNode* node, int depth) {
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (one::xml::is_element(child, "DISK")) {
      one::opennebula_device_info device;
      try {
        one::get_temporary_disk_info(document, child, device);
      } catch (const std::invalid_argument&) {
        // A SIZE that is no number: the disk loader reports it as the machine's failure.
      } catch (const std::out_of_range&) {
      }
    }
    if (depth < 3) read_disks(document, child, depth + 1);
  }
}

void read_tool_output(const std::string& text) {
  xmlDoc* document = nullptr;
  if (one::parse_xml_document(text, document) != 0) return;
  const one::xml::Document owner(document);
  read_disks(document, xmlDocGetRootElement(document), 0);
  for (const char* root : {"VM", "VM_POOL", "HOST_POOL", "IMAGE"})
    one::xml::parse_direct(text, root, "fuzz");
}

void read_saved_document(const std::string& text) {
  const std::string file = fuzz_support::write_file("document.xml", text);
  std::string name;
  const bool named = one::get_VM_name_from_file(file, name) == 0;
  one::get_template_name_from_file(file, name);
  std::vector<std::string> ids;
  one::get_VM_image_ID_list_from_xml(file, ids);
  unsigned int size_mb = 0;
  try {
    one::get_total_vm_disks_size_mb(file, size_mb);
  } catch (const std::invalid_argument&) {
    // A SIZE that is no number raises the conversion's exception, as the restore expects.
  } catch (const std::out_of_range&) {
  }
  one::get_vm_tm_mad_type(file);

  if (one::change_name_in_VM_xml(file, "renamed <&> \"vm\"") == 0) {
    std::string renamed;
    if (!named || one::get_VM_name_from_file(file, renamed) != 0 || renamed != "renamed <&> \"vm\"")
      abort();
  }
  one::remove_cdrom_from_VM_xml(file);
  one::change_image_in_VM_xml(file, "old", "new", "1", "2");
  one::change_name_in_template_xml(file, "template");

  fuzz_support::write_file("document.xml", text);
  one::convert_image_xml(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_logging();
  xmlInitParser();
  // libxml2 prints its own parse errors; the readers report theirs.
  xmlSetGenericErrorFunc(nullptr, no_message);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  read_tool_output(text);
  read_saved_document(text);
  return 0;
}
