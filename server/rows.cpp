// Reading short results on the server object's own account (counts, catalogue values), and
// the check that keeps names from changing what a statement does.
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

bool TVardaneSrv::checkIdentifiers(std::initializer_list<const Value*> names) {
    for (const Value* name : names) {
        if (name->isText() && IsPlainIdentifier(Trim(name->asText()))) continue;
        refuse(kNotAnIdentifier, name->isText() ? *name : Value("(not a text)"));
        return false;
    }
    return true;
}

StoredResult TVardaneSrv::storeRows(const Value& statement) {
    if (!SqlQuery(statement)) return {};
    StoredResult rows(MYSQLSTORERESULT(hMysql_));
    // No result although rows were coming: they could not be read (a lost connection clears
    // the column count, so the connection's error tells).
    if (!rows && MYSQLSTOREFAILED(hMysql_)) CheckError();
    return rows;
}

Value TVardaneSrv::firstValue(const Value& statement) {
    const StoredResult rows = storeRows(statement);
    if (!rows) return {};
    RowCursor row(rows.get());
    if (!row.seek(1) || row.isNull(0)) return {};
    return Value(row.value(0));
}

bool TVardaneSrv::SelectDB(const Value& name) {
    VARDANE_TRACE("TVARDANESRV:SELECTDB");
    lError = false;
    if (IsEmpty(name) || !name.isText()) {
        refuse(kEmptyDatabaseName);
        return false;
    }
    if (const int rc = MYSQLSELECTDB(hMysql_, name); rc != 0) {
        cDBName = "";
        lError = true;
        // The connection's own number says what went wrong; without a connection, the code.
        const long n = static_cast<long>(MYSQLGETERRNO(hMysql_));
        CheckError(Value(n != 0 ? n : rc));
        return false;
    }
    cDBName = name;
    lError = false;
    return true;
}

Value TVardaneSrv::GetRowsFromTable(const Value& table) {
    VARDANE_TRACE("TVARDANESRV:GETROWSFROMTABLE");
    if (!checkIdentifiers({&table})) return {};
    std::string name;
    if (!objectName(table, false, name)) return {};
    const Value count = firstValue("SELECT COUNT(*) FROM " + name);
    return count.isText() ? Value::numberFromText(count.asText()) : Value();
}

}  // namespace vardane
