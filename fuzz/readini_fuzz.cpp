// Fuzz target: the settings reader with included files. The input holds up to four files,
// separated by a line "@@" ("\n@@\n"): a.ini (the one READINI reads), b.ini, c.ini and d.ini,
// written into a folder of this process's own, in which the reader runs, so that include
// lines can name them (cycles included). The folder also holds a FIFO "fifo", a folder "dir",
// a symbolic link "link.ini" to a.ini and a hard link "hard.ini" to b.ini. Every value read
// is then converted as the loader converts "port" and "flags".
//
// Properties: no crash, hang or leak; a number read from a value always fits its width;
// asInt throws exactly when tryInt gives nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_target.h"
#include "loader/readini.h"
#include "vardane/text.h"
#include "vardane/value.h"

namespace fs = std::filesystem;
using namespace vardane;

namespace {

fs::path g_dir;  // the folder the files are written into

void RemoveFolder() {
    std::error_code ec;
    if (!g_dir.empty()) fs::remove_all(g_dir, ec);
}

// Checks the conversions of one value read from the file.
void ConvertValue(const std::string& text) {
    const Value n = Value::numberFromText(text);
    const std::string plain = NumberPlainText(n);
    const std::string shown = NumberText(n);
    fuzz::Require(shown.find('*') == std::string::npos, "a number read from text fits its width");
    fuzz::Require(shown.size() >= plain.size(), "the text form holds the plain form");
    const std::optional<long long> i = n.tryInt();
    bool threw = false;
    try {
        (void)n.asInt();
    } catch (const std::out_of_range&) {
        threw = true;
    }
    fuzz::Require(threw == !i.has_value(), "asInt throws exactly when tryInt gives nothing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietErrors();
    std::string dir = (fs::temp_directory_path() / "vardane-fuzz-readini-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    g_dir = dir;
    std::atexit(RemoveFolder);
    std::ofstream(g_dir / "a.ini");
    std::ofstream(g_dir / "b.ini");
    if (::mkfifo((g_dir / "fifo").c_str(), 0600) != 0) std::abort();
    fs::create_directory(g_dir / "dir");
    fs::create_symlink("a.ini", g_dir / "link.ini");
    fs::create_hard_link(g_dir / "b.ini", g_dir / "hard.ini");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kSeparator = "\n@@\n";
    static const char* const kNames[] = {"a.ini", "b.ini", "c.ini", "d.ini"};
    std::string_view input = fuzz::AsText(data, size);
    for (std::size_t f = 0; f < std::size(kNames); ++f) {
        const fs::path p = g_dir / kNames[f];
        if (f > 0 && input.data() == nullptr) {
            // Fewer parts than files: the rest are missing (b.ini stays, emptied, for its link).
            if (f == 1) {
                std::ofstream(p, std::ios::binary | std::ios::trunc);
            } else {
                std::error_code ec;
                fs::remove(p, ec);
            }
            continue;
        }
        const std::size_t cut = f + 1 < std::size(kNames) ? input.find(kSeparator) : std::string_view::npos;
        const std::string_view part = input.substr(0, cut);
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(part.data(), static_cast<std::streamsize>(part.size()));
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + kSeparator.size());
    }

    // The reader runs in the folder, so that the include lines' names are found there.
    const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (back < 0 || ::chdir(g_dir.c_str()) != 0) std::abort();
    const loader::IniMap map = loader::READINI("a.ini");
    if (::fchdir(back) != 0) std::abort();
    ::close(back);

    fuzz::Require(map.count("MAIN") == 1, "the map always holds MAIN");
    for (const auto& [section, keys] : map)
        for (const auto& [key, value] : keys) ConvertValue(value);
    return 0;
}
