// Runs a fuzz target once on every file of the folders (or on the files) given, in name
// order, without libFuzzer: each corpus is a regression test in every build. A fault in
// the target aborts the run; an empty corpus fails it, since it would check nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "handles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace
{

bool read_whole(const std::string &path, std::vector<uint8_t> *data)
{
    FilePtr file(fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0)
        data->insert(data->end(), buffer, buffer + n);
    return ferror(file.get()) == 0;
}

// The files of a folder in name order, or the path itself when it is a file.
bool list_inputs(const std::string &path, std::vector<std::string> *inputs)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        inputs->push_back(path);
        return true;
    }
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(path, ec))
        if (entry.is_regular_file(ec))
            found.push_back(entry.path().string());
    if (ec)
        return false;
    std::sort(found.begin(), found.end());
    inputs->insert(inputs->end(), found.begin(), found.end());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        (void)LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        if (!list_inputs(argv[i], &inputs)) {
            (void)fprintf(stderr, "replay: cannot list %s\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        (void)fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    for (const std::string &input : inputs) {
        std::vector<uint8_t> data;
        if (!read_whole(input, &data)) {
            (void)fprintf(stderr, "replay: cannot read %s\n", input.c_str());
            return 1;
        }
        // Copied to a block of exactly its size, so a read past the end is caught.
        std::vector<uint8_t> exact(data.begin(), data.end());
        (void)fprintf(stderr, "replay: %s\n", input.c_str());
        (void)LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    (void)fprintf(stderr, "replay: %zu inputs, no fault\n", inputs.size());
    return 0;
}
