// Saved server and volume records are read back by restores of older backups, so their text is
// checked to the byte.
#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>
#include <stdexcept>
#include <string>

#include "cloud/cloud_records.h"

namespace {

// Checks that server_conf and volume records round-trip through save_record_text and
// load_record_text as Boost text archive text, compared byte for byte with fixed strings. Strings
// are written as a byte count then the raw bytes, and collections as an element count then the
// elements, so blanks, line ends and UTF-8 come back unchanged. Loading refuses a wrong signature,
// a newer library version, short or empty text, and negative lengths with archive_exception.
// Lengths or counts larger than the remaining text, and text over kMaxSavedRecordBytes, are
// refused with std::length_error and a message naming the sizes. Server records of class version 0
// load without the anti-affinity group.
const std::string kHeader = "22 serialization::archive 19";

// One address, one security group and two attached volumes: enough to exercise nested records and
// string collections, whose exact text is kExampleServerText.
server_conf example_server() {
  server_conf sc;
  sc.id = "srv-a";
  sc.name = "web 1";
  vm_address address;
  address.ip_version = "4";
  address.addr = "10.0.0.5";
  address.type = "fixed";
  address.mac_addr = "fa:16:3e:00:00:01";
  address.network_id = "net-a";
  sc.addresses.push_back(address);
  sc.security_groups = {"default"};
  sc.volumes_attached = {"vol-a", "vol-b"};
  return sc;
}

volume example_volume() {
  volume v;
  v.id = "vol-a";
  v.size = "10";
  v.metadata = {{"k", "v"}};
  v.bootable = "true";
  volume_attachment attachment;
  attachment.attachment_id = "att-a";
  attachment.device = "/dev/vda";
  v.attachments.push_back(attachment);
  v.device_name = "vdb";
  return v;
}

// Strings appear as length then bytes, as in "5 srv-a" or "5 web 1", where the inner blank is
// counted. An empty string is "0" followed by its separating blank, hence the double blanks.
const std::string kExampleServerText =
    "22 serialization::archive 19 0 1 5 srv-a 5 web 1 0  0  0  0 0 0 0 0  0  0  0  0 0 1 0 0 0 1 4 "
    "8 10.0.0.5 5 fixed 17 fa:16:3e:00:00:01 5 net-a 0  0  0  0  0  0  0 0 1 0 7 default 0  0  0  "
    "0  0  2 0 5 vol-a 5 vol-b 0 ";
const std::string kExampleVolumeText =
    "22 serialization::archive 19 0 0 5 vol-a 0  2 10 0  0  0  0  0  0  0 0 1 0 0 0 1 k 1 v 0  4 "
    "true 0  0  0  0  0 0 1 0 0 0 5 att-a 0  8 /dev/vda 0  0 0 0  0  0  0  0  0  0  0  0  0  0  0 "
    " 0  0  3 vdb";
// A default server: every string has length 0 and every collection count 0.
const std::string kEmptyServerText =
    "22 serialization::archive 19 0 1 0  0  0  0  0  0 0 0 0 0  0  0  0  0 0 0 0 0  0  0  0  0  0  "
    "0 0 0 0 0  0  0  0  0  0 0 0 ";

TEST(CloudRecordText, SavedTextMatchesTheFileFormat) {
  EXPECT_EQ(save_record_text(example_server()), kExampleServerText);
  EXPECT_EQ(save_record_text(example_volume()), kExampleVolumeText);
  EXPECT_EQ(save_record_text(server_conf{}), kEmptyServerText);
}

TEST(CloudRecordText, ServerLoadsBackAndSavesTheSameText) {
  // Loading each text and saving it again must reproduce it exactly, and the loaded class version
  // must be 1.
  for (const std::string& text : {kExampleServerText, kEmptyServerText}) {
    server_conf loaded;
    load_record_text(text, loaded);
    EXPECT_EQ(loaded.class_version, 1u);
    EXPECT_EQ(save_record_text(loaded), text);
  }
  server_conf loaded;
  load_record_text(kExampleServerText, loaded);
  EXPECT_EQ(loaded.name, "web 1");
  ASSERT_EQ(loaded.addresses.size(), 1u);
  EXPECT_EQ(loaded.addresses[0].mac_addr, "fa:16:3e:00:00:01");
  EXPECT_EQ(loaded.addresses[0].network_id, "net-a");
  EXPECT_EQ(loaded.volumes_attached, (std::vector<std::string>{"vol-a", "vol-b"}));
}

TEST(CloudRecordText, VolumeLoadsBackAndSavesTheSameText) {
  volume loaded;
  load_record_text(kExampleVolumeText, loaded);
  EXPECT_EQ(loaded.class_version, 0u);
  EXPECT_EQ(loaded.device_name, "vdb");
  ASSERT_EQ(loaded.attachments.size(), 1u);
  EXPECT_EQ(loaded.attachments[0].device, "/dev/vda");
  EXPECT_EQ(loaded.attachments[0].host_name, "");
  EXPECT_EQ(save_record_text(loaded), kExampleVolumeText);
}

TEST(CloudRecordText, RawTextMembersKeepBlanksLineEndsAndUtf8) {
  server_conf sc;
  // 22 bytes: the blanks and the line end are written raw inside the counted string, not escaped.
  sc.name = "two  blanks\nand a line";
  sc.availability_zone = "z\xc3\xa9";  // "zé": three bytes
  sc.metadata = {{"note", "\"quoted value\""}};
  std::string text = save_record_text(sc);
  EXPECT_NE(text.find(" 22 two  blanks\nand a line "), std::string::npos);
  // The count is of bytes, so the two-byte é makes it 3.
  EXPECT_NE(text.find(" 3 z\xc3\xa9 "), std::string::npos);
  server_conf loaded;
  load_record_text(text, loaded);
  EXPECT_EQ(loaded.name, sc.name);
  EXPECT_EQ(loaded.availability_zone, sc.availability_zone);
  EXPECT_EQ(loaded.metadata, sc.metadata);
  EXPECT_EQ(save_record_text(loaded), text);
}

TEST(CloudRecordText, ClassInformationOfAnAddressComesOnlyBeforeTheFirst) {
  server_conf sc;
  vm_address a;
  a.addr = "10.0.0.1";
  vm_address b;
  b.addr = "10.0.0.2";
  sc.addresses = {a, b};
  std::string text = save_record_text(sc);
  // The count 2 is followed by the class information once; the second address starts directly with
  // its members, with no header of its own.
  EXPECT_NE(text.find(" 0 0 2 0 0 0 0  8 10.0.0.1 0  0  0  0  8 10.0.0.2 "), std::string::npos)
      << text;
  server_conf loaded;
  load_record_text(text, loaded);
  ASSERT_EQ(loaded.addresses.size(), 2u);
  EXPECT_EQ(loaded.addresses[1].addr, "10.0.0.2");
}

TEST(CloudRecordText, ServerOfClassVersionZeroLoadsWithoutGroup) {
  // Same record as the worked example, saved before the server group was captured.
  std::string old_text = kExampleServerText;
  // kHeader is 28 characters, so the replacement turns the " 0 1" that follows it into " 0 0",
  // marking a server record of class version 0.
  old_text.replace(kHeader.size(), 4, " 0 0");
  old_text.erase(old_text.size() - 3);  // drop the group: "0 " and its separating blank
  server_conf loaded;
  loaded.anti_affinity_group = "";
  load_record_text(old_text, loaded);
  EXPECT_EQ(loaded.class_version, 0u);
  EXPECT_EQ(loaded.anti_affinity_group, "");
  EXPECT_EQ(loaded.volumes_attached, (std::vector<std::string>{"vol-a", "vol-b"}));
}

TEST(CloudRecordText, TrailingLineEndLoadsTheSame) {
  volume loaded;
  // A line end after the last token is ignored, and saving gives back the text without it.
  load_record_text(kExampleVolumeText + "\n", loaded);
  EXPECT_EQ(save_record_text(loaded), kExampleVolumeText);
}

TEST(CloudRecordText, BadTextIsRefused) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::string newer = kExampleVolumeText;
  // Replaces the library version 19 at the end of the header with 20; the loader refuses text from
  // a newer archive version.
  newer.replace(kHeader.size() - 2, 2, "20");
  const Case cases[] = {
      {"other signature", "22 serialization::archivX 19 0 0"},
      {"newer library", newer},
      {"text ends early", kExampleVolumeText.substr(0, 60)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    volume loaded;
    EXPECT_THROW(load_record_text(c.text, loaded), boost::archive::archive_exception) << c.what;
  }
}

// `text` with its first `from` replaced by `to`, and cut after `to` when `cut` is set.
std::string altered(std::string text, const std::string& from, const std::string& to,
                    bool cut = false) {
  // The position of the replacement is kept so a cut can end the text right after the new token.
  const std::size_t at = text.find(from);
  text.replace(at, from.size(), to);
  if (cut) text.resize(at + to.size());
  return text;
}

TEST(CloudRecordText, LengthsAndCountsBeyondTheTextAreRefusedBeforeAnyMemoryIsTaken) {
  struct Case {
    const char* what;
    std::string text;
    bool server;
    std::string message;
  };
  server_conf with_metadata = example_server();
  with_metadata.metadata = {{"k", "v"}};
  // The metadata count 1 becomes four billion while the text still holds a single pair.
  const std::string many_pairs =
      altered(save_record_text(with_metadata), " 1 0 0 0 1 k", " 4000000000 0 0 0 1 k");
  // 10 is the digit count of 4000000000, so after_count is the first byte after the count; the
  // message names the bytes left from there.
  const std::size_t after_count = many_pairs.find("4000000000") + 10;
  // "name one byte longer": after "12" only " web 1" remains, 6 bytes. "attachments beyond the
  // text": the cut leaves " 0 0 0 5 att-a", 14 bytes, after the count of 100.
  const Case cases[] = {
      {"id of 1.5 GB", kHeader + " 0 0 1500000000", false,
       "the record names a string of 1500000000 bytes where its text holds only 0 more"},
      {"name one byte longer than the rest", kHeader + " 0 1 5 srv-a 12 web 1", true,
       "the record names a string of 12 bytes where its text holds only 6 more"},
      {"metadata of four billion pairs", many_pairs, true,
       "the record names a collection of 4000000000 elements where its text holds only " +
           std::to_string(many_pairs.size() - after_count) + " more bytes"},
      {"attachments beyond the text",
       altered(kExampleVolumeText, " 1 0 0 0 5 att-a", " 100 0 0 0 5 att-a", true), false,
       "the record names a collection of 100 elements where its text holds only 14 more bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      if (c.server) {
        server_conf loaded;
        load_record_text(c.text, loaded);
      } else {
        volume loaded;
        load_record_text(c.text, loaded);
      }
      // Reached only when the load returned instead of refusing the text.
      ADD_FAILURE() << "read";
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// A volume whose saved text is exactly `bytes` long: one metadata value fills it up.
volume volume_of_text_size(std::size_t bytes) {
  volume v = example_volume();
  // The text size with the one-character value "v".
  const std::size_t base = save_record_text(v).size();  // with the value "v"
  // The value's length token grows by a digit at each power of ten: find the value length that
  // makes the whole text `bytes` long.
  std::size_t length = bytes - base + 1;
  // Each round corrects the length by how far the last text missed. If the base were 300 and bytes
  // 1048576, the first try of 1048277 overshoots by 6 because its length token has six more
  // digits; the second try, 1048271, lands exactly.
  for (int round = 0; round < 3; ++round) {
    v.metadata[0].second.assign(length, 'v');
    const std::size_t size = save_record_text(v).size();
    length = length + bytes - size;
  }
  v.metadata[0].second.assign(length, 'v');
  return v;
}

TEST(CloudRecordText, TheBoundOfASavedRecord) {
  // The cloud bounds neither: Cinder caps a metadata key and a value at 255 characters each,
  // and nothing caps their number.
  for (const std::size_t bytes : {kMaxSavedRecordBytes - 1, kMaxSavedRecordBytes}) {
    SCOPED_TRACE(bytes);
    // Both the size just under the bound and the bound itself must load and save back unchanged.
    const std::string text = save_record_text(volume_of_text_size(bytes));
    ASSERT_EQ(text.size(), bytes);
    volume loaded;
    load_record_text(text, loaded);
    EXPECT_EQ(save_record_text(loaded), text);
  }
  // One byte over the bound must be refused.
  const std::string over = save_record_text(volume_of_text_size(kMaxSavedRecordBytes + 1));
  ASSERT_EQ(over.size(), kMaxSavedRecordBytes + 1);
  volume loaded;
  try {
    load_record_text(over, loaded);
    ADD_FAILURE() << "read";
  } catch (const std::length_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the record text of 1048577 bytes is longer than a saved record may be (1048576 "
              "bytes)");
  }
  EXPECT_TRUE(loaded.id.empty());  // refused before anything is read
  // Text beyond a complete record counts too: the bound is that of the whole file.
  server_conf server;
  // A complete record padded with blanks past the bound is refused as well.
  EXPECT_THROW(
      load_record_text(kExampleServerText + std::string(kMaxSavedRecordBytes, ' '), server),
      std::length_error);
}

TEST(CloudRecordText, NegativeLengthIsBadText) {
  volume loaded;
  // A negative length is malformed text, so it raises archive_exception rather than the
  // std::length_error of an oversize length.
  EXPECT_THROW(load_record_text(kHeader + " 0 0 -1 a", loaded), boost::archive::archive_exception);
}

}  // namespace
