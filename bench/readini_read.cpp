// Reads large settings files with READINI, side by side with a plain baseline over the same
// file (the whole file read, then cut at every LF, or CR, with memchr and each line trimmed), for
// LF, CR LF and CR line ends and growing sizes. Prints the best of three times of each, their
// ratio and the rate; a ratio that stays flat as the size grows shows a linear reader.
//
// Usage: readini_read [largest size in MB]   (default 50)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "loader/readini.h"
#include "vardane/binding.h"
#include "vardane/text.h"

using namespace vardane;

namespace {

std::string settingsText(std::size_t bytes, const char* end) {
    std::string text = std::string("[big]") + end;
    for (std::size_t n = 0; text.size() < bytes; ++n)
        text += "key" + std::to_string(n % 1000) + " = value " + std::to_string(n) + end;
    return text;
}

double bestOfThree(const std::function<std::size_t()>& run, std::size_t& result) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        result = run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
    }
    return best;
}

// The baseline: what reading the lines of a file costs at the least, cut at one byte.
std::size_t plainLines(const std::string& file, char cut) {
    const std::string text = V_READFILE(Value(file));
    std::size_t lines = 0, kept = 0;
    const char* p = text.data();
    const char* const stop = p + text.size();
    while (p < stop) {
        const char* nl = static_cast<const char*>(std::memchr(p, cut, static_cast<std::size_t>(stop - p)));
        if (!nl) nl = stop;
        kept += Trim(std::string_view(p, static_cast<std::size_t>(nl - p))).size();
        ++lines;
        p = nl + 1;
    }
    return lines + kept;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t largest = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 50;
    const std::string file =
        (std::filesystem::temp_directory_path() / ("vardane_readini_bench_" + std::to_string(::getpid()) + ".ini"))
            .string();
    std::printf("%-6s %8s %12s %12s %8s %10s\n", "ends", "MB", "READINI s", "baseline s", "ratio", "MB/s");
    const struct {
        const char* label;
        const char* end;
    } kinds[] = {{"LF", "\n"}, {"CR LF", "\r\n"}, {"CR", "\r"}};
    for (const auto& kind : kinds) {
        for (std::size_t mb : std::set<std::size_t>{1, std::min<std::size_t>(10, largest), largest}) {
            std::ofstream(file, std::ios::binary) << settingsText(mb * 1000 * 1000, kind.end);
            std::size_t keys = 0, base = 0;
            const double reader = bestOfThree([&] { return loader::READINI(file).at("big").size(); }, keys);
            const char cut = kind.end[std::strlen(kind.end) - 1];
            const double plain = bestOfThree([&] { return plainLines(file, cut); }, base);
            std::printf("%-6s %8zu %12.3f %12.3f %8.2f %10.1f\n", kind.label, mb, reader, plain, reader / plain,
                        static_cast<double>(mb) / reader);
            if (keys != 1000) std::printf("unexpected key count %zu\n", keys);
        }
    }
    std::filesystem::remove(file);
    return 0;
}
