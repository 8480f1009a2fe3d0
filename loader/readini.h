// The settings-file reader of the loader: sections of "key = value" lines, comments,
// continued lines and included files, read into a map of sections.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vardane::loader {

// One section: key -> value, letter case kept and matched exactly.
using IniSection = std::map<std::string, std::string>;
// The whole file: section name -> its keys, letter case kept and matched exactly. Keys that
// come before the first section header are in "MAIN".
using IniMap = std::map<std::string, IniSection>;

// How many include lines may be nested inside one another below the file that READINI reads.
inline constexpr int kMaxIncludeDepth = 64;

// Reads a settings file. The text may list candidate names separated by ";"; the first one
// that names an existing regular file that opens for reading is read (a directory, FIFO,
// socket or device counts as missing). Never fails for a missing file: the map then holds
// only the empty section "MAIN". An include line naming no such file raises «Argument error:
// LEN» (BASE/1111) through the process-wide handler and parsing goes on without it; so does
// an include nested deeper than kMaxIncludeDepth (BASE/1111, «Argument error: include nested
// deeper than 64 files: » and the names). An include of a file that is being read already
// (directly or through other files) is ignored. The time taken grows linearly with the text.
IniMap READINI(std::string_view fileSpec);
// Where each key's value came from: section name -> key -> the file (as its include guard
// names it) whose line set the value that the map holds.
using IniOrigins = std::map<std::string, std::map<std::string, std::filesystem::path>>;
// READINI that also tells, in `origins` (replaced whole), the file behind every key.
IniMap READINI(std::string_view fileSpec, IniOrigins& origins);

// Cuts settings text into physical lines by the reader's rule: for every line anew, the first
// CR LF anywhere in the remaining text ends it; without one the first LF CR, then the first
// LF, then the first CR; without any the line runs to the end. Linear in the text: the next
// place of each terminator kind is kept and looked for again only once a cut has passed it.
// The text must outlive the cutter and the lines it gives.
class IniLineCutter {
public:
    explicit IniLineCutter(std::string_view text) noexcept;
    // True when no remaining text is left.
    [[nodiscard]] bool done() const noexcept { return pos_ >= text_.size(); }
    // The next line, without its terminator; "" once done.
    std::string_view next() noexcept;

private:
    static constexpr std::array<std::string_view, 4> kTerminators{"\r\n", "\n\r", "\n", "\r"};
    std::string_view text_;
    std::size_t pos_ = 0;
    std::array<std::size_t, 4> next_{};     // first place of each kind at or after the last search
    std::array<bool, 4> searched_{};        // looked for at least once
};

}  // namespace vardane::loader
