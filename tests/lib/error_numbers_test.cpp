/*
 * Checks that nubraerror gives known codes their fixed text, and that a code without one, such as
 * -99 or 64, yields "Error " and the number. Converting to std::string compares the characters,
 * not the pointers.
 */
#include "error_numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ErrorCase {
    int code;
    const char* text;
};

class NubraErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NubraErrorTest, GivesTheFixedMessage) {
    EXPECT_EQ(std::string(nubraerror(GetParam().code)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, NubraErrorTest,
    ::testing::Values(
        ErrorCase{0, "Success"},
        ErrorCase{-108, "fopen() failed"},
        ErrorCase{503, "HTTP service unavailable"},
        ErrorCase{-139, "gets()/fgets() failedj"},
        ErrorCase{-237, "pipe() failed"},
        ErrorCase{-99, "Error -99"},
        ErrorCase{64, "Error 64"},
        ErrorCase{-135, "Error -135"},
        ErrorCase{-238, "Error -238"}));

}  // namespace
