// Image and datastore queries through oneimage and onedatastore.
#include "common/kr_paths.h"
#include "one_documents.h"
#include "opennebula/opennebula_images.h"

using namespace kr_opennebula_common;
using Words = std::vector<std::string>;

// Adds nothing to OneImageCase; it only gives the image and datastore tests their suite name.
class OneImages : public OneImageCase {};

TEST_F(OneImages, NameIdAndSource) {
  // Image 7 has two NAME elements and an escaped ampersand in SOURCE, so the name check shows
  // every NAME is joined without a separator ("disk one" + "-b") and the source check shows
  // entities are decoded.
  image("7", "<ID>7</ID><NAME>disk one</NAME><NAME>-b</NAME><SOURCE>a &amp; b</SOURCE>");
  // Image 8 has ID, NAME and SOURCE present but empty: for the name and the source that counts as
  // success with an empty result, not as a missing value.
  image("8", "<ID/><NAME/><SOURCE/>");
  image("9", "<NAME>x</NAME>");
  // The key holds a space and an apostrophe; the id lookup only succeeds if it reaches oneimage as
  // one argument.
  image("it's 10", "<ID>10</ID>");

  // Starting from "old" shows that each successful getter overwrites the output rather than
  // appending to it.
  std::string value = "old";
  EXPECT_EQ(get_image_name("7", value), 0);
  EXPECT_EQ(value, "disk one-b");  // every NAME, joined
  EXPECT_EQ(get_image_name("8", value), 0);
  EXPECT_EQ(value, "");

  EXPECT_EQ(get_image_id("7", value), 0);
  EXPECT_EQ(value, "7");
  EXPECT_EQ(get_image_id("it's 10", value), 0);  // the name arrives whole
  EXPECT_EQ(value, "10");
  value = "old";
  // Image 9 has no ID element: get_image_id returns 1, empties the output and logs a line naming
  // the image.
  EXPECT_EQ(get_image_id("9", value), 1);
  EXPECT_EQ(value, "");
  EXPECT_TRUE(log.has("Error", ": got empty ID for image 9")) << log.all();

  EXPECT_EQ(get_image_source("7", value), 0);
  EXPECT_EQ(value, "a & b");
  EXPECT_EQ(get_image_source("8", value), 0);
  EXPECT_EQ(value, "");
  // The log is cleared so that the Error count below covers only the source lookup on image 9.
  log.clear();
  // Unlike get_image_id, the source getter leaves its output untouched ("kept") when SOURCE is
  // absent, and it logs no line of its own.
  value = "kept";
  EXPECT_EQ(get_image_source("9", value), 1);  // no SOURCE: no line of its own
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(log.count("Error"), 0) << log.all();
}

TEST_F(OneImages, State) {
  image("1", "<STATE>1</STATE>");
  image("2", "<NAME>x</NAME>");
  image("3", "<STATE>ready</STATE>");
  // The 42 sentinel shows that a missing STATE returns 1 and leaves the caller's value unchanged.
  int state = 42;
  EXPECT_EQ(get_image_state("1", state), 0);
  EXPECT_EQ(state, 1);
  state = 42;
  EXPECT_EQ(get_image_state("2", state), 1);
  EXPECT_EQ(state, 42);
  EXPECT_TRUE(log.has("Error", ": Got empty STATE for image 2")) << log.all();
  // No handler: the conversion error reaches the caller.
  EXPECT_THROW(get_image_state("3", state), std::invalid_argument);
}

TEST_F(OneImages, FailedCommandsAndDocuments) {
  // Expected log lines name oneimage by the path under_root gives, which is the path the library
  // logs the command with.
  const std::string oneimage = under_root("/usr/bin/oneimage");
  // answer scripts the reply to the argv oneimage show 5 -x: this output with exit status 255, so
  // the name query fails as a command failure.
  answer({"oneimage", "show", "5", "-x"}, "[one.image.info] Error getting image [5].\n", 255);
  std::string value = "kept";
  EXPECT_EQ(get_image_name("5", value), 1);
  EXPECT_EQ(value, "kept");
  // The whole log is compared: the first line carries the function signature and the command with
  // the id single-quoted, and the second carries the tool's output without its newline.
  EXPECT_EQ(
      log.lines(),
      (Words{"Error: int kr_opennebula_common::get_image_name(const std::string&, std::string&): "
             "command " +
                 oneimage + " show '5' -x",
             "Error: [one.image.info] Error getting image [5]."}))
      << log.all();

  log.clear();
  // The source getter reports the same failure in the "command was:" form with a "Command output:"
  // line, so each getter has its own wording.
  EXPECT_EQ(get_image_source("5", value), 1);
  EXPECT_TRUE(log.has("Error", ": command was: " + oneimage + " show '5' -x")) << log.all();
  EXPECT_TRUE(log.has("Error", "Command output: [one.image.info]")) << log.all();

  log.clear();
  // Well-formed XML whose root is VM fails the root check for IMAGE, even though it holds an ID.
  answer({"oneimage", "show", "6", "-x"}, "<VM><ID>6</ID></VM>");
  EXPECT_EQ(get_image_id("6", value), 1);
  EXPECT_TRUE(log.has("Error", ": document of the wrong type, root node != IMAGE")) << log.all();

  log.clear();
  // Output that is no XML makes the list getter return 1 with its own parse message.
  answer({"oneimage", "list", "-x"}, "no xml");
  std::vector<std::string> ids;
  EXPECT_EQ(get_image_list(ids), 1);
  EXPECT_TRUE(log.has("Error", ": Document not parsed successfully")) << log.all();
}

TEST_F(OneImages, ListsAppend) {
  // The pool mixes IMAGE and VM elements; only IMAGE children are collected, so ID 9 and name c
  // never appear.
  image_pool(
      "<IMAGE><ID>3</ID><NAME>a</NAME></IMAGE><IMAGE><ID>5</ID><NAME>b</NAME></IMAGE>"
      "<VM><ID>9</ID><NAME>c</NAME></VM>");
  // Both list getters start from a vector holding "earlier" to show that they append rather than
  // replace.
  std::vector<std::string> values{"earlier"};
  EXPECT_EQ(get_image_list(values), 0);
  EXPECT_EQ(values, (Words{"earlier", "3", "5"}));
  values = {"earlier"};
  EXPECT_EQ(get_available_image_names(values), 0);
  EXPECT_EQ(values, (Words{"earlier", "a", "b"}));
  EXPECT_TRUE(does_image_name_exist("b"));
  EXPECT_FALSE(does_image_name_exist("c"));  // a VM's name is no image's
  EXPECT_FALSE(does_image_name_exist("B"));
  // The vector ends non-empty here, so no empty-list warning is logged.
  EXPECT_EQ(log.count("Warning"), 0);
}

TEST_F(OneImages, EmptyImagePool) {
  image_pool("");
  // An empty pool adds nothing, yet "earlier" keeps the vector non-empty and no warning appears:
  // the warning follows the vector's final size, not the number of names found.
  std::vector<std::string> names{"earlier"};
  EXPECT_EQ(get_available_image_names(names), 0);
  EXPECT_EQ(log.count("Warning"), 0);
  // Once the vector is cleared, the same empty pool leaves it empty: the call still returns 0 but
  // logs the warning.
  names.clear();
  EXPECT_EQ(get_available_image_names(names), 0);
  EXPECT_TRUE(log.has("Warning", ": got empty list of image names")) << log.all();
}

TEST_F(OneImages, ImageNamesWhenTheToolFails) {
  // The list command exits with status 1; the names getter returns 1 with a "produced an error"
  // report, and does_image_name_exist then answers false instead of failing.
  answer({"oneimage", "list", "-x"}, "denied\n", 1);
  std::vector<std::string> names;
  EXPECT_EQ(get_available_image_names(names), 1);
  EXPECT_TRUE(log.has(
      "Error", ": command " + under_root("/usr/bin/oneimage") + " list -x produced an error"))
      << log.all();
  EXPECT_TRUE(log.has("Error", "Command output: denied")) << log.all();
  EXPECT_FALSE(does_image_name_exist("a"));

  log.clear();
  // An unclosed root tag lets the command succeed but the parse fail, which is logged as "can't
  // parse xml data".
  answer({"oneimage", "list", "-x"}, "<IMAGE_POOL");
  EXPECT_EQ(get_available_image_names(names), 1);
  EXPECT_TRUE(log.has("Error", ": can't parse xml data")) << log.all();
}

TEST_F(OneImages, ExistenceIsTheToolsExitStatus) {
  // These show calls carry no -x: existence is taken from the exit status alone, and the output
  // text plays no part.
  answer({"oneimage", "show", "3"}, "IMAGE 3 INFORMATION\n");
  answer({"oneimage", "show", "4"}, "[one.image.info] Error\n", 255);
  // A datastore name with a space and an apostrophe is answered only if it reaches onedatastore as
  // one argument.
  answer({"onedatastore", "show", "a b'c"}, "DATASTORE\n");
  answer({"onedatastore", "show", "default"}, "[one.datastore.info] Error\n", 255);
  EXPECT_TRUE(does_image_exist_by_id("3"));
  EXPECT_FALSE(does_image_exist_by_id("4"));
  EXPECT_TRUE(does_datastore_exist("a b'c"));
  EXPECT_FALSE(does_datastore_exist("default"));
  // Neither a true nor a false existence answer writes to the log.
  EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST_F(OneImages, DeleteImage) {
  // delete_image returns nothing: success is silent and failure is visible only as three Error
  // lines.
  answer({"oneimage", "delete", "3"}, "");
  answer({"oneimage", "delete", "4"}, "in use\n", 255);
  delete_image("3");
  EXPECT_TRUE(log.lines().empty()) << log.all();
  delete_image("4");
  // ASSERT rather than EXPECT, so the indexed checks below never read past the end of the log.
  ASSERT_EQ(log.lines().size(), 3u) << log.all();
  EXPECT_TRUE(log.has("Error",
                      "void kr_opennebula_common::delete_image(const std::string&): unable to "
                      "delete image: 4"))
      << log.all();
  EXPECT_EQ(log.lines()[1],
            "Error: Command was: " + under_root("/usr/bin/oneimage") + " delete '4'");
  EXPECT_EQ(log.lines()[2], "Error: Command output: in use");
}

TEST_F(OneImages, DatastoreFacts) {
  // SAFE_DIRS values are concatenated as they stand across both TEMPLATE elements: "/a" + " /b" +
  // " /c" gives "/a /b /c", so the blanks come from the values themselves.
  datastore("100",
            "<ID>100</ID><TYPE>0</TYPE><TM_MAD>ceph</TM_MAD><FREE_MB>2048</FREE_MB>"
            "<TEMPLATE><SAFE_DIRS>/a</SAFE_DIRS><SAFE_DIRS> /b</SAFE_DIRS></TEMPLATE>"
            "<TEMPLATE><SAFE_DIRS> /c</SAFE_DIRS></TEMPLATE>");
  // Datastore 101 has no TYPE, an empty FREE_MB, an empty TEMPLATE and a driver that is not in the
  // driver table.
  datastore("101", "<ID>101</ID><TM_MAD>nfs</TM_MAD><FREE_MB/><TEMPLATE/>");
  // Datastore 102 has a TYPE and a FREE_MB that are no numbers, and an empty TM_MAD.
  datastore("102", "<ID>102</ID><TYPE>x</TYPE><FREE_MB>lots</FREE_MB><TM_MAD></TM_MAD>");

  std::string dirs;
  EXPECT_EQ(get_safe_dirs_from_datastore("100", dirs), 0);
  EXPECT_EQ(dirs, "/a /b /c");
  // The number is reused across calls; starting at 5 shows that each call wrote it.
  int number = 5;
  EXPECT_EQ(get_datastore_type("100", number), 0);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(get_datastore_capacity_mb("100", number), 0);
  EXPECT_EQ(number, 2048);
  EXPECT_EQ(get_datastore_tm_mad("100"), TM_MAD_CEPH);
  EXPECT_EQ(log.count("Error"), 0) << log.all();

  // On failure the dirs output is emptied ("old" becomes ""), not left as it was.
  dirs = "old";
  EXPECT_EQ(get_safe_dirs_from_datastore("101", dirs), 1);
  EXPECT_EQ(dirs, "");
  EXPECT_TRUE(log.has("Error", ": got empty SAFE_DIRS value"));
  // A failed type lookup returns 1 and sets the output to -1.
  number = 5;
  EXPECT_EQ(get_datastore_type("101", number), 1);
  EXPECT_EQ(number, -1);
  EXPECT_TRUE(log.has("Error", ": can't get type of datastore ID: \"101\"")) << log.all();
  EXPECT_EQ(get_datastore_capacity_mb("101", number), 1);
  EXPECT_TRUE(log.has("Error", ": got empty FREE_MB value for datastore with ID 101"));
  // The log is cleared so the check below shows that an unknown driver yields TM_MAD_NONE without
  // logging anything.
  log.clear();
  EXPECT_EQ(get_datastore_tm_mad("101"), TM_MAD_NONE);  // a driver outside the table
  EXPECT_TRUE(log.lines().empty()) << log.all();

  // A FREE_MB that is no number is caught; a TYPE that is no number reaches the caller.
  EXPECT_EQ(get_datastore_capacity_mb("102", number), 1);
  // stoi throws on "lots"; the exception is caught and its message is logged after the function
  // signature, and the call returns 1.
  EXPECT_TRUE(log.has("Error", "get_datastore_capacity_mb(const std::string&, int&): stoi"))
      << log.all();
  EXPECT_THROW(get_datastore_type("102", number), std::invalid_argument);
  EXPECT_EQ(get_datastore_tm_mad("102"), TM_MAD_NONE);  // the empty text is the table's -1
}

TEST_F(OneImages, DatastoreWithoutFreeSpaceOrDriver) {
  // With no FREE_MB element at all, unlike an empty one, the capacity call succeeds and leaves the
  // output at 77; a missing driver gives TM_MAD_NONE silently.
  datastore("103", "<ID>103</ID><TYPE>1</TYPE>");
  int free_mb = 77;
  EXPECT_EQ(get_datastore_capacity_mb("103", free_mb), 0);
  EXPECT_EQ(free_mb, 77);
  EXPECT_EQ(get_datastore_tm_mad("103"), TM_MAD_NONE);
  EXPECT_TRUE(log.lines().empty()) << log.all();

  // A failed show also yields TM_MAD_NONE, but this time the failure is logged.
  answer({"onedatastore", "show", "104", "-x"}, "error\n", 255);
  EXPECT_EQ(get_datastore_tm_mad("104"), TM_MAD_NONE);
  EXPECT_TRUE(
      log.has("Error", ": command was: " + under_root("/usr/bin/onedatastore") + " show '104' -x"))
      << log.all();
}

TEST_F(OneImages, AnyDatastoreByType) {
  // Each pooled datastore is built from its ID, type, driver and free MB, for example ID 0 is type
  // 1, driver ssh, 5000 MB.
  datastore_pool(pooled_datastore("0", 1, "ssh", "5000") + pooled_datastore("1", 0, "ceph", "100") +
                 pooled_datastore("2", 0, "qcow2", "101") +
                 pooled_datastore("3", 1, "ceph", "99999") + pooled_datastore("4", 2, "ssh", "9") +
                 pooled_datastore("5", 0, "ceph", "0"));
  // Fields: the wanted type, the wanted driver, the free MB a datastore must exceed, the expected
  // return, and the ID the output holds afterwards.
  struct Case {
    int type;
    TM_MAD_TYPE driver;
    unsigned int least;
    int result;
    std::string id;
  } cases[] = {
      {0, TM_MAD_NONE, 100, 0, "2"},          // 100 free is not more than 100
      {0, TM_MAD_SSH, 0, 0, "1"},             // an image datastore whatever its driver
      {1, TM_MAD_CEPH, 0, 0, "3"},            // past a system ssh and an image ceph datastore
      {1, TM_MAD_SSH, 5000, 1, "5"},          // equal is not enough; the walk leaves the last ID
      {1, TM_MAD_NONE, 0, 1, "5"},            // a system datastore needs a driver
      {2, TM_MAD_NONE, 8, 0, "4"},            //
      {0, TM_MAD_NONE, 4294967295u, 0, "1"},  // compared as signed: more than -1
  };
  // The ID is checked even when the search fails: the walk leaves it at the last datastore
  // visited, here "5".
  for (const Case& c : cases) {
    std::string id;
    EXPECT_EQ(get_any_datastore_by_type(c.type, c.driver, c.least, id), c.result)
        << c.type << " " << c.driver << " " << c.least;
    EXPECT_EQ(id, c.id) << c.type << " " << c.driver << " " << c.least;
  }
  EXPECT_TRUE(log.has("Error", ": can't find no suitable datastore for the datastore type: \"1\""))
      << log.all();

  std::string id;
  // No image datastore has more than 1000 MB free (100, 101 and 0), so the search fails.
  EXPECT_EQ(get_any_image_datastore(1000, id), 1);
  // Searching for a system ceph datastore with no space limit passes system ssh 0 and image ceph 1
  // and settles on 3.
  EXPECT_EQ(get_any_system_datastore_by_tm_mad(TM_MAD_CEPH, 0, id), 0);
  EXPECT_EQ(id, "3");

  log.clear();
  // Driver 9 has no entry in the driver table: map::at throws, and the search catches it, logs its
  // message and returns 1.
  EXPECT_EQ(get_any_system_datastore_by_tm_mad(static_cast<TM_MAD_TYPE>(9), 0, id), 1);
  EXPECT_TRUE(log.has("Error",
                      "get_any_datastore_by_type(int, TM_MAD_TYPE, "
                      "const unsigned int&, std::string&): map::at"))
      << log.all();
}

TEST_F(OneImages, AnyDatastoreWithoutId) {
  // The only datastore matches by type and space but has no ID element, so the search selects it
  // and then fails on the empty ID.
  datastore_pool("<DATASTORE><TYPE>0</TYPE><FREE_MB>10</FREE_MB></DATASTORE>");
  std::string id;
  EXPECT_EQ(get_any_image_datastore(0, id), 1);
  EXPECT_TRUE(log.has("Error", ": got empty datastore ID")) << log.all();
}
