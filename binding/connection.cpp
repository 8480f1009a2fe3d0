// Connection and statement calls over MariaDB Connector/C.
#include <mysql.h>
#include <errmsg.h>

#include <cstdlib>

#include "binding/handles.h"

namespace vardane {

void detail::ensureLibrary() noexcept {
#ifdef VARDANE_EMBEDDED
    // mysql_library_init with no arguments would start the embedded server with its built-in
    // defaults. The embedded server starts only in MYSQLEMBEDDED; escaping works before it.
#else
    static const bool ready = [] {
        const bool ok = mysql_library_init(0, nullptr, nullptr) == 0;
        if (ok) std::atexit([] { mysql_library_end(); });
        return ok;
    }();
    (void)ready;
#endif
}

using detail::conn;
using detail::cstr;

ConnectionHandle MYSQLCONNECT(const Value& host, const Value& user, const Value& password, const Value& port,
                              const Value& flags, const Value& database) {
    const unsigned p = port.isNumber() ? static_cast<unsigned>(port.asInt()) : 3306u;
    const unsigned long f = flags.isNumber() ? static_cast<unsigned long>(flags.asInt()) : 0ul;
    detail::ensureLibrary();
    if (!detail::connectionAllowed()) return {};
    MYSQL* m = mysql_init(nullptr);
    if (!m) return {};
    // The outcome is read from the handle's error number; a failed connect still gives it.
    (void)mysql_real_connect(m, cstr(host), cstr(user), cstr(password), cstr(database), p, nullptr, f);
    return detail::handle(m);
}

void MYSQLCLOSE(ConnectionHandle h) {
    if (h) mysql_close(conn(h));
}

int MYSQLQUERY(ConnectionHandle h, std::string_view statement) {
    if (!h) return 1;
    return mysql_real_query(conn(h), statement.data(), static_cast<unsigned long>(statement.size()));
}

int MYSQLSELECTDB(ConnectionHandle h, const Value& database) {
    if (!h || !database.isText()) return 1;
    return mysql_select_db(conn(h), database.asText().c_str());
}

int MYSQLCOMMIT(ConnectionHandle h) { return h ? static_cast<int>(mysql_commit(conn(h))) : 1; }
int MYSQLROLLBACK(ConnectionHandle h) { return h ? static_cast<int>(mysql_rollback(conn(h))) : 1; }
int MYSQLPING(ConnectionHandle h) { return h ? mysql_ping(conn(h)) : 1; }

std::string MYSQLERROR(ConnectionHandle h) {
    if (!h) return detail::lastFailure().number ? detail::lastFailure().text : "no connection";
    const char* e = mysql_error(conn(h));
    return e ? e : "";
}

unsigned MYSQLGETERRNO(ConnectionHandle h) {
    if (h) return mysql_errno(conn(h));
    return detail::lastFailure().number ? detail::lastFailure().number : CR_UNKNOWN_ERROR;
}

void MYSQLFREERESULT(ResultHandle result) {
    if (result) mysql_free_result(detail::res(result));
}

void MYSQLDISCARDRESULTS(ConnectionHandle h) {
    if (!h) return;
    MYSQL* m = conn(h);
    // A store with nothing pending returns null without touching the connection's error.
    do {
        if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    } while (mysql_more_results(m) && mysql_next_result(m) == 0);
}

int MYSQLSKIPNOROWRESULTS(ConnectionHandle h) {
    if (!h) return 1;
    MYSQL* m = conn(h);
    while (mysql_field_count(m) == 0 && mysql_more_results(m)) {
        int rc = mysql_next_result(m);
        if (rc != 0) return rc;
    }
    return 0;
}

ResultHandle MYSQLSTORERESULT(ConnectionHandle h) { return h ? detail::handle(mysql_store_result(conn(h))) : ResultHandle(); }

unsigned MYSQLFIELDCOUNT(ConnectionHandle h) { return h ? mysql_field_count(conn(h)) : 0; }

}  // namespace vardane
