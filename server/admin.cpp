// Databases and tables as wholes: create, test, list and drop databases; list, test, drop,
// re-engine and optimise tables; a table's columns, its auto-increment state and next value,
// and the greatest value of a column.
#include <cstdlib>
#include <string>
#include <vector>

#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// True when the list of names holds exactly that name (byte for byte).
bool holdsName(const Value& names, std::string_view name) {
    if (!names.isArray()) return false;
    for (const Value& n : names.asArray())
        if (n.isText() && n.asText() == name) return true;
    return false;
}

// The names of the base tables among the rows of SHOW FULL TABLES (views, sequences and
// system views have no engine and nothing to optimise).
std::vector<std::string> baseTables(const StoredResult& rows) {
    std::vector<std::string> names;
    if (!rows) return names;
    RowCursor row(rows.get());
    const std::uint64_t n = MYSQLNUMROWS(rows.get());
    for (std::uint64_t i = 1; i <= n && row.seek(i); ++i)
        if (row.columns() >= 2 && row.value(1) == "BASE TABLE") names.emplace_back(row.value(0));
    return names;
}

// A value as the server sent it, typed by its column's letter: numbers, dates and logicals
// become Values of their kind, everything else stays text.
Value typedByLetter(std::string_view text, const FieldStructure& f) {
    switch (f.letter) {
        case 'N': return Value::numberFromText(text);
        case 'D': return Value(SQLDATE2CLIP(text));
        case 'L':
            if (f.type == kTypeBit) {
                for (const char c : text)
                    if (c != '\0') return Value(true);
                return Value(false);
            }
            return Value(Value::numberFromText(text).asDouble() != 0.0);
        case 'M': return Value::memo(std::string(text));
        default: return Value(text);
    }
}

// Client-library warnings of an ALTER TABLE whose engine the server did not take.
constexpr long kWarnUnknownEngine = 1286;   // unknown (or disabled) storage engine
constexpr long kWarnOtherEngine = 1266;     // using another storage engine

}  // namespace

// --- names that the case mode folds ---

bool TVardaneSrv::objectName(const Value& given, bool database, std::string& out, bool lower) {
    const std::string asGiven(given.isText() ? Trim(given.asText()) : std::string_view());
    // One part: the folded name, unless folding changes it and the part names an object of its
    // own (in `schema`, "" for the current database).
    auto part = [&](const std::string& name, bool isDatabase, const std::string& schema, std::string& result) {
        const std::string folded = lower ? AsciiLower(name) : V_LOWERCASE(Value(name));
        result = folded;
        if (folded == name) return true;
        const std::string sql =
            isDatabase ? "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                             ESCAPEDVALUE2SQL(Value(name), hMysql_)
                       : "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                             (schema.empty() ? std::string("DATABASE()") : ESCAPEDVALUE2SQL(Value(schema), hMysql_)) +
                             " AND TABLE_NAME = " + ESCAPEDVALUE2SQL(Value(name), hMysql_);
        const StoredResult rows = storeRows(sql);
        if (!rows) return false;  // reported
        // The catalogue may compare without letter case: the answer is for the exact name.
        RowCursor row(rows.get());
        const std::uint64_t n = MYSQLNUMROWS(rows.get());
        for (std::uint64_t i = 1; i <= n && row.seek(i); ++i)
            if (!row.isNull(0) && row.value(0) == name) result = name;
        return true;
    };
    const std::size_t dot = database ? std::string::npos : asGiven.find('.');
    if (dot == std::string::npos) return part(asGiven, database, {}, out);
    std::string schema, table;
    if (!part(asGiven.substr(0, dot), true, {}, schema) || !part(asGiven.substr(dot + 1), false, schema, table))
        return false;
    out = schema + "." + table;
    return true;
}

// --- databases ---

bool TVardaneSrv::DBCreate(const Value& name, bool ifNotExists, const Value& charset, const Value& collation) {
    VARDANE_TRACE("TVARDANESRV:DBCREATE");
    if (!checkIdentifiers({&name})) return false;
    if (!IsEmpty(charset) && !checkIdentifiers({&charset})) return false;
    if (!IsEmpty(collation) && !checkIdentifiers({&collation})) return false;
    std::string db;
    if (!objectName(name, true, db)) return false;
    std::string sql = "CREATE DATABASE";
    if (ifNotExists) sql += " IF NOT EXISTS";
    sql += ' ';
    sql += dump::SqlName(db);
    if (!IsEmpty(charset)) sql += " CHARACTER SET " + charset.asText();
    if (!IsEmpty(collation)) sql += " COLLATE  " + collation.asText();
    return SqlQuery(sql);
}

bool TVardaneSrv::DBExist(const Value& name) {
    VARDANE_TRACE("TVARDANESRV:DBEXIST");
    if (IsEmpty(name) || !name.isText()) return false;
    // The listing takes the name as a LIKE pattern ("_" matches any character); the answer is
    // for the name itself.
    std::string db;
    if (!objectName(name, true, db)) return false;
    return holdsName(ListDBs(db), db);
}

bool TVardaneSrv::DeleteDB(const Value& name, bool ifExists) {
    VARDANE_TRACE("TVARDANESRV:DELETEDB");
    if (!checkIdentifiers({&name})) return false;
    std::string db;
    if (!objectName(name, true, db)) return false;
    std::string sql = "DROP DATABASE ";
    if (ifExists) sql += " IF EXISTS ";
    return SqlQuery(sql + dump::SqlName(db));
}

Value TVardaneSrv::ListDBs(const Value& pattern) {
    VARDANE_TRACE("TVARDANESRV:LISTDBS");
    settle();
    Value names = MYSQLLISTDBS(hMysql_, pattern);
    CheckError();
    return names;
}

// --- tables ---

Value TVardaneSrv::ListTables(const Value& pattern) {
    VARDANE_TRACE("TVARDANESRV:LISTTABLES");
    settle();
    Value names = MYSQLLISTTBLS(hMysql_, pattern);
    CheckError();
    return names;
}

bool TVardaneSrv::TableExist(const Value& name) {
    VARDANE_TRACE("TVARDANESRV:TABLEEXIST");
    if (IsEmpty(name) || !name.isText()) return false;
    std::string table;
    if (!objectName(name, false, table)) return false;
    return holdsName(ListTables(table), table);
}

bool TVardaneSrv::DeleteTables(const ValueList& names, bool ifExists) {
    VARDANE_TRACE("TVARDANESRV:DELETETABLES");
    std::string list;
    if (names.isArray()) {
        if (names.asArray().empty()) {
            refuse(kEmptyTableList);
            return false;
        }
        for (const Value& n : names.asArray())
            if (!checkIdentifiers({&n})) return false;
        // Joined as SQLSTRINGFROMARRAY joins them, each name as objectName gives it.
        for (const Value& n : names.asArray()) {
            std::string table;
            if (!objectName(n, false, table)) return false;
            list += (list.empty() ? "" : ", ") + dump::SqlObjectName(table);
        }
    } else {
        if (!checkIdentifiers({&names})) return false;
        if (!objectName(names, false, list)) return false;
        list = dump::SqlObjectName(list);
    }
    std::string sql = "DROP TABLE ";
    if (ifExists) sql += " IF EXISTS ";
    return SqlQuery(sql + list);
}

bool TVardaneSrv::ChangeEngine(const Value& table, const Value& engine) {
    VARDANE_TRACE("TVARDANESRV:CHANGEENGINE");
    if (!checkIdentifiers({&table, &engine})) return false;
    std::string name;
    if (!objectName(table, false, name)) return false;
    const std::string sql = "ALTER TABLE " + dump::SqlObjectName(name) + " ENGINE = " + V_LOWERCASE(engine);
    return Execute(sql) && engineTaken(sql);
}

bool TVardaneSrv::engineTaken(const std::string& statement) {
    // Without NO_ENGINE_SUBSTITUTION the server keeps the table's engine and only warns; the
    // warning is reported as the error that a server with that mode gives.
    if (MYSQLWARNINGCOUNT(hMysql_) == 0) return true;
    const StoredResult rows = storeRows("SHOW WARNINGS");
    if (!rows) return false;  // reported
    RowCursor row(rows.get());
    const std::uint64_t n = MYSQLNUMROWS(rows.get());
    for (std::uint64_t i = 1; i <= n && row.seek(i); ++i) {
        if (row.columns() < 3) continue;
        const long code = std::atol(std::string(row.value(1)).c_str());
        if (code != kWarnUnknownEngine && code != kWarnOtherEngine) continue;
        CheckError(Value(code), Value(std::string(row.value(2)) + " (" + statement + ")"));
        return false;
    }
    return true;
}

void TVardaneSrv::ChangeEngineAll(const Value& engine) {
    VARDANE_TRACE("TVARDANESRV:CHANGEENGINEALL");
    if (!checkIdentifiers({&engine})) return;
    const std::string folded = V_LOWERCASE(engine);
    for (const std::string& name : baseTables(storeRows("SHOW FULL TABLES"))) {
        // A listed name that is not a plain identifier is reported and skipped.
        const Value listed(name);
        if (!checkIdentifiers({&listed})) continue;
        const std::string sql = "ALTER TABLE " + name + " ENGINE = " + folded;
        if (Execute(sql)) (void)engineTaken(sql);
    }
}

void TVardaneSrv::Compact(const Value& table) {
    VARDANE_TRACE("TVARDANESRV:COMPACT");
    if (!table.isNil() && !table.isText()) {
        (void)checkIdentifiers({&table});
        return;
    }
    // The name is lower-cased (letters A to Z only) whatever the case mode, unless it names a
    // table of its own as given.
    std::vector<std::string> names;
    if (table.isText() && !IsBlank(table.asText())) {
        if (!checkIdentifiers({&table})) return;
        std::string name;
        if (!objectName(table, false, name, true)) return;
        names.push_back(name);
    } else
        names = baseTables(storeRows("SHOW FULL TABLES"));
    for (const std::string& name : names) {
        const Value listed(name);
        if (!checkIdentifiers({&listed})) continue;
        // OPTIMIZE answers with status rows; a table that could not be optimised has rows of
        // type "error", while the statement itself succeeds.
        const StoredResult rows = storeRows("OPTIMIZE TABLE " + dump::SqlObjectName(name));
        if (!rows) continue;
        std::string errors;
        RowCursor row(rows.get());
        const std::uint64_t n = MYSQLNUMROWS(rows.get());
        for (std::uint64_t i = 1; i <= n && row.seek(i); ++i) {
            if (row.columns() < 4 || !EqualsNoCase(row.value(2), "error")) continue;
            if (!errors.empty()) errors += "; ";
            errors += row.value(3);
        }
        if (!errors.empty()) refuse(kServerRefusedRow, Value("OPTIMIZE TABLE " + name + ": " + errors));
    }
}

Value TVardaneSrv::GetAutoIncrement(const Value& table) {
    VARDANE_TRACE("TVARDANESRV:GETAUTOINCREMENT");
    if (IsEmpty(table)) return Value(0);
    if (IsEmpty(cDBName) || !cDBName.isText()) {
        refuse(kNoDatabase);
        return Value(0);
    }
    if (!checkIdentifiers({&table})) return Value(0);
    const Value kept = cDBName;
    // The connection goes back to its database on every way out; after a report that abandons
    // the call, without a further report.
    bool away = true;
    dump::ScopeExit leave([&]() noexcept {
        if (!away) return;
        settle();
        if (MYSQLSELECTDB(hMysql_, kept) == 0) cDBName = kept;
    });
    Value result(0);
    if (SelectDB("information_schema")) {
        const Value next =
            firstValue("SELECT auto_increment FROM tables WHERE table_schema = " + ESCAPEDVALUE2SQL(kept, hMysql_) +
                       " AND table_name = " + ESCAPEDVALUE2SQL(table, hMysql_));
        if (next.isText()) result = Value::numberFromText(next.asText());
    }
    away = false;
    SelectDB(kept);
    return result;
}

bool TVardaneSrv::IsAutoIncrement(const Value& column, const Value& table) {
    VARDANE_TRACE("TVARDANESRV:ISAUTOINCREMENT");
    if (!checkIdentifiers({&column, &table})) return false;
    const std::string col = V_LOWERCASE(column);
    std::string name;
    if (!objectName(table, false, name)) return false;
    // The whole field list, and the column looked up by its exact name (column names match
    // without letter case): a pattern would also match other names ("_" is a wildcard).
    for (const FieldStructure& f : TableStructure(Value(name)))
        if (EqualsNoCase(f.name, col)) return MYAND(f.flags, kFlagAutoIncrement) == kFlagAutoIncrement;
    return false;  // no such column, or a refused field list (reported)
}

std::vector<FieldStructure> TVardaneSrv::TableStructure(const Value& table) {
    VARDANE_TRACE("TVARDANESRV:TABLESTRUCTURE");
    if (!checkIdentifiers({&table})) return {};
    const std::string name(Trim(table.asText()));
    if (name.find('.') != std::string::npos) {
        // A field list names a table of the current database only; the columns of db.table
        // come from its empty result (which carries no default values).
        const StoredResult rows = storeRows("SELECT * FROM " + dump::SqlObjectName(name) + " LIMIT 0");
        if (!rows) return {};  // reported
        return MYSQLRESULTSTRUCTURE(rows.get(), V_SETCASESENSITIVE(), hMysql_);
    }
    settle();
    const StoredResult fields(MYSQLLISTFIELDS(hMysql_, table));
    if (!fields) {
        CheckError();
        return {};
    }
    std::vector<FieldStructure> list = MYSQLRESULTSTRUCTURE(fields.get(), V_SETCASESENSITIVE(), hMysql_);
    if (list.empty()) CheckError();
    return list;
}

Value TVardaneSrv::LastDownData(const Value& table, const Value& column, const Value& notFound) {
    VARDANE_TRACE("TVARDANESRV:LASTDOWNDATA");
    if (IsEmpty(table) || IsEmpty(column)) return notFound;
    if (!checkIdentifiers({&table, &column})) return notFound;
    std::string name;
    if (!objectName(table, false, name)) return notFound;
    const StoredResult rows = storeRows("SELECT " + dump::SqlName(Trim(V_LOWERCASE(column))) + " FROM " +
                                        dump::SqlObjectName(name) + " ORDER BY " +
                                        dump::SqlName(Trim(column.asText())) + " DESC LIMIT 1");
    if (!rows) return notFound;
    const std::vector<FieldStructure> fields = MYSQLRESULTSTRUCTURE(rows.get(), true, hMysql_);
    RowCursor row(rows.get());
    if (fields.empty() || !row.seek(1) || row.isNull(0)) return notFound;
    return typedByLetter(row.value(0), fields[0]);
}

}  // namespace vardane
