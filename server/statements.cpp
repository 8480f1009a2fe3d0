// Statement execution: single statements, statement lists in one transaction, inserts from
// column and value lists, and the transaction calls.
#include <algorithm>
#include <exception>
#include <string_view>

#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/statement.h"
#include "vardane/text.h"

namespace vardane {

namespace {

std::size_t listSize(const Value& v) { return v.isArray() ? v.asArray().size() : 0; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsNoCase(std::string_view text, std::string_view lowerWord) {
    return std::search(text.begin(), text.end(), lowerWord.begin(), lowerWord.end(),
                       [](char a, char b) { return lowerAscii(a) == b; }) != text.end();
}

// Whether a statement may change which session changes the server reports. The escaping follows
// the connection's character set through that report, so such a statement is refused; reading
// the setting (SELECT, SHOW) is not.
bool changesSessionTracking(std::string_view sql) {
    if (!containsNoCase(sql, "session_track_system_variables")) return false;
    const std::string_view head = TrimLeft(sql).substr(0, 6);
    return !(EqualsNoCase(head, "select") || EqualsNoCase(head.substr(0, 4), "show"));
}

// Whether a statement may change the client's character set: assigns character_set_client, or
// holds NAMES, CHARSET or CHARACTER SET right after SET or after a comma of a SET statement (not
// as a column assignment "names = ..."), also inside the text of a statement to be prepared.
// Used only where the server does not report such a change; it errs on the side of refusing.
bool changesCharset(std::string_view sql) {
    if (!containsNoCase(sql, "character_set_client") && !containsNoCase(sql, "names") &&
        !containsNoCase(sql, "charset") && !containsNoCase(sql, "character"))
        return false;
    const auto isWord = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@';
    };
    std::size_t i = 0;
    // The next token: a word, or one other character; "" at the end.
    const auto next = [&]() -> std::string_view {
        while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
        const std::size_t start = i;
        if (i < sql.size() && isWord(sql[i])) {
            while (i < sql.size() && isWord(sql[i])) ++i;
        } else if (i < sql.size()) {
            ++i;
        }
        return sql.substr(start, i - start);
    };
    std::string_view prev;
    std::string_view cur = next();
    bool atStart = true, inSet = false;  // inSet: within a SET statement, where "," starts an assignment
    while (!cur.empty()) {
        const std::string_view after = next();
        if (atStart) inSet = EqualsNoCase(cur, "set");
        atStart = cur == ";";
        const bool assigned = after == "=" || after == ":";
        if ((EqualsNoCase(cur, "character_set_client") || EqualsNoCase(cur, "@@character_set_client")) && assigned)
            return true;
        if (EqualsNoCase(prev, "set") || (inSet && prev == ",")) {
            if ((EqualsNoCase(cur, "names") || EqualsNoCase(cur, "charset")) && !assigned) return true;
            if (EqualsNoCase(cur, "character") && EqualsNoCase(after, "set")) return true;
        }
        prev = cur;
        cur = after;
    }
    return false;
}

// The INSERT text for a table name as it goes into the statement. "" when a value has no SQL
// literal; `refused` (when given) then names its column. With `probe` only the values that
// are not texts are rendered (a text always has a literal): the text tells only whether every
// value has one.
std::string insertText(const std::string& table, const Value& columns, const Value& values, ConnectionHandle hMysql,
                       std::string* refused, bool probe = false) {
    std::string sql = "INSERT INTO " + dump::SqlObjectName(table) + " SET ";
    const std::size_t n = listSize(columns);
    const std::size_t nv = listSize(values);
    for (std::size_t i = 1; i <= n; ++i) {
        const Value& column = columns[i];
        const Value& value = i <= nv ? values[i] : Value();
        if (probe && value.isText()) continue;
        const std::string literal = ESCAPEDVALUE2SQL(value, hMysql);
        if (literal.empty()) {
            if (refused) *refused = column.isText() ? column.asText() : std::string();
            return {};
        }
        if (column.isText()) sql += dump::SqlName(Trim(column.asText()));
        sql += " = ";
        sql += literal;
        sql += ",";
    }
    if (n > 0) sql.pop_back();
    return sql;
}

// Sends one statement of a MultiQuery run. The rows that it sends are read here, so that a cut
// in them ends the run like a failed statement (left for later, they would be dropped unseen).
// False after the failure was reported.
bool executeReadingRows(TVardaneSrv& srv, const Value& statement) {
    bool ok = srv.Execute(statement);
    if (ok && MYSQLFIELDCOUNT(srv.hMysql()) > 0) {
        const StoredResult rows(MYSQLSTORERESULT(srv.hMysql()));
        if (!rows && MYSQLSTOREFAILED(srv.hMysql())) {
            srv.CheckError();
            ok = false;
        }
    }
    return ok;
}

// The statements of a MultiQuery run in order, inside BEGIN ... COMMIT with `inTransaction`,
// each followed by the progress callback; a failed statement ends the run only when `lost()`
// tells that the connection it began on is gone. False when the run is aborted, with the
// statement at which it stopped in `current` (nil at BEGIN, "COMMIT" at the commit).
template <class Lost>
bool runStatements(TVardaneSrv& srv, const ArrayData& list, bool inTransaction, Value& current, const Lost& lost) {
    if (inTransaction && !srv.BeginTransaction()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        current = list[i];
        if (lost()) return false;
        if (!executeReadingRows(srv, current) && lost()) return false;
        if (srv.bOnMultiQry) srv.bOnMultiQry(static_cast<long>(i + 1));
    }
    if (!inTransaction) return true;
    current = Value("COMMIT");
    if (lost() || srv.CommitTransaction() != 0) {
        // The commit's own error first (it may be the loss of the connection).
        srv.CheckError();
        return false;
    }
    return true;
}

}  // namespace

bool TVardaneSrv::SqlQuery(const Value& statement) { return sendStatement(statement, Value()); }

bool TVardaneSrv::sendStatement(const Value& statement, const Value& context) {
    VARDANE_TRACE("TVARDANESRV:SQLQUERY");
    const auto within = [&](const std::string& text) {
        return context.isText() ? Value(context.asText() + ": " + text) : Value(text);
    };
    if (IsEmpty(statement) || !statement.isText()) {
        refuse(kEmptyStatement, context);
        return false;
    }
    if (guardBroken()) {
        refuse(kTransactionLost, context);
        return false;
    }
    // The reports of this call name its statement (ErrorRecord::Statement).
    struct Sending {
        const std::string*& now;
        const std::string* was;
        ~Sending() { now = was; }
    } sending{sending_, sending_};
    sending_ = &statement.asText();
    // After a reported loss the connection is opened again first, and the statement is then
    // sent for the first time on the new one; a failed attempt has reported itself.
    if (lost_ && lReConnect && reconnecting_ == 0 && !ReConnect()) return false;
    if (!hMysql_) {
        // Nothing can be sent without a connection; the binding's text says so.
        CheckError(Value(), context);
        return false;
    }
    if (changesSessionTracking(statement.asText())) {
        refuse(kCharsetMismatch, within("the escaping follows the character set through session_track_system_variables; "
                                        "it is not changed through the library (use SetCharset for the character set)"));
        return false;
    }
    if (!followsCharset_ && changesCharset(statement.asText())) {
        refuse(kCharsetMismatch, within("the server does not report changes of the character set, so the escaping "
                                        "cannot follow this statement (use SetCharset)"));
        return false;
    }
    settle();
    if (MYSQLQUERY(hMysql_, statement.asText()) != 0 || MYSQLSKIPNOROWRESULTS(hMysql_) != 0) {
        CheckError(Value(), context);
        return false;
    }
    return true;
}

std::unique_ptr<TVardaneStmt> TVardaneSrv::Prepare(const Value& text) {
    VARDANE_TRACE("TVARDANESRV:PREPARE");
    if (IsEmpty(text) || !text.isText()) {
        refuse(kEmptyStatement);
        return nullptr;
    }
    // As SqlQuery: a lost connection is opened again first, and the escaping stays in step.
    if (lost_ && lReConnect && reconnecting_ == 0 && !ReConnect()) return nullptr;
    if (!hMysql_) {
        CheckError();
        return nullptr;
    }
    if (changesSessionTracking(text.asText()) || (!followsCharset_ && changesCharset(text.asText()))) {
        refuse(kCharsetMismatch, "Prepare: the statement may change the character set or its tracking (use SetCharset)");
        return nullptr;
    }
    settle();
    const StatementHandle h = MYSQLSTMTPREPARE(hMysql_, text.asText());
    if (!h || MYSQLSTMTERRNO(h) != 0) {
        TVardaneStmt::reportFailure(*this, h);
        MYSQLSTMTCLOSE(h);
        return nullptr;
    }
    std::unique_ptr<TVardaneStmt> s(new TVardaneStmt(*this, text, h));
    statements_.push_back(s.get());
    return s;
}

bool TVardaneSrv::MultiQuery(ValueList statements, bool inTransaction, ProgressCallback onProgress) {
    VARDANE_TRACE("TVARDANESRV:MULTIQUERY");
    if (onProgress) bOnMultiQry = std::move(onProgress);
    if (guardActive_) {
        refuse(kTransactionActive, "MultiQuery inside a transaction guard");
        return false;
    }
    const std::size_t n = listSize(statements);
    if (n == 0) {
        refuse(kEmptyStatementList);
        return false;
    }
    Value current;  // the statement at which a run stops; none while at BEGIN
    bool aborted = false;
    // A lost connection ends the run: the server has rolled back what the transaction held, and
    // a statement sent after it would run on its own on a new connection.
    const unsigned long serial = connectionSerial_;
    const auto lost = [&] { return connectionSerial_ != serial || MYSQLCONNECTIONLOST(hMysql_); };
    const auto abandoned = AbandonOnError([&] {
        try {
            aborted = !runStatements(*this, statements.asArray(), inTransaction, current, lost);
        } catch (const std::exception&) {
            // A runtime error, in a progress callback for instance, aborts the run as well.
            aborted = true;
        }
    });
    if (!abandoned && !aborted) return true;
    // The rollback goes after the rows a statement left unread; on a lost connection there is
    // nothing to send it on (the server has rolled back).
    settle();
    if (hMysql_ && !lost() && MYSQLROLLBACK(hMysql_) != 0 && !MYSQLCONNECTIONLOST(hMysql_)) {
        // The rollback's own error is reported in place of 9025.
        ReportInternal(kMultiQueryAborted, current, true);
        return false;
    }
    ReportInternal(kMultiQueryAborted, current);
    return false;
}

bool TVardaneSrv::acceptColumnLists(const Value& table, const Value& columns, const Value& values, bool eitherEmpty) {
    const std::size_t nc = listSize(columns), nv = listSize(values);
    long refusal = 0;
    if (eitherEmpty ? (nc == 0 || nv == 0) : (nc == 0 && nv == 0))
        refusal = kEmptyLists;
    else if (IsEmpty(table) || !table.isText())
        refusal = kEmptyTableName;
    else if (nc != nv)
        refusal = kListLengths;
    if (refusal) refuse(refusal);
    return refusal == 0;
}

void TVardaneSrv::sendQuietly(const std::string& statement) noexcept {
    if (!hMysql_ || guardBroken()) return;
    settle();
    (void)MYSQLQUERY(hMysql_, statement);
    settle();
}

bool TVardaneSrv::Insert(const Value& table, const ValueList& columns, const ValueList& values) {
    VARDANE_TRACE("TVARDANESRV:INSERT");
    if (!acceptColumnLists(table, columns, values, false)) return false;
    // The names as Update takes them: plain identifiers only, nothing sent otherwise.
    if (!checkIdentifiers({&table})) return false;
    for (const Value& c : columns.asArray())
        if (!checkIdentifiers({&c})) return false;
    std::string refused;
    if (insertText("", columns, values, {}, &refused, true).empty()) {
        refuse(kNoSqlLiteral, Value(refused));
        return false;
    }
    std::string name;
    if (!objectName(table, false, name)) return false;
    return Execute(insertText(name, columns, values, hMysql_, nullptr));
}

bool TVardaneSrv::BeginTransaction() {
    if (guardActive_) {
        refuse(kTransactionActive, "BEGIN inside a transaction guard");
        return false;
    }
    return Execute("BEGIN");
}

int TVardaneSrv::CommitTransaction() {
    settle();
    return MYSQLCOMMIT(hMysql_);
}

int TVardaneSrv::RollBack() {
    settle();
    return MYSQLROLLBACK(hMysql_);
}

std::string BUILDINSERT(const Value& table, const ValueList& columns, const ValueList& values, ConnectionHandle hMysql) {
    return insertText(V_LOWERCASE(table), columns, values, hMysql, nullptr);
}

}  // namespace vardane
