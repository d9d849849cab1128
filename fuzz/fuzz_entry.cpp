// The whole pass of the entry point with the CGI environment taken from the input too:
// REQUEST_METHOD, CONTENT_LENGTH and the body on standard input.
//
// Input: one flags byte, the method up to the first line break, the length up to the
// next one, then the body. Flags: 1 sets REQUEST_METHOD, 2 sets CONTENT_LENGTH, 4 makes
// CONTENT_LENGTH the body's own length (with 2).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "entry.h"
#include "fuzz_support.h"

namespace
{

constexpr uint8_t set_method = 1;
constexpr uint8_t set_length = 2;
constexpr uint8_t length_of_body = 4;

// Longest value kept of each variable; longer ones are cut. Ample for any gate.
constexpr size_t max_value = 4096;

// Environment entries given to putenv, which keeps the pointer: one buffer per variable
// for the whole run, so that no value is ever copied into the environment (setenv keeps
// every value it was given).
char method_entry[sizeof "REQUEST_METHOD=" + max_value];
char length_entry[sizeof "CONTENT_LENGTH=" + max_value];

// The body's file; standard input is a second descriptor of it, sharing its offset.
int body_fd = -1;

// Takes the text up to the next line break (or the end) off the input.
std::string take_line(const uint8_t **data, size_t *size)
{
    const uint8_t *end = static_cast<const uint8_t *>(memchr(*data, '\n', *size));
    size_t n = end ? static_cast<size_t>(end - *data) : *size;
    std::string line(reinterpret_cast<const char *>(*data), n);
    *data += end ? n + 1 : n;
    *size -= end ? n + 1 : n;
    return line;
}

void set_variable(char *entry, size_t entry_size, const char *name, bool set,
                  const std::string &value)
{
    if (!set) {
        (void)unsetenv(name);
        return;
    }
    // A NUL in the value ends it, as it would in a real environment.
    (void)snprintf(entry, entry_size, "%s=%.*s", name,
                   static_cast<int>(value.size() > max_value ? max_value : value.size()),
                   value.c_str());
    if (putenv(entry) != 0)
        fuzz_fail("putenv failed", "");
}

void put_body(const uint8_t *data, size_t size)
{
    if (ftruncate(body_fd, 0) != 0)
        fuzz_fail("ftruncate of the body failed", "");
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(body_fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fuzz_fail("writing the body failed", "");
        done += static_cast<size_t>(n);
    }
    if (lseek(body_fd, 0, SEEK_SET) != 0)
        fuzz_fail("rewinding the body failed", "");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_logs();
    body_fd = memfd_create("tessarin-fuzz-body", MFD_CLOEXEC);
    if (body_fd < 0 || dup2(body_fd, STDIN_FILENO) < 0)
        fuzz_fail("no file for the body", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t flags = data[0];
    data++;
    size--;
    std::string method = take_line(&data, &size);
    std::string length = take_line(&data, &size);
    if ((flags & set_length) && (flags & length_of_body))
        length = std::to_string(size);

    set_variable(method_entry, sizeof method_entry, "REQUEST_METHOD", flags & set_method, method);
    set_variable(length_entry, sizeof length_entry, "CONTENT_LENGTH", flags & set_length, length);
    put_body(data, size);

    int result = -1;
    std::string output = capture_reply([] { return tessarin_main(); }, &result);
    check_reply(output, result);
    return 0;
}
