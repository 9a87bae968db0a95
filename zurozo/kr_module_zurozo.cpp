/*
 * Defines the module's constructor, which hands its options to KrModuleUniversal, and its trivial
 * overrides: no custom usage text, the three script options printed as tab-aligned help lines, and
 * both after-restore hooks returning true.
 */
#include "zurozo/kr_module_zurozo.h"

#include <iostream>

#include "common/kr_logger.h"

KrModuleZurozo::KrModuleZurozo(KrModuleOptions options) : KrModuleUniversal(options) {}

KrModuleZurozo::~KrModuleZurozo() = default;

void KrModuleZurozo::usage_custom() {}

void KrModuleZurozo::autonomous_options() {
  std::cout << "script_before_snapshot"
            << "\t\t : string \t"
            << "Execute script before snapshot(s) creation" << std::endl;
  std::cout << "script_after_snapshot"
            << "\t\t : string \t"
            << "Execute script after snapshot(s) creation" << std::endl;
  std::cout << "execution_script_timeout"
            << "\t : integer \t"
            << "Script timeout, seconds" << std::endl;
}

bool KrModuleZurozo::after_restore() { return true; }

bool KrModuleZurozo::after_restore_last_file() { return true; }
