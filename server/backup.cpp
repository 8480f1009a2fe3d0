// Backup: chosen tables of the current database written into a dump file, all read in one
// consistent snapshot, page by page in key order, and streamed to a temporary file beside the
// target that takes its name only when it is complete. CreateInfo: a table's definition on
// one line.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

using dump::SqlName;

// Runs a callable when the scope is left, however it is left.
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

struct Column {
    std::string name;
    std::string sql;       // the name as SQL text
    std::string dataType;  // as information_schema names it
    bool generated = false;
    bool textual = false;  // compared by a collation (CHAR, VARCHAR, TEXT)
};

// Types whose values the server writes exactly and compares as they sort: a key of these
// columns pages correctly with "key > last value".
bool pagesByValue(const std::string& dataType) {
    static constexpr std::string_view kTypes[] = {"tinyint", "smallint", "mediumint", "int",     "bigint",
                                                  "decimal", "date",     "time",      "datetime", "timestamp",
                                                  "year",    "char",     "varchar",   "binary",  "varbinary",
                                                  "inet4",   "inet6",    "uuid"};
    return std::find(std::begin(kTypes), std::end(kTypes), dataType) != std::end(kTypes);
}

bool isTextType(const std::string& dataType) {
    static constexpr std::string_view kTypes[] = {"char", "varchar", "tinytext", "text", "mediumtext", "longtext"};
    return std::find(std::begin(kTypes), std::end(kTypes), dataType) != std::end(kTypes);
}

std::string defaultFooter() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    const Date today(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
    return std::string(dump::kFooterStart) + DTOC(today) + " " + clock + std::string(dump::kEol);
}

// "k1 >= v1 AND (k1 > v1 OR (k2 >= v2 AND (k2 > v2 OR k3 > v3)))": the rows after the last
// key read, in key order, as a condition the server reads as a range of the key.
std::string afterKey(const std::vector<std::string>& names, const std::vector<std::string>& values, std::size_t i = 0) {
    if (i + 1 == names.size()) return names[i] + " > " + values[i];
    return names[i] + " >= " + values[i] + " AND (" + names[i] + " > " + values[i] + " OR (" +
           afterKey(names, values, i + 1) + "))";
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string TVardaneSrv::CreateInfo(const Value& table) {
    VARDANE_TRACE("TVARDANESRV:CREATEINFO");
    if (!checkIdentifiers({&table})) return {};
    const std::string name = V_LOWERCASE(table);
    // SHOW CREATE TABLE follows the session's sql_mode (ANSI_QUOTES, NO_TABLE_OPTIONS, ...):
    // it is read under the plain mode, and the session's mode is put back.
    const Value mode = firstValue("SELECT @@SESSION.sql_mode");
    if (!mode.isText()) return {};
    const bool plain = mode.asText().empty();
    if (!plain && !SqlQuery("SET SESSION sql_mode = ''")) return {};
    std::string text;
    {
        const StoredResult rows = storeRows("SHOW CREATE TABLE " + SqlName(name));
        RowCursor row(rows.get());
        if (rows && row.seek(1) && row.columns() >= 2) text = std::string(row.value(1));
    }
    if (!plain) SqlQuery("SET SESSION sql_mode = '" + MYSQLESCAPE(mode, hMysql_) + "'");
    if (text.empty()) return {};
    std::string line = dump::OneLineDefinition(text);
    if (line.empty()) refuse(kBadArgument, "the definition of " + name + " holds a name with a line break");
    return line;
}

bool TVardaneSrv::Backup(const Value& tables, const Value& file, bool structure, bool overwrite, const Value& pageSize,
                         const Value& header, const Value& footer) {
    bool cancel = false;
    return Backup(tables, file, structure, overwrite, pageSize, header, footer, cancel);
}

bool TVardaneSrv::Backup(const Value& tables, const Value& file, bool structure, bool overwrite, const Value& pageSize,
                         const Value& header, const Value& footer, bool& cancel) {
    VARDANE_TRACE("TVARDANESRV:BACKUP");
    namespace fs = std::filesystem;

    // --- the checks: nothing is read or written before they pass ---
    if (IsEmpty(cDBName) || !cDBName.isText()) {
        refuse(kNoDatabase);
        return false;
    }
    if (!file.isText() || IsBlank(file.asText())) {
        refuse(kBadArgument, "the dump file name is empty");
        return false;
    }
    const std::string target = file.asText();
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !overwrite) {
        refuse(kBackupFile);
        return false;
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        refuse(kFileFailed, target + (fs::is_directory(status) ? " is a directory" : " is not a regular file"));
        return false;
    }
    // A link keeps pointing at the dump: the file it names is the one replaced.
    std::string place = target;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path real = fs::weakly_canonical(target, ec);
        if (!ec) place = real.string();
    }
    const std::size_t n = tables.isArray() ? tables.asArray().size() : 0;
    if (n == 0) {
        refuse(kEmptyTableList);
        return false;
    }
    for (const Value& entry : tables.asArray()) {
        if (!checkIdentifiers({&entry})) return false;
        // A name of another database (db.table) would not come back into this one.
        if (entry.asText().find('.') != std::string::npos) {
            refuse(kNotAnIdentifier, entry);
            return false;
        }
    }
    const std::string db = cDBName.asText();
    if (hasLineBreak(db) || db.find('\0') != std::string::npos) {
        refuse(kNotAnIdentifier, cDBName);
        return false;
    }
    long long size = 500;
    if (!pageSize.isNil()) {
        const double p = pageSize.isNumber() ? pageSize.asDouble() : 0;
        if (!pageSize.isNumber() || !(p >= 1) || p != std::floor(p) || p > 1e12) {
            refuse(kBadArgument, "the page size must be a whole number of rows, at least 1");
            return false;
        }
        size = pageSize.asInt();
    }

    if (bOnBackUp) bOnBackUp(1);
    if (cancel) {
        if (bOnBackUp) bOnBackUp(0);
        return false;
    }

    // --- the file and the session ---
    dump::DumpWriter out;
    if (!out.open(place)) {
        refuse(kFileFailed, out.error());
        return false;
    }
    const Value inTransaction = firstValue("SELECT @@in_transaction");
    if (!inTransaction.isText()) return false;
    if (inTransaction.asText() != "0") {
        // START TRANSACTION would commit the caller's work.
        refuse(kBadArgument, "a transaction is open on the connection; commit or roll it back first");
        return false;
    }
    const Value packet = firstValue("SELECT @@max_allowed_packet");
    if (!packet.isText()) return false;
    const auto allowed = static_cast<std::size_t>(std::max<long long>(Value::numberFromText(packet.asText()).asInt(), 0));
    // Room for the packet's own header and a margin; never below a usable length.
    const std::size_t maxLine = std::max<std::size_t>(std::min(allowed, dump::kLineCap), 8192) - 4096;

    dump::SessionVars session({"time_zone", "sql_mode", "character_set_client", "character_set_results",
                               "collation_connection", "tx_isolation", "max_sort_length"});
    {
        const StoredResult kept = storeRows(session.selectText());
        if (!kept) return false;
        if (!session.keep(kept.get())) {
            refuse(kNoResult, "the session's settings could not be read");
            return false;
        }
    }
    bool changed = true, inSnapshot = false;
    // On an early way out (a report that abandons the run, an exception from a callback) the
    // snapshot ends and the session is put back without further reports.
    auto quiet = [this](const std::string& sql) noexcept {
        if (!hMysql_) return;
        settle();
        (void)MYSQLQUERY(hMysql_, sql);
        settle();
    };
    ScopeExit leave([&]() noexcept {
        if (inSnapshot) quiet("ROLLBACK");
        if (changed) quiet(session.restoreText(hMysql_));
    });
    // Values in UTF-8 and TIMESTAMPs in UTC whatever the connection uses; the plain sql_mode
    // for the statements' own literals and for SHOW CREATE TABLE; a whole-value sort.
    if (!SqlQuery("SET NAMES utf8mb4") ||
        !SqlQuery("SET SESSION time_zone = '+00:00', sql_mode = '', max_sort_length = 8388608") ||
        !SqlQuery("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"))
        return false;
    if (!SqlQuery("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY")) return false;
    inSnapshot = true;

    auto literal = [this](const std::string& text) { return "'" + MYSQLESCAPE(Value(text), hMysql_) + "'"; };
    auto fileFailed = [&] {
        refuse(kFileFailed, out.error());
        return false;
    };

    // --- the head of the dump ---
    {
        std::string head = header.isText() ? header.asText() : std::string(dump::kDefaultHeader);
        head += dump::kEol;
        for (const Value& entry : tables.asArray()) {
            const std::string& given = entry.asText();
            head += std::string(dump::kTableLine) + (hasLineBreak(given) ? V_LOWERCASE(entry) : given) +
                    std::string(dump::kEol);
        }
        head += dump::kEol;
        head += dump::kEol;
        if (structure) {
            head += std::string(dump::kCreateDatabaseLine) + std::string(dump::kEol);
            head += std::string(dump::kCreateDatabase) + SqlName(db) + std::string(dump::kEol);
            head += dump::kEol;
        }
        out.write(head);
    }

    // --- the tables ---
    ArrayData& list = tables.asArray();
    std::string group, block;
    for (std::size_t i = 0; i < n; ++i) {
        if (cancel) break;
        list[i] = Value(V_LOWERCASE(list[i]));
        const std::string t = list[i].asText();
        const std::string tsql = SqlName(t);
        const Value counted = firstValue("SELECT COUNT(*) FROM " + tsql);
        if (!counted.isText()) return false;
        const Value rowCount = Value::numberFromText(counted.asText());
        if (bOnBackUp) bOnBackUp(2, {Value(t), Value(n), Value(i + 1), rowCount});
        if (cancel) break;

        // What the table is, its columns, and a key to page by.
        const std::string where = " WHERE TABLE_SCHEMA = " + literal(db) + " AND TABLE_NAME = " + literal(t);
        {
            const Value kind = firstValue("SELECT TABLE_TYPE FROM information_schema.TABLES" + where);
            if (!kind.isText()) return false;
            if (kind.asText() != "BASE TABLE" && kind.asText() != "SYSTEM VERSIONED") {
                refuse(kBadArgument, t + " is a " + kind.asText() + ", not a table");
                return false;
            }
        }
        std::vector<Column> columns;
        {
            const StoredResult rows = storeRows(
                "SELECT COLUMN_NAME, IS_GENERATED, DATA_TYPE FROM information_schema.COLUMNS" + where +
                " ORDER BY ORDINAL_POSITION");
            if (!rows) return false;
            RowCursor row(rows.get());
            for (std::uint64_t r = 1; row.seek(r); ++r) {
                Column c;
                c.name = std::string(row.value(0));
                if (hasLineBreak(c.name)) {
                    refuse(kBadArgument, "a column name of " + t + " holds a line break");
                    return false;
                }
                c.sql = SqlName(c.name);
                c.generated = row.value(1) == "ALWAYS";
                c.dataType = AsciiLower(row.value(2));
                c.textual = isTextType(c.dataType);
                // Generated columns are computed again on restore; they take no value.
                if (!c.generated) columns.push_back(std::move(c));
            }
        }
        std::vector<std::size_t> key;  // positions in `columns`
        {
            const StoredResult rows = storeRows(
                "SELECT INDEX_NAME, COLUMN_NAME, SUB_PART, INDEX_TYPE, NULLABLE FROM information_schema.STATISTICS" +
                where + " AND NON_UNIQUE = 0 ORDER BY INDEX_NAME <> 'PRIMARY', INDEX_NAME, SEQ_IN_INDEX");
            if (!rows) return false;
            RowCursor row(rows.get());
            std::string current;
            std::vector<std::size_t> parts;
            bool usable = false;
            auto settleIndex = [&] {
                if (usable && !parts.empty() && key.empty()) key = parts;
            };
            for (std::uint64_t r = 1; row.seek(r); ++r) {
                const std::string index(row.value(0));
                if (index != current) {
                    settleIndex();
                    current = index;
                    parts.clear();
                    usable = true;
                }
                const std::string col(row.value(1));
                auto it = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == col; });
                // A full-length B-tree key of NOT NULL columns whose values page exactly.
                if (it == columns.end() || !row.isNull(2) || row.value(3) != "BTREE" || !row.value(4).empty() ||
                    !pagesByValue(it->dataType))
                    usable = false;
                else
                    parts.push_back(static_cast<std::size_t>(it - columns.begin()));
            }
            settleIndex();
        }

        block.assign(dump::kBegin);
        block += t;
        block += dump::kEol;
        if (structure) {
            const std::string definition = CreateInfo(Value(t));
            if (definition.empty()) return false;
            block += std::string(dump::kDropTable) + tsql + std::string(dump::kEol);
            block += definition;
            block += dump::kEol;
        }
        out.write(block);

        // The rows, page by page: by key where there is one, else by position in a full order.
        std::string columnList;
        for (const Column& c : columns) {
            if (!columnList.empty()) columnList += ",";
            columnList += c.sql;
        }
        std::string order;
        std::vector<std::string> keyNames;
        if (!key.empty()) {
            for (const std::size_t k : key) keyNames.push_back(columns[k].sql);
            for (const std::string& k : keyNames) order += (order.empty() ? "" : ",") + k;
        } else {
            for (const Column& c : columns)
                order += (order.empty() ? "" : ",") + (c.textual ? "CAST(" + c.sql + " AS BINARY)" : c.sql);
        }
        const std::string select = "SELECT " + columnList + " FROM " + tsql;
        const std::string prefix = "INSERT INTO " + tsql + " (" + columnList + ") VALUES ";
        std::vector<dump::ValueForm> forms;
        std::string after;  // the condition for the next page by key
        unsigned long long offset = 0, done = 0;
        bool hasRows = false, lineOpen = false;
        std::size_t lineLength = 0;
        while (!columns.empty() && !cancel) {
            std::string sql = select;
            if (!after.empty()) sql += " WHERE " + after;
            sql += " ORDER BY " + order + " LIMIT ";
            sql += key.empty() ? std::to_string(offset) + ", " + std::to_string(size) : std::to_string(size);
            const StoredResult page = storeRows(sql);
            if (!page) return false;
            const std::uint64_t rows = MYSQLNUMROWS(page.get());
            if (rows == 0) break;
            if (forms.empty()) {
                for (const FieldStructure& f : MYSQLRESULTSTRUCTURE(page.get(), true, hMysql_))
                    forms.push_back(dump::FormOf(f.type, f.charsetNr));
            }
            if (!hasRows) {
                hasRows = true;
                block.clear();
                block += dump::kEol;
                block += dump::kEol;
                block += "--";
                block += dump::kEol;
                block += std::string(dump::kDumping) + t + std::string(dump::kEol);
                block += "--";
                block += dump::kEol;
                block += dump::kEol;
                block += dump::kEol;
                block += "LOCK TABLES " + tsql + " WRITE;" + std::string(dump::kEol);
                out.write(block);
            }
            RowCursor row(page.get());
            for (std::uint64_t r = 1; r <= rows && row.seek(r); ++r) {
                group.assign("(");
                for (unsigned c = 0; c < row.columns() && c < forms.size(); ++c) {
                    if (c) group += ',';
                    if (row.isNull(c))
                        group += "NULL";
                    else
                        dump::AppendValue(group, forms[c], row.value(c));
                }
                group += ')';
                // A new INSERT line before this one would grow past what the server takes.
                if (lineOpen && lineLength + 1 + group.size() > maxLine) {
                    out.write(dump::kEol);
                    lineOpen = false;
                }
                if (!lineOpen) {
                    out.write(prefix);
                    lineLength = prefix.size();
                    lineOpen = true;
                } else {
                    out.write(",");
                    ++lineLength;
                }
                out.write(group);
                lineLength += group.size();
            }
            if (out.failed()) return fileFailed();
            done += rows;
            if (!key.empty()) {
                std::vector<std::string> last;
                for (const std::size_t k : key) {
                    std::string v;
                    dump::AppendValue(v, forms[k], row.value(static_cast<unsigned>(k)));
                    last.push_back(std::move(v));
                }
                after = afterKey(keyNames, last);
            }
            if (bOnBackUp) bOnBackUp(5, {Value(t), Value(done), rowCount});
            if (rows < static_cast<std::uint64_t>(size)) break;
            offset += static_cast<unsigned long long>(size);
        }
        if (cancel) break;
        block.clear();
        if (lineOpen) block += dump::kEol;
        block += dump::kEol;
        block += dump::kUnlock;
        block += dump::kEol;
        block += dump::kEol;
        block += std::string(dump::kEnd) + t + std::string(dump::kEol);
        block += dump::kEol;
        block += dump::kEol;
        out.write(block);
        if (out.failed()) return fileFailed();
    }

    // --- the end: the snapshot closes and the session is as it was, then the file ---
    inSnapshot = false;
    const bool committed = SqlQuery("COMMIT");
    changed = false;
    const bool putBack = SqlQuery(session.restoreText(hMysql_));
    if (cancel) {
        out.discard();
        if (bOnBackUp) bOnBackUp(0);
        return false;
    }
    if (!committed || !putBack) return false;
    out.write(IsEmpty(footer) || !footer.isText() ? defaultFooter() : footer.asText());
    if (out.failed()) return fileFailed();
    if (bOnBackUp) bOnBackUp(3, {file});
    if (cancel) {
        out.discard();
        if (bOnBackUp) bOnBackUp(0);
        return false;
    }
    if (!out.commit()) return fileFailed();
    return true;
}

}  // namespace vardane
