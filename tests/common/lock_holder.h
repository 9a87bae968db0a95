#pragma once
// Another process of the lock tests: it holds a resource lock as another task would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/module_resource_lock.h"

namespace kr_test {

// Another process that builds the lock of one pair, tries it once and reports the verdict, then
// holds it until told to release (its lock object is destroyed normally) or until it is killed.
class LockHolder {
 public:
  LockHolder(const std::string& module, const std::string& resource) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      char verdict = 'E';
      try {
        krevanto::module::resource_file_lock lock(module, resource);
        verdict = lock.try_lock() ? 'L' : 'B';
        if (write(from_child[1], &verdict, 1) != 1) _exit(3);
        char command = 0;
        if (read(to_child[0], &command, 1) < 0) _exit(4);
      } catch (...) {
        if (write(from_child[1], &verdict, 1) != 1) _exit(3);
      }
      // The lock object is gone here: it released the lock and removed the file if it held it.
      const char done = 'D';
      if (write(from_child[1], &done, 1) != 1) _exit(3);
      _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    command_fd_ = to_child[1];
    report_fd_ = from_child[0];
    if (read(report_fd_, &verdict_, 1) != 1) verdict_ = '?';
  }

  ~LockHolder() {
    if (pid_ > 0) kill_hard();
    if (command_fd_ >= 0) close(command_fd_);
    if (report_fd_ >= 0) close(report_fd_);
  }

  bool holds() const { return verdict_ == 'L'; }
  char verdict() const { return verdict_; }

  // Lets the lock object go and waits until the process has ended.
  void release() {
    const char command = 'r';
    if (write(command_fd_, &command, 1) != 1) ADD_FAILURE() << "holder gone";
    char done = 0;
    EXPECT_EQ(read(report_fd_, &done, 1), 1);
    EXPECT_EQ(done, 'D');
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_ = -1;
  }

  void kill_hard() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int command_fd_ = -1;
  int report_fd_ = -1;
  char verdict_ = '?';
};

}  // namespace kr_test
