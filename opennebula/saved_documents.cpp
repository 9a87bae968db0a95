// The XML documents an OpenNebula backup keeps beside its disk images: the machine's template, a
// VM template and an image description. They are written from the live cloud, edited before a
// restore and read back; each edit parses the whole file and writes it back as a whole at its end.
#include <fcntl.h>
#include <libxml/entities.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "opennebula/opennebula_documents.h"
#include "opennebula/opennebula_images.h"
#include "opennebula/opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

const xmlChar* as_xml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* as_xml(const std::string& text) { return as_xml(text.c_str()); }

// The messages of a saved document that cannot be used, each followed by what the caller adds.
struct FileTexts {
  const char* not_parsed;
  const char* empty;
  const char* wrong_type;
};
constexpr FileTexts kTemplateTexts{": document not parsed successfully: ", ": empty document: ",
                                   ": document of the wrong type, root node != TEMPLATE: "};

// Parses the saved document `path` and checks its root; on failure one Error line and nothing.
// `wrong_type_path` is false where the wrong-type line ends without the path.
xml::Document open_saved(const std::string& path, const char* root, const FileTexts& texts,
                         const std::string& signature, bool wrong_type_path = true) {
  xml::Document document(xmlParseFile(path.c_str()));
  if (!document) {
    KrLogStream(KrLogLvl::Error) << signature << texts.not_parsed << path << std::endl;
    return nullptr;
  }
  xmlNode* top = xmlDocGetRootElement(document.get());
  if (!top) {
    KrLogStream(KrLogLvl::Error) << signature << texts.empty << path << std::endl;
    return nullptr;
  }
  if (!xml::is_element(top, root)) {
    KrLogStream(KrLogLvl::Error) << signature << texts.wrong_type
                                 << (wrong_type_path ? path : std::string()) << std::endl;
    return nullptr;
  }
  return document;
}

xmlNode* root_of(const xml::Document& document) { return xmlDocGetRootElement(document.get()); }

// Writes all of `data` at `offset` of the open file.
bool write_at(int fd, const std::string& data, off_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t count =
        ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// The whole content of the open file.
bool read_all(int fd, std::string& data) {
  data.clear();
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    data.append(buffer, static_cast<std::size_t>(count));
    offset += count;
  }
}

// A file with more than one name is rewritten where it is, since a new file renamed over one of
// its names would leave the others naming the old document. The room for the new text is taken
// before a byte of the old one is overwritten; should a write fail all the same, the old text is
// put back.
bool rewrite_in_place(const std::string& target, const std::string& text) {
  const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::string old_text;
  bool done = read_all(fd, old_text);
  if (done && text.size() > old_text.size())
    done = ::posix_fallocate(fd, 0, static_cast<off_t>(text.size())) == 0;
  if (done) {
    done = write_at(fd, text, 0) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 &&
           ::fsync(fd) == 0;
    if (!done && write_at(fd, old_text, 0) &&
        ::ftruncate(fd, static_cast<off_t>(old_text.size())) == 0)
      ::fsync(fd);
  }
  ::close(fd);
  return done;
}

// Writes `text` to a new file beside `target` and renames it over `target` once it is complete:
// written in place, a write that fails half-way (a full disk) would leave neither the old
// document nor the new one. A document may hold secrets, so the new file has the old one's owner
// and permissions (a new document those that the file-mode mask leaves) before it holds a byte.
bool replace_by_new_file(const std::string& target, const std::string& text) {
  namespace fs = boost::filesystem;
  boost::system::error_code name_error;
  const std::string temporary = fs::unique_path(target + ".kr-%%%%-%%%%-%%%%", name_error).string();
  if (name_error || temporary.empty()) return false;
  struct stat old_file;
  const bool replaces = ::stat(target.c_str(), &old_file) == 0;
  // Only this process may open the file until it has its final owner and mode.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        replaces ? S_IRUSR | S_IWUSR : 0666);
  if (fd < 0) return false;
  bool done = true;
  if (replaces) {
    if (::fchown(fd, old_file.st_uid, old_file.st_gid) != 0) {
      // Not the owner's to give away: the edited document belongs to whoever edits it.
    }
    done = ::fchmod(fd, old_file.st_mode & 07777) == 0;
  }
  done = done && write_at(fd, text, 0) && ::fsync(fd) == 0;
  done = ::close(fd) == 0 && done;
  done = done && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!done) ::unlink(temporary.c_str());
  return done;
}

// Writes the document over `path`, indented as xmlSaveFormatFile writes it. A path that is a
// symbolic link keeps the link and the file it names gets the new document.
int save(const xml::Document& document, const std::string& path, const std::string& signature) {
  namespace fs = boost::filesystem;
  // Boost gives nothing back for a call whose error code holds an error already: one each.
  boost::system::error_code link_error, resolve_error;
  std::string target = path;
  if (fs::is_symlink(path, link_error)) {
    const fs::path resolved = fs::canonical(path, resolve_error);
    if (!resolve_error) target = resolved.string();
  }
  xmlChar* dumped = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(document.get(), &dumped, &size, 1);
  bool saved = dumped != nullptr && size >= 0;
  if (saved) {
    const std::string text(reinterpret_cast<const char*>(dumped), static_cast<std::size_t>(size));
    struct stat old_file;
    saved = ::stat(target.c_str(), &old_file) == 0 && old_file.st_nlink > 1
                ? rewrite_in_place(target, text)
                : replace_by_new_file(target, text);
  }
  if (dumped) xmlFree(dumped);
  if (!saved) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't save: " << path << std::endl;
    return 1;
  }
  return 0;
}

// Sets the element's text to `value` as plain text. xmlNodeSetContent reads its argument as
// XML character data, so a name holding '&' or '<' would be cut or turned into an entity
// reference; escaping it first stores it as given.
void set_text(xmlDoc* document, xmlNode* element, const std::string& value) {
  xmlChar* escaped = xmlEncodeSpecialChars(document, as_xml(value));
  xmlNodeSetContent(element, escaped);
  xmlFree(escaped);
}

// Unlinks and frees a node; the caller has taken its next sibling already.
void remove_node(xmlNode* node) {
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

// Removes the first child of `parent` named `name`, if any.
void remove_first_child(xmlNode* parent, const char* name) {
  if (xmlNode* child = xml::first_child(parent, name)) remove_node(child);
}

// Removes every child of `parent` named `name` whose text `drop` approves.
template <class Predicate>
void remove_children(xmlDoc* document, xmlNode* parent, const char* name, Predicate drop) {
  for (xmlNode* child = parent->children; child;) {
    xmlNode* next = child->next;
    if (xml::is_element(child, name) && drop(xml::text(document, child))) remove_node(child);
    child = next;
  }
}

// Makes `element` the document's root (the old root with everything else goes), names it `name`
// and saves the document over `file`.
int save_as_root(const xml::Document& document, xmlNode* element, const std::string& name,
                 const std::string& file, const std::string& signature) {
  xmlUnlinkNode(element);
  if (xmlNode* old_root = xmlDocSetRootElement(document.get(), element)) xmlFreeNode(old_root);
  if (!xmlNewTextChild(element, nullptr, as_xml("NAME"), as_xml(name))) {
    KrLogStream(KrLogLvl::Error) << signature << ": can't add template new name in XML structure"
                                 << std::endl;
    return 1;
  }
  return save(document, file, signature);
}

// A description without a TEMPLATE element gives no document to restore from; saying so keeps
// a backup from finishing without it.
void report_no_template(const std::string& signature, const char* what, const std::string& name) {
  KrLogStream(KrLogLvl::Error) << signature << ": no TEMPLATE element in the description of "
                               << what << ": " << name << ", nothing written" << std::endl;
}

int change_root_name(const std::string& file, const std::string& new_name,
                     const std::string& signature, const char* missing) {
  const xml::Document document = open_saved(file, "TEMPLATE", kTemplateTexts, signature);
  if (!document) return 1;
  xmlNode* name = xml::first_child(root_of(document), "NAME");
  if (!name) {
    KrLogStream(KrLogLvl::Error) << signature << missing << file << std::endl;
    return 1;
  }
  set_text(document.get(), name, new_name);
  return save(document, file, signature);
}

int read_root_name(const std::string& file, std::string& name, const std::string& signature,
                   const char* missing) {
  const xml::Document document = open_saved(file, "TEMPLATE", kTemplateTexts, signature);
  if (!document) return 1;
  xmlNode* found = xml::first_child(root_of(document), "NAME");
  if (!found) {
    KrLogStream(KrLogLvl::Error) << signature << missing << file << std::endl;
    return 1;
  }
  name = xml::text(document.get(), found);
  return 0;
}

}  // namespace

int create_vm_xml(std::string const& vm, std::string const& file, std::string const& new_name) {
  try {
    std::string output;
    if (!xml::run_reported(xml::program_word(krevanto::paths::onevm()) + " show " +
                               krevanto::shell_quote(vm) + " -x",
                           output, xml::Report::CantGetInfoForVm, __PRETTY_FUNCTION__, vm))
      return 1;
    const xml::Document document = xml::parse_description(output, "VM", __PRETTY_FUNCTION__);
    if (!document) return 1;
    xmlDoc* doc = document.get();

    std::string vm_name;
    xmlNode* vm_template = nullptr;
    for (xmlNode* child = root_of(document)->children; child && !vm_template; child = child->next) {
      if (xml::is_element(child, "ID"))
        KrLogStream(KrLogLvl::Info) << "Virtual machine ID: " << xml::text(doc, child) << std::endl;
      else if (xml::is_element(child, "NAME"))
        vm_name = xml::text(doc, child);
      else if (xml::is_element(child, "TEMPLATE"))
        vm_template = child;
    }
    if (!vm_template) {
      report_no_template(__PRETTY_FUNCTION__, "VM", vm);
      return 1;
    }

    // What belongs to this run of the machine goes: temporary disks, the graphics port, boot
    // entries other than the first disk, and the first addresses of each NIC.
    for (xmlNode* child = vm_template->children; child;) {
      xmlNode* next = child->next;
      if (xml::is_element(child, "DISK")) {
        if (xml::text(doc, xml::first_child(child, "TYPE")) == "fs") remove_node(child);
      } else if (xml::is_element(child, "GRAPHICS")) {
        remove_children(doc, child, "PORT", [](const std::string&) { return true; });
      } else if (xml::is_element(child, "OS")) {
        remove_children(doc, child, "BOOT",
                        [](const std::string& boot) { return boot != "disk0"; });
      } else if (xml::is_element(child, "NIC")) {
        for (const char* address : {"MAC", "IP", "IP6_GLOBAL", "IP6_LINK"})
          remove_first_child(child, address);
      }
      child = next;
    }

    const std::string name = new_name.empty() ? vm_name : new_name;
    KrLogStream(KrLogLvl::Info) << "VM will be restored with the name: " << name << std::endl;
    return save_as_root(document, vm_template, name, file, __PRETTY_FUNCTION__);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

int create_template_xml(std::string const& vm_template, std::string const& file,
                        std::string const& new_name) {
  try {
    std::string output;
    const std::string command = xml::program_word(krevanto::paths::onetemplate()) + " show " +
                                krevanto::shell_quote(vm_template) + " -x";
    if (xml::run(command, output) != 0) {
      KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": command: " << command << std::endl;
      KrLogStream(KrLogLvl::Error) << output << std::endl;
      return 1;
    }
    const xml::Document document =
        xml::parse_description(output, "VMTEMPLATE", __PRETTY_FUNCTION__);
    if (!document) return 1;
    xmlDoc* doc = document.get();

    std::string template_name, owner;
    xmlNode* body = nullptr;
    for (xmlNode* child = root_of(document)->children; child && !body; child = child->next) {
      if (xml::is_element(child, "NAME"))
        template_name = xml::text(doc, child);
      else if (xml::is_element(child, "UNAME"))
        owner = xml::text(doc, child);
      else if (xml::is_element(child, "TEMPLATE"))
        body = child;
    }
    if (!body) {
      report_no_template(__PRETTY_FUNCTION__, "VM template", vm_template);
      return 1;
    }

    // A restore finds the images by name in the cloud it restores to: each disk that names its
    // image by ID names it by name and owner instead.
    for (xmlNode* disk : xml::children(body, "DISK")) {
      for (xmlNode* child = disk->children; child;) {
        if (xml::is_element(child, "IMAGE")) break;
        xmlNode* next = child->next;
        if (xml::is_element(child, "IMAGE_ID")) {
          const std::string id = xml::text(doc, child);
          std::string image_name;
          if (get_image_name(id, image_name) != 0) return 1;
          remove_node(child);
          if (!xmlNewTextChild(disk, nullptr, as_xml("IMAGE"), as_xml(image_name))) {
            KrLogStream(KrLogLvl::Error)
                << __PRETTY_FUNCTION__ << ": can't change image ID to image name in XML structure"
                << std::endl;
            return 1;
          }
          KrLogStream(KrLogLvl::Info)
              << "Change image ID: " << id << " to image name: " << image_name
              << " in XML template file" << std::endl;
          if (!xmlNewTextChild(disk, nullptr, as_xml("IMAGE_UNAME"), as_xml(owner))) {
            KrLogStream(KrLogLvl::Error)
                << __PRETTY_FUNCTION__ << ": can't add IMAGE_UNAME to XML structure" << std::endl;
            return 1;
          }
          KrLogStream(KrLogLvl::Info)
              << "Add IMAGE_UNAME : " << owner << " to XML template file" << std::endl;
        }
        child = next;
      }
    }

    const std::string name = new_name.empty() ? template_name : new_name;
    KrLogStream(KrLogLvl::Info) << "Template will be restored with the name: " << name << std::endl;
    return save_as_root(document, body, name, file, __PRETTY_FUNCTION__);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

int change_name_in_VM_xml(std::string const& file, std::string const& new_name) {
  return change_root_name(file, new_name, __PRETTY_FUNCTION__,
                          ": can't change VM name in XML file ");
}

int change_name_in_template_xml(std::string const& file, std::string const& new_name) {
  try {
    return change_root_name(file, new_name, __PRETTY_FUNCTION__,
                            ": can't change template name in the file: ");
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

int remove_cdrom_from_VM_xml(std::string const& file) {
  const xml::Document document = open_saved(file, "TEMPLATE", kTemplateTexts, __PRETTY_FUNCTION__);
  if (!document) return 1;
  xmlNode* top = root_of(document);
  for (xmlNode* disk = top->children; disk;) {
    xmlNode* next = disk->next;
    if (xml::is_element(disk, "DISK")) {
      for (xmlNode* type : xml::children(disk, "TYPE")) {
        const std::string text = xml::text(document.get(), type);
        if (text == "CDROM" || text == "RBD_CDROM") {
          remove_node(disk);
          break;
        }
      }
    }
    disk = next;
  }
  return save(document, file, __PRETTY_FUNCTION__);
}

int change_image_in_VM_xml(std::string const& file, std::string const& old_image_name,
                           std::string const& new_image_name, std::string const& old_image_id,
                           std::string const& new_image_id) {
  constexpr FileTexts texts{": Document not parsed successfully: ", kTemplateTexts.empty,
                            kTemplateTexts.wrong_type};
  const xml::Document document = open_saved(file, "TEMPLATE", texts, __PRETTY_FUNCTION__);
  if (!document) return 1;
  bool changed = false;
  for (xmlNode* disk : xml::children(root_of(document), "DISK")) {
    for (xmlNode* child = disk->children; child; child = child->next) {
      if (xml::is_element(child, "IMAGE") && xml::text(document.get(), child) == old_image_name) {
        set_text(document.get(), child, new_image_name);
        changed = true;
      } else if (xml::is_element(child, "IMAGE_ID") &&
                 xml::text(document.get(), child) == old_image_id) {
        set_text(document.get(), child, new_image_id);
        changed = true;
      }
    }
  }
  if (!changed) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": can't find records to change: " << file << std::endl;
    return 1;
  }
  return save(document, file, __PRETTY_FUNCTION__);
}

int change_image_name_in_template_xml(std::string const& file,
                                      std::vector<oneimage> const& images) {
  try {
    const xml::Document document =
        open_saved(file, "TEMPLATE", kTemplateTexts, __PRETTY_FUNCTION__);
    if (!document) return 1;
    for (xmlNode* disk : xml::children(root_of(document), "DISK")) {
      for (xmlNode* image : xml::children(disk, "IMAGE")) {
        const std::string name = xml::text(document.get(), image);
        const oneimage* match = nullptr;
        for (const oneimage& candidate : images)
          if (candidate.name == name) match = &candidate;  // the last record of the name wins
        if (!match) {
          KrLogStream(KrLogLvl::Error)
              << __PRETTY_FUNCTION__
              << ": can't find an image in the archive that corresponds to: " << name << std::endl;
          return 1;
        }
        set_text(document.get(), image, match->restore_name);
      }
    }
    return save(document, file, __PRETTY_FUNCTION__);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

int convert_image_xml(std::string const& file) {
  try {
    constexpr FileTexts texts{": document not parsed successfully: ", ": empty document:",
                              ": document of the wrong type, root node != IMAGE: "};
    const xml::Document document = open_saved(file, "IMAGE", texts, __PRETTY_FUNCTION__);
    if (!document) return 1;
    remove_children(document.get(), root_of(document), "VMS",
                    [](const std::string&) { return true; });
    return save(document, file, __PRETTY_FUNCTION__);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

int get_VM_name_from_file(std::string const& file, std::string& name) {
  return read_root_name(file, name, __PRETTY_FUNCTION__, ": can't get VM name from file: ");
}

int get_template_name_from_file(std::string const& file, std::string& name) {
  try {
    return read_root_name(file, name, __PRETTY_FUNCTION__,
                          ": can't get template name from the file: ");
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << error.what() << std::endl;
    return 1;
  }
}

int get_VM_image_ID_list_from_xml(std::string const& file, std::vector<std::string>& image_ids) {
  image_ids.clear();
  const xml::Document document = open_saved(file, "TEMPLATE", kTemplateTexts, __PRETTY_FUNCTION__);
  if (!document) return 1;
  for (xmlNode* disk : xml::children(root_of(document), "DISK"))
    for (xmlNode* id : xml::children(disk, "IMAGE_ID"))
      image_ids.push_back(xml::text(document.get(), id));
  return 0;
}

int get_VM_image_list_from_xml(std::string const& file, std::vector<oneimage>& images) {
  images.clear();
  const xml::Document document = open_saved(file, "TEMPLATE", kTemplateTexts, __PRETTY_FUNCTION__);
  if (!document) return 1;
  for (xmlNode* disk : xml::children(root_of(document), "DISK")) {
    for (xmlNode* id : xml::children(disk, "IMAGE_ID")) {
      oneimage image;
      if (get_image_attributes(xml::text(document.get(), id), image, false) != 0) return 1;
      images.push_back(image);
    }
  }
  return 0;
}

int get_total_vm_disks_size_mb(std::string const& file, unsigned int& size_mb) {
  constexpr FileTexts texts{": document not parsed successfully: ", ": empty document: ",
                            ": document of the wrong type, root node != TEMPLATE "};
  const xml::Document document = open_saved(file, "TEMPLATE", texts, __PRETTY_FUNCTION__, false);
  if (!document) return 1;
  size_mb = 0;
  for (xmlNode* disk : xml::children(root_of(document), "DISK")) {
    // Temporary disks and CD-ROM images are not restored as the machine's own disks.
    const std::string type = xml::text(document.get(), xml::first_child(disk, "TYPE"));
    if (type == "fs" || type == "CDROM") continue;
    for (xmlNode* size : xml::children(disk, "SIZE"))
      size_mb += static_cast<unsigned int>(std::stoi(xml::text(document.get(), size), nullptr, 10));
  }
  return 0;
}

TM_MAD_TYPE get_vm_tm_mad_type(std::string const& file) {
  constexpr FileTexts texts{": document not parsed successfully: ", ": empty document: ",
                            ": document of the wrong type, root node != TEMPLATE "};
  const xml::Document document = open_saved(file, "TEMPLATE", texts, __PRETTY_FUNCTION__, false);
  if (!document) return TM_MAD_NONE;
  for (xmlNode* system : xml::children(root_of(document), "TM_MAD_SYSTEM")) {
    TM_MAD_TYPE value = TM_MAD_NONE;
    if (find_tm_mad(xml::text(document.get(), system), value)) return value;
  }
  return TM_MAD_NONE;
}

}  // namespace kr_opennebula_common
