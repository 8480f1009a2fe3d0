// What the server says about the last statement on a connection: the rows it matched, and
// how many warnings it left.
#include <mysql.h>

#include <cstdint>

#include "binding/handles.h"

namespace vardane {

long long MYSQLMATCHEDROWS(ConnectionHandle h) {
    if (!h) return -1;
    MYSQL* m = detail::conn(h);
    // An UPDATE reports "Rows matched: N  Changed: M  Warnings: W" (in the server's message
    // language; the matched count is always the first number). Its affected rows are the
    // changed ones, which leave out rows that already held the new values.
    if (mysql_field_count(m) != 0) return -1;
    if (const char* info = mysql_info(m)) {
        const char* p = info;
        while (*p && (*p < '0' || *p > '9')) ++p;
        if (*p) {
            long long n = 0;
            for (; *p >= '0' && *p <= '9'; ++p) {
                if (n > (INT64_MAX - 9) / 10) return -1;
                n = n * 10 + (*p - '0');
            }
            return n;
        }
    }
    const my_ulonglong n = mysql_affected_rows(m);
    return n == static_cast<my_ulonglong>(-1) ? -1 : static_cast<long long>(n);
}

unsigned MYSQLWARNINGCOUNT(ConnectionHandle h) { return h ? mysql_warning_count(detail::conn(h)) : 0; }

}  // namespace vardane
