// Test aids for the administration tests: the statements a connection sent, the server's
// count of statements a connection sent, and a recorder of reports.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <string>
#include <vector>

#include "support/testdb.h"

namespace vardane::test {

// Every statement sent through mysql_real_query in this process, with its connection, byte
// for byte (see sent_statements.cpp).
std::vector<std::pair<const void*, std::string>>& SentStatementLog();

// The statements that one connection sent, read in steps.
class StatementLog {
public:
    explicit StatementLog(ConnectionHandle h) : conn_(reinterpret_cast<const void*>(h.value())) {
        seen_ = SentStatementLog().size();
    }
    // The statements the connection sent since the last call (or since the log was made).
    std::vector<std::string> fresh() {
        std::vector<std::string> out;
        const auto& all = SentStatementLog();
        for (std::size_t i = seen_; i < all.size(); ++i)
            if (all[i].first == conn_) out.push_back(all[i].second);
        seen_ = all.size();
        return out;
    }

private:
    const void* conn_;
    std::size_t seen_ = 0;
};

// The server's Questions counter of the library's connection (the statements it sent). Reading
// it is itself one statement.
inline long Questions(ConnectionHandle h) {
    MYSQL* m = reinterpret_cast<MYSQL*>(h.value());
    if (mysql_query(m, "SHOW SESSION STATUS LIKE 'Questions'") != 0) return -1;
    MYSQL_RES* r = mysql_store_result(m);
    if (!r) return -1;
    MYSQL_ROW row = mysql_fetch_row(r);
    const long n = row && row[1] ? std::stol(row[1]) : -1;
    mysql_free_result(r);
    return n;
}

// The first value of a statement run on the library's connection beside the library ("" for
// none, "NULL" for SQL NULL).
inline std::string ScalarOn(ConnectionHandle h, const std::string& sql) {
    MYSQL* m = reinterpret_cast<MYSQL*>(h.value());
    if (mysql_query(m, sql.c_str()) != 0) return "<failed: " + std::string(mysql_error(m)) + ">";
    MYSQL_RES* r = mysql_store_result(m);
    if (!r) return "";
    MYSQL_ROW row = mysql_fetch_row(r);
    std::string v = row ? (row[0] ? row[0] : "NULL") : "";
    mysql_free_result(r);
    return v;
}

// An error callback that records every report.
inline TVardaneSrv::ErrorCallback RecordInto(std::vector<Reported>& out) {
    return [&out](TVardaneSrv&, long n, bool internal, const Value& extra) {
        out.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
    };
}

}  // namespace vardane::test
