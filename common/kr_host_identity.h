#pragma once
// A stable identity of this host, and a reversible string encryption keyed by it: a text
// encrypted here can be decrypted on this host only (same node name, machine id and system).
#include <string>

namespace kr_utils_common::server {

// 64 lower-case hexadecimal digits: HMAC-SHA-256, under the product's keyed-hash key
// (krevanto::hash::hmac_key()), of node name + machine id + system name.
std::string hardware_id();

// The identity of a host with these names; hardware_id() takes them from uname and the first line
// of the machine-id file (empty when it cannot be opened).
std::string hardware_id_of(const std::string& nodename, const std::string& machine_id,
                           const std::string& sysname);

// Replaces `text` by the hexadecimal form of its encryption: the text padded with 1 to 16 NUL
// bytes to a whole number of blocks, so 32 * (length / 16 + 1) digits. Throws
// krevanto::crypto::CipherUnavailable (after an Error) when the cipher cannot run.
void encrypt_string(std::string& text);

// The reverse of encrypt_string: reads pairs of hexadecimal digits (either case; a pair that does
// not start with a digit counts as 0; a last unpaired digit is ignored) and replaces `text` by the
// decrypted bytes up to the first NUL byte. A text from another host decrypts to unrelated bytes.
void decrypt_string(std::string& text);

}  // namespace kr_utils_common::server
