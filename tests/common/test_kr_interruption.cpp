// Safe points: notifications reach the program's flow in its sleeps, while it reads a child's
// output and at the end of a deferred scope.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/kr_clock.h"
#include "common/kr_interruption.h"
#include "common/kr_utils_common.h"

namespace {

namespace interruption = krevanto::interruption;

// What the handler saw each time it ran.
struct Visit {
  bool may_end;
  bool ending_requested;
};
std::vector<Visit> visits;
int data_pipe_write = -1;

void record_visit() {
  visits.push_back({interruption::may_end_here(), interruption::ending_requested()});
  if (data_pipe_write >= 0) {
    const char byte = 'h';
    ASSERT_EQ(write(data_pipe_write, &byte, 1), 1);
  }
}

class SafePoints : public ::testing::Test {
 protected:
  void SetUp() override {
    interruption::reset_for_tests();
    interruption::set_handler(&record_visit);
    visits.clear();
    data_pipe_write = -1;
  }
  void TearDown() override {
    if (notifier_.joinable()) notifier_.join();
    interruption::reset_for_tests();
  }

  // Notifies from another thread, as a signal handler would, once `delay` has passed.
  void notify_later(std::chrono::milliseconds delay) {
    notifier_ = std::thread([delay] {
      std::this_thread::sleep_for(delay);
      interruption::notify(false);
    });
  }

  std::thread notifier_;
};

TEST_F(SafePoints, TheHandlerRunsOncePerNotificationAndOnlyWithOne) {
  interruption::safe_point();
  EXPECT_TRUE(visits.empty());
  interruption::notify(false);
  interruption::safe_point();
  interruption::safe_point();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_TRUE(visits[0].may_end);
  EXPECT_FALSE(visits[0].ending_requested);
}

TEST_F(SafePoints, ASleepActsOnANotificationWhileItLasts) {
  krevanto::set_second_length_ms(1000);
  notify_later(std::chrono::milliseconds(20));
  krevanto::sleep_milliseconds(1000);
  notifier_.join();
  // Nothing after the sleep passed a safe point: the sleep itself ran the handler.
  EXPECT_EQ(visits.size(), 1u);
}

TEST_F(SafePoints, AWaitForAChildsOutputActsOnANotification) {
  int data[2];
  ASSERT_EQ(pipe(data), 0);
  data_pipe_write = data[1];
  // Without a wake-up the wait would last until the fallback byte, five seconds later.
  std::thread fallback([fd = data[1]] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const char byte = 'f';
    if (write(fd, &byte, 1) != 1) return;
  });
  notify_later(std::chrono::milliseconds(20));
  ASSERT_TRUE(interruption::wait_readable(data[0]));
  char byte = 0;
  ASSERT_EQ(read(data[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'h');  // written by the handler, so the handler ran inside the wait
  fallback.join();
  close(data[0]);
  close(data[1]);
}

TEST_F(SafePoints, ACommandsOutputIsReadAcrossNotifications) {
  notify_later(std::chrono::milliseconds(20));
  std::string output;
  EXPECT_EQ(kr_utils_common::execute_command("sleep 1; echo done", output), 0);
  EXPECT_EQ(output, "done\n");
  notifier_.join();
  EXPECT_EQ(visits.size(), 1u);
}

TEST_F(SafePoints, AnEndingWaitsForTheDeferredScopeAndIsTakenOnce) {
  {
    interruption::DeferEnding outer;
    {
      interruption::DeferEnding inner;
      interruption::notify(true);
      EXPECT_TRUE(interruption::ending_waits());
      EXPECT_FALSE(interruption::ending_requested());  // a transfer goes on
      interruption::safe_point();
    }
    EXPECT_EQ(visits.size(), 1u);  // the inner scope's end is not the last one
  }
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_FALSE(visits[0].may_end);
  EXPECT_TRUE(visits[1].may_end);
  EXPECT_TRUE(visits[1].ending_requested);

  EXPECT_TRUE(interruption::begin_ending());
  EXPECT_FALSE(interruption::ending_requested());  // the handler's own clean-up is not given up
  EXPECT_FALSE(interruption::ending_waits());
  interruption::notify(true);  // a second signal changes nothing
  EXPECT_FALSE(interruption::ending_requested());
}

}  // namespace
