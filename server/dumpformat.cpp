// The dump file's shared pieces: names and values as SQL text, the one-line definition,
// session variables, and the file written beside its target and read back line by line.
#include "server/dumpformat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "vardane/codes.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane::dump {

namespace {

// Words that cannot stand bare as a name in a column definition, an index column list or an
// expression (the server's reserved words, and a few that are reserved in some contexts).
constexpr std::string_view kReserved[] = {
"ACCESSIBLE", "ADD", "ALL", "ALTER", "ANALYZE", "AND", "AS", "ASC", 
"ASENSITIVE", "BEFORE", "BETWEEN", "BIGINT", "BINARY", "BLOB", "BOTH", "BY", 
"CALL", "CASCADE", "CASE", "CHANGE", "CHAR", "CHARACTER", "CHECK", "COLLATE", 
"COLUMN", "CONDITION", "CONSTRAINT", "CONTINUE", "CONVERT", "CREATE", "CROSS", "CURRENT_DATE", 
"CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE", "DATABASES", "DAY_HOUR", 
"DAY_MICROSECOND", "DAY_MINUTE", "DAY_SECOND", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DELAYED", 
"DELETE", "DELETE_DOMAIN_ID", "DESC", "DESCRIBE", "DETERMINISTIC", "DISTINCT", "DISTINCTROW", "DIV", 
"DOUBLE", "DO_DOMAIN_IDS", "DROP", "DUAL", "EACH", "ELSE", "ELSEIF", "ENCLOSED", 
"ESCAPED", "EXCEPT", "EXISTS", "EXIT", "EXPLAIN", "FALSE", "FETCH", "FLOAT", 
"FLOAT4", "FLOAT8", "FOR", "FORCE", "FOREIGN", "FROM", "FULLTEXT", "GENERAL", 
"GRANT", "GROUP", "HAVING", "HIGH_PRIORITY", "HOUR_MICROSECOND", "HOUR_MINUTE", "HOUR_SECOND", "IF", 
"IGNORE", "IGNORE_DOMAIN_IDS", "IGNORE_SERVER_IDS", "IN", "INDEX", "INFILE", "INNER", "INOUT", 
"INSENSITIVE", "INSERT", "INT", "INT1", "INT2", "INT3", "INT4", "INT8", 
"INTEGER", "INTERSECT", "INTERVAL", "INTO", "IS", "ITERATE", "JOIN", "KEY", 
"KEYS", "KILL", "LEADING", "LEAVE", "LEFT", "LIKE", "LIMIT", "LINEAR", 
"LINES", "LOAD", "LOCALTIME", "LOCALTIMESTAMP", "LOCK", "LONG", "LONGBLOB", "LONGTEXT", 
"LOOP", "LOW_PRIORITY", "MASTER_DEMOTE_TO_REPLICA", "MASTER_DEMOTE_TO_SLAVE", "MASTER_HEARTBEAT_PERIOD", "MASTER_SSL_VERIFY_SERVER_CERT", "MATCH", "MAXVALUE", 
"MEDIUMBLOB", "MEDIUMINT", "MEDIUMTEXT", "MIDDLEINT", "MINUTE_MICROSECOND", "MINUTE_SECOND", "MOD", "MODIFIES", 
"NATURAL", "NOT", "NO_WRITE_TO_BINLOG", "NULL", "NUMERIC", "OFFSET", "ON", "OPTIMIZE", 
"OPTION", "OPTIONALLY", "OR", "ORDER", "OUT", "OUTER", "OUTFILE", "OVER", 
"PAGE_CHECKSUM", "PARSE_VCOL_EXPR", "PARTITION", "PERIOD", "PORTION", "POSITION", "PRECISION", "PRIMARY", 
"PROCEDURE", "PURGE", "RANGE", "READ", "READS", "READ_WRITE", "REAL", "RECURSIVE", 
"REFERENCES", "REF_SYSTEM_ID", "REGEXP", "RELEASE", "RENAME", "REPEAT", "REPLACE", "REQUIRE", 
"RESIGNAL", "RESTRICT", "RETURN", "RETURNING", "REVOKE", "RIGHT", "RLIKE", "ROWS", 
"ROW_NUMBER", "SCHEMA", "SCHEMAS", "SECOND_MICROSECOND", "SELECT", "SENSITIVE", "SEPARATOR", "SET", 
"SHOW", "SIGNAL", "SLOW", "SMALLINT", "SPATIAL", "SPECIFIC", "SQL", "SQLEXCEPTION", 
"SQLSTATE", "SQLWARNING", "SQL_BIG_RESULT", "SQL_CALC_FOUND_ROWS", "SQL_SMALL_RESULT", "SSL", "STARTING", "STATS_AUTO_RECALC", 
"STATS_PERSISTENT", "STATS_SAMPLE_PAGES", "STRAIGHT_JOIN", "TABLE", "TERMINATED", "THEN", "TINYBLOB", "TINYINT", 
"TINYTEXT", "TO", "TRAILING", "TRIGGER", "TRUE", "UNDO", "UNION", "UNIQUE", 
"UNLOCK", "UNSIGNED", "UPDATE", "USAGE", "USE", "USING", "UTC_DATE", "UTC_TIME", 
"UTC_TIMESTAMP", "VALUES", "VARBINARY", "VARCHAR", "VARCHARACTER", "VARYING", "WHEN", "WHERE", 
"WHILE", "WINDOW", "WITH", "WRITE", "XOR", "YEAR_MONTH", "ZEROFILL", 
};

bool isReserved(std::string_view name) {
    const std::string upper = AsciiUpper(name);
    return std::binary_search(std::begin(kReserved), std::end(kReserved), std::string_view(upper));
}

bool isWordChar(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
           u >= 0x80;
}

std::string errnoText() { return std::strerror(errno); }

// The read block for a file: the file's size and one byte more (so that one read sees its
// end), at least 4 KiB, at most kReadBlock. A small dump costs no large buffer.
std::size_t BlockSize(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return kReadBlock;
    const auto size = static_cast<std::uint64_t>(st.st_size) + 1;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 4096, kReadBlock));
}

}  // namespace

bool NeedsQuoting(std::string_view name) {
    if (!IsPlainIdentifier(name) || name.find('.') != std::string_view::npos) return true;
    if (name[0] >= '0' && name[0] <= '9') return true;
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0xF0) return true;  // beyond U+FFFF
    return isReserved(name);
}

std::string SqlName(std::string_view name) {
    if (!NeedsQuoting(name)) return std::string(name);
    std::string out = "`";
    for (const char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

std::string SqlObjectName(std::string_view name) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return SqlName(name);
    return SqlName(name.substr(0, dot)) + "." + SqlName(name.substr(dot + 1));
}

ValueForm FormOf(int type, int charsetNr) noexcept {
    if (IsNumberType(type)) return ValueForm::Number;
    switch (type) {
        case kTypeNull: return ValueForm::Null;
        case kTypeTimestamp:
        case kTypeDate:
        case kTypeTime:
        case kTypeDateTime:
        case kTypeNewDate: return ValueForm::Quoted;
        default: return charsetNr == kBinaryCharset ? ValueForm::Binary : ValueForm::Quoted;
    }
}

void AppendValue(std::string& out, ValueForm form, std::string_view raw) {
    switch (form) {
        case ValueForm::Null: out += "NULL"; return;
        case ValueForm::Number:
            if (IsNumberText(raw)) {
                out += raw;
                return;
            }
            break;  // not a number after all: quoted
        case ValueForm::Binary:
            // The introducer keeps the bytes from being read as text of the session's set.
            out += "_binary";
            break;
        case ValueForm::Quoted: break;
    }
    // The dump file's own literal, not MYSQLQUOTE: no connection is at hand on the writer's
    // thread, and the file is always read back in the backslash form that the restoring
    // session is set to; appended in place, row after row.
    out += '\'';
    VAL2ESCAPEAPPEND(out, raw);
    out += '\'';
}

std::string OneLineDefinition(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A line break between tokens goes; a blank takes its place only where two words would meet.
    auto lineBreak = [&](std::size_t i) {
        const std::size_t next = i + 1;
        if (!out.empty() && isWordChar(out.back()) && next < s.size() && isWordChar(s[next])) out += ' ';
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n' || c == '\r') {
            lineBreak(i);
            ++i;
        } else if (c == '`') {
            std::string name;
            std::size_t j = i + 1;
            for (; j < s.size(); ++j) {
                if (s[j] == '`') {
                    if (j + 1 < s.size() && s[j + 1] == '`') {
                        name += '`';
                        ++j;
                        continue;
                    }
                    break;
                }
                name += s[j];
            }
            if (name.find_first_of("\r\n") != std::string::npos) return {};
            out += SqlName(name);
            i = j + 1;
        } else if (c == '\'' || c == '"') {
            // A string literal, kept as the server wrote it; a raw line break in it escaped.
            out += c;
            std::size_t j = i + 1;
            for (; j < s.size(); ++j) {
                const char d = s[j];
                if (d == '\\' && j + 1 < s.size()) {
                    // An escaped raw line break stands for itself: written as its escape.
                    const char e = s[++j];
                    out += d;
                    out += e == '\n' ? 'n' : e == '\r' ? 'r' : e;
                    continue;
                }
                if (d == c) {
                    if (j + 1 < s.size() && s[j + 1] == c) {
                        out += d;
                        out += s[++j];
                        continue;
                    }
                    break;
                }
                if (d == '\n')
                    out += "\\n";
                else if (d == '\r')
                    out += "\\r";
                else
                    out += d;
            }
            if (j < s.size()) out += c;
            i = j + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return std::string(Trim(out));
}

namespace {

bool isLineBreak(char c) noexcept {
    return c == '\n' || c == '\r';
}

// A blank in the statement being written, unless it ends in one.
void appendBlank(std::string& out) {
    if (!out.empty() && out.back() != ' ') out += ' ';
}

// A string literal or quoted name from its opening quote at s[i]: its line breaks escaped
// (where the statement reads backslash escapes). The index after it; npos when a line break
// cannot be written in it.
std::size_t appendQuoted(std::string& out, std::string_view s, std::size_t i, bool backslashEscapes) {
    const char c = s[i];
    out += c;
    std::size_t j = i + 1;
    for (; j < s.size(); ++j) {
        const char d = s[j];
        if (d == '\\' && c != '`' && backslashEscapes && j + 1 < s.size()) {
            out += d;
            const char e = s[++j];
            // An escaped raw line break: the same character, written as an escape.
            out += e == '\n' ? "n" : e == '\r' ? "r" : std::string(1, e);
            continue;
        }
        if (d == c) {
            out += d;
            if (j + 1 < s.size() && s[j + 1] == c) {
                out += s[++j];
                continue;
            }
            break;
        }
        if (isLineBreak(d)) {
            if (c == '`' || !backslashEscapes) return std::string_view::npos;
            out += d == '\n' ? "\\n" : "\\r";
            continue;
        }
        out += d;
    }
    return j + 1;
}

// Whether a comment that runs to the end of its line starts at s[i] ("#", or "--" and a blank).
bool lineCommentAt(std::string_view s, std::size_t i) noexcept {
    if (s[i] == '#') return true;
    return s[i] == '-' && i + 1 < s.size() && s[i + 1] == '-' &&
           (i + 2 >= s.size() || static_cast<unsigned char>(s[i + 2]) <= ' ');
}

// Such a comment, kept as a comment that ends where it does; the index of its line's end.
std::size_t appendLineComment(std::string& out, std::string_view s, std::size_t i) {
    const std::size_t j = i + (s[i] == '#' ? 1 : 2);
    std::size_t end = j;
    while (end < s.size() && !isLineBreak(s[end])) ++end;
    std::string text(Trim(s.substr(j, end - j)));
    for (std::size_t at; (at = text.find("*/")) != std::string::npos;) text.replace(at, 2, "* /");
    appendBlank(out);
    out += "/* ";
    out += text;
    out += " */";
    return end;
}

// A /* */ comment from s[i], its line breaks made blanks; the index after it.
std::size_t appendBlockComment(std::string& out, std::string_view s, std::size_t i) {
    const std::size_t end = s.find("*/", i + 2);
    const std::size_t stop = end == std::string_view::npos ? s.size() : end + 2;
    for (std::size_t j = i; j < stop; ++j) {
        if (isLineBreak(s[j]))
            appendBlank(out);
        else
            out += s[j];
    }
    return stop;
}

}  // namespace

std::string OneLineStatement(std::string_view s, bool backslashEscapes) {
    std::string out;
    out.reserve(s.size() + 16);
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (isLineBreak(c)) {
            appendBlank(out);
            ++i;
        } else if (c == '\'' || c == '"' || c == '`') {
            i = appendQuoted(out, s, i, backslashEscapes);
            if (i == std::string_view::npos) return {};
        } else if (lineCommentAt(s, i)) {
            i = appendLineComment(out, s, i);
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            i = appendBlockComment(out, s, i);
        } else {
            out += c;
            ++i;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return std::string(Trim(out));
}

// --- SessionVars ---

std::string SessionVars::selectText() const {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (i) sql += ", ";
        sql += "@@SESSION." + names_[i];
    }
    return sql;
}

bool SessionVars::keep(ResultHandle result) {
    RowCursor row(result);
    if (!row.seek(1) || row.columns() != names_.size()) return false;
    values_.clear();
    nulls_.clear();
    for (unsigned i = 0; i < row.columns(); ++i) {
        values_.emplace_back(row.value(i));
        nulls_.push_back(row.isNull(i));
    }
    kept_ = true;
    return true;
}

std::string SessionVars::value(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size() && i < values_.size(); ++i)
        if (names_[i] == name) return values_[i];
    return {};
}

std::string SessionVars::restoreText(ConnectionHandle h) const {
    std::string sql = "SET SESSION ";
    for (std::size_t i = 0; i < names_.size() && i < values_.size(); ++i) {
        if (i) sql += ", ";
        sql += names_[i] + " = ";
        const std::string& v = values_[i];
        if (nulls_[i])
            sql += "NULL";
        else if (IsNumberText(v))  // a number as the server wrote it (the one number rule)
            sql += v;
        else
            sql += MYSQLQUOTE(Value(v), h);
    }
    return sql;
}

// --- DumpWriter ---

bool DumpWriter::open(const std::string& target) {
    namespace fs = std::filesystem;
    target_ = target;
    const fs::path path(target);
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string name(1, '.');
    name += path.filename().string();
    name += ".tmp-XXXXXX";
    std::string pattern = (dir / name).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error_ = "cannot create a file beside " + target + ": " + errnoText();
        return false;
    }
    fd_ = fd;
    temp_ = pattern;
    // A replaced dump keeps its permissions; a new one is readable by its owner only.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd_, st.st_mode & 07777);
    buf_.reserve(1u << 20);
    return true;
}

void DumpWriter::fail(const std::string& what) {
    if (error_.empty()) error_ = what + " " + (temp_.empty() ? target_ : temp_) + ": " + errnoText();
}

bool DumpWriter::writeOut(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool DumpWriter::flush() {
    const bool ok = writeOut(buf_);
    written_ += buf_.size();
    buf_.clear();
    // What is written goes on to the disk from now on, not all at the fsync of the commit.
    constexpr std::uint64_t kStartWriteback = 8u << 20;
    if (ok && written_ - synced_ >= kStartWriteback) {
        (void)::sync_file_range(fd_, static_cast<off_t>(synced_), static_cast<off_t>(written_ - synced_),
                                SYNC_FILE_RANGE_WRITE);
        synced_ = written_;
    }
    return ok;
}

void DumpWriter::write(std::string_view text) {
    if (fd_ < 0 || failed()) return;
    if (buf_.size() + text.size() > (1u << 20) && !flush()) return;
    if (text.size() >= (1u << 20)) {
        // Written from where it is, without a copy.
        if (writeOut(text)) written_ += text.size();
        return;
    }
    buf_ += text;
}

bool DumpWriter::commit() {
    if (fd_ < 0) {
        if (error_.empty()) error_ = "no file is open for " + target_;
        return false;
    }
    if (!failed()) flush();
    if (!failed() && ::fsync(fd_) != 0) fail("cannot write");
    if (::close(fd_) != 0 && !failed()) fail("cannot close");
    fd_ = -1;
    if (!failed() && ::rename(temp_.c_str(), target_.c_str()) != 0) {
        error_ = "cannot put the dump in place as " + target_ + ": " + errnoText();
    }
    if (failed()) {
        discard();
        return false;
    }
    temp_.clear();
    return true;
}

void DumpWriter::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

// --- LineReader ---

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = "cannot open " + path + ": " + errnoText();
        return false;
    }
    block_.resize(BlockSize(fd_));
    return true;
}

bool LineReader::fill() {
    if (eof_ || fd_ < 0) return false;
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    if (block_.empty()) block_.resize(kReadBlock);
    for (;;) {
        const ssize_t n = ::read(fd_, block_.data(), block_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = "cannot read the file: " + errnoText();
            eof_ = true;
            return false;
        }
        buf_.append(block_.data(), static_cast<std::size_t>(n));
        if (n == 0) eof_ = true;
        return n > 0;
    }
}

bool LineReader::seek(std::uint64_t offset) {
    if (fd_ < 0 || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        if (error_.empty()) error_ = "cannot read the file: " + errnoText();
        return false;
    }
    buf_.clear();
    pos_ = 0;
    offset_ = offset;
    eof_ = lastGiven_ = false;
    return true;
}

bool LineReader::next(std::string& line) {
    line.clear();
    if (lastGiven_ || !error_.empty()) return false;
    for (;;) {
        const std::size_t nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            line.append(buf_, pos_, nl - pos_);
            offset_ += line.size() + 1;
            pos_ = nl + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        // No line end in what is held: keep the part read and fetch the next block.
        line.append(buf_, pos_, std::string::npos);
        buf_.clear();
        pos_ = 0;
        if (!fill()) {
            if (!error_.empty()) return false;
            // The text after the last line end is the last line.
            offset_ += line.size();
            lastGiven_ = true;
            return true;
        }
    }
}

bool CountLines(const std::string& path, std::uint64_t& lines, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + errnoText();
        return false;
    }
    std::vector<char> block(BlockSize(fd));
    std::uint64_t count = 1;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + errnoText();
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        count += static_cast<std::uint64_t>(std::count(block.data(), block.data() + n, '\n'));
    }
    ::close(fd);
    lines = count;
    return true;
}

// --- reading a dump ---

std::string_view FirstWord(std::string_view line) noexcept {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && ((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) ++j;
    return line.substr(i, j - i);
}

LineKind KindOf(std::string_view line) noexcept {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return LineKind::Blank;
    if (line == "--" || line.starts_with("-- ")) return LineKind::Comment;
    if (line.starts_with(kMarkerStart)) return LineKind::Marker;
    const std::string_view word = FirstWord(line);
    // The word ends the statement's start: "INSERTX" is no INSERT.
    const std::size_t after = static_cast<std::size_t>(word.data() - line.data()) + word.size();
    if (after < line.size() && isWordChar(line[after])) return LineKind::Other;
    for (const std::string_view known : kStatementWords)
        if (EqualsNoCase(word, known)) return LineKind::Statement;
    return LineKind::Other;
}

bool ReadDatabaseLine(std::string_view line, DatabaseLine& out) {
    while (!line.empty() && (line.back() == ';' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The words before the name, each followed by blanks.
    std::size_t at = 0;
    auto word = [&](std::string_view w) {
        std::size_t i = at;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (line.size() - i < w.size() || !EqualsNoCase(line.substr(i, w.size()), w)) return false;
        const std::size_t end = i + w.size();
        if (end >= line.size() || (line[end] != ' ' && line[end] != '\t')) return false;
        at = end;
        return true;
    };
    if (word("USE")) {
        out.use = true;
    } else if (word("CREATE") && (word("DATABASE") || word("SCHEMA"))) {
        out.use = false;
        const std::size_t before = at;
        if (!(word("IF") && word("NOT") && word("EXISTS"))) at = before;
    } else {
        return false;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    out.head = line.substr(0, at);
    out.name.clear();
    std::size_t end = at;
    if (at < line.size() && line[at] == '`') {
        for (end = at + 1; end < line.size(); ++end) {
            if (line[end] == '`') {
                if (end + 1 < line.size() && line[end + 1] == '`') {
                    out.name += '`';
                    ++end;
                    continue;
                }
                break;
            }
            out.name += line[end];
        }
        if (end >= line.size()) return false;  // no closing backtick
        ++end;
    } else {
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        out.name = std::string(line.substr(at, end - at));
    }
    out.rest = line.substr(end);
    return !out.name.empty() && (!out.use || Trim(out.rest).empty());
}

namespace {

// The steps of ScanDump, line after line.
class DumpScanner {
public:
    explicit DumpScanner(DumpScan& scan) : scan_(scan) {}

    // One line: k its number, at its offset, after the offset of the line after it.
    void line(const std::string& text, std::uint64_t k, std::uint64_t at, std::uint64_t after) {
        const LineKind kind = KindOf(text);
        if (kind == LineKind::Statement) statement(text, k, at);
        if (kind == LineKind::Blank || kind == LineKind::Comment) return;
        if (kind == LineKind::Other) {
            other(text, k);
            return;
        }
        started_ = true;
        settleDamage();
        if (kind == LineKind::Marker) marker(text, k, at, after);
    }

    // A table is reached by an END line of its name, or of its name in another letter case
    // (the list keeps the names as the caller gave them, the blocks as they were read).
    void finish() {
        for (const std::string& t : scan_.tables) {
            if (!ended_.contains(AsciiLower(t))) {
                scan_.incomplete = true;
                scan_.missingTable = t;
                return;
            }
        }
    }

private:
    // Where the block open has its rows; a database line in it leaves it no block.
    void statement(const std::string& text, std::uint64_t k, std::uint64_t at) {
        if (block_.beginLine == 0) {
            between_ = true;
            return;
        }
        if (DatabaseLine db; ReadDatabaseLine(text, db)) {
            block_ = DumpScan::Block{};
            return;
        }
        const std::string_view word = FirstWord(text);
        if (block_.rowsLine == 0 && (EqualsNoCase(word, "LOCK") || EqualsNoCase(word, "INSERT"))) {
            block_.rowsLine = k;
            block_.rows = at;
        }
    }

    // A line of no known kind: the header while nothing came before it, else kept as damage
    // until a marker or statement follows (the footer when none does).
    void other(const std::string& text, std::uint64_t k) {
        if (!started_) return;
        if (pendingCount_++ == 0) {
            pending_ = k;
            pendingText_ = text.substr(0, 60);
        }
    }

    // Lines of no known kind with a marker or statement after them: damage.
    void settleDamage() {
        if (pendingCount_ == 0) return;
        if (scan_.damagedLine == 0) {
            scan_.damagedLine = pending_;
            scan_.damagedText = pendingText_;
        }
        scan_.damagedLines += pendingCount_;
        pendingCount_ = 0;
    }

    void marker(const std::string& text, std::uint64_t k, std::uint64_t at, std::uint64_t after) {
        if (text.starts_with(kTableLine)) {
            scan_.tables.push_back(text.substr(kTableLine.size()));
        } else if (text.starts_with(kBegin)) {
            block_ = DumpScan::Block{text.substr(kBegin.size()), k, 0, 0, after, 0, 0,
                                     !scan_.blocks.empty() && !between_};
            between_ = false;
        } else if (text.starts_with(kEnd)) {
            const std::string_view name = std::string_view(text).substr(kEnd.size());
            ended_.insert(AsciiLower(name));
            if (block_.beginLine != 0 && name == block_.table) {
                block_.endLine = k;
                block_.to = at;
                if (block_.rowsLine == 0) {
                    block_.rowsLine = k;
                    block_.rows = at;
                }
                scan_.blocks.push_back(std::move(block_));
            }
            block_ = DumpScan::Block{};
        }
    }

    DumpScan& scan_;
    std::unordered_set<std::string> ended_;  // in lower case
    bool started_ = false;                   // a marker or a statement came: the header is over
    std::uint64_t pending_ = 0, pendingCount_ = 0;
    std::string pendingText_;
    DumpScan::Block block_;  // the block open, while block_.beginLine is set
    bool between_ = false;   // a statement since the last block's END line
};

}  // namespace

bool ScanDump(const std::string& path, DumpScan& scan, std::string& error) {
    LineReader reader;
    if (!reader.open(path)) {
        error = reader.error();
        return false;
    }
    scan = DumpScan{};
    DumpScanner scanner(scan);
    std::string line;
    for (;;) {
        const std::uint64_t at = reader.offset();
        if (!reader.next(line)) break;
        scanner.line(line, ++scan.lines, at, reader.offset());
    }
    if (!reader.error().empty()) {
        error = reader.error();
        return false;
    }
    scanner.finish();
    return true;
}

}  // namespace vardane::dump
