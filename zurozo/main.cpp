#include <boost/filesystem/path.hpp>

#include "common/kr_logger.h"
#include "common/kr_paths.h"
#include "zurozo/kr_module_zurozo.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "kr_module_zurozo";
  const std::string log_file = krevanto::paths::log_dir() + "/" +
                               boost::filesystem::path(program).filename().string() + ".log";

  KrLogStream::set_default_loggers(KrDestination::File(log_file), KrDestination::Stdout());
  KrLogStream::set_log_level_logger(KrLogLvl::Error, KrDestination::File(log_file),
                                    KrDestination::Stderr());
  KrLogStream::set_log_level_logger(KrLogLvl::Warning, KrDestination::File(log_file));
  KrLogStream::set_global_log_level(KrLogLvl::Debug);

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
    KrLogStream(KrLogLvl::Error) << __PRETTY_FUNCTION__ << "Wrong combination of options"
                                 << std::endl;
    return 14;
  }
  return static_cast<int>(module.run());
}
