#pragma once
// The framework's module of the tests, with the readers of the client's texts within reach.
#include "tests/framework/test_module.h"

class FuzzModule : public TestModule {
 public:
  using KrModuleUniversal::parse_esign_json;
  using KrModuleUniversal::parse_json_of_client_defined_storage;
  using TestModule::TestModule;
};
