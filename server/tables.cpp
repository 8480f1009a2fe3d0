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
        const Value name = element(element(structure, i), 1);
        if (!checkIdentifiers({&name})) return false;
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

    if (check && n > 0) {
        auto isField = [&](const std::string& key) {
            for (std::size_t i = 1; i <= n; ++i)
                if (foldedOrEmpty(element(element(structure, i), 1)) == key) return true;
            return false;
        };
        const std::pair<const std::string*, long> keys[] = {
            {&pk, kPrimaryKeyNotField}, {&uk, kUniqueKeyNotField}, {&ai, kAutoIncrementNotField}};
        for (const auto& [key, code] : keys) {
            if (!key->empty() && !isField(*key)) {
                refuse(code, Value(*key));
                return false;
            }
        }
    }

    // Every default as its literal, before anything is sent: a NaN or infinite number has none.
    std::vector<std::string> defaults(n);
    for (std::size_t i = 1; i <= n; ++i) {
        const Value entry = element(structure, i);
        const Value def = element(entry, 6);
        const Value letterValue = element(entry, 2);
        if (def.isNil() || (letterValue.isText() && letterValue.asText() == "M")) continue;
        defaults[i - 1] = ESCAPEDVALUE2SQL(def, hMysql_);
        if (defaults[i - 1].empty()) {
            refuse(kNoSqlLiteral, element(entry, 1));
            return false;
        }
    }

    std::string tableName;
    if (!objectName(table, false, tableName)) return false;
    std::string sql = "CREATE TABLE ";
    if (ifNotExists) sql += " IF NOT EXISTS ";
    sql += tableName;
    if (n == 0) return SqlQuery(sql + " " + opts + ";");

    sql += " (";
    for (std::size_t i = 1; i <= n; ++i) {
        const Value entry = element(structure, i);
        const Value name = element(entry, 1);
        const Value letterValue = element(entry, 2);
        const Value length = element(entry, 3);
        const Value decimals = element(entry, 4);
        const Value def = element(entry, 6);
        const std::string& defaultLiteral = defaults[i - 1];
        const std::string letter = letterValue.isText() ? letterValue.asText() : std::string();
        const long long len = length.isNumber() ? length.asIntClamped() : 0;
        const bool noDecimals = !decimals.isNumber() || decimals.asDouble() == 0.0;
        const bool isAuto = !ai.empty() && foldedOrEmpty(name) == ai;

        std::string type;
        bool autoIncrementText = false;
        bool defaultText = true;
        if (letter == "C") {  // NOLINT(bugprone-branch-clone): C is named; any other letter is char too
            type = " char(" + digits(length) + ")";
        } else if (letter == "M") {
            type = " text";
            defaultText = false;
        } else if (letter == "N") {
            if (noDecimals && len <= 18 && isAuto) {
                // An int holds 10 digits; a longer auto-increment column needs a bigint.
                type = (len <= 10 ? " int(" : " bigint(") + digits(length) + ")";
                autoIncrementText = true;
            } else if (noDecimals && len <= 4) {
                type = " smallint(" + digits(length) + ")";
            } else if (noDecimals && len <= 6) {
                type = " mediumint(" + digits(length) + ")";
            } else if (noDecimals && len <= 9) {
                type = " int(" + digits(length) + ")";
            } else if (noDecimals && len <= 18) {
                type = " bigint(" + digits(length) + ")";
            } else {
                type = " decimal(" + digits(length) + "," + (decimals.isNumber() ? digits(decimals) : "0") + ")";
            }
        } else if (letter == "D") {
            type = " date ";
        } else if (letter == "L") {
            type = " tinyint (1)";
        } else if (letter == "B") {
            type = " mediumblob ";
        } else if (letter == "I") {
            type = " mediumint ";
        } else if (letter == "T") {
            type = " timestamp(" + digits(length) + ")";
        } else {
            type = " char(" + digits(length) + ")";
        }

        sql += name.asText();
        sql += type;
        sql += FNOTNULL(entry, Value(pk), Value(ai));
        if (autoIncrementText)
            sql += " auto_increment";
        else if (defaultText && !def.isNil())
            sql += " DEFAULT " + defaultLiteral;
        sql += ",";
    }
    if (!pk.empty()) sql += " PRIMARY KEY (" + pk + "),";
    if (!uk.empty()) sql += " UNIQUE " + uk + " (" + uk + "),";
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
        list += column.asText();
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
    std::string sql = "ALTER TABLE " + target + " ADD ";
    sql += kKinds[kind];
    sql += " ";
    sql += foldedOrEmpty(name) + " (" + list + ") ";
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
    if (primary) return SqlQuery("ALTER TABLE " + target + " DROP PRIMARY KEY");
    return SqlQuery("DROP INDEX " + name.asText() + " ON " + target);
}

}  // namespace vardane
