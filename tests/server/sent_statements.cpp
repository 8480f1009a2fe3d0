// Records every statement that the library sends with mysql_real_query, byte for byte: the
// test executables that link this file wrap the client library's call (-Wl,--wrap).
#include "server/admin_support.h"

namespace vardane::test {

std::vector<std::pair<const void*, std::string>>& SentStatementLog() {
    static std::vector<std::pair<const void*, std::string>> log;
    return log;
}

}  // namespace vardane::test

extern "C" {
int __real_mysql_real_query(MYSQL* m, const char* q, unsigned long n);

int __wrap_mysql_real_query(MYSQL* m, const char* q, unsigned long n) {
    vardane::test::SentStatementLog().emplace_back(m, std::string(q, n));
    return __real_mysql_real_query(m, q, n);
}
}
