// Catalogue listing calls: the databases, the tables of the current database, and the field
// list of a table.
#include <mysql.h>

#include "binding/handles.h"

namespace vardane {

namespace {

// The client library puts a listing pattern between quotes as it comes, so it is escaped with
// the connection first: a quote in it stays an ordinary character of the pattern.
template <class List>
Value listNames(ConnectionHandle h, const Value& pattern, List list) {
    if (!h) return Value::array();
    const std::string escaped = pattern.isText() ? MYSQLESCAPE(pattern, h) : std::string();
    MYSQL_RES* r = list(detail::conn(h), pattern.isText() ? escaped.c_str() : nullptr);
    if (!r) return Value::array();
    const auto rows = static_cast<std::size_t>(mysql_num_rows(r));
    ArrayData names;
    names.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        MYSQL_ROW row = mysql_fetch_row(r);
        if (!row) break;
        const unsigned long* len = mysql_fetch_lengths(r);
        names.emplace_back(row[0] ? std::string_view(row[0], len[0]) : std::string_view());
    }
    mysql_free_result(r);
    return Value(std::move(names));
}

}  // namespace

Value MYSQLLISTDBS(ConnectionHandle h, const Value& pattern) {
    return listNames(h, pattern, [](MYSQL* m, const char* wild) { return mysql_list_dbs(m, wild); });
}

Value MYSQLLISTTBLS(ConnectionHandle h, const Value& pattern) {
    return listNames(h, pattern, [](MYSQL* m, const char* wild) { return mysql_list_tables(m, wild); });
}

ResultHandle MYSQLLISTFIELDS(ConnectionHandle h, const Value& table, const Value& pattern) {
    // The table name and the pattern travel as the field-list command's own arguments, not as
    // SQL text: nothing to quote, so nothing is escaped (an escape would double a backslash
    // that the pattern means as its own escape).
    if (!h || !table.isText()) return {};
    return detail::handle(mysql_list_fields(detail::conn(h), table.asText().c_str(), detail::cstr(pattern)));
}

}  // namespace vardane
