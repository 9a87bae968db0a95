/*
 * Starts the Zurozo module. Logging is named after argv[0], or after a fixed name when argv is
 * empty. The module's backup capabilities and restriction list are set, init then checks the
 * command line, and run's result becomes the exit status.
 */
#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "common/kr_program_logging.h"
#include "zurozo/kr_module_zurozo.h"

int main(int argc, char** argv) {
  krevanto::set_up_program_logging(argc > 0 && argv[0] ? argv[0] : "kr_module_zurozo");

  KrModuleOptions options;
  options.incremental_supported = true;
  options.differential_supported = true;
  options.deduplication_supported = true;
  options.archiving_supported = true;
  options.autonomous_supported = false;
  options.single_backup_per_resource = true;
  options.restriction_list_path = krevanto::paths::zurozo_restriction_list();

  KrModuleZurozo module(options);
  if (!module.init(argc, argv)) {
    KrLogStream(KrLogLvl::Error) << "int main(int, char**)Wrong combination of options"
                                 << std::endl;
    return 14;
  }
  return static_cast<int>(module.run());
}
