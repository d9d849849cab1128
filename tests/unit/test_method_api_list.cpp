// The getApiList handler's entry checks: a request without the params strings ends the
// process before any bus work, and nothing reaches standard output.
#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "glib_handles.h"
#include "handles.h"
#include "korvellog.h"
#include "method_api_list.h"
#include "records.h"

namespace
{

struct MissingParam {
    const char *name;
    bool has_id;
    bool has_version;
    const char *message;
};

// The "neither" row expects the params_id message, so the id has to be tested before the version;
// swapping the two checks would change which assertion ends the process.
const MissingParam missing_params[] = {
    {"no id", false, true, "'params_id' should not be NULL"},
    {"no version", true, false, "'params_version' should not be NULL"},
    {"neither", false, false, "'params_id' should not be NULL"},
};

TEST(CallSdBusMethodDeathTest, MissingParamsAbortBeforeTheBusWithNothingOnStdout)
{
    // The fast style forks without starting the program again, so the child still holds the
    // descriptor of the temporary file opened in the parent.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const MissingParam &c : missing_params) {
        SCOPED_TRACE(c.name);
        FilePtr out(tmpfile());
        ASSERT_NE(out, nullptr);
        EXPECT_DEATH(
            {
                (void)korvel_log_syslog();
                (void)dup2(fileno(out.get()), STDOUT_FILENO);
                ApiRequestPtr request(new ApiRequest{});
                request->apiVersion = GStr(g_strdup("1.1"));
                request->handler = call_sd_bus_method;
                if (c.has_id)
                    request->params_id = GStr(g_strdup(""));
                if (c.has_version)
                    request->params_version = GStr(g_strdup(""));
                (void)call_sd_bus_method(std::move(request));
            },
            c.message);
        (void)fseek(out.get(), 0, SEEK_END);
        // Child and parent share the open file, so after the seek to the end the position equals
        // the number of bytes the child put on its redirected standard output.
        EXPECT_EQ(ftell(out.get()), 0L) << "the assertion wrote to standard output";
    }
}

} // namespace
