// Connection and statement calls over MariaDB Connector/C: opening a connection with its
// timeouts and character set, statements, transactions, errors, and the character set check.
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "binding/handles.h"
#include "vardane/text.h"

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

namespace {

// A number argument with its fraction dropped, or nothing when it is not finite or lies
// outside 0..limit. Checked on the double, so that no out-of-range number is ever converted.
std::optional<unsigned long> inRange(const Value& v, double limit) {
    const double d = std::trunc(v.asDouble());
    if (!(d >= 0.0 && d <= limit)) return std::nullopt;
    return static_cast<unsigned long>(d);
}

std::string numberText(const Value& v) {
    const double d = v.asDouble();
    if (!std::isfinite(d)) return "a number that is not finite";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", std::trunc(d));
    return buf;
}

constexpr double kPortLimit = 65535.0;
constexpr double kFlagsLimit = 4294967295.0;

unsigned timeoutSeconds(std::chrono::seconds s) {
    if (s.count() <= 0) return 0;
    return s.count() > 86400 * 365 ? 86400u * 365u : static_cast<unsigned>(s.count());
}

}  // namespace

std::string MYSQLCONNECTREFUSAL(const Value& port, const Value& flags) {
    if (port.isNumber() && !inRange(port, kPortLimit))
        return "port " + numberText(port) + " is outside 0-65535; nothing was connected";
    if (flags.isNumber() && !inRange(flags, kFlagsLimit))
        return "client flags " + numberText(flags) + " are outside 0-4294967295; nothing was connected";
    return {};
}

ConnectionHandle MYSQLCONNECT(const Value& host, const Value& user, const Value& password, const Value& port,
                              const Value& flags, const Value& database, const ConnectOptions& options) {
    detail::ensureLibrary();
    if (!detail::connectionAllowed()) return {};
    if (std::string why = MYSQLCONNECTREFUSAL(port, flags); !why.empty()) {
        detail::recordFailure(CR_UNKNOWN_ERROR, std::move(why));
        return {};
    }
    const unsigned p = port.isNumber() ? static_cast<unsigned>(*inRange(port, kPortLimit)) : 3306u;
    const unsigned long f = flags.isNumber() ? *inRange(flags, kFlagsLimit) : 0ul;
    MYSQL* m = mysql_init(nullptr);
    if (!m) return {};
    const unsigned connectTimeout = timeoutSeconds(options.connectTimeout);
    const unsigned readTimeout = timeoutSeconds(options.readTimeout);
    const unsigned writeTimeout = timeoutSeconds(options.writeTimeout);
    if (connectTimeout) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    if (readTimeout) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    if (writeTimeout) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    if (!options.charset.empty()) mysql_options(m, MYSQL_SET_CHARSET_NAME, options.charset.c_str());
    // The outcome is read from the handle's error number; a failed connect still gives it.
    (void)mysql_real_connect(m, cstr(host), cstr(user), cstr(password), cstr(database), p, nullptr, f);
    return detail::handle(m);
}

void MYSQLCLOSE(ConnectionHandle h) {
    if (h) mysql_close(conn(h));
}

int MYSQLQUERY(ConnectionHandle h, std::string_view statement) {
    if (!h) return 1;
    return mysql_real_query(conn(h), statement.data(), static_cast<unsigned long>(statement.size())) == 0 ? 0 : 1;
}

int MYSQLSENDQUERY(ConnectionHandle h, std::string_view statement) {
    if (!h) return 1;
    return mysql_send_query(conn(h), statement.data(), static_cast<unsigned long>(statement.size())) == 0 ? 0 : 1;
}

int MYSQLREADQUERYRESULT(ConnectionHandle h) {
    if (!h) return 1;
    return mysql_read_query_result(conn(h)) == 0 ? 0 : 1;
}

int MYSQLSELECTDB(ConnectionHandle h, const Value& database) {
    if (!h || !database.isText()) return 1;
    return mysql_select_db(conn(h), database.asText().c_str()) == 0 ? 0 : 1;
}

// The client library answers -1 as well as 1 for a failure (a ping, commit or statement on a
// connection that the server closed); every call here answers 1 for either.
int MYSQLCOMMIT(ConnectionHandle h) { return h && mysql_commit(conn(h)) == 0 ? 0 : 1; }
int MYSQLROLLBACK(ConnectionHandle h) { return h && mysql_rollback(conn(h)) == 0 ? 0 : 1; }
int MYSQLPING(ConnectionHandle h) { return h && mysql_ping(conn(h)) == 0 ? 0 : 1; }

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

bool MYSQLCONNECTIONLOST(ConnectionHandle h) {
    if (!h) return false;
    constexpr unsigned kClientInteractionTimeout = 4031;  // MySQL 8: disconnected for inactivity
    switch (mysql_errno(conn(h))) {
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case ER_CONNECTION_KILLED:
        case ER_SERVER_SHUTDOWN:
        case kClientInteractionTimeout: return true;
        default: return false;
    }
}

std::string MYSQLCHARSET(ConnectionHandle h) {
    if (!h) return {};
    const char* name = mysql_character_set_name(conn(h));
    return name ? name : "";
}

int MYSQLSETCHARSET(ConnectionHandle h, const Value& charset) {
    if (!h || !charset.isText() || charset.asText().empty()) return 1;
    return mysql_set_character_set(conn(h), charset.asText().c_str()) == 0 ? 0 : 1;
}

namespace {

// One name per character set: lower case, and the old name utf8 as the server now names it.
std::string charsetKey(std::string_view name) {
    std::string k = AsciiLower(Trim(name));
    return k == "utf8" ? "utf8mb3" : k;
}

// The first row of a statement's result as texts (SQL NULL as ""); empty when it failed.
std::vector<std::string> firstRow(MYSQL* m, std::string_view sql) {
    std::vector<std::string> out;
    if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return out;
    MYSQL_RES* r = mysql_store_result(m);
    if (!r) return out;
    if (MYSQL_ROW row = mysql_fetch_row(r)) {
        const unsigned long* len = mysql_fetch_lengths(r);
        for (unsigned i = 0, n = mysql_num_fields(r); i < n; ++i) out.emplace_back(row[i] ? row[i] : "", row[i] ? len[i] : 0);
    }
    mysql_free_result(r);
    return out;
}

// Whether a session_track_system_variables list reports changes of character_set_client.
bool tracksClientCharset(std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        const std::string item = charsetKey(list.substr(start, end - start));
        if (item == "*" || item == "character_set_client") return true;
        start = end + 1;
    }
    return false;
}

// Whether the last statement's answer reported a change of character_set_client. The embedded
// server's client library offers no session tracking: there the answer is no.
bool reportedClientCharset(MYSQL* m) {
#ifdef VARDANE_EMBEDDED
    (void)m;
    return false;
#else
    const char* data = nullptr;
    std::size_t length = 0;
    // The reported values come as name, value, name, value...
    for (int rc = mysql_session_track_get_first(m, SESSION_TRACK_SYSTEM_VARIABLES, &data, &length); rc == 0;
         rc = mysql_session_track_get_next(m, SESSION_TRACK_SYSTEM_VARIABLES, &data, &length))
        if (std::string_view(data, length) == "character_set_client") return true;
    return false;
#endif
}

}  // namespace

CharsetSync MYSQLSYNCCHARSET(ConnectionHandle h) {
    CharsetSync out;
    if (!h) {
        out.mismatch = "no connection";
        return out;
    }
    MYSQL* m = conn(h);
    const std::string wanted = MYSQLCHARSET(h);
    // The set once more on both sides (a server may have ignored the choice made when
    // connecting); the answer shows whether the server reports the change, and so whether the
    // client library follows later ones.
    const auto setNames = [&] {
        if (mysql_set_character_set(m, wanted.c_str()) != 0) {
            out.mismatch = "SET NAMES " + wanted + " failed";
            return false;
        }
        out.followed = reportedClientCharset(m);
        return true;
    };
    if (!setNames()) return out;
    std::vector<std::string> row = firstRow(m, "SELECT @@character_set_client, @@session_track_system_variables");
    const bool tracking = row.size() == 2;
    if (!tracking && mysql_errno(m) == ER_UNKNOWN_SYSTEM_VARIABLE) row = firstRow(m, "SELECT @@character_set_client");
    if (row.empty()) {
        out.mismatch = "the server's character set for the client could not be read";
        return out;
    }
    if (charsetKey(row[0]) != charsetKey(wanted)) {
        out.mismatch = "the server reads the client's statements as " + row[0] + ", the connection escapes for " + wanted;
        return out;
    }
    // A server that tracks other variables but not this one is asked to report it too.
    if (!out.followed && tracking && !tracksClientCharset(row[1])) {
        std::string list = row[1].empty() ? std::string() : row[1] + ",";
        list += "character_set_client";
        const std::string set = "SET SESSION session_track_system_variables = '" + MYSQLESCAPE(Value(list), h) + "'";
        if (mysql_real_query(m, set.data(), static_cast<unsigned long>(set.size())) != 0) {
            out.mismatch = "the server cannot be asked to report changes of the character set";
            return out;
        }
        (void)setNames();
    }
    return out;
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
