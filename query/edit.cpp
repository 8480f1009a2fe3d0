// Row editing of the query object: putting values, writing a changed or blank row back,
// deleting, the key and data conditions that find the row, refreshing, and messages by name.
#include <algorithm>
#include <cstdint>
#include <string>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/server.h"
#include "vardane/text.h"
#include "query/columns.h"
#include "server/dumpformat.h"
#include "core/nowarn.h"

namespace vardane {

namespace {

// Values compare exactly, except that texts of a text column compare without their trailing
// padding (bytes of a binary column compare exactly).
bool sameValue(const Value& a, const Value& b, bool bytes) {
    if (a.isText() && b.isText() && !bytes) return TrimRight(a.asText()) == TrimRight(b.asText());
    return a == b;
}

// A column that stands for a column of its table (the server names it there); an expression
// or an aggregate does not.
bool writable(const FieldStructure& f) { return !f.orgName.empty() && !f.orgTable.empty(); }

// The unsigned number that the bytes of a BIT value hold (most significant byte first).
std::string bitNumber(std::string_view bytes) {
    unsigned long long v = 0;
    for (const char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
    return std::to_string(v);
}

// A column of characters compared by a collation, which may take different texts as equal
// (letter case, accents, trailing blanks under PAD SPACE): CHAR, VARCHAR, the TEXT types
// (JSON among them), ENUM and SET.
enum class Collated : std::uint8_t { No, Short, Long };
Collated collatedText(const FieldStructure& f) noexcept {
    if (f.charsetNr == kBinaryCharset) return Collated::No;
    switch (f.type) {
        case kTypeVarchar:
        case kTypeVarString:
        case kTypeString:
        case kTypeEnum:
        case kTypeSet: return Collated::Short;
        case kTypeTinyBlob:
        case kTypeMediumBlob:
        case kTypeLongBlob:
        case kTypeBlob: return Collated::Long;
        default: return Collated::No;
    }
}

// A column compared with a text literal so that only the very text matches: both sides as
// utf8mb4 bytes (the column from its own character set, the literal from the connection's),
// which no collation blurs and binary strings compare without padding. A short text keeps the
// plain comparison in front, so that an index on the column can still serve; a long one (the
// TEXT types, which an index covers only in part) is sent once, not twice.
std::string textTerm(Collated kind, const std::string& column, const char* eq, const std::string& literal) {
    std::string exact = "CAST(CONVERT(" + column + " USING utf8mb4) AS BINARY)";
    exact += eq;
    exact += "CAST(CONVERT(" + literal + " USING utf8mb4) AS BINARY)";
    switch (kind) {
        case Collated::No: break;
        case Collated::Short: return column + eq + literal + " AND " + exact;
        case Collated::Long: return exact;
    }
    return column + eq + literal;
}

}  // namespace

Value TVardaneQry::FieldPut(const Value& column, const Value& value) {
    VARDANE_TRACE("TVARDANEQRY:FIELDPUT");
    const long n = FieldToNum(column);
    if (n < 1 || n > nFCount()) return Value();
    const FieldStructure& f = aStructure_[static_cast<std::size_t>(n - 1)];
    if (!writable(f)) {
        raiseInternal(kNotWritable, "FieldPut: column " + f.name);
        return Value();
    }
    Slot& s = slots_[columnSlot_[static_cast<std::size_t>(n - 1)]];
    const Value held = slotValue(s, false);
    if (!held.isNil() && held.letter() != value.letter() && !IsSqlNull(value)) return Value();
    // Bytes of a binary column are stored as they are.
    const bool bytes = detail::IsBinaryText(f);
    s.current = value.isText() && !bytes ? Value(Trim(value.asText())) : value;
    s.currentSet = true;
    return s.current;
}

std::string TVardaneQry::tableName() const {
    if (!IsSingleTable()) return {};
    // The table as the server names it for the result's columns, beneath any alias; names that
    // differ only in letter case are different tables.
    for (const FieldStructure& f : aStructure_)
        if (!f.orgTable.empty()) return (f.db.empty() ? std::string() : dump::SqlName(f.db) + ".") + dump::SqlName(f.orgTable);
    const Value& t = aTables.asArray()[0];
    return t.isText() ? t.asText() : std::string();
}

std::string TVardaneQry::tableColumn(std::size_t position) const {
    const FieldStructure& f = aStructure_[position - 1];
    return dump::SqlName(f.orgName.empty() ? f.name : f.orgName);
}

std::string TVardaneQry::escapedLiteral(const Value& v, const Value& letter) {
    TVardaneSrv* const s = oServer();
    return ESCAPEDVALUE2SQL(v, s ? s->hMysql() : ConnectionHandle(), letter);
}

// A value read from the row is compared in the form that finds exactly the value the server
// sent: SQL NULL with IS NULL, numbers as the server wrote them, a BIT by the number its bits
// hold, a FLOAT by its text (the server writes it with six digits, fewer than it stores), and
// every other value as the exact text literal (never trimmed), a text of a collated column by
// its characters as well (textTerm). A value that the program put into the old copy is
// rendered by the column's letter (key) or its own (data condition); nil and the empty date
// are compared with IS NULL.
std::string TVardaneQry::conditionTerm(std::size_t position, bool key) {
    const FieldStructure& f = aStructure_[position - 1];
    const Slot& s = slots_[columnSlot_[position - 1]];
    const std::string column = tableColumn(position);
    const char* eq = key ? "=" : " = ";
    // A key keeps its plain comparison, whatever its type, so that its index finds the row.
    Collated collated = collatedText(f);
    if (key && collated == Collated::Long) collated = Collated::Short;
    if (!s.oldSet && rowsLoaded_) {
        const auto at = static_cast<unsigned>(position - 1);
        if (storedNull(at)) return column + " IS NULL";
        const std::string_view text = storedText(at);
        if (f.type == kTypeBit) return column + eq + bitNumber(text);
        if (f.type == kTypeFloat) return "CONCAT(" + column + ")" + eq + escapedLiteral(Value(text), "B");
        if (IsNumberType(f.type) && IsNumberText(text)) return column + eq + std::string(text);
        return textTerm(collated, column, eq, escapedLiteral(Value(text), "B"));
    }
    const Value old = slotValue(s, true);
    if (old.isNil() || IsSqlNull(old) || (old.isDate() && old.asDate().empty())) return column + " IS NULL";
    const bool bytes = old.isText() && detail::IsBinaryText(f);
    const std::string literal =
        escapedLiteral(old, bytes ? Value("B") : key ? Value(std::string(1, f.letter)) : Value());
    return old.isText() ? textTerm(collated, column, eq, literal) : column + eq + literal;
}

bool TVardaneQry::primaryKeyShown(bool& ok) {
    if (primaryKeyShown_ >= 0) return primaryKeyShown_ == 1;
    // «SELECT *» shows every column; for any other list the table's own columns are asked for.
    const bool star = aColumns.isArray() && aColumns.asArray().size() == 1 && aColumns.asArray()[0].isText() &&
                      Trim(aColumns.asArray()[0].asText()) == "*";
    bool whole = star;
    if (!star) {
        TVardaneSrv* const server = oServer();
        if (!server || !server->SqlQuery("SELECT * FROM " + tableName() + " LIMIT 0")) {
            ok = false;  // reported; after a reconnect the row read is gone as well
            return false;
        }
        const StoredResult table(MYSQLSTORERESULT(server->hMysql()));
        if (!table && MYSQLSTOREFAILED(server->hMysql())) {
            server->CheckError();  // the columns were cut off: nothing is known of the key
            ok = false;
            return false;
        }
        whole = static_cast<bool>(table);
        for (const FieldStructure& t : MYSQLRESULTSTRUCTURE(table.get(), caseSensitiveKeys_)) {
            if (MYAND(t.flags, kFlagPrimaryKey) != kFlagPrimaryKey) continue;
            // By the name in the table: an alias names another column, or none.
            whole = whole && std::any_of(aStructure_.begin(), aStructure_.end(), [&](const FieldStructure& f) {
                        return f.orgName == t.orgName && MYAND(f.flags, kFlagPrimaryKey) == kFlagPrimaryKey;
                    });
        }
    }
    primaryKeyShown_ = whole ? 1 : 0;
    return whole;
}

std::vector<std::size_t> TVardaneQry::keyColumns(bool& ok) {
    std::vector<std::size_t> primary;
    std::size_t unique = 0;
    for (std::size_t i = 1; i <= aStructure_.size(); ++i) {
        const int flags = aStructure_[i - 1].flags;
        if (MYAND(flags, kFlagPrimaryKey) == kFlagPrimaryKey) {
            primary.push_back(i);
        } else if (unique == 0 && MYAND(flags, kFlagUniqueKey) == kFlagUniqueKey) {
            // A one-column unique key identifies the row while it holds a value: NULL may repeat.
            const Slot& s = slots_[columnSlot_[i - 1]];
            const bool null = !s.oldSet && rowsLoaded_ ? storedNull(static_cast<unsigned>(i - 1)) : slotValue(s, true).isNil();
            if (!null) unique = i;
        }
    }
    if (!primary.empty() && primaryKeyShown(ok)) return primary;
    if (!ok) return {};
    if (unique != 0) return {unique};
    return {};
}

std::string TVardaneQry::keyWhere(bool& ok) {
    if (LastRec() == 0) return {};
    std::string where;
    for (std::size_t i : keyColumns(ok)) where += (where.empty() ? "" : " AND ") + conditionTerm(i, true);
    return where;
}

std::string TVardaneQry::MakePrimaryKeyWhere() {
    bool ok = true;
    return keyWhere(ok);
}

std::string TVardaneQry::BuildDataWhere() {
    std::string where;
    for (std::size_t i = 1; i <= aStructure_.size(); ++i) where += (where.empty() ? "" : " AND ") + conditionTerm(i, false);
    return where;
}

std::string TVardaneQry::condition(bool& ok) {
    std::string where = keyWhere(ok);
    if (!ok) return {};
    // Without a key the old values may match several equal rows: only one of them is written.
    if (where.empty()) return BuildDataWhere() + " LIMIT 1";
    if (!lCheckConflict) return where;
    // The conflict check finds the row only while every column of the table that the result
    // shows holds the value read (an expression column has nothing in the table to compare).
    for (std::size_t i = 1; i <= aStructure_.size(); ++i)
        if (writable(aStructure_[i - 1])) where += " AND " + conditionTerm(i, false);
    return where;
}

bool TVardaneQry::rowFound(std::uint64_t loads, std::string_view what) {
    // A reconnect while the condition was built (the key lookup opened the connection again)
    // loads the query again: the row read is gone from the query, and so are the changes.
    if (loads_ != loads) {
        raiseInternal(kConnectionLost, std::string(what) +
                                           ": the query was loaded again while the row was being found (its row 1 is "
                                           "current, changes not saved are gone); nothing was written");
        return false;
    }
    // Without a key the row is found by all its values: a column that is no table column
    // cannot be compared in the table.
    bool ok = true;
    if (!keyColumns(ok).empty()) return true;
    for (const FieldStructure& f : aStructure_) {
        if (writable(f)) continue;
        raiseInternal(kNotWritable, std::string(what) + ": the row is found by all its values, and column " + f.name +
                                        " is no column of the table");
        return false;
    }
    return true;
}

bool TVardaneQry::rowWritten(TVardaneSrv& server) {
    // The matched rows, not the changed ones: a row that already held the values was found.
    if (MYSQLMATCHEDROWS(server.hMysql()) != 0) return true;
    server.ReportInternal(lCheckConflict ? kRowConflict : kRowNotFound);
    return false;
}

bool TVardaneQry::readNull(const Slot& s) const {
    if (s.oldSet) return IsSqlNull(s.old) || s.old.isNil();
    return rowsLoaded_ && cursor_.isNull(static_cast<unsigned>(s.column));
}

bool TVardaneQry::Save() {
    VARDANE_TRACE("TVARDANEQRY:SAVE");
    return save(false);
}

bool TVardaneQry::SaveRow() {
    VARDANE_TRACE("TVARDANEQRY:SAVEROW");
    // The row is read again by its key: without one nothing is written.
    if (!lAppend_ && oServer() && IsSingleTable() && hResult_ && nRecCount_ > 0 && rowsLoaded_) {
        bool ok = true;
        if (keyColumns(ok).empty()) {
            if (ok) raiseInternal(kNoRowKey, "SaveRow: no primary key shown whole, nor a one-column unique key "
                                             "that holds a value; use Save");
            return false;
        }
    }
    return save(true);
}

bool TVardaneQry::reReadRow(TVardaneSrv& server) {
    // The old copy takes what was written, so that the key finds the row as it now is.
    for (Slot& s : slots_) {
        if (!s.currentSet) continue;
        s.old = s.current;
        s.oldSet = true;
    }
    // On failure both copies show the row as it was read.
    const auto asRead = [this] {
        for (Slot& s : slots_) s.currentSet = s.oldSet = false;
        return false;
    };
    const std::uint64_t loads = loads_;
    bool ok = true;
    const std::string where = keyWhere(ok);
    if (!ok || where.empty()) return asRead();
    // The query's own select list and FROM text, so that aliases and expressions read as before.
    const std::string sql = BUILDQUERY(aColumns, aTables, where, {}, {}, {}, {}, cExt);
    if (!server.SqlQuery(sql)) return loads_ == loads ? asRead() : false;
    const StoredResult again(MYSQLSTORERESULT(server.hMysql()));
    // A load meanwhile (a reconnect) has replaced the rows and the row store.
    if (loads_ != loads) return false;
    RowCursor row(again.get());
    if (!again || row.columns() != aStructure_.size() || MYSQLNUMROWS(again.get()) != 1 || !row.seek(1)) {
        server.ReportInternal(kRowNotFound, "SaveRow: the row was written, but its key does not find it once again; "
                                            "the query shows it as it was read");
        return asRead();
    }
    StoredRow& kept = reread_[nRecNo_];
    kept.text.assign(aStructure_.size(), std::string());
    kept.null.assign(aStructure_.size(), 0);
    for (unsigned i = 0; i < aStructure_.size(); ++i) {
        kept.null[i] = row.isNull(i) ? 1 : 0;
        kept.text[i] = std::string(row.value(i));
    }
    rowOverride_ = &kept;
    // Both copies now hold the row as read again.
    for (Slot& s : slots_) s.currentSet = s.oldSet = false;
    return true;
}

bool TVardaneQry::save(bool keepRow) {
    TVardaneSrv* const server = oServer();
    if (!server) {
        raiseInternal(kNoResult);
        return false;
    }
    if (!IsSingleTable()) {
        raiseInternal(kSaveNotOneTable);
        return false;
    }
    // An update writes to the row read: without a stored result there is none.
    if (!lAppend_ && !hResult_) {
        raiseInternal(kNoResult);
        return false;
    }
    // The row that is current now is the one written (see rowFound).
    const std::uint64_t loads = loads_;
    std::string sql = (lAppend_ ? "INSERT INTO " : "UPDATE ") + tableName() + " SET ";
    bool written = false;
    for (std::size_t i = 1; i <= aStructure_.size(); ++i) {
        const FieldStructure& f = aStructure_[i - 1];
        const bool bytes = detail::IsBinaryText(f);
        // SqlNull() put into the column is written as NULL; it changes a value read unless NULL.
        const Slot& slot = slots_[columnSlot_[i - 1]];
        const bool toNull = slot.currentSet && IsSqlNull(slot.current);
        const Value current = toNull ? slot.current : FieldGet(Value(static_cast<long>(i)));
        const bool changed = toNull ? !readNull(slot)
                                    : !sameValue(current, VerifyValue(i, slotValue(slot, true)), bytes);
        if (!writable(f)) {
            // Left out of an insert too; a change put into it (a message, hRow) is refused.
            if (!changed) continue;
            raiseInternal(kNotWritable, "Save: column " + f.name);
            return false;
        }
        if (!lAppend_ && !changed) continue;
        const std::string literal = escapedLiteral(current, bytes && current.isText() ? Value("B") : Value());
        if (literal.empty()) {  // a NaN or infinite number: no SQL literal, nothing is sent
            server->ReportInternal(kNoSqlLiteral, Value(f.name));
            return false;
        }
        // Under the column's name in its table, whatever the result calls it.
        sql += tableColumn(i) + "=" + literal + ",";
        written = true;
    }
    if (!written) {
        raiseInternal(kNothingToSave);
        return false;
    }
    sql.pop_back();
    const bool update = !lAppend_;
    lAppend_ = false;
    if (update) {
        // An empty result has no row read to write to.
        if (nRecCount_ == 0 || !rowsLoaded_) {
            server->ReportInternal(kRowNotFound);
            return false;
        }
        bool ok = true;
        const std::string where = condition(ok);
        if (!ok || !rowFound(loads, "Save")) return false;
        sql += " WHERE " + where;
    }
    if (!server->SqlQuery(sql)) return false;
    if (update && !rowWritten(*server)) return false;
    if (update && keepRow) return reReadRow(*server);
    LoadQuery();
    return true;
}

bool TVardaneQry::Delete(bool all) {
    VARDANE_TRACE("TVARDANEQRY:DELETE");
    TVardaneSrv* const server = oServer();
    if (!server) {
        raiseInternal(kNoResult);
        return false;
    }
    if (!IsSingleTable()) {
        raiseInternal(kDeleteNotOneTable);
        return false;
    }
    const std::uint64_t loads = loads_;
    std::string sql = "DELETE FROM " + tableName();
    if (!all) {
        if (!hResult_) {
            raiseInternal(kNoResult);
            return false;
        }
        // Without a row read from the table (no rows, or a blank row not yet inserted) there is
        // nothing to delete: its blank values could match rows that were never read.
        if (nRecCount_ == 0 || lAppend_ || !rowsLoaded_) return true;
        bool ok = true;
        const std::string where = condition(ok);
        if (!ok || !rowFound(loads, "Delete")) return false;
        sql += " WHERE " + where;
    }
    if (!server->SqlQuery(sql)) {
        server->ReportInternal(kDeleteFailed, {}, true);
        return false;
    }
    if (!all && !rowWritten(*server)) return false;
    LoadQuery();
    return true;
}

bool TVardaneQry::IsEqual(std::string_view name) {
    VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
    const std::string key = "_" + std::string(name);
    VARDANE_RESTRICT_FALSE_POSITIVE_END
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
    if (assignment && (m.empty() || m[0] != '_')) m.insert(m.begin(), '_');
    const bool underscore = !m.empty() && m[0] == '_';
    const long subCode = underscore ? 1005 : 1004;
    const std::string key = underscore ? V_LOWERCASE(Value(m)) : detail::FieldKey(Value(m));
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
