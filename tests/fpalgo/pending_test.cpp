// What the finished algorithm must do, while a stage is missing. Every test
// here runs as an expected-to-fail test (see CMakeLists.txt): each ends in one
// target assertion, and ctest counts the test as an expected failure only
// when that assertion fails after every set-up step held. When a stage makes
// one of them hold, ctest reports it: move it to the ordinary tests then.
// Every stage is built today, so the list is empty.
#include <gtest/gtest.h>

// The assertion a pending test waits for. A failure before it is a set-up
// failure and fails the ctest entry, whatever the target does.
#define EXPECT_TARGET(condition)                                        \
  if (::testing::Test::HasFailure()) {                                  \
    ADD_FAILURE() << "SET-UP-FAILED before the target assertion";       \
  } else                                                                \
    EXPECT_TRUE(condition) << "TARGET-ASSERTION-FAILED "
