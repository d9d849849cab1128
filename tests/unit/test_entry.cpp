// The entry point's reading of CONTENT_LENGTH.
#include <climits>

#include <gtest/gtest.h>

#include "tessarin.h"

namespace
{

struct LengthCase {
    const char *value;
    int32_t expected;
};

// strtol in base 10, then saturated to 32 bits so a 64-bit host agrees with the device.
const LengthCase length_cases[] = {
    {"0", 0},
    {"16384", 16384},
    {"16385", 16385},
    {" 42", 42},
    {"\t\n\v\f\r 7", 7},
    {"+16385", 16385},
    {"-5", -5},
    {"20000abc", 20000},
    {"12 34", 12},
    {"1e5", 1},
    {"0x10", 0},
    {"010", 10},
    {"abc", 0},
    {"", 0},
    {"-", 0},
    {"+", 0},
    {" +-5", 0},
    {"2147483647", INT32_MAX},
    {"2147483648", INT32_MAX},
    {"4294967295", INT32_MAX},
    {"4294967296", INT32_MAX},
    {"99999999999", INT32_MAX},
    {"99999999999999999999999999", INT32_MAX},
    {"-2147483648", INT32_MIN},
    {"-2147483649", INT32_MIN},
    {"-4294967296", INT32_MIN},
    {"-99999999999999999999999999", INT32_MIN},
};

TEST(ReadContentLength, StrtolSaturatedTo32Bits)
{
    for (const LengthCase &c : length_cases)
        EXPECT_EQ(read_content_length(c.value), c.expected)
            << "CONTENT_LENGTH \"" << c.value << "\"";
}

} // namespace
