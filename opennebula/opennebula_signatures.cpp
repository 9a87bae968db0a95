/*
 * Computes and checks the unique signature that identifies an image's content: an MD5 of a file or
 * block device, a logical volume's UUID from lvs, or a Ceph image's id from rbd info.
 * calculate_unique_signature takes the signature when an image is recorded. does_image_exist
 * re-derives the signature from the image's current OpenNebula description and compares it with
 * the stored one. find_image_by_unique_signature walks every image until one whose attributes
 * carry the same signature. The form of a stored signature matters: a text of exactly
 * MD5SUM_LENGHT characters is treated as an MD5, which decides whether a block device is hashed
 * again or looked up by UUID.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <cerrno>
#include <memory>
#include <sstream>
#include <vector>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_quoting.h"
#include "opennebula/opennebula_host_paths.h"
#include "opennebula/opennebula_image_internal.h"
#include "opennebula/opennebula_images.h"
#include "opennebula/opennebula_xml.h"

namespace kr_opennebula_common {

namespace {

using krevanto::shell_quote;

// Read granularity of calc_md5sum: a file of 10000 bytes is read as two full blocks (8192 bytes)
// and a rest of 1808.
constexpr std::size_t kBlockSize = 4096;

// Only OS, CD-ROM and data-block images hold disk content that is signed; kernels, RAM disks and
// contexts on a block device get no signature, so both signature paths fail for them.
bool is_disk_image_type(opennebula_image_type type) {
  return type == IMAGE_TYPE_OS || type == IMAGE_TYPE_CDROM || type == IMAGE_TYPE_DATABLOCK;
}

// Reads exactly `count` bytes unless the file ends or fails first.
std::size_t read_fully(int fd, unsigned char* buffer, std::size_t count) {
  // An interrupted read (EINTR) is retried; a zero return (end of file) or any other error ends
  // the loop, so a short count tells both apart from success but not from each other.
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, buffer + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Deleter so the digest context is freed on every return of calc_md5sum, including the early
// read-error returns.
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The answer of `command` without its newlines, in `value`. An empty answer is an error line that
// names `what` of `subject`.
int read_value(const std::string& signature, const std::string& command, const char* what,
               const std::string& subject, std::string& value) {
  std::string output;
  if (!xml::run_reported(command, output, xml::Report::FollowingProducedAnError, signature))
    return 1;
  // Removes every newline, not just the trailing one, so a one-line answer such as the md5sum |
  // awk output becomes its bare value.
  boost::algorithm::erase_all(output, "\n");
  value = output;
  // Empty output counts as failure even after a zero exit status, which is how a pipeline whose
  // last command succeeded still reports a missing value.
  if (value.empty()) {
    KrLogStream(KrLogLvl::Error) << signature << ": got empty " << what << " for: " << subject
                                 << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm_mad, bool md5_for_block_device) {
  // Kept before resolution: the LVM and Ceph lookups read the volume or image name from the path
  // as OpenNebula gave it, not from whatever read_file_link resolves it to.
  const std::string unresolved = image.source;
  KrLogStream(KrLogLvl::Info) << __PRETTY_FUNCTION__
                              << ": determining unique signature for the image source: "
                              << image.source << std::endl;
  int result = 1;
  switch (image.disk_type) {
    case DISK_TYPE_FILE:
    case DISK_TYPE_BLOCK: {
      std::string resolved;
      // Follows the source's link; the resolved path replaces image.source, so the caller sees
      // where the data really lives and later messages name it.
      if (read_file_link(image.source, resolved, "", true) != 0) return false;
      if (resolved != image.source) image.source = resolved;
      // Chooses the signature: a file is hashed; a block device of a non-disk image yields
      // failure; on an LVM_LVM datastore the volume's UUID is used unless md5_for_block_device
      // asks for hashing; any other block device is hashed.
      if (image.disk_type == DISK_TYPE_FILE)
        result = calc_md5sum(image.source, image.unique_signature);
      else if (!is_disk_image_type(image.type))
        result = 1;  // kernels, RAM disks and contexts carry no signature
      else if (tm_mad == TM_MAD_LVM_LVM && !md5_for_block_device)
        result = get_image_uuid(unresolved, image.unique_signature);
      else
        result = calc_md5sum_for_block_device(image.source, image.unique_signature);
      break;
    }
    // A Ceph image is identified by its id from rbd info, looked up with the unresolved source.
    case DISK_TYPE_RBD:
      result = get_ceph_image_id(unresolved, image.unique_signature);
      break;
    default:
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": unsupported disk type: " << disk_type_to_str(image.disk_type)
          << std::endl;
      return false;
  }
  // Every failed lookup, including the non-disk block case, ends in this one Error line naming the
  // source.
  if (result == 0) return true;
  KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                               << ": can't determine unique signature for the image source: "
                               << image.source << std::endl;
  return false;
}

bool does_image_exist(oneimage const& image, bool md5_for_block_device) {
  std::string output;
  // Reads the image's current description; a failed command logs the command and its raw output
  // and answers that the image does not exist.
  if (!xml::run_reported(
          xml::program_word(krevanto::paths::oneimage()) + " show " + shell_quote(image.id) + " -x",
          output, xml::Report::CommandThenOutput, __PRETTY_FUNCTION__))
    return false;

  bool has_source = false;
  std::string source;
  opennebula_disk_type disk_type = DISK_TYPE_UNKNOWN;
  opennebula_image_type type = IMAGE_TYPE_OS;
  {
    // The document lives only in this block, so it is freed before the datastore and signature
    // commands run.
    const xml::Document document =
        xml::parse_checked(output, "IMAGE", __PRETTY_FUNCTION__, ": failed to parse xml doc");
    if (!document) return false;
    xmlDoc* parsed = document.get();
    xmlNode* top = xmlDocGetRootElement(parsed);
    // Only direct children of IMAGE are read; a DISK_TYPE or TYPE text that is not numeric makes
    // std::stoi throw out of this function, and a missing TYPE leaves IMAGE_TYPE_OS.
    for (xmlNode* child = top->children; child; child = child->next) {
      if (xml::is_element(child, "SOURCE")) {
        source = xml::text(parsed, child);
        has_source = true;
      } else if (xml::is_element(child, "DISK_TYPE")) {
        disk_type = static_cast<opennebula_disk_type>(std::stoi(xml::text(parsed, child)));
      } else if (xml::is_element(child, "TYPE")) {
        type = static_cast<opennebula_image_type>(std::stoi(xml::text(parsed, child)));
      }
    }
  }
  // An image without a SOURCE element cannot be signed, so no comparison is attempted.
  if (!has_source) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": can't get source of image ID: " << image.id << std::endl;
    return false;
  }
  // The datastore comes from the caller's record, not from the description just read.
  const TM_MAD_TYPE tm_mad = get_datastore_tm_mad(image.datastore_id);
  if (tm_mad == TM_MAD_NONE) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": wrong datastore TM_MAD" << std::endl;
    return false;
  }
  // A missing DISK_TYPE element leaves DISK_TYPE_UNKNOWN, which derive_disk_type replaces from the
  // datastore and its driver; a failure there means the image is reported as not existing.
  if (disk_type == DISK_TYPE_UNKNOWN &&
      !detail::derive_disk_type(__PRETTY_FUNCTION__, image.datastore_id, tm_mad, disk_type))
    return false;

  KrLogStream(KrLogLvl::Info) << __PRETTY_FUNCTION__
                              << ": determining unique signature for image source: " << source
                              << std::endl;
  // The stored signature's length picks the block-device method: exactly MD5SUM_LENGHT characters
  // means the device is hashed again, any other length means its UUID is read.
  const bool stored_is_md5 = image.unique_signature.size() == MD5SUM_LENGHT;
  std::string signature;
  int result = 1;
  switch (disk_type) {
    case DISK_TYPE_FILE:
    case DISK_TYPE_BLOCK: {
      // The UUID lookup needs the path before link resolution, as in calculate_unique_signature.
      const std::string unresolved = source;
      std::string resolved;
      if (read_file_link(source, resolved, "", true) != 0) return false;
      source = resolved;
      if (disk_type == DISK_TYPE_FILE)
        result = calc_md5sum(source, signature);
      else if (!is_disk_image_type(type))
        result = 1;
      else if (stored_is_md5)
        result = calc_md5sum_for_block_device(source, signature);
      else
        // A stored signature that is no MD5 was taken as the logical volume's UUID; an MD5 of
        // the device could never equal it, whatever md5_for_block_device asks.
        result = get_image_uuid(unresolved, signature);
      break;
    }
    case DISK_TYPE_RBD:
      // An image recorded without a Ceph id is checked only for existence by its ID.
      if (image.unique_signature.empty()) return does_image_exist_by_id(image.id);
      result = get_ceph_image_id(source, signature);
      break;
    default:
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": unsupported disk type: " << disk_type_to_str(disk_type)
          << std::endl;
      return false;
  }
  // The stored signature's own form decides how a volume is compared, so the flag that chose
  // it when the signature was taken has nothing left to decide here.
  (void)md5_for_block_device;
  if (result != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": can't determine unique signature for the image source: "
                                 << source << std::endl;
    return false;
  }
  // Exact text comparison against the signature the caller stored.
  if (signature == image.unique_signature) return true;
  KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                               << ": unique signature is wrong, Image ID: " << image.id
                               << std::endl;
  return false;
}

int find_image_by_unique_signature(const std::string& signature, oneimage& image) {
  std::vector<std::string> ids;
  // A failure to list images ends the search with 1, the same value as no match.
  if (get_image_list(ids) != 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't get list of image IDs"
                                 << std::endl;
    return 1;
  }
  // The searched signature's form tells get_image_attributes how to sign block devices, so each
  // candidate is signed the same way the searched one was.
  const bool md5 = signature.size() == MD5SUM_LENGHT;
  for (const std::string& id : ids) {
    oneimage candidate;
    // One image whose attributes cannot be read aborts the whole search rather than being skipped.
    if (get_image_attributes(id, candidate, md5) != 0) {
      KrLogStream(KrLogLvl::Error)
          << __PRETTY_FUNCTION__ << ": can't get attributes for image: " << id << std::endl;
      return 1;
    }
    if (candidate.unique_signature != signature) {
      KrLogStream(KrLogLvl::Info) << " skip" << std::endl;
      continue;
    }
    KrLogStream(KrLogLvl::Info) << " correct image was found" << std::endl;
    // The first matching image in list order wins; later images with the same signature are not
    // looked at.
    image = candidate;
    return 0;
  }
  return 1;
}

int calc_md5sum(const std::string& path, std::string& md5sum) {
  // O_CLOEXEC keeps the descriptor out of any command this process starts while it is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": can't open file: " << path
                                 << std::endl;
    return 1;
  }
  struct stat status {};
  // The size is taken once up front and exactly that many bytes are hashed; a failed fstat counts
  // as size zero.
  const std::uint64_t size =
      ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  // For size zero no digest is computed, so md5sum keeps its incoming value; an empty one leads to
  // the error below.
  if (size != 0) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    // A failed context allocation or digest start leaves ok false: no reads happen and md5sum is
    // left unwritten.
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
    unsigned char buffer[kBlockSize];
    const std::uint64_t blocks = size / kBlockSize;
    const std::size_t rest = static_cast<std::size_t>(size % kBlockSize);
    for (std::uint64_t i = 0; ok && i < blocks; ++i) {
      // A short read means the file ended or failed before the size fstat gave; the descriptor is
      // closed by hand because only the context has an owner.
      if (read_fully(fd, buffer, kBlockSize) != kBlockSize) {
        KrLogStream(KrLogLvl::Error)
            << __PRETTY_FUNCTION__ << ": read error. File: " << path << std::endl;
        ::close(fd);
        return 1;
      }
      ok = EVP_DigestUpdate(context.get(), buffer, kBlockSize) == 1;
    }
    if (ok && rest != 0) {
      if (read_fully(fd, buffer, rest) != rest) {
        KrLogStream(KrLogLvl::Error)
            << __PRETTY_FUNCTION__ << ": read error. File: " << path << std::endl;
        ::close(fd);
        return 1;
      }
      ok = EVP_DigestUpdate(context.get(), buffer, rest) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ok && EVP_DigestFinal_ex(context.get(), digest, &length) == 1) {
      static const char digits[] = "0123456789abcdef";
      std::string hex;
      // Each digest byte becomes two lowercase hex digits, high nibble first: byte 0xA7 gives
      // "a7", so the 16-byte MD5 becomes 32 characters.
      for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xf];
      }
      md5sum = hex;
    }
  }
  ::close(fd);
  if (md5sum.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__
                                 << ": got empty md5sum for the file: " << path << std::endl;
    return 1;
  }
  return 0;
}

int calc_md5sum_for_block_device(const std::string& device, std::string& md5sum) {
  // md5sum prints the sum and then the device name, and awk keeps the first field. The pipeline's
  // status is awk's, so a failing md5sum shows up as empty output, which read_value rejects.
  const std::string command = xml::program_word(krevanto::paths::md5sum()) + " " +
                              shell_quote(device) + " | " +
                              xml::program_word(krevanto::paths::awk()) + " '{print $1}'";
  return read_value(__PRETTY_FUNCTION__, command, "md5sum", device, md5sum);
}

int get_image_uuid(const std::string& source, std::string& uuid) {
  // The volume name is the last path component: "/dev/vg/lv-one-5" gives "lv-one-5"; a source
  // without '/' is rejected.
  const std::string::size_type slash = source.rfind('/');
  if (slash == std::string::npos) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got wrong source: " << source
                                 << std::endl;
    return 1;
  }
  const std::string volume = source.substr(slash + 1);
  const std::string command = xml::program_word(krevanto::paths::lvs()) + " --verbose";
  std::string output;
  if (!xml::run_reported(command, output, xml::Report::FollowingProducedAnError,
                         __PRETTY_FUNCTION__))
    return 1;
  // The volume's own line: its first field is the volume's name, exactly (lv-one-1 is not
  // lv-one-10). The same name in two volume groups leaves no way to tell which is meant.
  std::string found;
  int lines = 0;
  std::istringstream rows(output);
  // Each row is trimmed and split on runs of spaces and tabs; the tenth field of the matching row
  // is taken as the UUID, and a matching row with fewer than ten fields yields an empty one.
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> fields;
    boost::algorithm::split(fields, boost::algorithm::trim_copy(row),
                            boost::algorithm::is_any_of(" \t"),
                            boost::algorithm::token_compress_on);
    if (fields.empty() || fields[0] != volume) continue;
    ++lines;
    found = fields.size() >= 10 ? fields[9] : std::string();
  }
  // Two rows with the name are refused even when both carry a UUID.
  if (lines > 1) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": more than one logical volume named "
                                 << volume << " for: " << source << std::endl;
    return 1;
  }
  uuid = found;
  if (uuid.empty()) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": got empty uuid for: " << source
                                 << std::endl;
    return 1;
  }
  return 0;
}

int get_ceph_image_id(const std::string& source, std::string& id) {
  const std::string::size_type slash = source.find('/');
  // The image name is what follows the first '/': "one/one-7" gives "one-7", and a source without
  // '/' is used whole; the pool queried is always "one".
  const std::string image = slash == std::string::npos ? source : source.substr(slash + 1);
  const std::string command =
      "rbd info " + shell_quote("one/" + image) + " --id libvirt --format xml";
  std::string output;
  if (!xml::run_reported(command, output, xml::Report::FollowingProducedAnError,
                         __PRETTY_FUNCTION__))
    return 1;
  const xml::Document document =
      xml::parse_checked(output, "image", __PRETTY_FUNCTION__, nullptr, ": ");
  if (!document) return 1;
  xmlDoc* parsed = document.get();
  xmlNode* top = xmlDocGetRootElement(parsed);
  // Only a direct child named id of the image root is read.
  xmlNode* element = xml::first_child(top, "id");
  if (!element) {
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << ": unable to get id of CEPH image "
                                 << krevanto::as_quoted(image)
                                 << " in 'rbd info' command output: " << output << std::endl;
    return 1;
  }
  id = xml::text(parsed, element);
  return 0;
}

}  // namespace kr_opennebula_common
