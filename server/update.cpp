// Column-list updates: an UPDATE from a column list and a parallel value list, where a value
// may add to a number column or append to a text column.
#include <string>
#include <vector>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// A character or byte string column: appending to it takes CONCAT, where "+" would turn the
// text into a number.
bool isTextColumn(const FieldStructure& f) {
    switch (f.type) {
        case kTypeVarchar:
        case kTypeTinyBlob:
        case kTypeMediumBlob:
        case kTypeLongBlob:
        case kTypeBlob:
        case kTypeVarString:
        case kTypeString: return true;
        default: return false;
    }
}

}  // namespace

bool TVardaneSrv::Update(const Value& table, const ValueList& columns, const ValueList& values, const Value& condition) {
    VARDANE_TRACE("TVARDANESRV:UPDATE");
    lError = false;
    if (!acceptColumnLists(table, columns, values, true)) return false;
    if (!condition.isNil() && !condition.isText()) {
        refuse(kBadArgument, Value("Update: the condition must be a text"));
        return false;
    }
    if (!checkIdentifiers({&table})) return false;
    for (const Value& c : columns.asArray())
        if (!checkIdentifiers({&c})) return false;

    // Every value as its literal first: one without a literal (a NaN or infinite number) is
    // refused before anything is sent. Every text is escaped with the connection, whatever its
    // length.
    const std::size_t n = columns.asArray().size();
    std::vector<std::string> literals(n);
    std::vector<bool> adds(n, false);
    for (std::size_t i = 1; i <= n; ++i) {
        const Value& element = values[i];
        Value value = element;
        if (element.isArray()) {
            const ArrayData& pair = element.asArray();
            value = pair.empty() ? Value() : pair[0];
            adds[i - 1] = pair.size() >= 2 && pair[1].isLogical() && pair[1].asBool();
        }
        literals[i - 1] = ESCAPEDVALUE2SQL(value, hMysql_);
        if (literals[i - 1].empty()) {
            refuse(kNoSqlLiteral, columns[i]);
            return false;
        }
    }

    // One name for the statement and the field list (db.table included).
    std::string name;
    if (!objectName(table, false, name)) return false;
    std::string sql = "UPDATE " + name + " SET ";
    // The field list tells number columns from text columns; read on every call.
    const std::vector<FieldStructure> structure = TableStructure(Value(name));
    if (structure.empty()) return false;  // reported by TableStructure

    for (std::size_t i = 1; i <= n; ++i) {
        const std::string& column = columns[i].asText();
        const std::string& r = literals[i - 1];
        const bool add = adds[i - 1];
        if (!add) {
            sql += column + " = " + r + ",";
            continue;
        }
        const std::string key = AsciiUpper(Trim(column));
        const FieldStructure* found = nullptr;
        for (const FieldStructure& f : structure) {
            if (AsciiUpper(Trim(f.name)) == key) {
                found = &f;
                break;
            }
        }
        if (!found) {
            refuse(kUnknownAddColumn, Value(column));
            return false;
        }
        if (isTextColumn(*found))
            sql += column + " = CONCAT(" + column + ", " + r + "),";
        else
            sql += column + " = " + column + " + " + r + ",";
    }
    sql.pop_back();
    if (condition.isText() && !IsEmpty(condition)) sql += " WHERE " + condition.asText();
    return Execute(sql);
}

}  // namespace vardane
