#include "framework/kr_module_signal_handler.h"

KrModuleUniversal* KrModuleSignalHandler::module_ptr_ = nullptr;

// Signals keep their default dispositions until shutdown handling is in place.
std::unique_ptr<KrModuleSignalHandler> KrModuleSignalHandler::init(KrModuleUniversal* module) {
  module_ptr_ = module;
  return std::unique_ptr<KrModuleSignalHandler>(new KrModuleSignalHandler());
}

KrModuleSignalHandler::~KrModuleSignalHandler() { module_ptr_ = nullptr; }
