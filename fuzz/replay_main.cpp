// A plain driver for the fuzz targets, for builds without libFuzzer: feeds every file named
// on the command line, and every file in every folder named there (names starting with "."
// skipped), to the target once, in name order. Exits 1 when no input was found or a file
// cannot be read; a target that fails aborts the process, as under libFuzzer.
//
// Usage: fuzz_replay_<target> corpus-folder-or-file...
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(arg)) {
                if (entry.path().filename().string().starts_with(".")) continue;
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        } else {
            std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    // Every input is read before the target starts (a target may change the working folder).
    std::vector<std::pair<std::string, std::string>> contents;
    for (const fs::path& p : inputs) {
        std::ifstream in(p, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
            return 1;
        }
        contents.emplace_back(p.string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (const auto& [name, data] : contents) {
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", name.c_str(), data.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    std::fprintf(stderr, "replay: %zu inputs passed\n", contents.size());
    return 0;
}
