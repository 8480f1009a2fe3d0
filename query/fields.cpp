// Field access of the query object: columns by position or name, their typed values and
// metadata, blank rows for inserts, and copying rows into lists.
#include <algorithm>
#include <climits>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/server.h"
#include "vardane/text.h"
#include "query/columns.h"

namespace vardane {


long TVardaneQry::lookUpName(const Value& name) {
    const std::string& text = name.asText();
    // A name met before in this result and case mode is found by its bytes as written.
    if (nameHitsCaseSensitive_ != V_SETCASESENSITIVE()) {
        nameHits_.clear();
        nextNameHit_ = 0;
        nameHitsCaseSensitive_ = !nameHitsCaseSensitive_;
    }
    const std::size_t hits = nameHits_.size();
    for (std::size_t i = 0; i < hits; ++i) {
        NameHit& h = nameHits_[i];
        if (&h.name.asText() == &text || h.name.asText() == text) {
            h.name = name;  // the next time, the same text object
            nextNameHit_ = i + 1 == hits ? 0 : i + 1;
            return h.position;
        }
    }
    if (IsBlank(text)) return 0;
    const auto it = namePos_.find(V_LOWERCASE(name));
    if (it == namePos_.end()) return 0;
    // A bounded list: beyond it, the entry tried first gives way.
    constexpr std::size_t kMaxNameHits = 64;
    if (hits < kMaxNameHits) {
        nameHits_.push_back(NameHit{name, it->second});
        nextNameHit_ = 0;
    } else {
        nameHits_[nextNameHit_] = NameHit{name, it->second};
        nextNameHit_ = nextNameHit_ + 1 == hits ? 0 : nextNameHit_ + 1;
    }
    return it->second;
}

long TVardaneQry::FieldPos(const Value& name) {
    const long pos = name.isText() ? lookUpName(name) : 0;
    if (pos == 0) raiseInternal(kFieldName);
    return pos;
}

std::string TVardaneQry::FieldName(long position) {
    if (position > 0 && position <= nFCount()) return aStructure_[static_cast<std::size_t>(position - 1)].name;
    raiseInternal(kFieldPosition);
    return {};
}

long TVardaneQry::FieldToNum(const Value& column) {
    if (column.isNumber()) return static_cast<long>(std::clamp<long long>(column.asIntClamped(), LONG_MIN, LONG_MAX));
    if (column.isText()) return FieldPos(column);
    return 0;
}

// FieldGet's common case is in query.cpp, beside the typing.

Value TVardaneQry::fieldGetChecked(const Value& column) {
    VARDANE_TRACE("TVARDANEQRY:FIELDGET");
    const long n = FieldToNum(column);
    const bool inRange = n > 0 && n <= nFCount();
    if (column.isNumber() && !inRange) FieldName(n);  // reports the position
    if (inRange) {
        const Slot& s = slots_[columnSlot_[static_cast<std::size_t>(n - 1)]];
        const auto pos = static_cast<std::size_t>(n);
        // The common case types the stored value once.
        if (!s.currentSet && s.column + 1 == pos) return rowsLoaded_ ? typedStored(pos) : VerifyValue(pos, Value());
        // SqlNull() put into the column reads as NULL does: the blank value of its type.
        return VerifyValue(pos, s.currentSet && IsSqlNull(s.current) ? Value() : slotValue(s, false));
    }
    raiseInternal(kNoFieldValue);
    return Value();
}

bool TVardaneQry::FieldIsNull(const Value& column) {
    const long n = FieldToNum(column);
    if (n < 1 || n > nFCount()) return false;
    const Slot& s = slots_[columnSlot_[static_cast<std::size_t>(n - 1)]];
    if (s.currentSet) return IsSqlNull(s.current);
    return rowsLoaded_ && cursor_.isNull(static_cast<unsigned>(s.column));
}

std::string TVardaneQry::FieldType(const Value& column) {
    const long n = FieldToNum(column);
    return n > 0 && n <= nFCount() ? std::string(1, aStructure_[static_cast<std::size_t>(n - 1)].letter) : "U";
}

Value TVardaneQry::FieldMySqlType(const Value& column) {
    const long n = FieldToNum(column);
    return n > 0 && n <= nFCount() ? Value(aStructure_[static_cast<std::size_t>(n - 1)].type) : Value("U");
}

long TVardaneQry::FieldLen(const Value& column) {
    const long n = FieldToNum(column);
    return n > 0 && n <= nFCount() ? aStructure_[static_cast<std::size_t>(n - 1)].length : 0;
}

long TVardaneQry::FieldDec(const Value& column) {
    const long n = FieldToNum(column);
    return n > 0 && n <= nFCount() ? aStructure_[static_cast<std::size_t>(n - 1)].decimals : 0;
}

TVardaneQry* TVardaneQry::GetBlankRow() {
    VARDANE_TRACE("TVARDANEQRY:GETBLANKROW");
    if (!IsSingleTable()) {
        raiseInternal(kBlankRowNotOneTable);
        return nullptr;
    }
    lAppend_ = true;
    for (std::size_t i = 1; i <= aStructure_.size(); ++i) {
        const FieldStructure& f = aStructure_[i - 1];
        const bool hasDefault = !f.def.empty();
        Value blank;
        switch (f.letter) {
            case 'C': {
                // Bytes are not padded: the blank of a binary column is its default as it stands.
                if (detail::IsBinaryText(f)) {
                    blank = Value(f.def);
                    break;
                }
                const auto w = static_cast<std::size_t>(std::max(f.length, 0) / std::max(f.charBytes, 1));
                blank = Value(f.charBytes > 1 ? PadRightUtf8(f.def, w) : PadRight(f.def, w));
                break;
            }
            case 'M': blank = Value(""); break;
            case 'N': blank = hasDefault ? Value::numberFromText(f.def) : Value(0); break;
            case 'L': blank = Value(hasDefault && f.def == "1"); break;
            case 'D': blank = Value(hasDefault ? SQLDATE2CLIP(f.def) : Date()); break;
            default: break;  // nil
        }
        SetData(i, blank);
    }
    return this;
}

Value TVardaneQry::FillArray(const FillCallback& onRow) {
    VARDANE_TRACE("TVARDANEQRY:FILLARRAY");
    const FillCallback& callback = onRow ? onRow : bOnFillArray;
    Value rows = Value::array();
    if (nRecCount_ == 0) return rows;
    while (!lEof_) {
        Value row = Value::array(static_cast<std::size_t>(nFCount()));
        for (long i = 1; i <= nFCount(); ++i) row[static_cast<std::size_t>(i)] = FieldGet(Value(i));
        if (callback) callback(row);
        rows.asArray().push_back(row);
        Skip();
    }
    return rows;
}

}  // namespace vardane
