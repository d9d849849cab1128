// The entry point's reading of CONTENT_LENGTH, and where log output goes.
#include <climits>

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "capture.h"
#include "korvellog.h"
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

namespace
{

// GLib's default handler would print levels it does not know, such as the detail level
// 256, on standard output, in the middle of the reply.
TEST(KorvelLog, EveryLevelAndGPrintGoToStandardErrorOnly)
{
    int result = -1;
    Captured c = capture_output(
        [] {
            (void)korvel_log_syslog();
            int detail = 1 << G_LOG_LEVEL_USER_SHIFT;
            g_log(nullptr, static_cast<GLogLevelFlags>(detail), "%sdetail %d", "", 7);
            g_log(nullptr, G_LOG_LEVEL_WARNING, "%swarning %s", "", "w");
            g_log(nullptr, G_LOG_LEVEL_MESSAGE, "message");
            g_log(nullptr, G_LOG_LEVEL_INFO, "info");
            g_log(nullptr, G_LOG_LEVEL_DEBUG, "debug");
            g_print("printed\n");
            return 0;
        },
        &result);
    EXPECT_EQ(c.out, "");
    const std::string prefix = "tessarin[" + std::to_string(getpid()) + "]: ";
    EXPECT_EQ(c.err, prefix + "DETAIL: detail 7\n" + prefix + "WARNING: warning w\n" + prefix +
                         "MESSAGE: message\n" + prefix + "INFO: info\n" + prefix +
                         "DEBUG: debug\nprinted\n");
}

} // namespace
