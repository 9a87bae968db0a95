/*
 * Runs the oneimage and onedatastore tools, reads the XML that "show" and "list" print with -x and
 * copies chosen elements of the root into records or out-parameters. Most functions shell-quote
 * the image or datastore argument, hand the command to xml::query with a report mode, their own
 * signature and the root element name they expect, and return 1 when no document comes back.
 * get_image_attributes chains the others: it reads the image, asks its datastore for the TM_MAD
 * driver, derives a disk type left open through derive_disk_type (which queries the datastore's
 * TYPE), and then computes the unique signature. Number elements go through std::stoi or
 * std::stoull, and only some functions catch what those throw.
 */
#include "opennebula/opennebula_images.h"

#include <exception>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "opennebula/opennebula_image_internal.h"
#include "opennebula/opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

using krevanto::shell_quote;

std::string oneimage_tool() { return xml::program_word(krevanto::paths::oneimage()); }
std::string onedatastore_tool() { return xml::program_word(krevanto::paths::onedatastore()); }

// The libxml2 root element of a parsed document; the loops below walk its direct children only.
xmlNode* root_of(const xml::Document& document) { return xmlDocGetRootElement(document.get()); }

// The argument may be an ID or a name, since get_image_id passes a name here; -x makes the tool
// print XML.
std::string show_image(const std::string& image) {
  return oneimage_tool() + " show " + shell_quote(image) + " -x";
}
std::string show_datastore(const std::string& datastore) {
  return onedatastore_tool() + " show " + shell_quote(datastore) + " -x";
}

}  // namespace

namespace detail {

// A FILE datastore gives DISK_TYPE_FILE whatever the driver; an IMAGE datastore maps by driver:
// qcow2 or shared to FILE, ceph to RBD, lvm_lvm to BLOCK. For example an IMAGE datastore with
// TM_MAD_CEPH yields DISK_TYPE_RBD. On every false return `disk_type` is left as it came in.
bool derive_disk_type(const std::string& signature, const std::string& datastore_id,
                      TM_MAD_TYPE tm_mad, opennebula_disk_type& disk_type) {
  // Stays -1 if the query fails, so it is never read in that case.
  int datastore_type = -1;
  if (get_datastore_type(datastore_id, datastore_type) != 0) {
    KrLogStream(KrLogLvl::Error) << signature << ": unable to determine type of datastore with ID: "
                                 << krevanto::as_quoted(datastore_id) << std::endl;
    return false;
  }
  if (datastore_type == DATASTORE_TYPE_FILE) {
    disk_type = DISK_TYPE_FILE;
    return true;
  }
  if (datastore_type != DATASTORE_TYPE_IMAGE) {
    KrLogStream(KrLogLvl::Error) << signature << ": unsupported datastore type: "
                                 << krevanto::as_quoted(std::to_string(datastore_type))
                                 << std::endl;
    return false;
  }
  switch (tm_mad) {
    case TM_MAD_QCOW2:
    case TM_MAD_SHARED:
      disk_type = DISK_TYPE_FILE;
      return true;
    case TM_MAD_CEPH:
      disk_type = DISK_TYPE_RBD;
      return true;
    case TM_MAD_LVM_LVM:
      disk_type = DISK_TYPE_BLOCK;
      return true;
    default:
      KrLogStream(KrLogLvl::Error)
          << signature << ": unsupported TM_MAD type: " << TM_MAD_TYPE_STR.at(tm_mad) << std::endl;
      return false;
  }
}

}  // namespace detail

// Reads the image XML twice: once for the types, stopping at DISK_TYPE, and once for every other
// field. The braces end the document's lifetime before the datastore queries begin.
int get_image_attributes(const std::string& image_id, oneimage& image, bool md5_for_block_device) {
  {
    const xml::Document document = xml::query(show_image(image_id), xml::Report::CommandThenOutput,
                                              __PRETTY_FUNCTION__, "IMAGE");
    if (!document) return 1;
    xmlNode* top = root_of(document);
    // The TYPE that follows a DISK_TYPE is not read.
    for (xmlNode* child = top->children; child; child = child->next) {
      // If no DISK_TYPE element exists, image.disk_type keeps the value the caller put in, and the
      // check against DISK_TYPE_UNKNOWN below sees that value.
      if (xml::is_element(child, "TYPE")) {
        image.type =
            static_cast<opennebula_image_type>(std::stoi(xml::text(document.get(), child)));
      } else if (xml::is_element(child, "DISK_TYPE")) {
        image.disk_type =
            static_cast<opennebula_disk_type>(std::stoi(xml::text(document.get(), child)));
        break;
      }
    }
    // Later duplicates of an element overwrite earlier ones; elements that are missing leave the
    // caller's values in place.
    for (xmlNode* child = top->children; child; child = child->next) {
      if (xml::is_element(child, "ID")) {
        image.id = xml::text(document.get(), child);
      } else if (xml::is_element(child, "NAME")) {
        image.name = xml::text(document.get(), child);
      } else if (xml::is_element(child, "SIZE")) {
        // SIZE is taken as MiB and shifted into bytes: "10" gives 10 << 20 = 10485760. Base 0 lets
        // a 0x prefix mark hexadecimal.
        image.size = std::stoull(xml::text(document.get(), child), nullptr, 0) << 20;
      } else if (xml::is_element(child, "DATASTORE_ID")) {
        image.datastore_id = xml::text(document.get(), child);
      } else if (xml::is_element(child, "TEMPLATE")) {
        // Only DEV_PREFIX and DRIVER are read from the image's TEMPLATE; any other template entry
        // is ignored.
        for (xmlNode* item = child->children; item; item = item->next) {
          if (xml::is_element(item, "DEV_PREFIX"))
            image.dev_prefix = xml::text(document.get(), item);
          else if (xml::is_element(item, "DRIVER"))
            image.driver = xml::text(document.get(), item);
        }
      } else if (xml::is_element(child, "PERSISTENT")) {
        image.persistent = xml::text(document.get(), child);
      } else if (xml::is_element(child, "SOURCE")) {
        image.source = xml::text(document.get(), child);
      }
    }
  }

  // The driver comes from the datastore named by DATASTORE_ID, so a missing or unknown driver
  // stops the function before any signature is computed.
  const TM_MAD_TYPE tm_mad = get_datastore_tm_mad(image.datastore_id);
  if (tm_mad == TM_MAD_NONE) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": wrong datastore TM_MAD" << std::endl;
    return 1;
  }
  // Derived only when OpenNebula gave DISK_TYPE_UNKNOWN; a concrete DISK_TYPE is kept even if it
  // disagrees with the datastore.
  if (image.disk_type == DISK_TYPE_UNKNOWN &&
      !detail::derive_disk_type(__PRETTY_FUNCTION__, image.datastore_id, tm_mad, image.disk_type))
    return 1;
  // Receives the record with disk_type settled and the datastore's driver.
  if (!calculate_unique_signature(image, tm_mad, md5_for_block_device)) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": can't calculate image unique signature" << std::endl;
    return 1;
  }
  return 0;
}

// An empty or missing NAME is still success, unlike get_image_id, which rejects an empty ID.
int get_image_name(const std::string& image_id, std::string& name) {
  xml::Document document = xml::query(show_image(image_id), xml::Report::CommandThenOutput,
                                      __PRETTY_FUNCTION__, "IMAGE");
  if (!document) return 1;
  name = xml::joined_text(document.get(), root_of(document), "NAME");
  return 0;
}

// Appends without clearing `image_ids`; an IMAGE element with several ID children contributes each
// of them.
int get_image_list(std::vector<std::string>& image_ids) {
  xml::Document document =
      xml::query(oneimage_tool() + " list -x", xml::Report::CommandThenOutput, __PRETTY_FUNCTION__,
                 "IMAGE_POOL", ": Document not parsed successfully");
  if (!document) return 1;
  for (xmlNode* image : xml::children(root_of(document), "IMAGE"))
    for (xmlNode* id : xml::children(image, "ID"))
      image_ids.push_back(xml::text(document.get(), id));
  return 0;
}

// Looks the image up by its name through "show" and returns the ID printed back.
int get_image_id(const std::string& image_name, std::string& image_id) {
  xml::Document document = xml::query(show_image(image_name), xml::Report::CommandThenOutput,
                                      __PRETTY_FUNCTION__, "IMAGE");
  if (!document) return 1;
  image_id = xml::joined_text(document.get(), root_of(document), "ID");
  if (image_id.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty ID for image " << image_name
                                 << std::endl;
    return 1;
  }
  return 0;
}

// Only an empty STATE is reported; a non-numeric one makes std::stoi throw past this function.
int get_image_state(const std::string& image_id, int& state) {
  std::string text;
  {
    const xml::Document document = xml::query(show_image(image_id), xml::Report::CommandThenOutput,
                                              __PRETTY_FUNCTION__, "IMAGE");
    if (!document) return 1;
    text = xml::joined_text(document.get(), root_of(document), "STATE");
  }
  if (text.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": Got empty STATE for image "
                                 << image_id << std::endl;
    return 1;
  }
  state = std::stoi(text);
  return 0;
}

// Catches std::exception from the query and the text read; a missing SOURCE element returns 1
// without logging anything.
int get_image_source(const std::string& image_id, std::string& source) {
  try {
    xml::Document document =
        xml::query(show_image(image_id), xml::Report::CommandWas, __PRETTY_FUNCTION__, "IMAGE");
    if (!document) return 1;
    xmlNode* element = xml::first_child(root_of(document), "SOURCE");
    if (!element) return 1;
    source = xml::text(document.get(), element);
    return 0;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

// Judged only by the tool's exit status; the XML flag is not passed and the output is discarded.
bool does_image_exist_by_id(const std::string& image_id) {
  std::string output;
  return xml::run(oneimage_tool() + " show " + shell_quote(image_id), output) == 0;
}

// Exact, case-sensitive comparison of each NAME, returning at the first match. A failed list query
// also gives false, so a caller can't tell failure from absence.
bool does_image_name_exist(const std::string& image_name) {
  xml::Document document = xml::query(oneimage_tool() + " list -x", xml::Report::CommandThenOutput,
                                      __PRETTY_FUNCTION__, "IMAGE_POOL");
  if (!document) return false;
  for (xmlNode* image : xml::children(root_of(document), "IMAGE"))
    for (xmlNode* name : xml::children(image, "NAME"))
      if (xml::text(document.get(), name) == image_name) return true;
  return false;
}

// Running and parsing are reported separately here, each with its own message.
int get_available_image_names(std::vector<std::string>& image_names) {
  std::string output;
  if (!xml::run_reported(oneimage_tool() + " list -x", output, xml::Report::ProducedAnError,
                         __PRETTY_FUNCTION__))
    return 1;
  const xml::Document document =
      xml::parse_checked(output, "IMAGE_POOL", __PRETTY_FUNCTION__, ": can't parse xml data");
  if (!document) return 1;
  for (xmlNode* image : xml::children(root_of(document), "IMAGE"))
    for (xmlNode* name : xml::children(image, "NAME"))
      image_names.push_back(xml::text(document.get(), name));
  // An empty pool is only a warning: the function still returns 0.
  if (image_names.empty())
    KrLogStream(KrLogLvl::Warning)
        << __PRETTY_FUNCTION__ << ": got empty list of image names" << std::endl;
  return 0;
}

// Nothing is returned; a failed delete is only reported through run_reported.
void delete_image(const std::string& image_id) {
  const std::string command = oneimage_tool() + " delete " + shell_quote(image_id);
  std::string output;
  xml::run_reported(command, output, xml::Report::OwnText, __PRETTY_FUNCTION__,
                    ": unable to delete image: " + image_id);
}

// Same exit-status test as does_image_exist_by_id, for a datastore.
bool does_datastore_exist(const std::string& datastore) {
  std::string output;
  return xml::run(onedatastore_tool() + " show " + shell_quote(datastore), output) == 0;
}

// SAFE_DIRS of every TEMPLATE child are joined with no separator; an empty result overwrites
// `safe_dirs` and still returns 1.
int get_safe_dirs_from_datastore(const std::string& datastore, std::string& safe_dirs) {
  xml::Document document = xml::query(show_datastore(datastore), xml::Report::CommandThenOutput,
                                      __PRETTY_FUNCTION__, "DATASTORE");
  if (!document) return 1;
  std::string dirs;
  for (xmlNode* templ : xml::children(root_of(document), "TEMPLATE"))
    dirs += xml::joined_text(document.get(), templ, "SAFE_DIRS");
  safe_dirs = dirs;
  if (safe_dirs.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty SAFE_DIRS value"
                                 << std::endl;
    return 1;
  }
  return 0;
}

int get_datastore_type(const std::string& datastore, int& type) {
  // The -1 sentinel turns a missing TYPE element into an error after the document is released.
  type = -1;
  {
    const xml::Document document =
        xml::query(show_datastore(datastore), xml::Report::CommandThenOutput, __PRETTY_FUNCTION__,
                   "DATASTORE");
    if (!document) return 1;
    if (xmlNode* element = xml::first_child(root_of(document), "TYPE"))
      type = std::stoi(xml::text(document.get(), element));
  }
  if (type == -1) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get type of datastore ID: "
                                 << krevanto::as_quoted(datastore) << std::endl;
    return 1;
  }
  return 0;
}

// A missing FREE_MB element returns 0 and leaves `free_mb` untouched; an empty one returns 1.
// Conversion errors are caught and logged.
int get_datastore_capacity_mb(const std::string& datastore, int& free_mb) {
  try {
    xml::Document document =
        xml::query(show_datastore(datastore), xml::Report::CommandWas, __PRETTY_FUNCTION__,
                   "DATASTORE", ": Document not parsed successfully");
    if (!document) return 1;
    xmlNode* element = xml::first_child(root_of(document), "FREE_MB");
    if (!element) return 0;
    const std::string text = xml::text(document.get(), element);
    if (text.empty()) {
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": got empty FREE_MB value for datastore with ID " << datastore
          << std::endl;
      return 1;
    }
    free_mb = std::stoi(text);
    return 0;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

// A driver name not in TM_MAD_TYPE_STR maps to TM_MAD_NONE, the same value as a failed query.
TM_MAD_TYPE get_datastore_tm_mad(const std::string& datastore) {
  try {
    xml::Document document =
        xml::query(show_datastore(datastore), xml::Report::CommandWas, __PRETTY_FUNCTION__,
                   "DATASTORE", ": Document not parsed successfully");
    if (!document) return TM_MAD_NONE;
    xmlNode* element = xml::first_child(root_of(document), "TM_MAD");
    if (!element) return TM_MAD_NONE;
    return tm_mad_from_str(xml::text(document.get(), element));
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return TM_MAD_NONE;
  }
}

// Scans DATASTORE entries in list order and stops at the first match. `datastore_id` is written
// for every entry scanned, not just the one returned.
int get_any_datastore_by_type(int datastore_type, TM_MAD_TYPE tm_mad,
                              const unsigned int& least_free_mb, std::string& datastore_id) {
  try {
    xml::Document document = xml::query(onedatastore_tool() + " list -x", xml::Report::CommandWas,
                                        __PRETTY_FUNCTION__, "DATASTORE_POOL");
    if (!document) return 1;
    // Compared as signed numbers, as OpenNebula's FREE_MB is.
    const int least = static_cast<int>(least_free_mb);
    for (xmlNode* datastore : xml::children(root_of(document), "DATASTORE")) {
      int type = -1;
      int free_mb = 0;
      bool driver_matched = false;
      // For TM_MAD_NONE the TM_MAD element is skipped, so driver_matched stays false.
      for (xmlNode* child = datastore->children; child; child = child->next) {
        if (xml::is_element(child, "ID"))
          datastore_id = xml::text(document.get(), child);
        else if (xml::is_element(child, "TYPE"))
          type = std::stoi(xml::text(document.get(), child));
        else if (xml::is_element(child, "FREE_MB"))
          free_mb = std::stoi(xml::text(document.get(), child));
        else if (tm_mad != TM_MAD_NONE && xml::is_element(child, "TM_MAD"))
          driver_matched = xml::text(document.get(), child) == TM_MAD_TYPE_STR.at(tm_mad);
      }
      // Strictly more free space is needed: with least_free_mb 100, a datastore with FREE_MB 100
      // is skipped and one with 101 passes.
      if (type != datastore_type || free_mb <= least) continue;
      // The driver is checked only for system datastores; image datastores match on type and space
      // alone.
      if (datastore_type == DATASTORE_TYPE_SYSTEM && !driver_matched) continue;
      if (datastore_id.empty()) {
        KrLogStream(KrLogLvl::Error)
            << __PRETTY_FUNCTION__ << ": got empty datastore ID" << std::endl;
        return 1;
      }
      return 0;
    }
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": can't find no suitable datastore for the datastore type: "
                                 << krevanto::as_quoted(std::to_string(datastore_type))
                                 << std::endl;
    return 1;
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

// Any driver is accepted, because image datastores are never matched on TM_MAD.
int get_any_image_datastore(const unsigned int& least_free_mb, std::string& datastore_id) {
  return get_any_datastore_by_type(DATASTORE_TYPE_IMAGE, TM_MAD_NONE, least_free_mb, datastore_id);
}

// Passes `tm_mad` through so that only a system datastore with this driver is chosen.
int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm_mad, const unsigned int& least_free_mb,
                                       std::string& datastore_id) {
  return get_any_datastore_by_type(DATASTORE_TYPE_SYSTEM, tm_mad, least_free_mb, datastore_id);
}

}  // namespace kr_opennebula_common
