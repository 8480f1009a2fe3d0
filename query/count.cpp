// The server object's methods that work on query objects: a query from SELECT clauses, and
// the row count of a query's SELECT without its limit.
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// The SELECT list begins with DISTINCT (or DISTINCTROW): the rows are the distinct ones.
bool isDistinct(const Value& columns) {
    if (!columns.isArray() || columns.asArray().empty() || !columns.asArray()[0].isText()) return false;
    const std::string first = AsciiUpper(TrimLeft(columns.asArray()[0].asText()));
    for (std::string_view word : {"DISTINCT", "DISTINCTROW"}) {
        if (first.size() >= word.size() && first.compare(0, word.size(), word) == 0 &&
            (first.size() == word.size() || first[word.size()] == ' ' || first[word.size()] == '\t' ||
             first[word.size()] == '\n' || first[word.size()] == '\r'))
            return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<TVardaneQry> TVardaneSrv::SelectTable(const Value& columns, const Value& tables, const Value& where,
                                                      const Value& group, const Value& having, const Value& order,
                                                      const Value& limit, bool rollup) {
    VARDANE_TRACE("TVARDANESRV:SELECTTABLE");
    return Query(BUILDQUERY(columns, tables, where, group, having, order, limit, Value(), rollup));
}

Value TVardaneSrv::GetRowsFromQry(TVardaneQry* query) {
    VARDANE_TRACE("TVARDANESRV:GETROWSFROMQRY");
    if (!query) {
        refuse(kNotAQuery);
        return Value(0);
    }
    // The count is built from the query's clauses without its limit; the clauses themselves
    // are not touched. A grouped or distinct SELECT is counted as a derived table: COUNT(*)
    // over it directly would count the rows before grouping.
    const TVardaneQry& q = *query;
    std::string sql;
    if (!IsEmpty(q.cGroup) || !IsEmpty(q.cHaving) || isDistinct(q.aColumns)) {
        sql = "SELECT COUNT(*) FROM (" +
              BUILDQUERY(q.aColumns, q.aTables, q.cWhere, q.cGroup, q.cHaving, Value(), Value(), q.cExt) +
              ") AS vardane_counted";
    } else {
        sql = BUILDQUERY(Value{"COUNT(*)"}, q.aTables, q.cWhere, q.cGroup, q.cHaving, q.cOrder, Value(), q.cExt);
    }
    const Value count = firstValue(sql);
    return count.isText() ? Value::numberFromText(count.asText()) : Value();
}

}  // namespace vardane
