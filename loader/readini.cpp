// The settings-file reader: choosing the file among the candidates, cutting it into lines,
// and the line kinds (continuation, comment, include, section header, key line).
#include "loader/readini.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "vardane/binding.h"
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

// True when the name is non-empty, names an existing file, and that file opens for reading.
bool Openable(const std::string& name) {
    if (name.empty()) return false;
    std::error_code ec;
    const fs::path p(name);
    if (!fs::exists(p, ec) || ec || fs::is_directory(p, ec)) return false;
    std::ifstream in(p, std::ios::binary);
    return in.is_open();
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

// Cuts the next physical line off `rest`. The terminator kind is chosen for every line anew,
// by preference over the whole remaining text: CR LF, then LF CR, then LF, then CR.
std::string_view CutLine(std::string_view& rest) {
    static constexpr std::string_view kTerminators[] = {"\r\n", "\n\r", "\n", "\r"};
    for (std::string_view term : kTerminators) {
        const std::size_t at = rest.find(term);
        if (at != std::string_view::npos) {
            const std::string_view line = rest.substr(0, at);
            rest.remove_prefix(at + term.size());
            return line;
        }
    }
    const std::string_view line = rest;
    rest = {};
    return line;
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
    explicit Reader(IniMap& map) : map_(map) {}

    // Parses one file's content into the map; keys before its first header go into "MAIN".
    void Parse(const ChosenFile& file) {
        open_.push_back(file.where);
        std::string section = "MAIN";
        std::string pending;
        std::string_view rest = file.content;
        while (!rest.empty()) {
            pending += Trim(CutLine(rest));
            if (IsBlank(pending)) continue;
            if (pending.size() > 3 && pending.ends_with(" ||")) {
                pending.resize(pending.size() - 2);
                if (!rest.empty()) continue;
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
    }

    // An include line: the file is parsed into the same map, unless it is being read already.
    void Include(std::string_view names) {
        const std::optional<ChosenFile> file = ChooseFile(names);
        if (!file) {
            RaiseError(ErrorRecord::Make("BASE", 1111, "Argument error", "LEN", GenCode::Argument));
            return;
        }
        if (std::find(open_.begin(), open_.end(), file->where) != open_.end()) return;
        Parse(*file);
    }

    IniMap& map_;
    std::vector<fs::path> open_;  // the files being read, outermost first
};

}  // namespace

IniMap READINI(std::string_view fileSpec) {
    VARDANE_TRACE("READINI");
    IniMap map{{"MAIN", IniSection{}}};
    Reader reader(map);
    if (std::optional<ChosenFile> file = ChooseFile(fileSpec)) reader.Parse(*file);
    return map;
}

}  // namespace vardane::loader
