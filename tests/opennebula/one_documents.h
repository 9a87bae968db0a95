#pragma once
// Answers of the OpenNebula tools for the image and datastore cases.
#include <string>

#include "one_double_fixture.h"

class OneImageCase : public OneDoubleTest {
 protected:
  // "oneimage show ID -x" answers with an IMAGE document holding `inner`.
  void image(const std::string& id, const std::string& inner) {
    answer({"oneimage", "show", id, "-x"}, "<IMAGE>" + inner + "</IMAGE>\n");
  }
  void image_pool(const std::string& inner) {
    answer({"oneimage", "list", "-x"}, "<IMAGE_POOL>" + inner + "</IMAGE_POOL>\n");
  }
  void datastore(const std::string& id, const std::string& inner) {
    answer({"onedatastore", "show", id, "-x"}, "<DATASTORE>" + inner + "</DATASTORE>\n");
  }
  // A datastore of `type` with driver `tm_mad`, as "onedatastore show" describes it.
  void datastore(const std::string& id, int type, const std::string& tm_mad) {
    datastore(id, "<ID>" + id + "</ID><TYPE>" + std::to_string(type) + "</TYPE><TM_MAD>" + tm_mad +
                      "</TM_MAD><FREE_MB>1000</FREE_MB>");
  }
  void datastore_pool(const std::string& inner) {
    answer({"onedatastore", "list", "-x"}, "<DATASTORE_POOL>" + inner + "</DATASTORE_POOL>\n");
  }
  static std::string pooled_datastore(const std::string& id, int type, const std::string& tm_mad,
                                      const std::string& free_mb) {
    return "<DATASTORE><ID>" + id + "</ID><TYPE>" + std::to_string(type) + "</TYPE><TM_MAD>" +
           tm_mad + "</TM_MAD><FREE_MB>" + free_mb + "</FREE_MB></DATASTORE>";
  }
};
