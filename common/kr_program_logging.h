#pragma once
// The log routing of a module program: every level to "<log dir>/<program file name>.log",
// Error also to standard error, Info and Debug also to standard output, Warning to the file only.
#include <string>

namespace krevanto {

// `program` is argv[0]; only its file name names the log file.
void set_up_program_logging(const std::string& program);

}  // namespace krevanto
