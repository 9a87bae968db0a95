/*
 * Installs the process-wide log destinations and global level for one module program.
 */
#include "common/kr_program_logging.h"

#include <boost/filesystem/path.hpp>

#include "common/kr_logger.h"
#include "common/kr_paths.h"

namespace krevanto {

void set_up_program_logging(const std::string& program) {
  // Only the file name of argv[0] counts: "/usr/local/bin/krtool" logs to "<log dir>/krtool.log".
  const std::string log_file =
      paths::log_dir() + "/" + boost::filesystem::path(program).filename().string() + ".log";
  KrLogStream::set_default_loggers(KrDestination::File(log_file), KrDestination::Stdout());
  // Each call creates its own File destination for the same path, each with its own mutex.
  KrLogStream::set_log_level_logger(KrLogLvl::Error, KrDestination::File(log_file),
                                    KrDestination::Stderr());
  KrLogStream::set_log_level_logger(KrLogLvl::Warning, KrDestination::File(log_file));
  KrLogStream::set_global_log_level(KrLogLvl::Debug);
}

}  // namespace krevanto
