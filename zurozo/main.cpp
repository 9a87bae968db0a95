#include "common/kr_logger.h"

int main() {
  KrLogStream(KrLogLvl::Info) << "stub" << std::endl;
  return 0;
}
