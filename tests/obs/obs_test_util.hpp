#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs `statement` and checks that it throws exactly the operator text `text`
// as the failure kind `Kind`.
#define EXPECT_FAILS_WITH(statement, Kind, text)                 \
  do {                                                           \
    try {                                                        \
      statement;                                                 \
      ADD_FAILURE() << "no failure, expected: " << (text);       \
    } catch (const Kind& failure) {                              \
      EXPECT_EQ(std::string(failure.what()), std::string(text)); \
    } catch (const std::exception& other) {                      \
      ADD_FAILURE() << "other failure: " << other.what();        \
    }                                                            \
  } while (false)
