// Fuzz target: Restore's reader of dump files (LineReader, CountLines, KindOf, ReadDatabaseLine,
// ScanDump) on two kinds of input, chosen by the first byte:
//   - odd: the rest is a dump file as it is, written to a file and read back;
//   - even: the rest is cut at the byte 0x1F into pieces that become a dump written with the
//     library's own writers (SqlName for names, AppendValue for quoted and binary
//     literals, OneLineDefinition for the table definition, DumpWriter for the file), with
//     table blocks, "** Table: " lines, a header and a footer.
//
// Properties, on every input: the lines as split re-join to the file (each line is the file's
// text between two line ends, LF or CR LF, and holds no LF); CountLines and ScanDump count as
// many lines; a seek to a line's offset reads that line again; every "** Table: " entry and
// every block comes from a line that starts with its marker, with consistent line numbers and
// offsets; a damaged line is a line of no known kind with a marker or statement after it, and
// a file without one has no such line; "incomplete" is set exactly when a listed table has no
// "** END " line. On a written dump: no damage, no missing table, one block per table in
// order, the definition on one line, and every literal of the INSERT line reads back to the
// bytes it was written from.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "server/dumpformat.h"
#include "vardane/text.h"
#include "core/nowarn.h"

namespace fs = std::filesystem;
using namespace vardane;
using dump::LineKind;

namespace {

std::string g_path;  // the file each input is written to

void RemoveFile() {
    if (!g_path.empty()) ::unlink(g_path.c_str());
}

void WriteFile(std::string_view text) {
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    fuzz::Require(f != nullptr, "the input file can be created");
    fuzz::Require(std::fwrite(text.data(), 1, text.size(), f) == text.size(), "the input file is written");
    std::fclose(f);
}

struct SplitLine {
    std::string text;
    std::uint64_t offset = 0;  // where it starts in the file
};

// Reads the file with LineReader and checks the split against the file's own bytes.
std::vector<SplitLine> SplitAndCheck(std::string_view file) {
    std::vector<SplitLine> lines;
    dump::LineReader reader;
    fuzz::Require(reader.open(g_path), "the file opens");
    std::string line;
    std::uint64_t at = 0;
    while (true) {
        const std::uint64_t start = reader.offset();
        fuzz::Require(start == at, "each line starts where the one before ended");
        if (!reader.next(line)) break;
        fuzz::Require(line.find('\n') == std::string::npos, "a line holds no LF");
        fuzz::Require(start + line.size() <= file.size() && file.substr(start, line.size()) == line,
                      "a line is the file's text at its offset");
        const std::uint64_t end = reader.offset();
        const std::string_view ending = file.substr(start + line.size(), end - start - line.size());
        fuzz::Require(ending == "\n" || ending == "\r\n" || (ending.empty() && end == file.size()),
                      "a line ends with LF, CR LF, or the end of the file");
        lines.push_back({line, start});
        at = end;
        if (ending.empty()) {
            fuzz::Require(!reader.next(line), "nothing follows the last line");
            break;
        }
    }
    fuzz::Require(reader.error().empty(), "the file reads without error");
    fuzz::Require(at == file.size(), "the lines cover the whole file");
    fuzz::Require(!lines.empty(), "a file has at least one line");

    std::uint64_t counted = 0;
    std::string why;
    fuzz::Require(dump::CountLines(g_path, counted, why) && counted == lines.size(),
                  "CountLines counts the lines LineReader gives");

    // A seek to the start of a few lines reads each of them again.
    dump::LineReader again;
    fuzz::Require(again.open(g_path), "the file opens again");
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (i % 7 != 0 && i + 1 != lines.size()) continue;
        fuzz::Require(again.seek(lines[i].offset) && again.next(line) && line == lines[i].text,
                      "a seek to a line's offset reads that line");
    }
    return lines;
}

// Checks ScanDump's findings against the lines.
dump::DumpScan ScanAndCheck(const std::vector<SplitLine>& lines) {
    dump::DumpScan scan;
    std::string why;
    fuzz::Require(dump::ScanDump(g_path, scan, why), "ScanDump reads the file");
    fuzz::Require(scan.lines == lines.size(), "ScanDump counts the lines LineReader gives");

    // "** Table: " entries: exactly the lines that start with the marker, in order.
    std::vector<std::string> listed;
    std::unordered_set<std::string> ended;
    for (const SplitLine& l : lines) {
        if (l.text.starts_with(dump::kTableLine)) listed.push_back(l.text.substr(dump::kTableLine.size()));
        if (l.text.starts_with(dump::kEnd)) ended.insert(AsciiLower(std::string_view(l.text).substr(dump::kEnd.size())));
    }
    fuzz::Require(scan.tables == listed, "the table list is the \"** Table: \" lines at line starts");
    bool missing = false;
    for (const std::string& t : listed) missing = missing || !ended.contains(AsciiLower(t));
    fuzz::Require(scan.incomplete == missing, "incomplete exactly when a listed table has no END line");
    fuzz::Require(!scan.incomplete || std::find(listed.begin(), listed.end(), scan.missingTable) != listed.end(),
                  "the missing table is a listed one");

    // Blocks: BEGIN and END lines of one name, in file order, offsets matching the lines.
    std::uint64_t after = 0;
    for (const dump::DumpScan::Block& b : scan.blocks) {
        fuzz::Require(b.beginLine > after && b.beginLine < b.endLine && b.endLine <= lines.size(),
                      "blocks are in file order and do not overlap");
        fuzz::Require(b.rowsLine > b.beginLine && b.rowsLine <= b.endLine, "a block's rows are inside it");
        const SplitLine& begin = lines[b.beginLine - 1];
        const SplitLine& end = lines[b.endLine - 1];
        const SplitLine& rows = lines[b.rowsLine - 1];
        fuzz::Require(begin.text.starts_with(dump::kBegin) && begin.text.substr(dump::kBegin.size()) == b.table,
                      "a block starts at a BEGIN line of its table");
        fuzz::Require(end.text.starts_with(dump::kEnd) && end.text.substr(dump::kEnd.size()) == b.table,
                      "a block ends at an END line of its table");
        fuzz::Require(b.from == lines[b.beginLine].offset && b.to == end.offset && b.rows == rows.offset,
                      "a block's offsets are those of its lines");
        if (b.rowsLine != b.endLine) {
            const std::string_view w = dump::FirstWord(rows.text);
            fuzz::Require(dump::KindOf(rows.text) == LineKind::Statement &&
                              (EqualsNoCase(w, "LOCK") || EqualsNoCase(w, "INSERT")),
                          "a block's rows start at a LOCK or INSERT line");
        }
        for (std::uint64_t k = b.beginLine + 1; k < b.endLine; ++k) {
            const std::string& t = lines[k - 1].text;
            fuzz::Require(!t.starts_with(dump::kBegin) && !t.starts_with(dump::kEnd), "no BEGIN or END line inside a block");
            dump::DatabaseLine db;
            fuzz::Require(!(dump::KindOf(t) == LineKind::Statement && dump::ReadDatabaseLine(t, db)),
                          "no database line inside a block");
        }
        after = b.endLine;
    }

    // Damage: a line of no known kind after the first marker or statement, with one after it.
    std::uint64_t first = 0, last = 0, others = 0, firstOther = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineKind kind = dump::KindOf(lines[i].text);
        if (kind == LineKind::Marker || kind == LineKind::Statement) {
            if (first == 0) first = i + 1;
            last = i + 1;
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (dump::KindOf(lines[i].text) != LineKind::Other) continue;
        const std::uint64_t k = i + 1;
        if (first != 0 && k > first && k < last) {
            ++others;
            if (firstOther == 0) firstOther = k;
        }
    }
    fuzz::Require(scan.damagedLine == firstOther, "the damaged line is the first stray line between statements");
    fuzz::Require(scan.damagedLines == others, "every stray line between statements is counted");
    if (scan.damagedLine != 0)
        fuzz::Require(lines[scan.damagedLine - 1].text.starts_with(scan.damagedText), "the damaged text is the line's");
    return scan;
}

// --- literals read back ---

// Reads one quoted literal (backslash escapes, a doubled quote; _binary before it), or a
// hexadecimal literal as earlier dumps wrote binary values, at pos
// of an INSERT line; false when there is none there.
bool ReadLiteral(std::string_view s, std::size_t& pos, std::string& out) {
    out.clear();
    if (s.substr(pos, 2) == "0x") {
        std::size_t j = pos + 2;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        while (j + 1 < s.size() && hex(s[j]) >= 0 && hex(s[j + 1]) >= 0) {
            out += static_cast<char>(hex(s[j]) * 16 + hex(s[j + 1]));
            j += 2;
        }
        if (j == pos + 2 || (j < s.size() && hex(s[j]) >= 0)) return false;
        pos = j;
        return true;
    }
    if (s.substr(pos, 7) == "_binary") pos += 7;  // a binary string literal: the same quoted form
    if (pos >= s.size() || s[pos] != '\'') return false;
    for (std::size_t j = pos + 1; j < s.size(); ++j) {
        const char c = s[j];
        if (c == '\\') {
            if (j + 1 >= s.size()) return false;
            const char e = s[++j];
            switch (e) {
                case '0': out += '\0'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 'Z': out += '\x1a'; break;
                case 't': out += '\t'; break;
                case 'b': out += '\b'; break;
                default: out += e; break;  // \' \" \\ and any other character stand for themselves
            }
        } else if (c == '\'') {
            if (j + 1 < s.size() && s[j + 1] == '\'') {
                out += '\'';
                ++j;
                continue;
            }
            pos = j + 1;
            return true;
        } else {
            out += c;
        }
    }
    return false;
}

// Input pieces: cut at 0x1F.
std::vector<std::string> Pieces(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find('\x1f', from);
        out.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    return out;
}

// A name that can stand on a marker line: no line break in it, not empty.
std::string NameOf(std::string_view piece, std::size_t i) {
    std::string name;
    for (const char c : piece.substr(0, 24))
        if (c != '\n' && c != '\r' && c != '\0') name += c;
    VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
    if (Trim(name).empty() || name != Trim(name)) name = "t" + std::to_string(i);
    VARDANE_RESTRICT_FALSE_POSITIVE_END
    return name;
}

void WrittenDump(std::string_view text) {
    const std::vector<std::string> pieces = Pieces(text);
    // Piece 0: the table definition's body; then per table: a name and up to six values.
    struct Table {
        std::string name;
        std::vector<std::pair<dump::ValueForm, std::string>> values;
    };
    std::vector<Table> tables;
    for (std::size_t i = 1; i < pieces.size() && tables.size() < 6; i += 7) {
        Table t{NameOf(pieces[i], tables.size()), {}};
        bool duplicate = false;
        for (const Table& other : tables) duplicate = duplicate || EqualsNoCase(other.name, t.name);
        VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
        if (duplicate) t.name = "t" + std::to_string(tables.size());
        VARDANE_RESTRICT_FALSE_POSITIVE_END
        for (std::size_t v = i + 1; v < pieces.size() && v < i + 7; ++v) {
            const dump::ValueForm form = pieces[v].size() % 3 == 0 ? dump::ValueForm::Binary : dump::ValueForm::Quoted;
            t.values.emplace_back(form, pieces[v]);
        }
        tables.push_back(std::move(t));
    }
    if (tables.empty()) tables.push_back({"t0", {}});

    const std::string definitionBody = pieces[0].substr(0, 200);
    std::string definition = dump::OneLineDefinition("CREATE TABLE x (\n  c text DEFAULT '" + definitionBody + "'\n)");
    fuzz::Require(definition.find_first_of("\r\n") == std::string::npos, "the definition stands on one line");

    std::string dumpText(dump::kDefaultHeader);
    dumpText += dump::kEol;
    for (const Table& t : tables) dumpText += std::string(dump::kTableLine) + t.name + std::string(dump::kEol);
    std::vector<std::string> inserts;
    for (const Table& t : tables) {
        const std::string sql = dump::SqlName(t.name);
        dumpText += std::string(dump::kBegin) + t.name + std::string(dump::kEol);
        dumpText += std::string(dump::kDropTable) + sql + std::string(dump::kEol);
        if (!definition.empty()) dumpText += definition + std::string(dump::kEol);
        if (!t.values.empty()) {
            dumpText += "LOCK TABLES " + sql + " WRITE;" + std::string(dump::kEol);
            std::string insert = "INSERT INTO " + sql + " VALUES (";
            for (std::size_t v = 0; v < t.values.size(); ++v) {
                if (v) insert += ',';
                dump::AppendValue(insert, t.values[v].first, t.values[v].second);
            }
            insert += ')';
            fuzz::Require(insert.find_first_of("\r\n") == std::string::npos, "an INSERT line holds no line break");
            inserts.push_back(insert);
            dumpText += insert + std::string(dump::kEol);
        }
        dumpText += std::string(dump::kEol) + std::string(dump::kUnlock) + std::string(dump::kEol) + std::string(dump::kEol);
        dumpText += std::string(dump::kEnd) + t.name + std::string(dump::kEol) + std::string(dump::kEol);
    }
    dumpText += std::string(dump::kFooterStart) + "12/25/26 10:00:00" + std::string(dump::kEol);

    {
        dump::DumpWriter writer;
        fuzz::Require(writer.open(g_path), "the dump file can be created");
        writer.write(dumpText);
        fuzz::Require(writer.commit(), "the dump file is written");
    }
    const std::vector<SplitLine> lines = SplitAndCheck(dumpText);
    const dump::DumpScan scan = ScanAndCheck(lines);
    fuzz::Require(scan.damagedLine == 0 && !scan.incomplete, "a written dump is whole");
    fuzz::Require(scan.blocks.size() == tables.size(), "one block per table written");
    std::size_t n = 0;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const dump::DumpScan::Block& b = scan.blocks[i];
        fuzz::Require(b.table == tables[i].name, "the blocks are the tables written, in order");
        if (tables[i].values.empty()) {
            fuzz::Require(b.rowsLine == b.endLine, "a table without rows has no rows line");
            continue;
        }
        const std::string& lock = lines[b.rowsLine - 1].text;
        fuzz::Require(lock.starts_with("LOCK TABLES "), "the rows start at the LOCK line");
        const std::string& insert = lines[b.rowsLine].text;
        fuzz::Require(insert == inserts[n], "the INSERT line reads back as written");
        ++n;
        const std::string head = "INSERT INTO " + dump::SqlName(tables[i].name) + " VALUES (";
        fuzz::Require(insert.starts_with(head), "the INSERT line starts with its table");
        std::size_t pos = head.size();
        std::string value;
        for (std::size_t v = 0; v < tables[i].values.size(); ++v) {
            if (v) {
                fuzz::Require(insert[pos] == ',', "values are separated by commas");
                ++pos;
            }
            fuzz::Require(ReadLiteral(insert, pos, value), "a literal reads back");
            fuzz::Require(value == tables[i].values[v].second, "a literal reads back to the bytes written");
        }
        fuzz::Require(pos + 1 == insert.size() && insert[pos] == ')', "the row ends the line");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietErrors();
    // In memory where the system offers it: DumpWriter syncs every file it writes.
    std::error_code ec;
    const fs::path dir = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (dir / "vardane-fuzz-dump-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    fuzz::Require(fd >= 0, "a file for the inputs can be created");
    ::close(fd);
    g_path = pattern;
    std::atexit(RemoveFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::AsText(data + 1, size - 1);
    if (data[0] % 2 == 1) {
        WriteFile(text);
        ScanAndCheck(SplitAndCheck(text));
    } else {
        WrittenDump(text);
    }
    return 0;
}
