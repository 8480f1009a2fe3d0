// Row editing of the query object: putting values, writing a changed or blank row back,
// deleting, the key and data conditions that find the row, refreshing, and messages by name.
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {
// Values compare exactly, except that texts compare without their trailing padding.
bool sameValue(const Value& a, const Value& b) {
    if (a.isText() && b.isText()) return TrimRight(a.asText()) == TrimRight(b.asText());
    return a == b;
}
}  // namespace

Value TVardaneQry::FieldPut(const Value& column, const Value& value) {
    VARDANE_TRACE("TVARDANEQRY:FIELDPUT");
    const long n = FieldToNum(column);
    if (n < 1 || n > nFCount()) return Value();
    Slot& s = slots_[columnSlot_[static_cast<std::size_t>(n - 1)]];
    const Value held = slotValue(s, false);
    if (!held.isNil() && held.letter() != value.letter()) return Value();
    s.current = value.isText() ? Value(Trim(value.asText())) : value;
    s.currentSet = true;
    return s.current;
}

std::string TVardaneQry::tableName() const {
    if (!IsSingleTable()) return {};
    const Value& t = aTables.asArray()[0];
    return t.isText() ? t.asText() : std::string();
}

std::string TVardaneQry::escapedLiteral(const Value& v, const Value& letter) {
    TVardaneSrv* const s = oServer();
    return ESCAPEDVALUE2SQL(v, s ? s->hMysql() : ConnectionHandle(), letter);
}

// In both conditions a value read as SQL NULL (and, in the data condition, an empty date) is
// compared with IS NULL, which finds it, and a TINYINT read from the row keeps its stored
// digits: its logical would turn 5 into 1.
std::string TVardaneQry::conditionTerm(std::size_t position, bool key) {
    const FieldStructure& f = aStructure_[position - 1];
    const Slot& s = slots_[columnSlot_[position - 1]];
    const bool fromRow = !s.oldSet && rowsLoaded_;
    const auto column = static_cast<unsigned>(s.column);
    const Value old = slotValue(s, true);
    const char* eq = key ? "=" : " = ";
    if ((fromRow && cursor_.isNull(column)) || (!key && old.isDate() && old.asDate().empty())) return f.name + " IS NULL";
    if (fromRow && aStructure_[s.column].type == kTypeTiny) return f.name + eq + std::string(cursor_.value(column));
    // The key condition renders by the column's letter, the data condition by the value's own.
    return f.name + eq + escapedLiteral(old, key ? Value(std::string(1, f.letter)) : Value());
}

std::string TVardaneQry::MakePrimaryKeyWhere() {
    if (LastRec() == 0) return {};
    std::string where;
    for (std::size_t i = 1; i <= aStructure_.size(); ++i) {
        const int flags = aStructure_[i - 1].flags;
        if (MYAND(flags, kFlagPrimaryKey) != kFlagPrimaryKey && MYAND(flags, kFlagMultipleKey) != kFlagMultipleKey) continue;
        where += (where.empty() ? "" : " AND ") + conditionTerm(i, true);
    }
    return where;
}

std::string TVardaneQry::BuildDataWhere() {
    std::string where;
    for (std::size_t i = 1; i <= aStructure_.size(); ++i) where += (where.empty() ? "" : " AND ") + conditionTerm(i, false);
    return where;
}

std::string TVardaneQry::condition(bool& byData) {
    std::string where = MakePrimaryKeyWhere();
    byData = where.empty();
    return byData ? BuildDataWhere() : where;
}

bool TVardaneQry::Save() {
    VARDANE_TRACE("TVARDANEQRY:SAVE");
    if (!IsSingleTable()) {
        raiseInternal(kSaveNotOneTable);
        return false;
    }
    std::string sql = (lAppend_ ? "INSERT INTO " : "UPDATE ") + AsciiLower(tableName()) + " SET ";
    bool written = false;
    for (std::size_t i = 1; i <= aStructure_.size(); ++i) {
        const Value current = FieldGet(Value(static_cast<long>(i)));
        if (!lAppend_) {
            const Value old = VerifyValue(i, slotValue(slots_[columnSlot_[i - 1]], true));
            if (sameValue(current, old)) continue;
        }
        sql += aStructure_[i - 1].name + "=" + escapedLiteral(current, Value()) + ",";
        written = true;
    }
    if (!written) {
        raiseInternal(kNothingToSave);
        return false;
    }
    sql.pop_back();
    if (!lAppend_) {
        bool byData = false;
        sql += " WHERE " + condition(byData);
        // Without a key the old values may match several equal rows: only the one read changes.
        if (byData) sql += " LIMIT 1";
    }
    TVardaneSrv* const server = oServer();
    const bool sent = server && server->SqlQuery(sql);
    if (sent) LoadQuery();
    lAppend_ = false;
    return sent;
}

bool TVardaneQry::Delete(bool all) {
    VARDANE_TRACE("TVARDANEQRY:DELETE");
    if (!IsSingleTable()) {
        raiseInternal(kDeleteNotOneTable);
        return false;
    }
    std::string sql = "DELETE FROM " + tableName();
    if (!all) {
        // Without a row read from the table (no rows, or a blank row not yet inserted) there is
        // nothing to delete: its blank values could match rows that were never read.
        if (nRecCount_ == 0 || lAppend_) return true;
        bool byData = false;
        sql += " WHERE " + condition(byData);
        if (byData) sql += " LIMIT 1";
    }
    TVardaneSrv* const server = oServer();
    if (server && server->SqlQuery(sql)) {
        LoadQuery();
    } else if (server) {
        server->ReportInternal(kDeleteFailed, {}, true);
    }
    return true;
}

bool TVardaneQry::IsEqual(std::string_view name) {
    const std::string key = "_" + std::string(name);
    return hRow.get(key) == hOldRow.get(key);
}

std::string TVardaneQry::Refresh(bool parse) {
    VARDANE_TRACE("TVARDANEQRY:REFRESH");
    cQuery = BUILDQUERY(aColumns, aTables, cWhere, cGroup, cHaving, cOrder, cLimit, cExt);
    LoadQuery(parse);
    return cQuery.asText();
}

Value TVardaneQry::Message(std::string_view name) { return Message(name, Value()); }

Value TVardaneQry::Message(std::string_view name, const Value& value) {
    VARDANE_TRACE("TVARDANEQRY:MESSAGE");
    const bool assignment = !value.isNil();
    std::string m = AsciiUpper(name);
    if (assignment && (m.empty() || m[0] != '_')) m = "_" + m;
    const bool underscore = !m.empty() && m[0] == '_';
    const long subCode = underscore ? 1005 : 1004;
    const std::string key = underscore ? V_LOWERCASE(Value(m)) : "_" + V_LOWERCASE(Value(m));
    if (Slot* s = findSlot(key)) {
        if (assignment) {
            s->current = value;
            s->currentSet = true;
            return value;
        }
        return slotValue(*s, false);
    }
    RaiseError(ErrorRecord::Make("BASE", subCode, "Message not found", "TVARDANEQRY: " + key, GenCode::NoMethod));
    return Value();
}

}  // namespace vardane
