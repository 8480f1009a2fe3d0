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

Handle MYSQLCONNECT(const Value& host, const Value& user, const Value& password, const Value& port,
                    const Value& flags, const Value& database) {
    const unsigned p = port.isNumber() ? static_cast<unsigned>(port.asInt()) : 3306u;
    const unsigned long f = flags.isNumber() ? static_cast<unsigned long>(flags.asInt()) : 0ul;
    detail::ensureLibrary();
    if (!detail::connectionAllowed()) return 0;
    MYSQL* m = mysql_init(nullptr);
    if (!m) return 0;
    // The outcome is read from the handle's error number; a failed connect still gives it.
    (void)mysql_real_connect(m, cstr(host), cstr(user), cstr(password), cstr(database), p, nullptr, f);
    return detail::handle(m);
}

void MYSQLCLOSE(Handle h) {
    if (h) mysql_close(conn(h));
}

int MYSQLQUERY(Handle h, std::string_view statement) {
    return mysql_real_query(conn(h), statement.data(), static_cast<unsigned long>(statement.size()));
}

int MYSQLSELECTDB(Handle h, const Value& database) {
    if (!database.isText()) return 1;
    return mysql_select_db(conn(h), database.asText().c_str());
}

int MYSQLCOMMIT(Handle h) { return h ? static_cast<int>(mysql_commit(conn(h))) : 1; }
int MYSQLROLLBACK(Handle h) { return h ? static_cast<int>(mysql_rollback(conn(h))) : 1; }
int MYSQLPING(Handle h) { return h ? mysql_ping(conn(h)) : 1; }

std::string MYSQLERROR(Handle h) {
    if (!h) return detail::lastFailure().number ? detail::lastFailure().text : "no connection";
    const char* e = mysql_error(conn(h));
    return e ? e : "";
}

unsigned MYSQLGETERRNO(Handle h) {
    if (h) return mysql_errno(conn(h));
    return detail::lastFailure().number ? detail::lastFailure().number : CR_UNKNOWN_ERROR;
}

void MYSQLFREERESULT(Handle result) {
    if (result) mysql_free_result(detail::res(result));
}

void MYSQLDISCARDRESULTS(Handle h) {
    if (!h) return;
    MYSQL* m = conn(h);
    // A store with nothing pending returns null without touching the connection's error.
    do {
        if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    } while (mysql_more_results(m) && mysql_next_result(m) == 0);
}

int MYSQLSKIPNOROWRESULTS(Handle h) {
    MYSQL* m = conn(h);
    while (mysql_field_count(m) == 0 && mysql_more_results(m)) {
        int rc = mysql_next_result(m);
        if (rc != 0) return rc;
    }
    return 0;
}

Handle MYSQLSTORERESULT(Handle h) { return detail::handle(mysql_store_result(conn(h))); }

unsigned MYSQLFIELDCOUNT(Handle h) { return mysql_field_count(conn(h)); }

}  // namespace vardane
