// The server object's methods that work on query objects: a query from SELECT clauses, and
// the row count of a query's SELECT without its limit.
#include <algorithm>
#include <iterator>
#include <string_view>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/server.h"
#include "vardane/text.h"
#include "query/select.h"

namespace vardane {

namespace {

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The words of a text made of name characters, in upper case, each with the position after it.
template <class F>
void forEachWord(std::string_view text, F&& onWord) {
    for (std::size_t i = 0; i < text.size();) {
        if (!isNameChar(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isNameChar(text[end])) ++end;
        if (!onWord(AsciiUpper(text.substr(i, end - i)), end)) return;
        i = end;
    }
}

std::string selectList(const Value& columns) {
    std::string list;
    if (!columns.isArray()) return list;
    for (const Value& c : columns.asArray())
        if (c.isText()) list += c.asText() + ",";
    return list;
}

// The SELECT list begins with DISTINCT (or DISTINCTROW, written "DISTINCT name" or
// "DISTINCT(name)", after any of the select modifiers): the rows are the distinct ones.
bool isDistinct(std::string_view list) {
    static constexpr std::string_view kModifiers[] = {"HIGH_PRIORITY",     "STRAIGHT_JOIN",    "SQL_SMALL_RESULT",
                                                      "SQL_BIG_RESULT",    "SQL_BUFFER_RESULT", "SQL_CACHE",
                                                      "SQL_NO_CACHE",      "SQL_CALC_FOUND_ROWS"};
    bool distinct = false;
    std::size_t expected = 0;  // where the next leading word may begin
    forEachWord(list, [&](const std::string& word, std::size_t end) {
        const std::size_t begin = end - word.size();
        // Only words at the very start, separated by blanks, are modifiers.
        if (!IsBlank(list.substr(expected, begin - expected))) return false;
        if (word == "DISTINCT" || word == "DISTINCTROW") {
            distinct = true;
            return false;
        }
        expected = end;
        return std::find(std::begin(kModifiers), std::end(kModifiers), word) != std::end(kModifiers);
    });
    return distinct;
}

// The SELECT list calls an aggregate function: without GROUP BY it gives one row, whatever the
// table holds. A name in a subquery or in quoted text counts too; the count is then still right.
bool hasAggregate(std::string_view list) {
    static constexpr std::string_view kAggregates[] = {
        "COUNT",      "SUM",         "MIN",      "MAX",     "AVG",        "GROUP_CONCAT", "STD",
        "STDDEV",     "STDDEV_POP",  "STDDEV_SAMP", "VARIANCE", "VAR_POP", "VAR_SAMP",    "BIT_AND",
        "BIT_OR",     "BIT_XOR",     "JSON_ARRAYAGG", "JSON_OBJECTAGG"};
    bool found = false;
    forEachWord(list, [&](const std::string& word, std::size_t end) {
        if (std::find(std::begin(kAggregates), std::end(kAggregates), word) == std::end(kAggregates)) return true;
        const std::string_view after = TrimLeft(list.substr(end));
        found = !after.empty() && after[0] == '(';
        return !found;
    });
    return found;
}

// The select list for the derived table that is counted: the leading modifiers that a server
// refuses inside a derived table (none of them changes the rows) are left out of its first part.
Value derivedColumns(const Value& columns) {
    static constexpr std::string_view kOutside[] = {"HIGH_PRIORITY", "SQL_BUFFER_RESULT", "SQL_CACHE", "SQL_NO_CACHE",
                                                    "SQL_CALC_FOUND_ROWS"};
    if (!columns.isArray() || columns.asArray().empty() || !columns.asArray()[0].isText()) return columns;
    std::string_view first = columns.asArray()[0].asText();
    while (true) {
        const std::string_view rest = TrimLeft(first);
        std::size_t end = 0;
        while (end < rest.size() && isNameChar(rest[end])) ++end;
        const std::string word = AsciiUpper(rest.substr(0, end));
        const bool followed = end == rest.size() || rest[end] == ' ' || rest[end] == '\t' || rest[end] == '\n' ||
                              rest[end] == '\r';
        if (!followed || std::find(std::begin(kOutside), std::end(kOutside), word) == std::end(kOutside)) break;
        first = rest.substr(end);
    }
    ArrayData list = columns.asArray();
    list[0] = Value(first);
    return Value(std::move(list));
}

}  // namespace

bool detail::RowsAreGroups(const TVardaneQry& q) {
    const std::string list = selectList(q.aColumns);
    return !IsEmpty(q.cGroup) || !IsEmpty(q.cHaving) || isDistinct(list) || hasAggregate(list);
}

std::unique_ptr<TVardaneQry> TVardaneSrv::SelectTable(const ValueList& columns, const ValueList& tables, const Value& where,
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
    // are not touched. A grouped, distinct or aggregating SELECT is counted as a derived table:
    // COUNT(*) over it directly would count the rows before grouping. The order is left out:
    // it does not change the count, and a server with ONLY_FULL_GROUP_BY refuses an ORDER BY
    // beside COUNT(*).
    const TVardaneQry& q = *query;
    std::string sql;
    if (detail::RowsAreGroups(q)) {
        sql = "SELECT COUNT(*) FROM (" +
              BUILDQUERY(derivedColumns(q.aColumns), q.aTables, q.cWhere, q.cGroup, q.cHaving, Value(), Value(), q.cExt) +
              ") AS vardane_counted";
    } else {
        sql = BUILDQUERY(Value{"COUNT(*)"}, q.aTables, q.cWhere, Value(), Value(), Value(), Value(), q.cExt);
    }
    const Value count = firstValue(sql);
    return count.isText() ? Value::numberFromText(count.asText()) : Value();
}

}  // namespace vardane
