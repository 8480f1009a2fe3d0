// The dump file's pieces shared by Backup and Restore: its fixed texts, names as SQL text,
// values as SQL literals, the one-line table definition, session variables kept and put back,
// the file written beside its target and the file read line by line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardane/binding.h"

namespace vardane::dump {

inline constexpr std::string_view kEol = "\r\n";
inline constexpr std::string_view kDefaultHeader = "-- CLASS TVardane, for [x]Brisvale\r\n---------------------------------\r\n";
inline constexpr std::string_view kTableLine = "** Table: ";
inline constexpr std::string_view kCreateDatabaseLine = "** Create database **";
inline constexpr std::string_view kCreateDatabase = "CREATE DATABASE IF NOT EXISTS ";
inline constexpr std::string_view kBegin = "** BEGIN ";
inline constexpr std::string_view kEnd = "** END ";
inline constexpr std::string_view kDropTable = "DROP TABLE IF EXISTS ";
inline constexpr std::string_view kDumping = "-- Dumping data for table ";
inline constexpr std::string_view kUnlock = "UNLOCK TABLES";
inline constexpr std::string_view kFooterStart = "-- Dump completed on ";
inline constexpr std::string_view kMarkerStart = "** ";
// The first words of the statements that Restore sends (any letter case). A routine or trigger
// stands on one line as one statement: a dump has no DELIMITER lines.
inline constexpr std::string_view kStatementWords[] = {"CREATE", "DROP", "INSERT", "LOCK", "UNLOCK",
                                                       "SET",    "ALTER", "SELECT", "USE"};
// No INSERT line grows past this (nor past the server's max_allowed_packet, and so never
// past 16 MB); a single row that is longer stands alone on its line. Lines of 1 MB restore
// faster than longer ones and keep the memory of both sides small.
inline constexpr std::size_t kLineCap = std::size_t{1024} * 1024;

// Runs a callable when the scope is left, however it is left (a report that abandons the
// run, an exception from a callback).
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F f_;
};

// Whether a name must be quoted to stand for itself in a statement: not a plain identifier,
// a dot in it, a first digit, a character beyond U+FFFF, or a reserved word.
[[nodiscard]] bool NeedsQuoting(std::string_view name);
// The name as SQL text: bare when it can stand bare, else between backticks (a backtick in it
// doubled).
[[nodiscard]] std::string SqlName(std::string_view name);
// A table name as the administration methods take it, "table" or "database.table", as SQL
// text: each part as SqlName writes it (a plain name stays bare).
[[nodiscard]] std::string SqlObjectName(std::string_view name);

// How a column's values are written, by the type and character set the server reports.
enum class ValueForm : std::uint8_t { Number, Quoted, Binary, Null };
[[nodiscard]] ValueForm FormOf(int type, int charsetNr) noexcept;
// Appends a value as the server sent it, as a literal that stores the same value: numbers with
// their digits, binary as a binary string literal (_binary'...', about the value's own size),
// other values quoted; quoted and binary values escaped in the backslash form, which is what
// the session of a restore reads (utf8mb4, backslash escapes). Dumps of earlier versions wrote
// binary values as hex literals (0x...): the server reads those as the same bytes.
void AppendValue(std::string& out, ValueForm form, std::string_view raw);

// The statement of SHOW CREATE TABLE on one line: line breaks between tokens dropped (or a
// blank where two words would meet), identifiers bare where they can stand bare and kept
// quoted where they cannot, string literals kept (a raw line break in one escaped). Empty when
// the statement cannot stand on one line (a name holds a line break).
[[nodiscard]] std::string OneLineDefinition(std::string_view statement);

// The statement of SHOW CREATE of a view, trigger, routine or event on one line: a line break
// outside literals and quoted names becomes a blank, a comment that runs to the end of its
// line ("-- ", "#") becomes a /* */ comment, a raw line break in a string literal is escaped
// (where the statement's sql_mode reads backslash escapes). Empty when the statement cannot
// stand on one line: a quoted name holds a line break, or a literal does under
// NO_BACKSLASH_ESCAPES.
[[nodiscard]] std::string OneLineStatement(std::string_view statement, bool backslashEscapes);

// Session variables kept before a run and put back after it.
class SessionVars {
public:
    explicit SessionVars(std::vector<std::string> names) : names_(std::move(names)) {}
    // SELECT of the variables' session values, in order.
    [[nodiscard]] std::string selectText() const;
    // Keeps the values of the first row of that SELECT; false when there is none.
    bool keep(ResultHandle result);
    [[nodiscard]] bool kept() const noexcept { return kept_; }
    // The value kept for a variable ("" when unknown; null values read as "").
    [[nodiscard]] std::string value(std::string_view name) const;
    // SET SESSION of every variable to the value kept.
    [[nodiscard]] std::string restoreText(ConnectionHandle h) const;

private:
    std::vector<std::string> names_;
    std::vector<std::string> values_;
    std::vector<bool> nulls_;
    bool kept_ = false;
};

// A dump written to a temporary file beside its target and renamed over it only when it is
// complete. Dropped unfinished (failure, cancel), the temporary file is removed.
class DumpWriter {
public:
    DumpWriter() = default;
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;
    ~DumpWriter() { discard(); }
    // Creates the temporary file; false (and error()) when it cannot be created.
    bool open(const std::string& target);
    // Buffered; a failed write shows in failed() and error().
    void write(std::string_view text);
    [[nodiscard]] bool failed() const noexcept { return !error_.empty(); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    // Writes out, syncs and closes the temporary file and renames it over the target; false
    // (and error()) when any step fails, and then no file is left beside the target.
    bool commit();
    // Removes the temporary file (nothing when there is none).
    void discard() noexcept;
    [[nodiscard]] const std::string& tempName() const noexcept { return temp_; }

private:
    bool flush();
    bool writeOut(std::string_view text);
    void fail(const std::string& what);
    int fd_ = -1;
    std::uint64_t written_ = 0, synced_ = 0;  // bytes written, bytes whose writeback has started
    std::string target_, temp_, buf_, error_;
};

// The largest block a dump is read in.
inline constexpr std::size_t kReadBlock = 1u << 20;

// A dump read line by line: lines end at LF, and a CR before the LF is dropped; the text
// after the last LF (normally empty) is the last line. Holds one line and one block of the
// file at a time; the block is no larger than the file (and at most kReadBlock).
class LineReader {
public:
    LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader();
    // Opens the file; false (and error()) when it cannot be opened.
    bool open(const std::string& path);
    // The next line; false after the last one or on a read error (error() tells).
    bool next(std::string& line);
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    // The byte offset in the file of the next line.
    [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }
    // Goes on from a byte offset (the start of a line, as offset() gave it); false on failure.
    bool seek(std::uint64_t offset);

private:
    bool fill();
    int fd_ = -1;
    std::vector<char> block_;  // what one read fills
    std::string buf_;          // what is held of the file
    std::size_t pos_ = 0;
    std::uint64_t offset_ = 0;
    bool eof_ = false, lastGiven_ = false;
    std::string error_;
};

// The number of lines of a file as LineReader gives them; false (and the reason) on failure.
bool CountLines(const std::string& path, std::uint64_t& lines, std::string& error);

// What a line of a dump is to Restore: blank (nothing but blanks and tabs), a comment ("--"
// alone or "-- " first), a marker ("** " first), a statement (its first word one of
// kStatementWords), or none of these.
enum class LineKind : std::uint8_t { Blank, Comment, Marker, Statement, Other };
[[nodiscard]] LineKind KindOf(std::string_view line) noexcept;
// The first word of a line (letters only, after leading blanks), as it is written.
[[nodiscard]] std::string_view FirstWord(std::string_view line) noexcept;

// A line that names the database: "CREATE DATABASE [IF NOT EXISTS] name ..." or "USE name",
// the name bare or between backticks, a trailing ";" dropped.
struct DatabaseLine {
    bool use = false;       // USE, else CREATE DATABASE
    std::string name;       // the name itself (backticks removed, doubled ones made single)
    std::string_view head;  // the text before the name ("CREATE DATABASE IF NOT EXISTS ")
    std::string_view rest;  // the text after the name (" CHARACTER SET ...")
};
// Reads such a line; false for any other line, or a name that does not end.
bool ReadDatabaseLine(std::string_view line, DatabaseLine& out);

// What a whole dump holds, read before any line of it is sent. Lines that are none of the
// known kinds are the header while they come before the first marker or statement, and the
// footer when no marker or statement follows them and the file is complete; anywhere else
// they are damage.
struct DumpScan {
    std::uint64_t lines = 0;          // as LineReader gives them
    std::uint64_t damagedLine = 0;    // the first damaged line (0: none)
    std::string damagedText;          // its start
    std::uint64_t damagedLines = 0;   // how many there are
    std::vector<std::string> tables;  // the tables of the "** Table: " lines, in order
    std::string missingTable;         // the first of them without its "** END " line ("" : none)
    bool incomplete = false;          // a table without its "** END " line
    // The table blocks, "** BEGIN " to "** END " of one name, in file order: the line numbers
    // of the BEGIN line, of the first LOCK or INSERT line (its rows; the END line when there
    // is none) and of the END line, and the byte offsets of the lines after BEGIN, of the rows
    // and of END. `follows`: no statement stands between the block before and this one.
    struct Block {
        std::string table;
        std::uint64_t beginLine = 0, rowsLine = 0, endLine = 0;
        std::uint64_t from = 0, rows = 0, to = 0;
        bool follows = false;
    };
    // (A block with a CREATE DATABASE or USE line in it is not among them.)
    std::vector<Block> blocks;
};
// Reads the file through; false (and the reason) when it cannot be read.
bool ScanDump(const std::string& path, DumpScan& scan, std::string& error);

}  // namespace vardane::dump
