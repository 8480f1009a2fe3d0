// Statement execution: single statements, statement lists in one transaction, inserts from
// column and value lists, and the transaction calls.
#include <exception>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

std::size_t listSize(const Value& v) { return v.isArray() ? v.asArray().size() : 0; }

}  // namespace

bool TVardaneSrv::SqlQuery(const Value& statement) {
    VARDANE_TRACE("TVARDANESRV:SQLQUERY");
    if (IsEmpty(statement) || !statement.isText()) {
        refuse(kEmptyStatement);
        return false;
    }
    if (!hMysql_) {
        // Nothing can be sent without a connection; the binding's text says so.
        CheckError();
        return false;
    }
    settle();
    if (MYSQLQUERY(hMysql_, statement.asText()) != 0 || MYSQLSKIPNOROWRESULTS(hMysql_) != 0) {
        CheckError();
        return false;
    }
    return true;
}

bool TVardaneSrv::MultiQuery(const Value& statements, bool inTransaction, ProgressCallback onProgress) {
    VARDANE_TRACE("TVARDANESRV:MULTIQUERY");
    if (onProgress) bOnMultiQry = std::move(onProgress);
    const std::size_t n = listSize(statements);
    if (n == 0) {
        refuse(kEmptyStatementList);
        return false;
    }
    Value current;  // the statement at which a run stops; none while at BEGIN
    bool aborted = false;
    auto run = [&] {
        if (inTransaction) BeginTransaction();
        const ArrayData& list = statements.asArray();
        for (std::size_t i = 0; i < n; ++i) {
            current = list[i];
            Execute(current);
            if (bOnMultiQry) bOnMultiQry(static_cast<long>(i + 1));
        }
        if (inTransaction) CommitTransaction();
    };
    const auto abandoned = AbandonOnError([&] {
        try {
            run();
        } catch (const std::exception&) {
            // A runtime error, in a progress callback for instance, aborts the run as well.
            aborted = true;
        }
    });
    if (!abandoned && !aborted) return true;
    (void)MYSQLROLLBACK(hMysql_);
    ReportInternal(kMultiQueryAborted, current, true);
    return false;
}

bool TVardaneSrv::Insert(const Value& table, const Value& columns, const Value& values) {
    VARDANE_TRACE("TVARDANESRV:INSERT");
    const std::size_t nc = listSize(columns), nv = listSize(values);
    long refusal = 0;
    if (nc == 0 && nv == 0)
        refusal = kEmptyLists;
    else if (IsEmpty(table) || !table.isText())
        refusal = kEmptyTableName;
    else if (nc != nv)
        refusal = kListLengths;
    if (refusal) {
        refuse(refusal);
        return false;
    }
    return Execute(BUILDINSERT(table, columns, values, hMysql_));
}

int TVardaneSrv::CommitTransaction() {
    settle();
    return MYSQLCOMMIT(hMysql_);
}

int TVardaneSrv::RollBack() {
    settle();
    return MYSQLROLLBACK(hMysql_);
}

std::string BUILDINSERT(const Value& table, const Value& columns, const Value& values, ConnectionHandle hMysql) {
    std::string sql = "INSERT INTO " + V_LOWERCASE(table) + " SET ";
    const std::size_t n = listSize(columns);
    const std::size_t nv = listSize(values);
    for (std::size_t i = 1; i <= n; ++i) {
        const Value& column = columns[i];
        const Value value = i <= nv ? values[i] : Value();
        if (column.isText()) sql += column.asText();
        sql += " = ";
        sql += ESCAPEDVALUE2SQL(value, hMysql);
        sql += ",";
    }
    if (n > 0) sql.pop_back();
    return sql;
}

}  // namespace vardane
