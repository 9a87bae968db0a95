#pragma once
// A log destination that appends every finished line, time stamp and colours included, to a
// string the test owns: for tests that check the exact text a destination receives.
#include <string>

#include "common/kr_logger.h"

class TextSink : public KrDestination::KrLogger {
 public:
  explicit TextSink(std::string* text) : text_(text) {}

 protected:
  int write_log_impl(const std::string& text) override {
    *text_ += text;
    return 0;
  }

 private:
  std::string* text_;
};
