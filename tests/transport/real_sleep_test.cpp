// The one test that really sleeps: a short interval, cut by a signal midway.
#include "transport/timing.hpp"

#include <signal.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace orvik {
namespace {

std::atomic<int> alarms{0};

extern "C" void count_alarm(int) {
  ++alarms;
}

TEST(RealSleepTest, ResumesAfterASignalUntilTheFullIntervalHasPassed) {
  struct sigaction action {};
  action.sa_handler = count_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // no SA_RESTART: the signal really interrupts nanosleep
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 10'000; // one alarm, 10 ms in

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  real_sleep_for(std::chrono::milliseconds(50));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(alarms, 1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(50));
}

} // namespace
} // namespace orvik
