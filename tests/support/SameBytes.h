#pragma once

#include <gtest/gtest.h>

#include <string>

namespace Velmora::Test {

// Compares byte strings and, when they differ, says where instead of printing them whole:
// EXPECT_TRUE(SameBytes(written, expected)).
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

} // namespace Velmora::Test
