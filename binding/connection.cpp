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
    constexpr unsigned kYear = 86400u * 365u;
    return s.count() > kYear ? kYear : static_cast<unsigned>(s.count());
}

// The system's folder of trusted CA certificates, for the verifying modes without a CA of
// their own (the client library trusts nothing by itself).
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

const char* orNull(const std::string& s) noexcept { return s.empty() ? nullptr : s.c_str(); }

// A connection to "localhost", or without a host, goes over the local socket.
bool overLocalSocket(const Value& host) { return !host.isText() || host.asText().empty() || host.asText() == "localhost"; }

// Hands the TLS settings of a TCP connection to the client library.
void setTls(MYSQL* m, const ConnectOptions& o) {
    if (o.sslMode == SslMode::Disabled) return;
    const bool verify = o.sslMode == SslMode::VerifyCa || o.sslMode == SslMode::VerifyIdentity;
    const char* capath = orNull(o.sslCapath);
    if (verify && o.sslCa.empty() && o.sslCapath.empty()) capath = kSystemCaPath;
    // Turns TLS on (with the files); a CA given here is checked in every mode.
    mysql_ssl_set(m, orNull(o.sslKey), orNull(o.sslCert), orNull(o.sslCa), capath, orNull(o.sslCipher));
    const my_bool identity = o.sslMode == SslMode::VerifyIdentity ? 1 : 0;
#ifndef VARDANE_EMBEDDED
    // Set only to true: false would turn TLS off again. (The embedded build's library knows no
    // such option; the check after connecting holds for both.)
    if (o.sslMode != SslMode::Preferred) {
        const my_bool enforce = 1;
        mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    }
#endif
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &identity);
}

// What a mode checks, for the report of a failed TLS connection.
std::string tlsChecks(const ConnectOptions& o, const Value& host) {
    std::string what = " (ssl-mode " + std::string(SslModeName(o.sslMode)) + ": ";
    switch (o.sslMode) {
    case SslMode::Disabled: return {};
    case SslMode::Preferred: what += "TLS when the server offers it"; break;
    case SslMode::Required: what += o.sslCa.empty() ? "TLS required, the certificate not checked" : "TLS required"; break;
    case SslMode::VerifyCa: what += "TLS required, the server's certificate signed by a trusted CA"; break;
    case SslMode::VerifyIdentity:
        what += "TLS required, the server's certificate signed by a trusted CA and naming the host '" +
                host.asText() + "'";
        break;
    }
    if (o.sslMode != SslMode::Preferred && o.sslMode != SslMode::Required) {
        what += "; trusted: ";
        what += !o.sslCa.empty() ? o.sslCa : !o.sslCapath.empty() ? o.sslCapath : std::string(kSystemCaPath);
    } else if (!o.sslCa.empty()) {
        what += "; the CA in " + o.sslCa + " checked";
    }
    return what + ")";
}

}  // namespace

std::string_view SslModeName(SslMode mode) noexcept {
    switch (mode) {
    case SslMode::Disabled: return "disabled";
    case SslMode::Preferred: return "preferred";
    case SslMode::Required: return "required";
    case SslMode::VerifyCa: return "verify-ca";
    case SslMode::VerifyIdentity: return "verify-identity";
    }
    return "preferred";
}

std::optional<SslMode> SslModeFromText(std::string_view name) noexcept {
    std::string key(name.size(), ' ');
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        key[i] = c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (SslMode m : {SslMode::Disabled, SslMode::Preferred, SslMode::Required, SslMode::VerifyCa,
                      SslMode::VerifyIdentity})
        if (key == SslModeName(m)) return m;
    return std::nullopt;
}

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
    const bool tls = !overLocalSocket(host) && options.sslMode != SslMode::Disabled;
    if (tls) setTls(m, options);
    // The outcome is read from the handle's error number; a failed connect still gives it.
    (void)mysql_real_connect(m, cstr(host), cstr(user), cstr(password), cstr(database), p,
                             options.socket.empty() ? nullptr : options.socket.c_str(), f);
    if (!tls) return detail::handle(m);
    // A failed TLS connection is reported with what its mode checks; a connection that went
    // without TLS although the mode requires it is closed before anything is sent on it.
    std::optional<detail::Failure> failure;
    if (mysql_errno(m) == CR_SSL_CONNECTION_ERROR) {
        failure = detail::Failure{CR_SSL_CONNECTION_ERROR, mysql_error(m) + tlsChecks(options, host)};
    } else if (mysql_errno(m) == 0 && options.sslMode != SslMode::Preferred && !mysql_get_ssl_cipher(m)) {
        failure = detail::Failure{CR_SSL_CONNECTION_ERROR,
                                  "TLS/SSL error: SSL is required, but the server does not support it; the "
                                  "connection was closed" + tlsChecks(options, host)};
    }
    if (!failure) return detail::handle(m);
    mysql_close(m);
    detail::recordFailure(failure->number, std::move(failure->text));
    return {};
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
        case kClientInteractionTimeout:
        // On a connection that stands, a TLS error is its stream cut off (a server that ended
        // the session reads as "unexpected eof"): a failed TLS connect gives no handle.
        case CR_SSL_CONNECTION_ERROR: return true;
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
        const std::string set = "SET SESSION session_track_system_variables = " + MYSQLQUOTE(Value(list), h);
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

bool MYSQLSTOREFAILED(ConnectionHandle h) { return h && (mysql_errno(conn(h)) != 0 || mysql_field_count(conn(h)) > 0); }

}  // namespace vardane
