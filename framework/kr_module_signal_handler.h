#pragma once
// The module's signal handlers for the lifetime of the module object.
#include <memory>

class KrModuleUniversal;

class KrModuleSignalHandler {
 public:
  static std::unique_ptr<KrModuleSignalHandler> init(KrModuleUniversal* module);
  ~KrModuleSignalHandler();

  static KrModuleUniversal* module_ptr_;

 private:
  KrModuleSignalHandler() = default;
};
