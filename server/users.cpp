// Accounts and privileges: grants (with the account's creation when a password is given),
// renaming and dropping accounts, revoking privileges, and the server's privilege list.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// A text argument with its default for nil; false when it is neither nil nor text.
bool textOr(const Value& v, std::string_view fallback, std::string& out) {
    if (v.isNil()) {
        out = fallback;
        return true;
    }
    if (!v.isText()) return false;
    out = v.asText();
    return true;
}

// The privilege names of GRANT and REVOKE (the server's keywords, as of MariaDB 10.11), in
// upper case with one blank between words. PROXY is not among them: it is granted on an
// account, never on a database.
constexpr std::string_view kPrivilegeNames[] = {
    "ALL", "ALL PRIVILEGES", "ALTER", "ALTER ROUTINE", "BINLOG ADMIN", "BINLOG MONITOR", "BINLOG REPLAY",
    "CONNECTION ADMIN", "CREATE", "CREATE ROUTINE", "CREATE TABLESPACE", "CREATE TEMPORARY TABLES", "CREATE USER",
    "CREATE VIEW", "DELETE", "DELETE HISTORY", "DROP", "EVENT", "EXECUTE", "FEDERATED ADMIN", "FILE",
    "GRANT OPTION", "INDEX", "INSERT", "LOCK TABLES", "PROCESS", "READ ONLY ADMIN", "READ_ONLY ADMIN",
    "REFERENCES", "RELOAD", "REPLICA MONITOR", "REPLICATION CLIENT", "REPLICATION MASTER ADMIN",
    "REPLICATION REPLICA", "REPLICATION REPLICA ADMIN", "REPLICATION SLAVE", "REPLICATION SLAVE ADMIN", "SELECT",
    "SET USER", "SHOW DATABASES", "SHOW VIEW", "SHUTDOWN", "SLAVE MONITOR", "SUPER", "TRIGGER", "UPDATE", "USAGE"};
// The privileges that may name columns.
constexpr std::string_view kColumnPrivileges[] = {"INSERT", "REFERENCES", "SELECT", "UPDATE"};

// The server's error number for a revoke of a grant the account does not have at that level.
constexpr long kNoSuchGrant = 1141;

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Whether a text can name the database of a grant: any name but one with a zero byte or a
// backslash (the escape character of a grant's database pattern, which no name can hold
// plainly there).
bool grantableDatabase(std::string_view db) {
    return db.find('\0') == std::string_view::npos && db.find('\\') == std::string_view::npos;
}

// The database part of a grant: "*" for all databases; otherwise the name with "_" and "%"
// (the wildcards of database-level grants) escaped, so that the grant names this one database
// only, quoted as SqlName quotes names (a reserved word, a blank or a dot in it: between
// backticks, the name of one database).
std::string grantDatabase(std::string_view db) {
    if (db == "*") return "*";
    std::string escaped;
    for (const char c : db) {
        if (c == '_' || c == '%') escaped += '\\';
        escaped += c;
    }
    return dump::SqlName(escaped);
}

// The WITH options of a grant, as MariaDB 10.11 takes them: GRANT OPTION and the resource
// limits MAX_QUERIES_PER_HOUR, MAX_UPDATES_PER_HOUR, MAX_CONNECTIONS_PER_HOUR and
// MAX_USER_CONNECTIONS with a whole number, MAX_STATEMENT_TIME with a number of seconds
// (digits, optionally with a fraction); several of them separated by blanks, in any letter
// case. Written again in upper case with one blank between words. False for anything else.
bool readGrantOptions(std::string_view t, std::string& out) {
    static constexpr std::string_view kCounts[] = {"MAX_QUERIES_PER_HOUR", "MAX_UPDATES_PER_HOUR",
                                                   "MAX_CONNECTIONS_PER_HOUR", "MAX_USER_CONNECTIONS"};
    std::size_t i = 0;
    const auto blanks = [&] {
        const std::size_t from = i;
        while (i < t.size() && detail::IsBlankChar(t[i])) ++i;
        return i > from || i == t.size();
    };
    const auto word = [&] {
        const std::size_t from = i;
        while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z') || t[i] == '_')) ++i;
        return AsciiUpper(t.substr(from, i - from));
    };
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return t.substr(from, i - from);
    };
    out.clear();
    (void)blanks();
    while (i < t.size()) {
        const std::string option = word();
        if (!blanks() || i == t.size()) return false;  // each option has a second part
        std::string part;
        if (option == "GRANT") {
            part = word();
            if (part != "OPTION") return false;
        } else if (option == "MAX_STATEMENT_TIME") {
            part = digits();
            if (i < t.size() && t[i] == '.') {
                ++i;
                part += '.';
                part += digits();
            }
            if (part.find_first_of("0123456789") == std::string::npos) return false;
        } else if (listed(kCounts, option)) {
            part = digits();
            if (part.empty()) return false;
        } else {
            return false;
        }
        if (!blanks()) return false;  // a word or sign right after the option
        if (!out.empty()) out += ' ';
        out += option + ' ' + part;
    }
    return true;
}

// A privilege list checked and written again for the statement.
struct Privileges {
    std::string text;  // empty: the list is refused
    bool all = false;  // ALL [PRIVILEGES]
};

// Reads a privilege list from left to right, for readPrivileges.
class PrivilegeReader {
public:
    explicit PrivilegeReader(std::string_view t) : t_(t) {}

    // The words of one privilege after any blanks: in upper case with one blank between them
    // in `name`, as written in `spelled`; both empty when no word comes.
    void words(std::string& name, std::string& spelled) {
        skipBlanks();
        while (i_ < t_.size() && wordChar()) {
            const std::size_t from = i_;
            while (i_ < t_.size() && wordChar()) ++i_;
            if (!name.empty()) {
                name += ' ';
                spelled += ' ';
            }
            spelled += t_.substr(from, i_ - from);
            name += AsciiUpper(t_.substr(from, i_ - from));
            skipBlanks();
        }
    }
    // A column list from its "(" to its ")" and the blanks after it, added to `text` as
    // " (a, b)" with each name as SqlName writes it; false when the list will not do.
    bool columns(std::string& text) {
        ++i_;
        text += " (";
        for (bool first = true;; first = false) {
            skipBlanks();
            std::string column;
            if (!columnName(column)) return false;
            if (!first) text += ", ";
            text += dump::SqlName(column);
            skipBlanks();
            if (take(',')) continue;
            if (take(')')) break;
            return false;
        }
        text += ')';
        skipBlanks();
        return true;
    }
    [[nodiscard]] bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
    [[nodiscard]] bool atEnd() const { return i_ == t_.size(); }
    // Steps over `c` when it comes next.
    bool take(char c) {
        if (!at(c)) return false;
        ++i_;
        return true;
    }

private:
    // One column name: backtick-quoted up to the next single backtick (a doubled one stands for
    // one), or a plain identifier without a dot up to a blank, comma or ")".
    bool columnName(std::string& column) {
        if (!at('`')) {
            const std::size_t from = i_;
            while (i_ < t_.size() && !detail::IsBlankChar(t_[i_]) && t_[i_] != ',' && t_[i_] != ')') ++i_;
            column = t_.substr(from, i_ - from);
            return IsPlainIdentifier(column) && column.find('.') == std::string::npos;
        }
        for (++i_;; ++i_) {
            if (i_ >= t_.size()) return false;
            if (t_[i_] == '`') {
                if (i_ + 1 < t_.size() && t_[i_ + 1] == '`') {
                    column += t_[i_++];
                    continue;
                }
                ++i_;
                break;
            }
            column += t_[i_];
        }
        return !column.empty();
    }
    void skipBlanks() {
        while (i_ < t_.size() && detail::IsBlankChar(t_[i_])) ++i_;
    }
    [[nodiscard]] bool wordChar() const {
        const char c = t_[i_];
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// Reads privileges separated by commas: each a privilege name (any letter case, blanks between
// its words), the column privileges optionally with a list of plain or backtick-quoted column
// names in parentheses. ALL stands alone. The names keep their spelling; the columns are
// written as SqlName writes them. Anything else gives an empty text.
Privileges readPrivileges(std::string_view t) {
    if (t.find('\0') != std::string_view::npos) return {};
    Privileges out;
    std::string text;
    std::size_t count = 0;
    PrivilegeReader reader(t);
    for (;;) {
        std::string name, spelled;
        reader.words(name, spelled);
        if (!listed(kPrivilegeNames, name)) return {};
        out.all = out.all || name == "ALL" || name == "ALL PRIVILEGES";
        if (count++ > 0) text += ", ";
        text += spelled;
        if (reader.at('(') && (!listed(kColumnPrivileges, name) || !reader.columns(text))) return {};
        if (reader.atEnd()) break;
        if (!reader.take(',')) return {};
    }
    if (out.all && count > 1) return {};
    out.text = std::move(text);
    return out;
}

// The privileges argument of AddUser and RevokePrivileges: nil for ALL PRIVILEGES, a text, or a
// list of names (folded and joined by SQLSTRINGFROMARRAY). An empty text when it will not do.
Privileges privilegesOf(const Value& privileges) {
    if (privileges.isNil()) return readPrivileges("ALL PRIVILEGES");
    if (privileges.isText()) return readPrivileges(privileges.asText());
    for (const Value& v : privileges.asArray())
        if (!v.isText()) return {};
    return readPrivileges(SQLSTRINGFROMARRAY(privileges));
}

// The refusal of a privilege list: its text, or what it holds that is no text.
Value refusedPrivileges(const Value& privileges) {
    if (privileges.isText()) return Value("privileges: " + privileges.asText());
    if (privileges.isArray()) {
        for (const Value& v : privileges.asArray())
            if (!v.isText()) return Value("privileges: (not a text)");
        return Value("privileges: " + SQLSTRINGFROMARRAY(privileges));
    }
    return Value("privileges: (not a text)");
}

// The hash that mysql_native_password keeps for a password: "*" and the upper-case hex digits
// of SHA1(SHA1(password)). Empty when the digest cannot be computed.
std::string nativePasswordHash(std::string_view password) {
    unsigned char once[EVP_MAX_MD_SIZE];
    unsigned char twice[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(password.data(), password.size(), once, &n, EVP_sha1(), nullptr) != 1 ||
        EVP_Digest(once, n, twice, &n, EVP_sha1(), nullptr) != 1)
        return {};
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hash = "*";
    for (unsigned int i = 0; i < n; ++i) {
        hash += kDigits[twice[i] >> 4];
        hash += kDigits[twice[i] & 0x0F];
    }
    return hash;
}

// The first report of one statement, taken instead of routed.
struct Refusal {
    long number = 0;
    bool internal = false;
    Value extra;       // the report's extra text, for an internal code
    std::string text;  // the server's text, for a number of the server
};

// Sends a statement with the error callback replaced for its length: its first report is
// kept in the result and goes nowhere else.
Refusal sendTakingReport(TVardaneSrv& srv, const std::string& sql, bool& ok) {
    Refusal refusal;
    TVardaneSrv::ErrorCallback caller = std::move(srv.bOnError);
    srv.bOnError = [&refusal](TVardaneSrv&, long n, bool internal, const Value& extra) {
        if (refusal.number == 0) refusal = {n, internal, internal ? extra : Value(), {}};
    };
    try {
        ok = srv.Execute(sql);
    } catch (...) {
        srv.bOnError = std::move(caller);
        throw;
    }
    if (refusal.number != 0 && !refusal.internal) refusal.text = srv.ErrorTxt();
    srv.bOnError = std::move(caller);
    return refusal;
}

// The server's text of a refused statement that carried a password, without the password:
// everything from IDENTIFIED BY on is left out, and a text that still holds one of the secrets
// (the password's text as the statement held it) is not shown at all.
std::string withoutPassword(std::string text, std::initializer_list<const std::string*> secrets) {
    const std::string upper = AsciiUpper(text);
    if (const std::size_t at = upper.find("IDENTIFIED BY"); at != std::string::npos) {
        text.resize(at);
        text += "IDENTIFIED BY ...";
    }
    for (const std::string* secret : secrets)
        if (!secret->empty() && text.find(*secret) != std::string::npos)
            return "the server refused the statement (its text is withheld: it carries a password)";
    return text;
}

// AddUser's arguments, checked and trimmed (the password as given), with the privileges and
// the WITH options written for the grant.
struct GrantArguments {
    std::string host, user, password, database, options;
    Privileges granted;
};

constexpr long kBlankName = -1;  // a blank host, user or database: nothing sent, nothing reported

// Reads AddUser's arguments (`defaultHost` for a nil host) into `out`: 0 when they will do,
// kBlankName, or the internal code to refuse the call with and its extra text in `why`.
long readGrantArguments(const Value& host, const Value& defaultHost, const Value& user, const Value& password,
                        const Value& database, const Value& privileges, const Value& with, GrantArguments& out,
                        Value& why) {
    std::string& h = out.host;
    std::string& u = out.user;
    std::string& db = out.database;
    if (!textOr(host.isNil() ? defaultHost : host, "", h) || !textOr(user, "", u) ||
        !textOr(password, "", out.password) || !textOr(database, "*", db) || !(with.isNil() || with.isText()) ||
        !(privileges.isNil() || privileges.isText() || privileges.isArray())) {
        why = Value("AddUser: host, user, password, database and WITH text must be texts");
        return kBadArgument;
    }
    if (IsBlank(h) || IsBlank(u) || IsBlank(db)) return kBlankName;
    h = std::string(Trim(h));
    u = std::string(Trim(u));
    db = std::string(Trim(db));
    if (!grantableDatabase(db)) {
        why = Value(db);
        return kNotAnIdentifier;
    }
    out.granted = privilegesOf(privileges);
    if (out.granted.text.empty()) {
        why = refusedPrivileges(privileges);
        return kNotAnIdentifier;
    }
    if (with.isText() && !readGrantOptions(with.asText(), out.options)) {
        why = Value("WITH: " + with.asText());
        return kNotAnIdentifier;
    }
    if (out.password.find('\0') != std::string::npos) {
        why = Value("AddUser: the password holds a zero byte, which no client can send");
        return kBadArgument;
    }
    return 0;
}

// The GRANT statement of AddUser into `sql`, and into `secret` the password's text as the
// statement holds it. Any password that is not empty, blanks included. MariaDB's IDENTIFIED
// BY always makes the account a mysql_native_password one, so the hash form does the same and
// keeps the password out of the server's logs; MySQL writes its logs without the password
// itself. False when the password's hash could not be computed.
bool grantStatement(const GrantArguments& g, bool mariadb, ConnectionHandle h, std::string& sql, std::string& secret) {
    sql = "GRANT " + g.granted.text + " ON " + grantDatabase(g.database) + ".* TO " +
          ESCAPEDVALUE2SQL(Value(g.user), h) + "@" + ESCAPEDVALUE2SQL(Value(g.host), h);
    if (!g.password.empty() && mariadb) {
        secret = nativePasswordHash(g.password);
        if (secret.empty()) return false;
        sql += " IDENTIFIED BY PASSWORD " + ESCAPEDVALUE2SQL(Value(secret), h);
    } else if (!g.password.empty()) {
        secret = MYSQLESCAPE(Value(g.password), h);
        sql += " IDENTIFIED BY " + ESCAPEDVALUE2SQL(Value(g.password), h, Value("B"));
    }
    if (!g.options.empty()) sql += " WITH " + g.options;
    return true;
}

// Sends a grant that carries a password. The server's text of a refusal quotes the statement,
// password included: the refusal is taken here and reported with that text cleaned.
bool sendGrantWithPassword(TVardaneSrv& srv, const std::string& sql, const std::string& secret,
                           const std::string& password, bool mariadb) {
    bool ok = false;
    const Refusal refusal = sendTakingReport(srv, sql, ok);
    if (refusal.number == 0) return ok;
    if (refusal.internal) {
        srv.ReportInternal(refusal.number, refusal.extra);
    } else {
        // A ping clears the connection's error text, so that no report can read it.
        (void)MYSQLPING(srv.hMysql());
        const std::string clear = mariadb ? std::string() : password;
        srv.CheckError(Value(refusal.number), Value(withoutPassword(refusal.text, {&secret, &clear})));
    }
    return ok;
}

}  // namespace

bool TVardaneSrv::AddUser(const Value& host, const Value& user, const Value& password, const Value& database,
                          bool create, const ValueList& privileges, const Value& with) {
    VARDANE_TRACE("TVARDANESRV:ADDUSER");
    GrantArguments g;
    Value why;
    if (const long code = readGrantArguments(host, cHost, user, password, database, privileges, with, g, why);
        code != 0) {
        if (code != kBlankName) refuse(code, why);
        return false;
    }
    const Value dbValue(g.database);
    if (g.database != "*") {
        // The grant names the database that was created (or found): the name as given where a
        // database of exactly that name exists, else the folded one (as DBCreate named it).
        if (create) {
            if (!DBExist(dbValue)) DBCreate(dbValue);
            if (!objectName(dbValue, true, g.database)) return false;  // reported
        } else {
            (void)DBExist(dbValue);
        }
    }

    std::string mode, version;
    {
        const StoredResult rows = storeRows("SELECT @@SESSION.sql_mode, VERSION()");
        RowCursor row(rows.get());
        if (!rows || row.columns() < 2 || !row.seek(1)) return false;  // reported
        mode = row.value(0);
        version = row.value(1);
    }
    const bool mariadb = version.find("MariaDB") != std::string::npos;
    std::string sql, secret;  // secret: the password's text in the statement, never to be reported
    if (!grantStatement(g, mariadb, hMysql_, sql, secret)) {
        refuse(kBadArgument, Value("AddUser: the password's hash could not be computed"));
        return false;
    }
    if (!g.password.empty()) return sendGrantWithPassword(*this, sql, secret, g.password, mariadb);

    // Without a password a grant must never create an account: NO_AUTO_CREATE_USER for this
    // statement, so that an unknown user is refused. (MySQL from 8.0 on has no such mode: its
    // grants never create accounts.)
    const bool grantCreates = mariadb || std::atoi(version.c_str()) < 8;
    const bool hasMode = ("," + AsciiUpper(mode) + ",").find(",NO_AUTO_CREATE_USER,") != std::string::npos;
    if (hasMode || !grantCreates) return Execute(sql);
    const std::string strict = mode.empty() ? "NO_AUTO_CREATE_USER" : mode + ",NO_AUTO_CREATE_USER";
    if (!SqlQuery("SET SESSION sql_mode = " + ESCAPEDVALUE2SQL(Value(strict), hMysql_))) return false;
    const std::string restore = "SET SESSION sql_mode = " + ESCAPEDVALUE2SQL(Value(mode), hMysql_);
    // The session gets its mode back on every way out; after a report that abandons the call,
    // without a further report.
    bool changed = true;
    dump::ScopeExit leave([&]() noexcept {
        if (changed) sendQuietly(restore);
    });
    const bool ok = Execute(sql);
    changed = false;
    SqlQuery(restore);
    return ok;
}

bool TVardaneSrv::RenameUser(const Value& user, const Value& host, const Value& newUser) {
    VARDANE_TRACE("TVARDANESRV:RENAMEUSER");
    // Account names are texts, trimmed, escaped and quoted, never folded. A missing or blank
    // one would stand for the host's anonymous account: false, nothing sent, nothing reported.
    if (!user.isText() || !host.isText() || !newUser.isText()) {
        refuse(kBadArgument, Value("RenameUser: user, host and new user name must be texts"));
        return false;
    }
    if (IsBlank(user.asText()) || IsBlank(host.asText()) || IsBlank(newUser.asText())) return false;
    const auto literal = [this](const Value& name) {
        return ESCAPEDVALUE2SQL(Value(std::string(Trim(name.asText()))), hMysql_, Value("B"));
    };
    const std::string h = literal(host);
    return Execute("RENAME USER " + literal(user) + "@" + h + " TO " + literal(newUser) + "@" + h);
}

bool TVardaneSrv::DropUser(const Value& account) {
    VARDANE_TRACE("TVARDANESRV:DROPUSER");
    if (!account.isText()) {
        refuse(kBadArgument, Value("DropUser: the account must be a text"));
        return false;
    }
    return Execute("DROP USER " + account.asText());
}

Value TVardaneSrv::GetPrivileges(const Value& kind) {
    VARDANE_TRACE("TVARDANESRV:GETPRIVILEGES");
    const long k = kind.isNil() ? 2 : kind.isNumber() ? static_cast<long>(std::clamp<long long>(kind.asIntClamped(), LONG_MIN, LONG_MAX)) : 0;
    Value list = Value::array();
    const StoredResult rows = storeRows("SHOW PRIVILEGES");
    if (!rows) return list;
    unsigned context = 1;
    const std::vector<FieldStructure> fields = MYSQLRESULTSTRUCTURE(rows.get(), false, hMysql_);
    for (unsigned i = 0; i < fields.size(); ++i)
        if (fields[i].name == "context") context = i;
    RowCursor row(rows.get());
    const std::uint64_t n = MYSQLNUMROWS(rows.get());
    for (std::uint64_t i = 1; i <= n && row.seek(i); ++i) {
        const std::string ctx = AsciiUpper(row.value(context));
        bool take = false;
        switch (k) {
            case 1: take = ctx.find("ADMIN") != std::string::npos; break;
            case 2: take = ctx.find("SERVER") == std::string::npos; break;
            case 3: take = ctx.find("TABLE") != std::string::npos; break;
            case 4: take = true; break;
            default: break;
        }
        if (take) list.asArray().emplace_back(AsciiUpper(row.value(0)));
    }
    return list;
}

bool TVardaneSrv::RevokePrivileges(const Value& host, const Value& user, const Value& database,
                                   const ValueList& privileges) {
    VARDANE_TRACE("TVARDANESRV:REVOKEPRIVILEGES");
    std::string h, u, db;
    if (!textOr(host.isNil() ? cHost : host, "", h) || !textOr(user, "", u) || !textOr(database, "*", db) ||
        !(privileges.isNil() || privileges.isText() || privileges.isArray())) {
        refuse(kBadArgument, Value("RevokePrivileges: host, user and database must be texts"));
        return false;
    }
    if (IsBlank(h) || IsBlank(u)) return false;  // nothing sent, nothing reported
    h = std::string(Trim(h));
    u = std::string(Trim(u));
    // The database as AddUser names it (blanks around it are no part of the name).
    const std::string trimmed(Trim(db));
    if (trimmed.empty() || !grantableDatabase(trimmed)) {
        refuse(kNotAnIdentifier, Value(db));
        return false;
    }
    const std::string dbText = grantDatabase(trimmed);
    const Privileges revoked = privilegesOf(privileges);
    if (revoked.text.empty()) {
        refuse(kNotAnIdentifier, refusedPrivileges(privileges));
        return false;
    }
    const std::string on = " ON " + dbText + ".* FROM " + ESCAPEDVALUE2SQL(Value(u), hMysql_) + "@" +
                           ESCAPEDVALUE2SQL(Value(h), hMysql_);
    if (!SqlQuery("REVOKE " + revoked.text + on)) return false;
    if (!revoked.all) return true;
    // ALL PRIVILEGES leaves the grant option behind; it goes too. The server's 1141 (no such
    // grant) says that nothing was left at this level: not an error of the revoke.
    const bool errorBefore = lError;
    bool ok = false;
    const Refusal refusal = sendTakingReport(*this, "REVOKE GRANT OPTION" + on, ok);
    if (refusal.number == 0) return true;
    if (!refusal.internal && refusal.number == kNoSuchGrant) {
        lError = errorBefore;
        return true;
    }
    if (refusal.internal) {
        ReportInternal(refusal.number, refusal.extra);
    } else {
        CheckError(Value(refusal.number));  // the connection still holds the server's text
    }
    return false;
}

}  // namespace vardane
