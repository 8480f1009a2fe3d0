// Catalogue listing calls: the databases, the tables of the current database, and the field
// list of a table.
#include <mysql.h>

#include "binding/handles.h"

namespace vardane {

namespace {

// The listing statement ("SHOW DATABASES", "SHOW TABLES") with the pattern as a string literal,
// escaped with the connection: a quote in it stays an ordinary character of the pattern. The
// statement is sent whole, however long the pattern (the client library's listing calls cut
// it at 255 bytes into a statement the server refuses).
Value listNames(ConnectionHandle h, const Value& pattern, std::string statement) {
    if (!h) return Value::array();
    if (pattern.isText()) {
        statement += " LIKE ";
        statement += MYSQLQUOTE(pattern, h);
    }
    MYSQL* m = detail::conn(h);
    if (mysql_real_query(m, statement.data(), statement.size()) != 0) return Value::array();
    MYSQL_RES* r = mysql_store_result(m);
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
    return listNames(h, pattern, "SHOW DATABASES");
}

Value MYSQLLISTTBLS(ConnectionHandle h, const Value& pattern) {
    return listNames(h, pattern, "SHOW TABLES");
}

ResultHandle MYSQLLISTFIELDS(ConnectionHandle h, const Value& table, const Value& pattern) {
    // The table name and the pattern travel as the field-list command's own arguments, not as
    // SQL text: nothing to quote, so nothing is escaped (an escape would double a backslash
    // that the pattern means as its own escape).
    if (!h || !table.isText()) return {};
    return detail::handle(mysql_list_fields(detail::conn(h), table.asText().c_str(), detail::cstr(pattern)));
}

}  // namespace vardane
