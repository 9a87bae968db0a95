/*
 * LogCapture resets the logging system, sets it to Debug and installs a Sink as the default
 * logger. The Sink cleans each text and appends it to a vector it shares with the capture through
 * a shared_ptr. That vector stays valid while either of them holds it. The destructor resets
 * logging again.
 */
#pragma once
// Collects the log statements of a test as "Level: text" lines, without time stamps or colours.
#include <memory>
#include <string>
#include <vector>

#include "common/kr_logger.h"

class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<std::vector<std::string>>()) {
    KrLogStream::reset_for_tests();
    KrLogStream::set_global_log_level(KrLogLvl::Debug);
    KrLogStream::set_default_loggers(std::make_unique<Sink>(lines_));
  }
  ~LogCapture() { KrLogStream::reset_for_tests(); }

  const std::vector<std::string>& lines() const { return *lines_; }
  void clear() { lines_->clear(); }

  // True when a line of `level` ("Error", "Info", ...) contains `text`.
  bool has(const std::string& level, const std::string& text) const {
    for (const std::string& line : *lines_)
      if (line.rfind(level + ": ", 0) == 0 && line.find(text) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& level) const {
    int n = 0;
    for (const std::string& line : *lines_)
      if (line.rfind(level + ": ", 0) == 0) ++n;
    return n;
  }
  std::string all() const {
    std::string text;
    for (const std::string& line : *lines_) text += line + "\n";
    return text;
  }

 private:
  class Sink : public KrDestination::KrLogger {
   public:
    explicit Sink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}

   protected:
    int write_log_impl(const std::string& text) override {
      std::string plain;
      for (std::size_t i = 0; i < text.size(); ++i) {
        // The inner loop stops on 'm', and the for loop's ++i then steps over it, so the whole
        // code is dropped.
        if (text[i] == '\x1b') {  // colour code: ESC [ ... m
          while (i < text.size() && text[i] != 'm') ++i;
          continue;
        }
        plain += text[i];
      }
      // Removes a leading "[...] " prefix, e.g. "[stamp] Error: x" becomes "Error: x". Without "]
      // ", npos + 2 wraps to 1, so only the '[' goes.
      if (!plain.empty() && plain[0] == '[') plain.erase(0, plain.find("] ") + 2);
      while (!plain.empty() && (plain.back() == '\n' || plain.back() == ' ')) plain.pop_back();
      lines_->push_back(plain);
      return 0;
    }

   private:
    std::shared_ptr<std::vector<std::string>> lines_;
  };

  std::shared_ptr<std::vector<std::string>> lines_;
};
