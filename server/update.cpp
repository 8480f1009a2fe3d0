// Column-list updates: an UPDATE from a column list and a parallel value list, where a value
// may add to a number column or append to a text column.
#include <string>
#include <vector>

#include "server/dumpformat.h"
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

// The value of one column of the SET list: its literal, and whether it adds to the column
// (the value given as {value, .T.}) in place of replacing it.
struct SetValue {
    std::string literal;
    bool adds = false;
};

// Every value of `values` as its literal, escaped with the connection whatever its length,
// into `set`: the 1-based position of a value without a literal (a NaN or infinite number),
// 0 when every value has one.
std::size_t setValues(const ValueList& values, std::size_t n, ConnectionHandle h, std::vector<SetValue>& set) {
    set.assign(n, SetValue());
    for (std::size_t i = 1; i <= n; ++i) {
        const Value& element = values[i];
        Value value = element;
        if (element.isArray()) {
            const ArrayData& pair = element.asArray();
            value = pair.empty() ? Value() : pair[0];
            set[i - 1].adds = pair.size() >= 2 && pair[1].isLogical() && pair[1].asBool();
        }
        set[i - 1].literal = ESCAPEDVALUE2SQL(value, h);
        if (set[i - 1].literal.empty()) return i;
    }
    return 0;
}

// The field of the table's structure that a column names (trimmed, in any letter case);
// nullptr when there is none.
const FieldStructure* fieldNamed(const std::vector<FieldStructure>& structure, const std::string& column) {
    const std::string key = AsciiUpper(Trim(column));
    for (const FieldStructure& f : structure)
        if (AsciiUpper(Trim(f.name)) == key) return &f;
    return nullptr;
}

// "column = ..." of a value that adds to its column, with its trailing comma: CONCAT for a text
// column, "+" for any other.
std::string addition(const std::string& column, const std::string& literal, const FieldStructure& field) {
    if (isTextColumn(field)) return column + " = CONCAT(" + column + ", " + literal + "),";
    return column + " = " + column + " + " + literal + ",";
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

    // Every value as its literal first: one without a literal is refused before anything is sent.
    const std::size_t n = columns.asArray().size();
    std::vector<SetValue> set;
    if (const std::size_t bad = setValues(values, n, hMysql_, set); bad != 0) {
        refuse(kNoSqlLiteral, columns[bad]);
        return false;
    }

    // One name for the statement and the field list (db.table included).
    std::string name;
    if (!objectName(table, false, name)) return false;
    std::string sql = "UPDATE " + dump::SqlObjectName(name) + " SET ";
    // The field list tells number columns from text columns; read on every call.
    const std::vector<FieldStructure> structure = TableStructure(Value(name));
    if (structure.empty()) return false;  // reported by TableStructure

    for (std::size_t i = 1; i <= n; ++i) {
        const std::string& column = columns[i].asText();
        const SetValue& v = set[i - 1];
        if (!v.adds) {
            sql += dump::SqlName(Trim(column)) + " = " + v.literal + ",";
            continue;
        }
        const FieldStructure* found = fieldNamed(structure, column);
        if (!found) {
            refuse(kUnknownAddColumn, Value(column));
            return false;
        }
        sql += addition(dump::SqlName(Trim(column)), v.literal, *found);
    }
    sql.pop_back();
    if (condition.isText() && !IsEmpty(condition)) sql += " WHERE " + condition.asText();
    return Execute(sql);
}

}  // namespace vardane
