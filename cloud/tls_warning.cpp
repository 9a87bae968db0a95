/*
 * Logs the Warning that TLS certificate verification of the cloud services is off once per
 * process; later calls return at once until reset_warning_for_tests clears the flag.
 */
#include "cloud/tls_warning.h"

#include "common/kr_logger.h"

namespace cloud_tls {
namespace {
bool warned = false;  // the program is single-threaded
}  // namespace

void warn_once_unverified() {
  if (warned) return;
  warned = true;
  KrLogStream(KrLogLvl::Warning)
      << "TLS certificate verification of the cloud services is switched off (enable_ssl is "
         "false in the module configuration): the module cannot tell whether it talks to the "
         "real services"
      << std::endl;
}

void reset_warning_for_tests() { warned = false; }

}  // namespace cloud_tls
