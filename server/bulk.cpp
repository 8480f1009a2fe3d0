// Bulk inserts: rows from a list sent in batches, each under the server's max_allowed_packet,
// in one transaction (or under a savepoint of one that is open). A server that takes arrays
// gets them bound to one prepared INSERT; another gets multi-row INSERT statements, the next
// built while the server runs the last one.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/statement.h"
#include "vardane/text.h"

namespace vardane {

namespace {

using dump::SqlName;

// No statement grows past this, whatever the server takes: longer ones were slower (less of the
// building overlaps the server's work), shorter ones too (more statements), and the client
// holds one at a time.
constexpr std::size_t kBatchCap = std::size_t{1024} * 1024;
// No command of arrays grows past this: the client library builds it whole, beside the bound
// arrays of its rows (about 200 bytes a value). Commands of 128 KB to 16 MB loaded as fast,
// within the noise; this one keeps the memory small.
constexpr std::size_t kArrayCap = std::size_t{256} * 1024;
// Room left under max_allowed_packet for the packet's own header.
constexpr std::size_t kPacketMargin = 1024;
constexpr std::string_view kSavepoint = "vardane_bulk";

// A value's SQL literal: a text as all its bytes (the raw form of the literal rule, never
// trimmed), nil as NULL, any other value as Insert writes it.
void appendLiteral(std::string& out, const Value& v, ConnectionHandle h) {
    static const Value kBytes("B");
    if (v.isNil()) {
        out += "NULL";
    } else if (v.isText()) {
        out += ESCAPEDVALUE2SQL(v, h, kBytes);
    } else {
        out += ESCAPEDVALUE2SQL(v, h);
    }
}

// Appends "(v1,v2,...)".
void appendRow(std::string& out, const ArrayData& row, ConnectionHandle h) {
    out += '(';
    for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) out += ',';
        appendLiteral(out, row[c], h);
    }
    out += ')';
}

// No literal of a value is longer than this (texts escaped: at most two bytes per byte).
std::size_t literalBound(const Value& v) {
    if (v.isText()) return 2 * v.asText().size() + 2;
    if (!v.isNumber()) return 16;
    switch (v.numKind()) {
        case Value::NumKind::Int: return 24;
        case Value::NumKind::Exact: return v.exactDigits().size() + 4;
        case Value::NumKind::Real: return 24 + 310 + static_cast<std::size_t>(v.decimals());
    }
    return 0;
}

// Why a value cannot go into a statement: the code and the reason; code 0 when it can.
std::pair<long, std::string> refusalOf(const Value& v) {
    if (v.isNumber() && v.numKind() == Value::NumKind::Real && !std::isfinite(v.asDouble()))
        return {kNoSqlLiteral, "a NaN or infinite number"};
    if (v.isArray() || v.isHash() || v.isBlock() || v.isObject())
        return {kBadArgument, std::string("a value of type ") + v.letter() + ", which has no SQL literal"};
    return {0, {}};
}

std::string rowText(std::size_t k) { return "BulkInsert: row " + std::to_string(k); }

// The refusal of the first row that will not do (its length, a value), as a code and a text;
// code 0 when every row will do.
std::pair<long, std::string> rowsRefusal(const ArrayData& columns, const ArrayData& rows) {
    const std::size_t nc = columns.size();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Value& row = rows[k];
        const std::size_t nv = row.isArray() ? row.asArray().size() : 0;
        if (nv != nc)
            return {kListLengths, rowText(k + 1) + " has " + std::to_string(nv) + " values for " + std::to_string(nc) +
                                      " columns"};
        for (std::size_t c = 0; c < nc; ++c) {
            const auto [code, why] = refusalOf(row.asArray()[c]);
            if (code != 0) return {code, rowText(k + 1) + ", column " + columns[c].asText() + ": " + why};
        }
    }
    return {0, {}};
}

// "INSERT INTO table (c1,c2,...) VALUES ", each name quoted where it must be.
std::string insertPrefix(const std::string& table, const ArrayData& columns) {
    std::string prefix = "INSERT INTO ";
    const std::size_t dot = table.find('.');
    prefix += dot == std::string::npos ? SqlName(table) : SqlName(table.substr(0, dot)) + "." + SqlName(table.substr(dot + 1));
    prefix += " (";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c) prefix += ',';
        prefix += SqlName(Trim(columns[c].asText()));
    }
    prefix += ") VALUES ";
    return prefix;
}

// The refusal of the first row that cannot stand in a statement of `limit` bytes; "" when
// every row can. Only a row that might be too long is rendered to tell.
std::string tooLargeRow(const std::string& prefix, const ArrayData& rows, std::size_t limit, std::size_t packet,
                        ConnectionHandle h) {
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const ArrayData& row = rows[k].asArray();
        std::size_t bound = prefix.size() + 2 + row.size();
        for (const Value& v : row) bound += literalBound(v);
        if (bound <= limit) continue;
        std::string text = prefix;
        appendRow(text, row, h);
        if (text.size() > limit)
            return rowText(k + 1) + " needs " + std::to_string(text.size()) + " bytes, the server's max_allowed_packet is " +
                   std::to_string(packet);
    }
    return {};
}

// "INSERT INTO table (c1,...) VALUES (?,...)" from the prefix of the texts.
std::string insertWithPlaceholders(const std::string& prefix, std::size_t columns) {
    std::string text = prefix + '(';
    for (std::size_t c = 0; c < columns; ++c) text += c ? ",?" : "?";
    return text + ')';
}

// The refusal of the first row whose arrays cannot stand in one command of `limit` bytes; ""
// when every row can.
std::string tooLargeArrayRow(std::size_t columns, const ArrayData& rows, std::size_t limit, std::size_t packet) {
    const std::size_t head = MYSQLSTMTARRAYHEADBYTES(static_cast<unsigned>(columns));
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::size_t bytes = head + MYSQLSTMTARRAYROWBYTES(rows[k].asArray());
        if (bytes > limit)
            return rowText(k + 1) + " needs " + std::to_string(bytes) + " bytes, the server's max_allowed_packet is " +
                   std::to_string(packet);
    }
    return {};
}

// Owns a prepared statement for the length of one run.
struct OwnedStatement {
    explicit OwnedStatement(StatementHandle handle) noexcept : h(handle) {}
    OwnedStatement(const OwnedStatement&) = delete;
    OwnedStatement& operator=(const OwnedStatement&) = delete;
    ~OwnedStatement() { MYSQLSTMTCLOSE(h); }
    StatementHandle h;
};

}  // namespace

bool TVardaneSrv::BulkInsert(const Value& table, const ValueList& columns, ValueList rows) {
    bool cancel = false;
    return BulkInsert(table, columns, std::move(rows), cancel);
}

// One run of BulkInsert: the arguments checked, the server's limits read, then the rows sent.
struct TVardaneSrv::BulkRun {
    BulkRun(TVardaneSrv& server, bool& cancelled) : srv(server), cancel(cancelled) {}

    TVardaneSrv& srv;
    bool& cancel;
    const ArrayData* rows = nullptr;  // the rows to insert (an empty list for nil)
    std::size_t columns = 0;
    std::string prefix;               // "INSERT INTO table (c1,...) VALUES "
    std::size_t packet = 0;           // the server's max_allowed_packet
    std::size_t limit = 0;            // the longest statement the server takes
    bool inTransaction = false;       // the rows go under a savepoint of the open transaction
    bool arrays = false;              // the rows go as arrays bound to one prepared INSERT

    // The arguments, every row included, before anything is sent; false after the refusal.
    bool accept(const Value& table, const ValueList& columnList, const ValueList& rowList) {
        columns = columnList.isArray() ? columnList.asArray().size() : 0;
        if (columns == 0) {
            srv.refuse(kEmptyLists, "BulkInsert: no columns");
            return false;
        }
        if (IsEmpty(table) || !table.isText()) {
            srv.refuse(kEmptyTableName);
            return false;
        }
        if (!srv.checkIdentifiers({&table})) return false;
        for (const Value& c : columnList.asArray())
            if (!srv.checkIdentifiers({&c})) return false;
        if (!rowList.isNil() && !rowList.isArray()) {
            srv.refuse(kBadArgument, "BulkInsert: the rows must be a list of rows");
            return false;
        }
        static const ArrayData none;
        rows = rowList.isArray() ? &rowList.asArray() : &none;
        if (const auto [code, why] = rowsRefusal(columnList.asArray(), *rows); code != 0) {
            srv.refuse(code, why);
            return false;
        }
        return true;
    }

    // The statement's start, and what the server takes: false after the report (a row too
    // long for the server included).
    bool measure(const Value& table, const ValueList& columnList) {
        std::string name;
        if (!srv.objectName(table, false, name)) return false;
        prefix = insertPrefix(name, columnList.asArray());
        inTransaction = srv.guardActive_;
        if (!readServerState()) return false;
        // Statements of up to kBatchCap; a longer row stands alone in one of up to `limit`.
        limit = packet - std::min(packet, kPacketMargin);
        arrays = srv.lBulkArrays && MYSQLSTMTARRAYSUPPORTED(srv.hMysql_);
        if (const std::string why = arrays ? tooLargeArrayRow(columns, *rows, limit, packet)
                                           : tooLargeRow(prefix, *rows, limit, packet, srv.hMysql_);
            !why.empty()) {
            srv.refuse(kRowTooLarge, why);
            return false;
        }
        return true;
    }

    // The server's max_allowed_packet, and whether a transaction is open; false after the report.
    bool readServerState() {
        const StoredResult r = srv.storeRows("SELECT @@max_allowed_packet, @@in_transaction");
        if (!r) return false;  // reported
        RowCursor row(r.get());
        if (!row.seek(1) || row.columns() < 2) {
            srv.refuse(kNoResult, "BulkInsert: max_allowed_packet could not be read");
            return false;
        }
        packet = static_cast<std::size_t>(std::max<long long>(Value::numberFromText(row.value(0)).asIntClamped(), 0));
        inTransaction = inTransaction || row.value(1) != "0";
        return true;
    }

    // The rows, all or nothing, and the callback's last step (3, the `n` rows) once they are in.
    bool insert(long n) {
        const std::string savepoint(kSavepoint);
        const std::string rollback = inTransaction ? "ROLLBACK TO SAVEPOINT " + savepoint : std::string("ROLLBACK");
        if (!srv.SqlQuery(inTransaction ? "SAVEPOINT " + savepoint : std::string("BEGIN"))) return false;
        bool kept = false;
        // A loss is reported as it is; the load does not go on, nor is a new connection opened
        // before the next statement.
        const bool held = srv.holdConnection_;
        srv.holdConnection_ = true;
        const dump::ScopeExit release([&] { srv.holdConnection_ = held; });
        // However the run is left (a failure, a cancel, a report that abandons it, an exception
        // from the progress callback), what it inserted goes again; nothing is sent on a lost
        // connection (whose server has rolled back).
        const dump::ScopeExit undo([&] {
            if (kept || MYSQLCONNECTIONLOST(srv.hMysql_)) return;
            srv.sendQuietly(rollback);
        });
        if (!sendRows()) {
            if (cancel && !srv.lError) {
                srv.sendQuietly(rollback);
                kept = true;  // rolled back here, before the callback hears of it
                if (srv.bOnBulkInsert) srv.bOnBulkInsert(0);
            }
            return false;
        }
        if (!srv.SqlQuery(inTransaction ? "RELEASE SAVEPOINT " + savepoint : std::string("COMMIT"))) return false;
        kept = true;
        if (srv.bOnBulkInsert) srv.bOnBulkInsert(3, {Value(n)});
        return true;
    }

    // Every row, as arrays or in multi-row statements; false after the failure (or a cancel).
    bool sendRows() {
        if (arrays)
            return srv.bulkArrays(insertWithPlaceholders(prefix, columns), *rows, std::min(limit, kArrayCap), cancel);
        return srv.bulkBatches(prefix, *rows, std::min(limit, kBatchCap), cancel);
    }
};

// The rows by value: the progress callback may assign the caller's list while the run reads it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool TVardaneSrv::BulkInsert(const Value& table, const ValueList& columns, ValueList rows, bool& cancel) {
    VARDANE_TRACE("TVARDANESRV:BULKINSERT");
    lError = false;
    BulkRun run(*this, cancel);
    if (!run.accept(table, columns, rows) || !run.measure(table, columns)) return false;
    const auto n = static_cast<long>(run.rows->size());
    if (bOnBulkInsert) bOnBulkInsert(1, {Value(n)});
    if (cancel) {
        if (bOnBulkInsert) bOnBulkInsert(0);
        return false;
    }
    if (n == 0) {
        if (bOnBulkInsert) bOnBulkInsert(3, {Value(n)});
        return true;
    }
    return run.insert(n);
}

bool TVardaneSrv::bulkBatches(const std::string& prefix, const ArrayData& rows, std::size_t maxStatement,
                              bool& cancel) {
    const std::size_t n = rows.size();
    std::size_t next = 0;  // the first row not yet in a statement
    std::string sql;
    sql.reserve(maxStatement + 1);
    // Builds the next statement from row `next` on: as many rows as fit in maxStatement, and
    // at least one (each row was found to fit in one statement).
    const auto build = [&]() -> std::size_t {
        sql.assign(prefix);
        std::size_t taken = 0;
        while (next < n) {
            const std::size_t before = sql.size();
            if (taken) sql += ',';
            appendRow(sql, rows[next].asArray(), hMysql_);
            if (taken && sql.size() > maxStatement) {
                sql.resize(before);
                break;
            }
            ++taken;
            ++next;
            if (sql.size() >= maxStatement) break;
        }
        return taken;
    };
    const auto failed = [&] {
        CheckError();
        return false;
    };
    std::size_t inFlight = build();
    settle();
    if (MYSQLSENDQUERY(hMysql_, sql) != 0) return failed();
    std::size_t done = 0;
    for (;;) {
        // The next statement is built while the server runs the one sent; should the building
        // throw (a handler that turns reports into exceptions), the answer is read first, so
        // that the rollback on the way out is not out of step with the connection.
        std::size_t following = 0;
        try {
            following = next < n ? build() : 0;
        } catch (...) {
            (void)MYSQLREADQUERYRESULT(hMysql_);
            throw;
        }
        if (MYSQLREADQUERYRESULT(hMysql_) != 0) return failed();
        done += inFlight;
        if (bOnBulkInsert) bOnBulkInsert(2, {Value(static_cast<long>(done)), Value(static_cast<long>(n))});
        if (following == 0) return true;
        if (cancel) return false;
        if (MYSQLSENDQUERY(hMysql_, sql) != 0) return failed();
        inFlight = following;
    }
}

bool TVardaneSrv::bulkArrays(const std::string& insert, const ArrayData& rows, std::size_t maxBytes, bool& cancel) {
    const std::size_t n = rows.size();
    settle();
    const OwnedStatement st(MYSQLSTMTPREPARE(hMysql_, insert));
    if (!st.h) {
        CheckError();
        return false;
    }
    if (MYSQLSTMTERRNO(st.h) != 0) {
        TVardaneStmt::reportFailure(*this, st.h);
        return false;
    }
    const std::size_t head = MYSQLSTMTARRAYHEADBYTES(MYSQLSTMTPARAMCOUNT(st.h));
    std::size_t next = 0;  // the first row not yet sent
    while (next < n) {
        // As many rows as fit in maxBytes, and at least one (each row was found to fit alone).
        std::size_t count = 0;
        for (std::size_t bytes = head; next + count < n; ++count) {
            bytes += MYSQLSTMTARRAYROWBYTES(rows[next + count].asArray());
            if (count && bytes > maxBytes) break;
        }
        std::size_t taken = 0;
        if (MYSQLSTMTEXECUTEARRAY(st.h, rows, next, count, taken) != 0) {
            TVardaneStmt::reportFailure(*this, st.h);
            return false;
        }
        next += taken;
        if (bOnBulkInsert) bOnBulkInsert(2, {Value(static_cast<long>(next)), Value(static_cast<long>(n))});
        if (next < n && cancel) return false;
    }
    return true;
}

}  // namespace vardane
