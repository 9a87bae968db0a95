#pragma once
// Every absolute path of the program is built here. Setting KREVANTO_ROOT to a directory moves
// them all below it, which is how tests run the program without touching /opt or /usr/bin.
#include <string>

namespace krevanto::paths {

// The value of KREVANTO_ROOT without a trailing '/', or empty.
std::string root();

// `absolute` (starting with '/') below the root.
std::string under_root(const std::string& absolute);

inline std::string krevanto_home() { return under_root("/opt/krevanto"); }
inline std::string bin_dir() { return under_root("/opt/krevanto/bin"); }
inline std::string etc_dir() { return under_root("/opt/krevanto/etc"); }
inline std::string log_dir() { return under_root("/opt/krevanto/log"); }
inline std::string var_dir() { return under_root("/opt/krevanto/var"); }
inline std::string tasks_dir() { return under_root("/opt/krevanto/var/tasks"); }
inline std::string lock_dir() { return under_root("/opt/krevanto/var/krevanto-modules"); }
inline std::string guest_script_default() {
  return "/opt/krevanto/scripts/zurozo.sh";
}  // inside the guest

inline std::string krfd() { return under_root("/opt/krevanto/bin/krfd"); }
inline std::string logger_config() { return under_root("/opt/krevanto/etc/kr_logger.config"); }
inline std::string zurozo_config() { return under_root("/opt/krevanto/etc/kr_module_zurozo.conf"); }
// The product's main configuration file and the log file it names when it names none.
inline std::string main_config() { return under_root("/opt/krevanto/etc/config.file"); }
inline std::string default_main_logfile() { return under_root("/opt/krevanto/log/Krevanto.log"); }
// Optional: the key of the keyed hashes (lock file names, host identity); first line only.
inline std::string hmac_key_file() { return under_root("/opt/krevanto/etc/krevanto_hmac.key"); }
inline std::string zurozo_restriction_list() {
  return under_root("/opt/krevanto/etc/krevanto_restriction.list.zurozo");
}

inline std::string virsh() { return under_root("/usr/bin/virsh"); }
inline std::string ssh() { return under_root("/usr/bin/ssh"); }
inline std::string scp() { return under_root("/usr/bin/scp"); }
inline std::string dd() { return under_root("/bin/dd"); }
inline std::string tar() { return under_root("/bin/tar"); }
inline std::string openssl() { return under_root("/usr/bin/openssl"); }
inline std::string lsblk() { return under_root("/usr/bin/lsblk"); }
inline std::string udevadm() { return under_root("/usr/bin/udevadm"); }
inline std::string machine_id() { return under_root("/etc/machine-id"); }
// The OpenNebula command-line tools and the programs that the OpenNebula functions run on this
// machine (on a machine's host they run over ssh with their plain system paths).
inline std::string onevm() { return under_root("/usr/bin/onevm"); }
inline std::string oneimage() { return under_root("/usr/bin/oneimage"); }
inline std::string onetemplate() { return under_root("/usr/bin/onetemplate"); }
inline std::string onedatastore() { return under_root("/usr/bin/onedatastore"); }
inline std::string onehost() { return under_root("/usr/bin/onehost"); }
inline std::string qemu_img() { return under_root("/usr/bin/qemu-img"); }
inline std::string md5sum() { return under_root("/usr/bin/md5sum"); }
inline std::string lvs() { return under_root("/usr/sbin/lvs"); }
inline std::string grep() { return under_root("/bin/grep"); }
inline std::string awk() { return under_root("/usr/bin/awk"); }
// Device nodes of the local disks ("<dev_dir>/vdb").
inline std::string dev_dir() { return under_root("/dev"); }

// Programs and kernel files of the block-device queries and file-system snapshots of the module
// host.
inline std::string stat_program() { return under_root("/usr/bin/stat"); }
inline std::string realpath_program() { return under_root("/usr/bin/realpath"); }
inline std::string cat_program() { return under_root("/bin/cat"); }
inline std::string grep_program() { return under_root("/bin/grep"); }
inline std::string mount_program() { return under_root("/bin/mount"); }
inline std::string umount_program() { return under_root("/bin/umount"); }
inline std::string lvcreate() { return under_root("/sbin/lvcreate"); }
inline std::string lvremove() { return under_root("/sbin/lvremove"); }
inline std::string lsmod() { return under_root("/sbin/lsmod"); }
inline std::string dbdctl() { return under_root("/usr/bin/dbdctl"); }
inline std::string proc_mounts() { return under_root("/proc/mounts"); }
inline std::string datto_info() { return under_root("/proc/datto-info"); }
// Hook scripts around the file-system snapshots run only from here.
inline std::string host_scripts_dir() { return under_root("/opt/krevanto/scripts"); }

// Key files that the archiver reads; they are also left out of every backup.
inline std::string master_key() { return under_root("/opt/krevanto/keys/master-key"); }
inline std::string secret_key_pem() { return under_root("/opt/krevanto/keys/secret-key.pem"); }

}  // namespace krevanto::paths
