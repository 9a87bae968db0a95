#pragma once
// The local disk of a volume just attached to the Krevanto VM.
//
// The hypervisor gives the disk the volume id as its serial number, which the guest shows as udev
// does: on virtio-blk ID_SERIAL is the id cut to its first 20 characters; on virtio-scsi
// ID_SERIAL ends in the id ("0QEMU_QEMU_HARDDISK_<id>") and ID_SERIAL_SHORT and ID_SCSI_SERIAL
// are the id; on ATA ID_SERIAL_SHORT is the first 20 characters and ID_SERIAL
// "QEMU_HARDDISK_<those 20>". A disk that names the volume so is taken at once; by the first 20
// characters only when it was not there before the attachment.
//
// Some disks name no volume: no serial, QEMU's drive name, an ATA "QM00005". The guest alone
// cannot tell whose such a disk is: another task may attach a volume at the same moment, and
// disks that are no volume at all come and go (qemu-nbd's, a LUN logged in inside the guest, a
// hot-plugged disk). So such a disk is the volume's only when everything the guest shows of it
// fits a disk that the hypervisor plugged in for this volume, and the cloud, which lists an
// attachment before the hypervisor plugs its disk in, proves that no other attachment can have
// made it. disk_lookup.cpp spells the rules out, one check each.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace openstack {

// What the guest shows of one local disk: lsblk's name and size, and what udev knows of it.
struct LocalDisk {
  std::string name;
  unsigned long long bytes = 0;
  // Until udev has processed a disk it shows only what the kernel gives (no serial yet): only a
  // processed disk, one with USEC_INITIALIZED, is known to udev.
  bool known_to_udev = false;
  // Whether udevadm showed the disk at all, processed or not.
  bool shown_by_udev = false;
  // One appearance of the disk: the kernel's DISKSEQ (where it gives one), and USEC_INITIALIZED,
  // when udev processed it. Another disk may come under the same name and device path.
  std::string diskseq;
  std::string usec_initialized;
  std::string devpath;       // DEVPATH, which the kernel gives before udev has processed the disk
  std::string serial;        // ID_SERIAL
  std::string serial_short;  // ID_SERIAL_SHORT
  std::string scsi_serial;   // ID_SCSI_SERIAL
};

// The local disks ("lsblk --json --bytes --nodeps --output NAME,TYPE,SIZE"): name and size of
// every device of type "disk", in lsblk's order. A name that is not plain is skipped with a
// Warning. 0; 6 when lsblk fails or its output has the wrong shape; 2 on a JSON error (logged).
int list_local_disks(std::vector<LocalDisk>& disks);

// The size in bytes that lsblk gives the block device at `path` ("lsblk --json --bytes --nodeps
// --output NAME,TYPE,SIZE <path>"), which it need not list among the local disks. 0 when read;
// 1 when lsblk fails or shows not one device with a size (logged at Debug only).
int read_node_size(std::string const& path, unsigned long long& bytes);

// Fills in what udev shows of `disk` ("udevadm info --name=<name>"): its device path, serial
// numbers, DISKSEQ and USEC_INITIALIZED. False when udev does not know the disk, or has not
// processed it yet: then only what the kernel gives, its DEVPATH and DISKSEQ, is filled in.
bool read_udev_properties(LocalDisk& disk);

// What the cloud shows of the attachments of the Krevanto VM.
struct AttachmentsView {
  // Reads the volumes the cloud lists as attached to the machine now; 0 when read.
  std::function<int(std::vector<std::string>&)> list_attached;
  // Reads a volume's status ("in-use" once its attachment is done) and the id of its attachment
  // to the machine ("" for none); 0 when read.
  std::function<int(std::string const&, std::string&, std::string&)> attachment_state;
  // Reads a volume's size in GiB; 0 when read. Optional: a size that is not read fits any disk.
  std::function<int(std::string const&, unsigned long long&)> volume_gib;
};

// What the machine and the cloud showed just before the attachment was asked for.
struct StateBefore {
  // The local disks, with what udev showed of them.
  std::vector<LocalDisk> disks;
  // The volumes the cloud listed as attached, each with the id of its attachment then ("" when
  // that attachment was not done).
  std::map<std::string, std::string> attachments;
  // Of those, the volumes whose detachment was under way: block storage read `detaching`, or
  // already `available` while the compute service still listed them; each with the id of the
  // attachment that block storage still showed ("" for none). A detachment that fails is rolled
  // back: the volume reads `in-use` again with that attachment, attached as before.
  std::map<std::string, std::string> detaching;
  // The paths in the device directory.
  std::set<std::string> nodes;
};

// Reads the state before an attachment of `volume_id`: the cloud's attachments, the local disks
// with what udev shows of them, the disks again and the device nodes, and the cloud's attachments
// again. The two reads of the cloud must agree, and so must the two listings of the disks, or an
// attachment that began or ended in between, or a disk that came or went, could be counted on one
// side only; and udev must show every disk listed (one it does not show comes or goes at that
// instant, and nothing would tell another disk under its name from it later): else all of it is
// read again, a second later, up to `tries` times in all. Nothing waits for a detachment under
// way: its volume goes into `detaching`, and the lookup waits for it only where it must. 0 with
// `state` filled in; 1 when the disks could not be listed, the reads never agreed or udev never
// showed a disk (a Warning says so: only a disk that names the volume can be taken then); 2 when
// the cloud could not be read, with the reason in `failure`.
int read_state_before(AttachmentsView const& cloud, std::string const& volume_id,
                      std::string const& vm, StateBefore& state, std::string& failure,
                      unsigned int tries = 3);

// The local block device of `volume_id` (of `volume_gib` GiB in the cloud), attached to this
// machine. A disk that names the volume is taken at once. A disk that names no volume is taken
// only when all of these hold:
// - it is new since `before` (null when the state before could not be read: then only a disk
//   that names the volume is taken) and never named another volume in any scan;
// - udev has processed it (a disk that udev has not processed yet keeps the choice open) and shows
//   it as a device of the hypervisor, not one that the guest made (nbd, loop, dm);
// - it has no serial, or one that a hypervisor gives a disk without a serial (QEMU's drive name,
//   ATA's "QM00005"), never one of something else, such as a LUN's WWN;
// - its size in bytes is `volume_gib` GiB, or smaller by no more than the largest header that
//   cryptsetup writes at the front of an encrypted volume (136 MiB);
// - it is the only new disk that may be a volume's (a new disk that udev does not know yet
//   counts too); a disk under the name of one listed before, or seen in an earlier scan, is new
//   when udev shows another DISKSEQ or USEC_INITIALIZED of it, or another device path or serial;
// - the cloud, read after the scan that saw it, lists this attachment and no other one since the
//   attachment began (a volume detached and attached again is such one too) nor any not done or
//   being detached, and the machine shows as many disks that may be volumes' beyond its attached
//   volumes as it did before: every volume attached before and still listed has its disk (those
//   that no disk names now owe as many disks that left as every largest assignment of them to
//   disks listed before puts on disks that left, or, where that is more, as many as the disks
//   that left and may have been theirs outnumber what the volumes detached since can have had; a
//   volume that was being detached and reads `in-use` again with the attachment it had is
//   attached before);
// - and the disks, listed again after the cloud's answers, are the same disks as before them
//   (the same DISKSEQ and USEC_INITIALIZED under each name; at the reported path, the same node,
//   there at both looks).
// The node at the path that the attachment reported (`attachment_device`, for example
// "/dev/vdb"), when no disk of the listing holds that name and no node stood there before the
// attachment, is such a disk too, under the same proof: udev must have processed it, and its
// device path, serials and size (lsblk given that path) must fit as a listed disk's must.
//
// A disk that names the volume is taken whatever else is under way. A detachment from the machine
// that was under way before the attachment keeps a disk that names no volume in doubt while the
// cloud lists it; one that has not ended after `kStuckDetachmentSeconds` is stuck: a Warning names
// it, once for each volume in `stuck_detachments` (the task's memory, in and out; null: this
// lookup's alone), and until it ends only a disk that names the volume can be taken.
//
// The disks are scanned at once and then once a second, at most `scans` times in all (the disk
// may show up after the cloud reports the attachment). The failure's Error names the new disks
// in doubt and what kept them in doubt.
//
// 0 with `device` set to the device path ("/dev/vdc", below the test root in tests, or
// `attachment_device`); 1 when nothing was found, or when the volume id is empty or the
// attachment path is not a plain absolute path. `vm` only names the machine in messages.
int find_volume_device_by_serial(std::string const& volume_id, unsigned long long volume_gib,
                                 std::string const& attachment_device, StateBefore const* before,
                                 AttachmentsView const& cloud, std::string const& vm,
                                 std::string& device, unsigned int scans = 300,
                                 std::set<std::string>* stuck_detachments = nullptr);

// How long a detachment from the machine may take before it counts as stuck. The compute service
// drops an attachment from its list right after block storage has marked the volume `available`
// (one write after the other, seconds at most on a busy cloud), and a guest lets a disk go within
// seconds of the hypervisor's request. Clouds keep detachments that never end (a failed detach
// leaves its volume `detaching`; a reset leaves it `available` while the compute service still
// lists it): ten times what a real detachment takes is enough to tell the two apart, and short
// enough that an operator soon reads about it.
constexpr unsigned int kStuckDetachmentSeconds = 30;

// A volume's size as its record keeps it (whole GiB, as text); 0, which fits no disk, when it is
// not a plain number.
unsigned long long size_in_gib(std::string const& size);

}  // namespace openstack
