// Accounts and privileges: grants (with the account's creation when a password is given),
// renaming and dropping accounts, revoking privileges, and the server's privilege list.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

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

// The database part of a grant: "*" for all databases; otherwise the name, and when it holds
// "_" (a wildcard in database-level grants) the name quoted with that character escaped, so
// that the grant names this one database only.
std::string grantDatabase(const std::string& db) {
    if (db == "*" || db.find('_') == std::string::npos) return db;
    std::string quoted = "`";
    for (const char c : db) {
        if (c == '_') quoted += '\\';
        quoted += c;
    }
    return quoted + "`";
}

// The server's text of a refused statement that carried a password, without the password:
// everything from IDENTIFIED BY on is left out, and a text that still holds the password
// is not shown at all.
std::string withoutPassword(std::string text, const std::string& password, const std::string& escaped) {
    const std::string upper = AsciiUpper(text);
    if (const std::size_t at = upper.find("IDENTIFIED BY"); at != std::string::npos) {
        text.resize(at);
        text += "IDENTIFIED BY ...";
    }
    for (const std::string* secret : {&password, &escaped})
        if (!secret->empty() && text.find(*secret) != std::string::npos)
            return "the server refused the statement (its text is withheld: it carries a password)";
    return text;
}

}  // namespace

bool TVardaneSrv::AddUser(const Value& host, const Value& user, const Value& password, const Value& database,
                          bool create, Value privileges, const Value& with) {
    VARDANE_TRACE("TVARDANESRV:ADDUSER");
    std::string h, u, pw, db;
    if (!textOr(host.isNil() ? cHost : host, "", h) || !textOr(user, "", u) || !textOr(password, "", pw) ||
        !textOr(database, "*", db) || !(with.isNil() || with.isText()) ||
        !(privileges.isNil() || privileges.isText() || privileges.isArray())) {
        refuse(kBadArgument, Value("AddUser: host, user, password, database and WITH text must be texts"));
        return false;
    }
    if (IsBlank(h) || IsBlank(u) || IsBlank(db)) return false;  // nothing sent, nothing reported
    h = std::string(Trim(h));
    u = std::string(Trim(u));
    db = std::string(Trim(db));  // the password keeps its blanks
    const Value dbValue(db);
    if (db != "*" && !checkIdentifiers({&dbValue})) return false;

    if (db != "*") {
        // The grant names the database that was created (or found) under its folded name.
        if (create) {
            if (!DBExist(dbValue)) DBCreate(dbValue);
            db = V_LOWERCASE(dbValue);
        } else {
            (void)DBExist(dbValue);
        }
    }

    const std::string privilegeText =
        privileges.isNil() ? "ALL PRIVILEGES" : privileges.isArray() ? SQLSTRINGFROMARRAY(privileges) : privileges.asText();
    std::string sql = "GRANT " + privilegeText + " ON " + grantDatabase(db) + ".* TO " +
                      ESCAPEDVALUE2SQL(Value(u), hMysql_) + "@" + ESCAPEDVALUE2SQL(Value(h), hMysql_);
    const bool hasPassword = !IsBlank(pw);
    const std::string escapedPw = hasPassword ? MYSQLESCAPE(Value(pw), hMysql_) : std::string();
    if (hasPassword) sql += " IDENTIFIED BY '" + escapedPw + "'";
    if (with.isText() && !IsBlank(with.asText())) sql += " WITH " + with.asText();

    if (hasPassword) {
        // The server's text of a refusal quotes the statement, password included: the refusal
        // is taken here and reported with that text cleaned.
        struct Refusal {
            long number = 0;
            bool internal = false;
        } refusal;
        ErrorCallback caller = std::move(bOnError);
        bOnError = [&refusal](TVardaneSrv&, long n, bool internal, const Value&) {
            if (refusal.number == 0) refusal = {n, internal};
        };
        bool ok = false;
        try {
            ok = Execute(sql);
        } catch (...) {
            bOnError = std::move(caller);
            throw;
        }
        const std::string serverText = refusal.number != 0 && !refusal.internal ? ErrorTxt() : std::string();
        bOnError = std::move(caller);
        if (refusal.number != 0) {
            if (refusal.internal) {
                ReportInternal(refusal.number);
            } else {
                // A ping clears the connection's error text, so that no report can read it.
                (void)MYSQLPING(hMysql_);
                CheckError(Value(refusal.number), Value(withoutPassword(serverText, pw, escapedPw)));
            }
        }
        return ok;
    }

    // Without a password a grant must never create an account: NO_AUTO_CREATE_USER for this
    // statement, so that an unknown user is refused. (MySQL from 8.0 on has no such mode: its
    // grants never create accounts.)
    std::string mode, version;
    {
        const StoredResult rows = storeRows("SELECT @@SESSION.sql_mode, VERSION()");
        RowCursor row(rows.get());
        if (!rows || row.columns() < 2 || !row.seek(1)) return false;  // reported
        mode = row.value(0);
        version = row.value(1);
    }
    const bool grantCreates = version.find("MariaDB") != std::string::npos || std::atoi(version.c_str()) < 8;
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
    // Account names are values: escaped and quoted, never folded.
    const std::string h = ESCAPEDVALUE2SQL(host, hMysql_);
    return Execute("RENAME USER " + ESCAPEDVALUE2SQL(user, hMysql_) + "@" + h + " TO " +
                   ESCAPEDVALUE2SQL(newUser, hMysql_) + "@" + h);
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
                                   Value privileges) {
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
    // The database goes in as given, unless it needs the quoting of grantDatabase.
    const std::string trimmed(Trim(db));
    const Value dbValue(trimmed);
    if (trimmed != "*" && !checkIdentifiers({&dbValue})) return false;
    const std::string dbText = grantDatabase(trimmed) == trimmed ? db : grantDatabase(trimmed);
    const std::string privilegeText =
        privileges.isNil() ? "ALL PRIVILEGES" : privileges.isArray() ? SQLSTRINGFROMARRAY(privileges) : privileges.asText();
    return SqlQuery("REVOKE " + privilegeText + " ON " + dbText + ".* FROM " +
                    ESCAPEDVALUE2SQL(Value(u), hMysql_) + "@" + ESCAPEDVALUE2SQL(Value(h), hMysql_));
}

}  // namespace vardane
