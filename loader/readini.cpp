// The settings-file reader: choosing the file among the candidates, cutting it into lines,
// and the line kinds (continuation, comment, include, section header, key line).
#include "loader/readini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "vardane/binding.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/text.h"

namespace vardane::loader {

namespace {

namespace fs = std::filesystem;

// A file that was chosen for reading: where it is (for the include guard) and what it holds.
struct ChosenFile {
    fs::path where;
    std::string content;
};

// The path an include guard compares: canonical as far as the file system allows.
fs::path Identity(const std::string& name) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(name), ec);
    if (ec) p = fs::absolute(fs::path(name), ec);
    if (ec) p = fs::path(name);
    return p;
}

// True when the name is non-empty, names an existing regular file, and that file opens for
// reading. Anything else (a directory, FIFO, socket or device) counts as missing; the test
// never waits (a FIFO without a writer would block a plain open).
bool Openable(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// The first candidate of a ";"-separated list of names that can be read, with its content;
// nothing when none can.
std::optional<ChosenFile> ChooseFile(std::string_view names) {
    std::vector<std::string> candidates;
    std::size_t start = 0;
    while (start <= names.size()) {
        const std::size_t semi = names.find(';', start);
        const std::size_t end = semi == std::string_view::npos ? names.size() : semi;
        if (end > start) candidates.emplace_back(names.substr(start, end - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (candidates.empty()) candidates.emplace_back(names);
    for (const std::string& name : candidates) {
        if (Openable(name)) return ChosenFile{Identity(name), V_READFILE(Value(name))};
    }
    return std::nullopt;
}

// The part of a line before its comment: the text before the first "#", and nothing at all
// when the line starts (after spaces or tabs) with ";". Trimmed.
std::string_view StripComment(std::string_view line) {
    line = line.substr(0, line.find('#'));
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == ';') return {};
    return Trim(line);
}

class Reader {
public:
    Reader(IniMap& map, IniOrigins* origins) : map_(map), origins_(origins) {}

    // Parses one file's content into the map; keys before its first header go into "MAIN".
    void Parse(const ChosenFile& file) {
        open_.push_back(file.where);
        std::string section = "MAIN";
        std::string pending;
        IniLineCutter lines(file.content);
        while (!lines.done()) {
            pending += Trim(lines.next());
            if (IsBlank(pending)) continue;
            if (pending.size() > 3 && pending.ends_with(" ||")) {
                pending.resize(pending.size() - 2);
                if (!lines.done()) continue;
            }
            const std::string line(StripComment(pending));
            pending.clear();
            if (!line.empty()) Line(line, section);
        }
        open_.pop_back();
    }

private:
    // One logical line without its comment.
    void Line(const std::string& line, std::string& section) {
        static constexpr std::string_view kInclude = "include ";
        if (const std::size_t inc = line.find(kInclude); inc != std::string::npos) {
            Include(Trim(std::string_view(line).substr(inc + kInclude.size())));
            return;
        }
        const std::size_t open = line.find('[');
        const std::size_t close = line.rfind(']');
        if (open != std::string::npos && close != std::string::npos && close > open) {
            const std::string name(Trim(std::string_view(line).substr(open + 1, close - open - 1)));
            if (name.empty()) return;
            map_[name] = IniSection{};
            if (origins_) (*origins_)[name].clear();
            section = name;
            return;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return;
        const std::size_t eq2 = line.find('=', eq + 1);
        const std::string_view view(line);
        const std::string key(Trim(view.substr(0, eq)));
        const std::string_view value =
            eq2 == std::string::npos ? view.substr(eq + 1) : view.substr(eq + 1, eq2 - eq - 1);
        map_[section][key] = std::string(Trim(value));
        if (origins_) (*origins_)[section][key] = open_.back();
    }

    // An include line: the file is parsed into the same map, unless it is being read already
    // or the includes are nested too deep.
    void Include(std::string_view names) {
        if (open_.size() > static_cast<std::size_t>(kMaxIncludeDepth)) {
            RaiseError(ErrorRecord::Make("BASE", kLenArgument, "Argument error",
                                         "include nested deeper than " + std::to_string(kMaxIncludeDepth) +
                                             " files: " + std::string(names),
                                         GenCode::Argument));
            return;
        }
        const std::optional<ChosenFile> file = ChooseFile(names);
        if (!file) {
            RaiseError(ErrorRecord::Make("BASE", kLenArgument, "Argument error", "LEN", GenCode::Argument));
            return;
        }
        if (std::find(open_.begin(), open_.end(), file->where) != open_.end()) return;
        Parse(*file);
    }

    IniMap& map_;
    IniOrigins* origins_;
    std::vector<fs::path> open_;  // the files being read, outermost first
};

}  // namespace

// --- lines ---

IniLineCutter::IniLineCutter(std::string_view text) noexcept : text_(text) {}

std::string_view IniLineCutter::next() noexcept {
    for (std::size_t k = 0; k < kTerminators.size(); ++k) {
        // The place found last is still the first one ahead unless the cut has passed it.
        if (!searched_[k] || (next_[k] != std::string_view::npos && next_[k] < pos_)) {
            next_[k] = text_.find(kTerminators[k], pos_);
            searched_[k] = true;
        }
        if (next_[k] != std::string_view::npos) {
            const std::string_view line = text_.substr(pos_, next_[k] - pos_);
            pos_ = next_[k] + kTerminators[k].size();
            return line;
        }
    }
    const std::string_view line = text_.substr(pos_);
    pos_ = text_.size();
    return line;
}

namespace {

IniMap ReadSettings(std::string_view fileSpec, IniOrigins* origins) {
    IniMap map{{"MAIN", IniSection{}}};
    Reader reader(map, origins);
    if (std::optional<ChosenFile> file = ChooseFile(fileSpec)) reader.Parse(*file);
    return map;
}

}  // namespace

IniMap READINI(std::string_view fileSpec) {
    VARDANE_TRACE("READINI");
    return ReadSettings(fileSpec, nullptr);
}

IniMap READINI(std::string_view fileSpec, IniOrigins& origins) {
    VARDANE_TRACE("READINI");
    origins.clear();
    return ReadSettings(fileSpec, &origins);
}

}  // namespace vardane::loader
