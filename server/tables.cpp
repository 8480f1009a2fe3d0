// Table creation from a table structure array (with its check and the not-null rule of a
// column), a table's definition on one line, and adding and dropping indexes.
#include <string>
#include <vector>

#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// Element i (1-based) of an array, nil when there is no such element or no array.
Value element(const Value& v, std::size_t i) {
    if (!v.isArray() || i < 1 || i > v.asArray().size()) return {};
    return v.asArray()[i - 1];
}

// A name folded, or "" when it is empty (or not a text).
std::string foldedOrEmpty(const Value& name) { return IsEmpty(name) || !name.isText() ? std::string() : V_LOWERCASE(name); }

// The table options text trimmed and, in the case-insensitive mode, folded outside quotes:
// string literals and quoted names keep their letters (COMMENT='Mixed Case'). Inside '...'
// and "..." a backslash keeps the next character in the literal, so where the end of a literal
// is unclear (NO_BACKSLASH_ESCAPES) the caller's letters are kept, never folded.
std::string foldedOptions(const Value& options) {
    if (IsEmpty(options) || !options.isText()) return {};
    std::string text(Trim(options.asText()));
    if (V_SETCASESENSITIVE()) return text;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == '\\' && quote != '`')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c >= 'A' && c <= 'Z') {
            text[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A number in decimal digits without blanks; "" for anything else.
std::string digits(const Value& n) { return n.isNumber() ? NumberPlainText(n) : std::string(); }

// The first faulty column entry, in order (each tested for its length before its not-null
// element): 9001 or 9002 with its 1-based position, or 0 when every entry passes.
long structureFault(const Value& structure, std::size_t& at) {
    at = 0;
    if (!structure.isArray()) return 0;
    for (const Value& entry : structure.asArray()) {
        ++at;
        if (!entry.isArray() || entry.asArray().size() < 6) return kStructureRowShort;
        const Value& notNull = entry.asArray()[4];
        if (!notNull.isNil() && !notNull.isLogical()) return kStructureNotNull;
    }
    at = 0;
    return 0;
}

}  // namespace

long VERIFYSTRUCTURE(const ValueList& structure) {
    std::size_t at = 0;
    return structureFault(structure, at);
}

std::string FNOTNULL(const ValueList& entry, const ValueList& primaryKey, const Value& autoIncrement) {
    const Value notNull = element(entry, 5);
    if (notNull.isLogical() && notNull.asBool()) return " NOT NULL ";
    const std::string name = foldedOrEmpty(element(entry, 1));
    if (name.empty()) return "";
    const std::string pk = foldedOrEmpty(primaryKey);
    const std::string ai = foldedOrEmpty(autoIncrement);
    return name == pk || name == ai ? " NOT NULL " : "";
}

namespace {

// A column's type text in CREATE TABLE and what may follow it.
struct ColumnType {
    std::string text;
    bool autoIncrement = false;  // " auto_increment" follows
    bool takesDefault = true;    // a DEFAULT clause may follow
};

// The type of an N column: the smallest integer that holds its digits, else a decimal. An
// auto-increment column takes an int up to 10 digits and a bigint up to 18.
ColumnType numberType(const Value& length, const Value& decimals, bool isAuto) {
    const long long len = length.isNumber() ? length.asIntClamped() : 0;
    const bool noDecimals = !decimals.isNumber() || decimals.asDouble() == 0.0;
    if (noDecimals && len <= 18 && isAuto) return {(len <= 10 ? " int(" : " bigint(") + digits(length) + ")", true};
    if (noDecimals && len <= 4) return {" smallint(" + digits(length) + ")"};
    if (noDecimals && len <= 6) return {" mediumint(" + digits(length) + ")"};
    if (noDecimals && len <= 9) return {" int(" + digits(length) + ")"};
    if (noDecimals && len <= 18) return {" bigint(" + digits(length) + ")"};
    return {" decimal(" + digits(length) + "," + (decimals.isNumber() ? digits(decimals) : "0") + ")"};
}

// The type of a column entry by its type letter (`autoIncrement`: the folded name of the
// auto-increment column); an unknown letter gives a char column.
ColumnType columnType(const Value& entry, const std::string& autoIncrement) {
    const Value letterValue = element(entry, 2);
    const Value length = element(entry, 3);
    const std::string letter = letterValue.isText() ? letterValue.asText() : std::string();
    if (letter == "M") return {" text", false, false};
    if (letter == "N") {
        const bool isAuto = !autoIncrement.empty() && foldedOrEmpty(element(entry, 1)) == autoIncrement;
        return numberType(length, element(entry, 4), isAuto);
    }
    if (letter == "D") return {" date "};
    if (letter == "L") return {" tinyint (1)"};
    if (letter == "B") return {" mediumblob "};
    if (letter == "I") return {" mediumint "};
    if (letter == "T") return {" timestamp(" + digits(length) + ")"};
    return {" char(" + digits(length) + ")"};
}

// One column of CREATE TABLE with its trailing comma: name, type, NOT NULL, then
// auto_increment or the default's literal.
std::string columnDefinition(const Value& entry, const std::string& defaultLiteral, const std::string& primaryKey,
                             const std::string& autoIncrement) {
    const ColumnType type = columnType(entry, autoIncrement);
    std::string text = dump::SqlName(Trim(element(entry, 1).asText())) + type.text;
    text += FNOTNULL(entry, Value(primaryKey), Value(autoIncrement));
    if (type.autoIncrement)
        text += " auto_increment";
    else if (type.takesDefault && !element(entry, 6).isNil())
        text += " DEFAULT " + defaultLiteral;
    return text + ",";
}

// The first of the keys (folded names, "" for none) that names no column of the structure,
// in the order primary key, unique key, auto-increment: its code, with the key in `key`; 0
// when every key names a column.
long keyNotField(const Value& structure, std::size_t n, const std::string& primaryKey, const std::string& uniqueKey,
                 const std::string& autoIncrement, std::string& key) {
    auto isField = [&](const std::string& name) {
        for (std::size_t i = 1; i <= n; ++i)
            if (foldedOrEmpty(element(element(structure, i), 1)) == name) return true;
        return false;
    };
    const std::pair<const std::string*, long> keys[] = {
        {&primaryKey, kPrimaryKeyNotField}, {&uniqueKey, kUniqueKeyNotField}, {&autoIncrement, kAutoIncrementNotField}};
    for (const auto& [name, code] : keys) {
        if (!name->empty() && !isField(*name)) {
            key = *name;
            return code;
        }
    }
    return 0;
}

// Every entry's default as its literal ("" where the entry has none, or is a memo) into
// `literals`: the 1-based entry whose default has no SQL literal (NaN, infinite), 0 when none.
std::size_t defaultLiterals(const Value& structure, std::size_t n, ConnectionHandle h,
                            std::vector<std::string>& literals) {
    literals.assign(n, std::string());
    for (std::size_t i = 1; i <= n; ++i) {
        const Value entry = element(structure, i);
        const Value def = element(entry, 6);
        const Value letterValue = element(entry, 2);
        if (def.isNil() || (letterValue.isText() && letterValue.asText() == "M")) continue;
        literals[i - 1] = ESCAPEDVALUE2SQL(def, h);
        if (literals[i - 1].empty()) return i;
    }
    return 0;
}

}  // namespace

bool TVardaneSrv::CreateTable(const Value& table, const ValueList& structure, const ValueList& primaryKey,
                              const ValueList& uniqueKey, const Value& autoIncrement, const Value& options,
                              bool ifNotExists, bool check) {
    VARDANE_TRACE("TVARDANESRV:CREATETABLE");
    const std::size_t n = structure.isArray() ? structure.asArray().size() : 0;

    // The check of the entries comes first: a short entry is reported before anything else.
    if (check && n > 0) {
        std::size_t at = 0;
        if (const long code = structureFault(structure, at); code != 0) {
            // Reported like a client-library error number (these two codes are not internal).
            CheckError(Value(code), Value(std::string(InternalErrorText(code)) + " (column entry " +
                                          std::to_string(at) + ")"));
            return false;
        }
    }

    // Every name is a plain identifier; the options text is SQL text.
    if (!checkIdentifiers({&table})) return false;
    for (std::size_t i = 1; i <= n; ++i) {
        const Value column = element(element(structure, i), 1);
        if (!checkIdentifiers({&column})) return false;
    }
    for (const Value* key : {static_cast<const Value*>(&primaryKey), static_cast<const Value*>(&uniqueKey), &autoIncrement})
        if (!IsEmpty(*key) && !checkIdentifiers({key})) return false;
    if (!IsEmpty(options) && !options.isText()) {
        refuse(kBadArgument, Value("CreateTable: the table options must be a text"));
        return false;
    }
    const std::string pk = foldedOrEmpty(primaryKey);
    const std::string uk = foldedOrEmpty(uniqueKey);
    const std::string ai = foldedOrEmpty(autoIncrement);
    const std::string opts = foldedOptions(options);

    if (std::string key; check && n > 0) {
        if (const long code = keyNotField(structure, n, pk, uk, ai, key); code != 0) {
            refuse(code, Value(key));
            return false;
        }
    }

    // Every default as its literal, before anything is sent: a NaN or infinite number has none.
    std::vector<std::string> defaults;
    if (const std::size_t bad = defaultLiterals(structure, n, hMysql_, defaults); bad != 0) {
        refuse(kNoSqlLiteral, element(element(structure, bad), 1));
        return false;
    }

    std::string name;
    if (!objectName(table, false, name)) return false;
    std::string sql = "CREATE TABLE ";
    if (ifNotExists) sql += " IF NOT EXISTS ";
    sql += dump::SqlObjectName(name);
    if (n == 0) return SqlQuery(sql + " " + opts + ";");

    sql += " (";
    for (std::size_t i = 1; i <= n; ++i) sql += columnDefinition(element(structure, i), defaults[i - 1], pk, ai);
    if (!pk.empty()) sql += " PRIMARY KEY (" + dump::SqlName(pk) + "),";
    if (!uk.empty()) sql += " UNIQUE " + dump::SqlName(uk) + " (" + dump::SqlName(uk) + "),";
    sql.pop_back();
    sql += ")" + opts + ";";
    return SqlQuery(sql);
}

std::string TVardaneSrv::CreateInfo(const Value& table) {
    VARDANE_TRACE("TVARDANESRV:CREATEINFO");
    std::string name;
    if (!checkIdentifiers({&table}) || !objectName(table, false, name)) return {};
    // SHOW CREATE TABLE follows the session's sql_mode (ANSI_QUOTES, NO_TABLE_OPTIONS, ...):
    // it is read under the plain mode, and the session's mode is put back on every way out
    // (a report that abandons the call included, without a further report then).
    const Value mode = firstValue("SELECT @@SESSION.sql_mode");
    if (!mode.isText()) return {};
    bool changed = false;
    const std::string back = "SET SESSION sql_mode = " + ESCAPEDVALUE2SQL(mode, hMysql_);
    dump::ScopeExit leave([&]() noexcept {
        if (changed) sendQuietly(back);
    });
    if (!mode.asText().empty()) {
        if (!SqlQuery("SET SESSION sql_mode = ''")) return {};
        changed = true;
    }
    std::string text;
    {
        const StoredResult rows = storeRows("SHOW CREATE TABLE " + dump::SqlName(name));
        RowCursor row(rows.get());
        if (rows && row.seek(1) && row.columns() >= 2) text = std::string(row.value(1));
    }
    if (changed) {
        changed = false;
        SqlQuery(back);
    }
    if (text.empty()) return {};
    std::string line = dump::OneLineDefinition(text);
    if (line.empty()) refuse(kBadArgument, "the definition of " + name + " holds a name with a line break");
    return line;
}

bool TVardaneSrv::CreateIndex(const Value& name, const Value& table, const ValueList& columns, long kind, long method) {
    VARDANE_TRACE("TVARDANESRV:CREATEINDEX");
    static constexpr const char* kKinds[] = {"INDEX", "UNIQUE", "FULLTEXT", "SPATIAL", "PRIMARY KEY"};
    static constexpr const char* kMethods[] = {"", "BTREE", "HASH", "RTREE"};
    if (kind < 0 || kind > 4) {
        refuse(kBadArgument, Value("CreateIndex: index kind " + std::to_string(kind) + " (0 to 4)"));
        return false;
    }
    if (method < 0 || method > 3) {
        refuse(kBadArgument, Value("CreateIndex: index method " + std::to_string(method) + " (0 to 3)"));
        return false;
    }
    // A FULLTEXT index has no method; a SPATIAL index is an R-tree, which it names itself.
    if (kind == 2 && method != 0) {
        refuse(kBadArgument, Value("CreateIndex: a FULLTEXT index takes no index method"));
        return false;
    }
    if (kind == 3 && method != 0 && method != 3) {
        refuse(kBadArgument, Value("CreateIndex: a SPATIAL index is an RTREE index (method 0 or 3)"));
        return false;
    }
    if (!columns.isArray() || columns.asArray().empty()) {
        refuse(kBadArgument, Value("CreateIndex: no index columns"));
        return false;
    }
    // An empty index name lets the server name the index.
    if (!checkIdentifiers({&table})) return false;
    if (!IsEmpty(name) && !checkIdentifiers({&name})) return false;

    std::string list;
    for (const Value& c : columns.asArray()) {
        const Value column = c.isArray() ? element(c, 1) : c;
        if (!checkIdentifiers({&column})) return false;
        list += dump::SqlName(Trim(column.asText()));
        if (c.isArray() && c.asArray().size() >= 2) {
            const Value order = element(c, 2);
            const long long o = order.isNumber() ? order.asIntClamped() : 0;
            if (o != 1 && o != 2) {
                refuse(kBadArgument, Value("CreateIndex: sort order of " + column.asText() + " (1 ASC, 2 DESC)"));
                return false;
            }
            list += o == 1 ? " ASC" : " DESC";
        }
        list += ",";
    }
    list.pop_back();

    std::string target;
    if (!objectName(table, false, target)) return false;
    std::string sql = "ALTER TABLE " + dump::SqlObjectName(target) + " ADD ";
    sql += kKinds[kind];
    sql += " ";
    const std::string index = foldedOrEmpty(name);
    sql += (index.empty() ? index : dump::SqlName(index)) + " (" + list + ") ";
    if (method > 0 && kind != 3) sql += std::string("USING ") + kMethods[method];
    return SqlQuery(sql);
}

bool TVardaneSrv::DeleteIndex(const Value& name, const Value& table, bool primary) {
    VARDANE_TRACE("TVARDANESRV:DELETEINDEX");
    if (!checkIdentifiers({&table})) return false;
    if (!primary && !checkIdentifiers({&name})) return false;
    std::string target;
    if (!objectName(table, false, target)) return false;
    // The primary key has no name of its own to drop it by.
    if (primary) return SqlQuery("ALTER TABLE " + dump::SqlObjectName(target) + " DROP PRIMARY KEY");
    return SqlQuery("DROP INDEX " + dump::SqlName(Trim(name.asText())) + " ON " + dump::SqlObjectName(target));
}

}  // namespace vardane
