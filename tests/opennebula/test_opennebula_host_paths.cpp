// Link targets, domain disk devices, backing chains and virtual sizes, here and on a VM's host.
#include <unistd.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include "common/kr_utils_common.h"
#include "one_double_fixture.h"
#include "opennebula/opennebula_host_paths.h"

using namespace kr_opennebula_common;
using Words = std::vector<std::string>;

namespace {

// Builds qemu-img info JSON from raw text. file and backing are not escaped, so callers escape
// quotes themselves. virtual_size is inserted unquoted, so passing "\"big\"" gives a string value
// where a number is expected. An empty backing leaves out both backing keys, which marks the end
// of a chain.
std::string qemu_img_json(const std::string& file, const std::string& backing,
                          const std::string& virtual_size = "10737418240") {
  std::string json = "{\n    \"virtual-size\": " + virtual_size + ",\n    \"filename\": \"" + file +
                     "\",\n    \"format\": \"qcow2\",\n";
  if (!backing.empty())
    json += "    \"full-backing-filename\": \"" + backing + "\",\n    \"backing-filename\": \"" +
            backing + "\",\n";
  return json + "    \"dirty-flag\": false\n}\n";
}

// vda and vdaa share a prefix, so matching a target must compare the whole column. The doubled
// slash in the sources must come back unchanged.
const char* const kDomblklist =
    " Target   Source\n"
    "------------------------------------------------\n"
    " vda      /var/lib/one//datastores/0/42/disk.0\n"
    " vdaa     /dev/vg/lv-one-7\n"
    " vdb      /var/lib/one//datastores/0/42/disk.1\n";

}  // namespace

class OneHostPaths : public OneDoubleTest {
 protected:
  void SetUp() override {
    OneDoubleTest::SetUp();
    // node_ is this machine's node name, which lets cases compare how the functions treat the
    // local host against an empty host and a remote one.
    node_ = kr_utils_common::get_nodename();
  }
  // An image on host h1 that is no link, with its backing file (none when empty).
  void answer_image_on_h1(const std::string& image, const std::string& backing) {
    // readlink -f answers with the image itself, meaning the image is not a link; qemu-img then
    // reports the given backing file.
    answer({"ssh", "root@h1", "/bin/readlink", "-f", image}, image + "\n");
    answer({"ssh", "root@h1", "/usr/bin/qemu-img", "info", image, "--output=json"},
           qemu_img_json(image, backing));
  }
  std::string node_;
};

// The chain is disk.0 -> ../images/middle -> real.qcow2, and every host and follow_all combination
// reaches real.qcow2.
TEST_F(OneHostPaths, LocalLinksResolveEveryStep) {
  const std::string real = write_file("/images/real.qcow2", "x");
  link("/images/middle", "real.qcow2");
  const std::string path = link("/vm/disk.0", "../images/middle");

  for (const std::string& host : {std::string(), node_}) {
    for (bool follow_all : {false, true}) {
      log.clear();
      std::string target;
      EXPECT_EQ(read_file_link(path, target, host, follow_all), 0);
      EXPECT_EQ(target, real);
      EXPECT_TRUE(log.has("Info", "The path: '" + path + "' is a link to " + real)) << log.all();
    }
  }
  // An empty host and the node name both resolve links here without running any outside program.
  EXPECT_TRUE(calls().empty());
}

TEST_F(OneHostPaths, LocalPathThatIsNoLinkIsItsOwnTarget) {
  const std::string path = write_file("/images/plain", "x");
  std::string target;
  EXPECT_EQ(read_file_link(path, target, "", true), 0);
  EXPECT_EQ(target, path);
  // A path that is not a link is returned as it is and logs no Info line.
  EXPECT_EQ(log.count("Info"), 0);
}

TEST_F(OneHostPaths, LocalDanglingLinkFails) {
  const std::string path = link("/vm/disk.1", "gone");
  std::string target;
  // A link whose target is missing makes the function return 1 with exactly one Error.
  EXPECT_EQ(read_file_link(path, target, "", true), 1);
  EXPECT_EQ(log.count("Error"), 1) << log.all();
  EXPECT_TRUE(log.has("Error", "read_file_link")) << log.all();
}

TEST_F(OneHostPaths, RemoteLinksAskReadlinkOnTheHost) {
  // The apostrophe and blanks must reach the host as one argument, since the answer matches only
  // this exact vector.
  const std::string odd = "/var/lib/one/it's a disk";
  answer({"ssh", "root@h1", "/bin/readlink", "-f", odd}, "/dev/vg/lv-one-7\n");
  // Without follow_all, plain readlink is run and its status 1 for a non-link is a failure. With
  // follow_all, readlink -f answers with an empty line and the path becomes its own target.
  answer({"ssh", "root@h1", "/bin/readlink", "/plain"}, "", 1);  // readlink: no link
  answer({"ssh", "root@h1", "/bin/readlink", "-f", "/plain"}, "\n");

  std::string target;
  EXPECT_EQ(read_file_link(odd, target, "h1", true), 0);
  EXPECT_EQ(target, "/dev/vg/lv-one-7");
  EXPECT_TRUE(log.has("Info", "The path: '" + odd + "' is a link to /dev/vg/lv-one-7"));

  target.clear();
  EXPECT_EQ(read_file_link("/plain", target, "h1", false), 1);
  EXPECT_TRUE(log.has("Error", ": can't run readlink for /plain")) << log.all();

  target.clear();
  EXPECT_EQ(read_file_link("/plain", target, "h1", true), 0);
  EXPECT_EQ(target, "/plain");
  // Three calls, one for each read_file_link above.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(OneHostPaths, TargetDevicePathFromTheRunningDomain) {
  struct Case {
    std::string host;
    Words virsh;
    std::string target;
    std::string device_file;
  } cases[] = {
      {node_, {"virsh", "domblklist", "one-42"}, "vdb", "/var/lib/one//datastores/0/42/disk.1"},
      {"h1",
       {"virsh", "-q", "-c", "qemu+ssh://root@h1/system", "-q", "domblklist", "one-42"},
       "vdb",
       "/var/lib/one//datastores/0/42/disk.1"},
      // An empty host takes the remote form here.
      {"",
       {"virsh", "-q", "-c", "qemu+ssh://root@/system", "-q", "domblklist", "one-42"},
       "vdb",
       "/var/lib/one//datastores/0/42/disk.1"},
      // The target column matches exactly: vda is not vdaa.
      {"h1",
       {"virsh", "-q", "-c", "qemu+ssh://root@h1/system", "-q", "domblklist", "one-42"},
       "vda",
       "/var/lib/one//datastores/0/42/disk.0"},
      {"h1",
       {"virsh", "-q", "-c", "qemu+ssh://root@h1/system", "-q", "domblklist", "one-42"},
       "vdaa",
       "/dev/vg/lv-one-7"},
      // A source with a blank stays whole.
      {node_, {"virsh", "domblklist", "one-43"}, "sda", "/var/lib/one/my disk.iso"},
  };
  // Each case's virsh vector gets one answer of its own. The h1 vector is answered three times,
  // once for each of its cases in turn, and one-43 gets its own table first.
  answer({"virsh", "domblklist", "one-43"},
         " Target   Source\n---------------------------\n sda      /var/lib/one/my disk.iso\n");
  for (const Case& c : cases) answer(c.virsh, kDomblklist);
  for (const Case& c : cases) {
    log.clear();
    opennebula_device_info device;
    device.target = c.target;
    device.tm_mad = TM_MAD_QCOW2;
    // The last word of each virsh vector is the domain name, so the cases give it only once.
    EXPECT_EQ(get_target_device_path(c.host, c.virsh.back(), device), 0) << c.host;
    EXPECT_EQ(device.device_file, c.device_file);
    EXPECT_TRUE(log.has("Info", "A VM device found, TM_MAD: qcow2, target: " + c.target +
                                    ", device file: " + c.device_file))
        << log.all();
  }
  // Every virsh call, local or remote, ran with LANG=C.
  for (const Call& call : calls()) EXPECT_EQ(call.lang, "C");
}

TEST_F(OneHostPaths, TargetThatTheDomainLacks) {
  answer({"virsh", "domblklist", "one-42"}, kDomblklist);
  opennebula_device_info device;
  device.target = "vdz";
  device.device_file = "before";
  // A target missing from the table returns 1 and leaves device_file as it was.
  EXPECT_EQ(get_target_device_path(node_, "one-42", device), 1);
  EXPECT_EQ(device.device_file, "before");
  ASSERT_EQ(log.lines().size(), 3u) << log.all();
  EXPECT_TRUE(log.has("Error", ": unable to get source path for device: vdz"));
  // The logged command names the program below the test root and puts the domain name in single
  // quotes.
  EXPECT_EQ(log.lines()[1], "Error: Probably the following command failed: LANG=C " +
                                under_root("/usr/bin/virsh") + " domblklist 'one-42'");
  EXPECT_EQ(log.lines()[2],
            "Error: Please make sure that all configurations settings from Krevanto module "
            "instruction have been performed");
}

TEST_F(OneHostPaths, TargetDevicePathRefusals) {
  answer({"virsh", "domblklist", "one-42"}, kDomblklist);
  // h2's virsh fails with status 1, so its case must report the failure, not a missing target.
  answer({"virsh", "-q", "-c", "qemu+ssh://root@h2/system", "-q", "domblklist", "one-42"},
         "error: failed to connect to the hypervisor\n", 1);
  struct Case {
    std::string host;
    std::string target;
    Words errors;
  } cases[] = {
      // An empty target would be found in every line.
      {node_, "", {": got empty disk target"}},
      // The host is part of the URI: what is no plain host name could name another connection.
      {"h1/system?command=/tmp/x", "vda", {": wrong host name: h1/system?command=/tmp/x"}},
      {"root@h1", "vda", {": wrong host name: root@h1"}},
      {"-h1", "vda", {": wrong host name: -h1"}},
      // A failing virsh is a failure of its own, not a missing target.
      {"h2",
       "vda",
       {": can't get domblklist for vda",
        "Command output: error: failed to connect to the hypervisor"}},
      // The table's header is no disk.
      {node_, "Target", {": unable to get source path for device: Target"}},
  };
  for (const Case& c : cases) {
    log.clear();
    opennebula_device_info device;
    device.target = c.target;
    device.device_file = "before";
    // Every refusal returns 1 and leaves device_file untouched.
    EXPECT_EQ(get_target_device_path(c.host, "one-42", device), 1) << c.host;
    EXPECT_EQ(device.device_file, "before");
    for (const std::string& error : c.errors) EXPECT_TRUE(log.has("Error", error)) << log.all();
  }
  // Only the h2 case and the "Target" case run virsh; an empty target and the bad host names are
  // refused before any program runs.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(OneHostPaths, LocalBackingChain) {
  const std::string image = write_file("/images/image.qcow2", "top");
  const std::string base = write_file("/images/base.qcow2", "base");
  const std::string disk = link("/vm/disk.0", image);
  answer({"qemu-img", "info", image, "--output=json"}, qemu_img_json(image, base));
  answer({"qemu-img", "info", base, "--output=json"}, qemu_img_json(base, ""));

  // The chain is appended to, so "earlier" stays in front. The walk starts at the link's target
  // image, not at disk.0.
  std::vector<std::string> chain{"earlier"};
  EXPECT_EQ(fill_backing_image_chain(disk, chain, false, ""), 0);
  EXPECT_EQ(chain, (Words{"earlier", image, base}));
  EXPECT_TRUE(log.has("Info", "Adding to backing image chain: " + image));
  EXPECT_TRUE(log.has("Info", "Adding to backing image chain: " + base));
  EXPECT_EQ(log.count("Error"), 0) << log.all();
}

TEST_F(OneHostPaths, BackingChainOnAHost) {
  // The node name still asks qemu-img over ssh; its links resolve here.
  const std::string image = write_file("/images/image.qcow2", "top");
  // With force_share the command gains --force-share. For the node name no readlink call is
  // answered, so the link is resolved locally.
  answer({"ssh", "root@" + node_, "/usr/bin/qemu-img", "info", "--force-share", image,
          "--output=json"},
         qemu_img_json(image, ""));
  std::vector<std::string> chain;
  EXPECT_EQ(fill_backing_image_chain(image, chain, true, node_), 0);
  EXPECT_EQ(chain, (Words{image}));

  // Another host: links and images are read there.
  answer({"ssh", "root@h1", "/bin/readlink", "-f", "/ds/0/42/disk.0"}, "/ds/1/top\n");
  answer({"ssh", "root@h1", "/usr/bin/qemu-img", "info", "/ds/1/top", "--output=json"},
         qemu_img_json("/ds/1/top", "/ds/1/base"));
  answer_image_on_h1("/ds/1/base", "");
  chain.clear();
  EXPECT_EQ(fill_backing_image_chain("/ds/0/42/disk.0", chain, false, "h1"), 0);
  EXPECT_EQ(chain, (Words{"/ds/1/top", "/ds/1/base"}));
}

TEST_F(OneHostPaths, BackingChainFailures) {
  answer_image_on_h1("/a", "/b");
  // Resolving the backing file /b fails, so the walk returns 1 while /a stays in the chain.
  answer({"ssh", "root@h1", "/bin/readlink", "-f", "/b"}, "", 1);
  std::vector<std::string> chain;
  EXPECT_EQ(fill_backing_image_chain("/a", chain, false, "h1"), 1);
  EXPECT_EQ(chain, (Words{"/a"}));  // what was found stays
  EXPECT_TRUE(log.has("Error", ": can't read link for file/b")) << log.all();

  // An answer that holds no image description tells no backing file.
  log.clear();
  // The qemu-img answer is not JSON, so it gives no backing file and the function returns 1.
  answer({"ssh", "root@h1", "/bin/readlink", "-f", "/c"}, "/c\n");
  answer({"ssh", "root@h1", "/usr/bin/qemu-img", "info", "/c", "--output=json"},
         "full-backing-filename: /d\n");
  chain.clear();
  EXPECT_EQ(fill_backing_image_chain("/c", chain, false, "h1"), 1);
  EXPECT_EQ(chain, (Words{"/c"}));
  EXPECT_TRUE(log.has("Error", ": can't find backing filename")) << log.all();
  EXPECT_TRUE(log.has("Error", "Command output: full-backing-filename: /d")) << log.all();
}

TEST_F(OneHostPaths, BackingChainWhoseQemuImgFails) {
  // Here and on a host, a qemu-img that cannot read an image fails the chain with its own words;
  // it is not the end of the chain.
  const std::string image = write_file("/images/image.qcow2", "top");
  const std::string base = write_file("/images/base.qcow2", "base");
  answer({"qemu-img", "info", image, "--output=json"}, qemu_img_json(image, base));
  // base is already in the chain when qemu-img fails on it, so the expected chain ends with base.
  answer({"qemu-img", "info", base, "--output=json"}, "", 1,
         "qemu-img: Could not open '" + base + "': Permission denied\n");
  std::vector<std::string> chain;
  EXPECT_EQ(fill_backing_image_chain(image, chain, false, ""), 1);
  EXPECT_EQ(chain, (Words{image, base}));
  EXPECT_TRUE(log.has(
      "Error", ": the following command produced an error: " + under_root("/usr/bin/qemu-img") +
                   " info '" + base + "' --output=json"))
      << log.all();
  EXPECT_TRUE(log.has("Error",
                      "Command output: qemu-img: Could not open '" + base + "': Permission denied"))
      << log.all();

  log.clear();
  answer({"ssh", "root@h1", "/bin/readlink", "-f", "/a"}, "/a\n");
  answer({"ssh", "root@h1", "/usr/bin/qemu-img", "info", "/a", "--output=json"}, "", 1,
         "qemu-img: Could not open '/a': No such file or directory\n");
  chain.clear();
  EXPECT_EQ(fill_backing_image_chain("/a", chain, false, "h1"), 1);
  // The remote image stays in the chain even though qemu-img failed on it.
  EXPECT_EQ(chain, (Words{"/a"}));
  EXPECT_TRUE(log.has("Error", "Command output: qemu-img: Could not open '/a'")) << log.all();
}

TEST_F(OneHostPaths, BackingFileNamesStayWhole) {
  const std::string image = write_file("/images/top image.qcow2", "top");
  const std::string base = write_file("/images/base \"quoted\" image.qcow2", "base");
  std::string escaped_base = base;
  boost::algorithm::replace_all(escaped_base, "\"", "\\\"");
  // Whatever else reaches the output around qemu-img's answer is passed over.
  answer({"qemu-img", "info", image, "--output=json"},
         "warning: something to say\n" + qemu_img_json(image, escaped_base));
  // The JSON answers carry escaped quotes, but the chain holds base with plain quotes, so the
  // backing name is taken out of its JSON escaping.
  answer({"qemu-img", "info", base, "--output=json"}, qemu_img_json(escaped_base, ""));
  std::vector<std::string> chain;
  EXPECT_EQ(fill_backing_image_chain(image, chain, false, ""), 0) << log.all();
  EXPECT_EQ(chain, (Words{image, base}));
}

TEST_F(OneHostPaths, BackingChainThatComesBackEnds) {
  // /a points back to /b and /b to /a, so the walk stops at the second /a instead of looping
  // forever.
  answer_image_on_h1("/a", "/b");
  answer_image_on_h1("/b", "/a");
  std::vector<std::string> chain;
  EXPECT_EQ(fill_backing_image_chain("/a", chain, false, "h1"), 1);
  EXPECT_EQ(chain, (Words{"/a", "/b"}));
  EXPECT_TRUE(log.has("Error", ": backing image chain comes back to /a")) << log.all();
}

// An empty host runs qemu-img here. The node name also runs it here, with --force-share, and no
// ssh call is answered for it. h1 runs it over ssh.
TEST_F(OneHostPaths, VirtualSize) {
  struct Case {
    std::string host;
    bool force_share;
    Words command;
    std::string size_text;
    std::uint64_t size;
  } cases[] = {
      {"", false, {"qemu-img", "info", "/img", "--output=json"}, "10737418240", 10737418240ull},
      {node_, true, {"qemu-img", "info", "--force-share", "/img", "--output=json"}, "16", 16},
      {"h1",
       false,
       {"ssh", "root@h1", "/usr/bin/qemu-img", "info", "/img", "--output=json"},
       "1048576",
       1048576},
  };
  for (const Case& c : cases) {
    answer(c.command, qemu_img_json("/img", "", c.size_text));
    std::uint64_t size = 0;
    EXPECT_EQ(get_image_virtual_size("/img", c.force_share, c.host, size), 0) << c.host;
    EXPECT_EQ(size, c.size) << c.host;
  }
}

TEST_F(OneHostPaths, RelativeImageNamesStayFileNames) {
  // A relative name that qemu-img would read as an option, or as a protocol that reaches out to
  // the network, names a file of the working directory all the same, here and on a host.
  for (const std::string name : {"-x", "--output=human", "-U", "nbd:10.0.0.9:10809", "disk.0"}) {
    // Every answer expects "./" in front of the name, so the program always receives a path rather
    // than an option or a protocol.
    const std::string file = "./" + name;
    answer({"qemu-img", "info", file, "--output=json"}, qemu_img_json(file, ""));
    answer({"ssh", "root@h1", "/usr/bin/qemu-img", "info", file, "--output=json"},
           qemu_img_json(file, "", "16"));
    std::uint64_t size = 0;
    EXPECT_EQ(get_image_virtual_size(name, false, "", size), 0) << name << log.all();
    // The local answer uses the default size from qemu_img_json and the remote one uses 16, so
    // each check shows which call was served.
    EXPECT_EQ(size, 10737418240ull) << name;
    EXPECT_EQ(get_image_virtual_size(name, false, "h1", size), 0) << name << log.all();
    EXPECT_EQ(size, 16u) << name;

    std::vector<std::string> chain;
    EXPECT_EQ(fill_backing_image_chain(name, chain, false, ""), 0) << name << log.all();
    EXPECT_EQ(chain, (Words{name}));
    // On a host the link is resolved first, which gives the name as the host sees it.
    answer({"ssh", "root@h1", "/bin/readlink", "-f", file}, "/root/" + name + "\n");
    answer_image_on_h1("/root/" + name, "");
    chain.clear();
    EXPECT_EQ(fill_backing_image_chain(name, chain, false, "h1"), 0) << name << log.all();
    EXPECT_EQ(chain, (Words{"/root/" + name}));
  }
}

// The top-level virtual-size is taken over the child's 197120, giving 1073741824.
TEST_F(OneHostPaths, VirtualSizeOfTheImageItself) {
  // Newer qemu-img versions describe the image's child nodes too, each with a size of its own.
  answer({"qemu-img", "info", "/img", "--output=json"},
         "{\n    \"children\": [\n        {\n            \"name\": \"file\",\n"
         "            \"info\": {\n                \"children\": [\n                ],\n"
         "                \"virtual-size\": 197120,\n                \"filename\": \"/img\"\n"
         "            }\n        }\n    ],\n    \"virtual-size\": 1073741824,\n"
         "    \"filename\": \"/img\"\n}\n");
  std::uint64_t size = 0;
  EXPECT_EQ(get_image_virtual_size("/img", false, "", size), 0);
  EXPECT_EQ(size, 1073741824u);
}

TEST_F(OneHostPaths, VirtualSizeFailures) {
  answer({"qemu-img", "info", "/none", "--output=json"}, "", 1,
         "qemu-img: Could not open '/none'\n");
  std::uint64_t size = 7;
  // A failing qemu-img returns 1 and leaves size at its earlier value, 7.
  EXPECT_EQ(get_image_virtual_size("/none", false, "", size), 1);
  EXPECT_EQ(size, 7u);
  EXPECT_TRUE(log.has("Error", ": the following command produced an error: " +
                                   under_root("/usr/bin/qemu-img") + " info '/none' --output=json"))
      << log.all();
  EXPECT_TRUE(log.has("Error", "Command output: qemu-img: Could not open '/none'")) << log.all();

  // Valid JSON without a virtual-size key is also a failure, reported as an empty virtual size.
  answer({"qemu-img", "info", "/sizeless", "--output=json"}, "{\"filename\": \"/sizeless\"}\n");
  EXPECT_EQ(get_image_virtual_size("/sizeless", false, "", size), 1);
  EXPECT_TRUE(log.has("Error", ": got empty virtual size for image: /sizeless")) << log.all();

  // A size that is no number reaches the caller as the conversion's exception.
  answer({"qemu-img", "info", "/odd", "--output=json"}, qemu_img_json("/odd", "", "\"big\""));
  EXPECT_THROW(get_image_virtual_size("/odd", false, "", size), std::invalid_argument);
}
