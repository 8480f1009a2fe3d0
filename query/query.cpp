// The query object: creation and registration, loading the result, the row store and the
// typing of values by column, and navigation.
#include "vardane/query.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"
#include "query/columns.h"

namespace vardane {


// --- creation and end ---

std::unique_ptr<TVardaneQry> TVardaneQry::New(const Value& text, TVardaneSrv* server) {
    if (!server) return nullptr;
    VARDANE_TRACE("TVARDANEQRY:NEW");
    std::unique_ptr<TVardaneQry> q(new TVardaneQry());
    q->server_ = server->LifeToken();
    q->cQuery = text;
    q->nQryId_ = TVardaneSrv::GetQueryId();
    server->AddQuery(*q);
    if (!text.isNil()) q->LoadQuery();
    return q;
}

// The server object's query methods live here, with the query object they make.
std::unique_ptr<TVardaneQry> TVardaneSrv::Query(const Value& text) { return TVardaneQry::New(text, this); }

TVardaneQry::~TVardaneQry() {
    rowsLoaded_ = false;  // nothing to keep
    End();
    releaseResult();
}

TVardaneSrv* TVardaneQry::oServer() const noexcept {
    const auto life = server_.lock();
    return life ? *life : nullptr;
}

void TVardaneQry::End() {
    if (TVardaneSrv* s = oServer()) s->CloseQuery(nQryId_);
}

void TVardaneQry::releaseResult() noexcept {
    // The row store keeps the values of the current row: they come from the stored rows, so
    // they are taken over before the rows go.
    if (rowsLoaded_) {
        try {
            for (Slot& s : slots_) {
                if (!s.currentSet) s.current = typedStored(s.column + 1);
                if (!s.oldSet) s.old = typedStored(s.column + 1);
                s.currentSet = s.oldSet = true;
            }
        } catch (const std::bad_alloc&) {
            // Out of memory while releasing: the values read as nil afterwards.
        }
        rowsLoaded_ = false;
    }
    for (ValueReuse& r : reuse_) r.clear();  // the storage kept for the next row's values
    rowOverride_ = nullptr;
    reread_.clear();
    cursor_ = RowCursor();
    MYSQLFREERESULT(hResult_);
    hResult_ = {};
}

void TVardaneQry::CheckError(const Value& nError) {
    if (TVardaneSrv* s = oServer()) s->CheckError(nError);
}

void TVardaneQry::raiseInternal(long code, const Value& extra) {
    if (TVardaneSrv* s = oServer()) {
        s->ReportInternal(code, extra);
        return;
    }
    // The server object is gone: the record is raised here, as it would have raised it.
    RaiseError(InternalErrorRecord(code, extra));
}

// --- loading ---

void TVardaneQry::LoadQuery(bool parse) {
    VARDANE_TRACE("TVARDANEQRY:LOADQUERY");
    const bool caseSensitive = V_SETCASESENSITIVE();
    TVardaneSrv* const server = oServer();
    if (!server) {
        raiseInternal(kNoResult);
        return;
    }
    // The text is taken, and cut into its clauses, before it is sent: sending may reconnect
    // and refresh the open queries first, and a text that fails keeps clauses that are its own
    // (a clause changed later is built into this text, not into a bare «SELECT *»).
    const Value text = cQuery;
    if (parse) BuildDatas(text);
    {
        const bool wasLoading = loading_;
        loading_ = true;
        struct Leave {
            bool& flag;
            bool was;
            ~Leave() { flag = was; }
        } leave{loading_, wasLoading};
        if (!server->SqlQuery(text)) return;
    }
    releaseResult();
    hResult_ = MYSQLSTORERESULT(server->hMysql());
    if (!hResult_) {
        // A result lost on the way (the connection died while the rows came) is a failed load,
        // though the field count reads 0 afterwards: the connection's error number tells.
        if (MYSQLSTOREFAILED(server->hMysql())) server->CheckError();
        return;
    }
    aStructure_ = MYSQLRESULTSTRUCTURE(hResult_, caseSensitive, server->hMysql());
    ++loads_;
    cursor_ = RowCursor(hResult_);
    nRecCount_ = MYSQLNUMROWS(hResult_);
    nRecNo_ = 1;
    lEof_ = nRecCount_ == 0;
    lBof_ = true;
    caseSensitiveKeys_ = caseSensitive;
    resetRowStore();
    GetRow();
}

void TVardaneQry::LinkRefresh() {
    VARDANE_TRACE("TVARDANEQRY:REFRESH");
    if (loading_) return;  // its own load sends the text next, on the new connection
    LoadQuery(false);
}

std::string TVardaneQry::foldKey(std::string_view key) const {
    return caseSensitiveKeys_ ? std::string(key) : AsciiLower(key);
}

void TVardaneQry::resetRowStore() {
    // Keys of an earlier result go: they name no column of this one.
    slots_.clear();
    slotIndex_.clear();
    namePos_.clear();
    columnSlot_.assign(aStructure_.size(), 0);
    rowsLoaded_ = false;
    primaryKeyShown_ = -1;
    nameHits_.clear();
    nextNameHit_ = 0;
    reuse_.assign(aStructure_.size(), ValueReuse());
    typing_.clear();
    typing_.reserve(aStructure_.size());
    for (std::size_t i = 0; i < aStructure_.size(); ++i) {
        const FieldStructure& f = aStructure_[i];
        using K = ColumnTyping::Kind;
        ColumnTyping t{K::Other, f.type, 0, false};
        switch (f.letter) {
            case 'N': t.kind = detail::IsReal(f) ? K::Real : K::Number; break;
            case 'L': t.kind = K::Logical; break;
            case 'D': t.kind = K::Date; break;
            case 'C':
            case 'T':
            case 'M':
                if (detail::IsBinaryText(f)) {
                    t.kind = K::Bytes;
                } else if (f.letter == 'M') {
                    t.kind = K::Memo;
                } else {
                    t.kind = K::Text;
                    const int w = width(i + 1);
                    t.width = w > 0 ? static_cast<std::size_t>(w) : 0;
                    t.countChars = f.charBytes > 1;
                }
                break;
            default: break;
        }
        typing_.push_back(t);
    }
    for (std::size_t i = 0; i < aStructure_.size(); ++i) {
        namePos_.try_emplace(aStructure_[i].name, static_cast<long>(i + 1));
        std::string key = detail::FieldKey(Value(aStructure_[i].name));
        auto [it, added] = slotIndex_.try_emplace(foldKey(key), slots_.size());
        if (added) slots_.push_back(Slot{std::move(key), i, Value(), Value()});
        // Two columns with one name share the key; the later column's value is the one held.
        slots_[it->second].column = i;
        columnSlot_[i] = it->second;
    }
}

TVardaneQry::Slot* TVardaneQry::findSlot(std::string_view key) {
    auto it = slotIndex_.find(foldKey(key));
    return it == slotIndex_.end() ? nullptr : &slots_[it->second];
}

const TVardaneQry::Slot* TVardaneQry::findSlot(std::string_view key) const {
    auto it = slotIndex_.find(foldKey(key));
    return it == slotIndex_.end() ? nullptr : &slots_[it->second];
}

Value TVardaneQry::slotValue(const Slot& s, bool old) const {
    if (old ? s.oldSet : s.currentSet) return old ? s.old : s.current;
    return rowsLoaded_ ? typedStored(s.column + 1) : Value();
}

void TVardaneQry::SetData(std::size_t position, const Value& value) {
    if (position < 1 || position > columnSlot_.size()) return;
    Slot& s = slots_[columnSlot_[position - 1]];
    s.current = value;
    s.old = value;
    s.currentSet = s.oldSet = true;
}

// --- typing ---

// The width in characters: the declared width (which the server gives in bytes of the
// connection's character set), or the widest value when the declared width reads as -1.
int TVardaneQry::width(std::size_t position) const {
    const FieldStructure& f = aStructure_[position - 1];
    return f.length > 0 ? f.length / std::max(f.charBytes, 1) : f.maxLength;
}

namespace {

// The spaces that pad a text on the right to the width in characters (counted in UTF-8
// characters when `countChars`); none for a longer text or a width of 0.
[[gnu::always_inline]] inline std::size_t padding(std::string_view text, std::size_t width, bool countChars) {
    if (width == 0) return 0;
    std::size_t chars = text.size();
    if (countChars) {
        // Every byte but the continuation bytes (10xxxxxx) starts a character; eight bytes at a
        // time, a continuation byte being one whose top bit is set and the next one clear.
        const char* s = text.data();
        std::size_t i = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; i + 8 <= text.size(); i += 8) {
                std::uint64_t w;
                std::memcpy(&w, s + i, 8);
                const std::uint64_t continuation = w & ~(w << 1) & 0x8080808080808080ULL;
                chars -= static_cast<std::size_t>(((continuation >> 7) * 0x0101010101010101ULL) >> 56);
            }
        }
        for (; i < text.size(); ++i) chars -= (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    }
    return chars >= width ? 0 : width - chars;
}

// The number a FLOAT or DOUBLE column text begins with, its exponent included: the server
// sends large and small values as «1e20», «1.5e300» or «-2.5e-300». Without an exponent the
// text reads as any number does, with its width and decimals.
inline Value realOf(std::string_view text, ValueReuse& reuse) {
    std::size_t stop = 0;
    Value plain = reuse.numberFromText(text, &stop);
    if (stop >= text.size() || (text[stop] != 'e' && text[stop] != 'E')) return plain;
    std::size_t e = stop + 1;
    if (e < text.size() && (text[e] == '-' || text[e] == '+')) ++e;
    if (e >= text.size() || text[e] < '0' || text[e] > '9') return plain;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
    std::size_t start = 0;
    while (detail::IsBlankChar(text[start])) ++start;  // a digit comes before the stop
    const std::size_t digitsAt = text[start] == '-' || text[start] == '+' ? start + 1 : start;
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data() + digitsAt, text.data() + e, d, std::chars_format::general);
    // Out of a double's range (never sent by the server): the digits before the exponent.
    if (ec != std::errc() || end != text.data() + e) return plain;
    if (text[start] == '-') d = -d;
    // The width and decimals are those that write the value in full.
    return Value(d);
}

Value realOf(std::string_view text) {
    ValueReuse once;
    return realOf(text, once);
}

inline bool logicalOf(std::string_view text, int type) {
    if (type == kTypeBit) return std::any_of(text.begin(), text.end(), [](char c) { return c != '\0'; });
    if (text.size() == 1) return text[0] >= '1' && text[0] <= '9';
    return Value::numberFromText(text).asDouble() != 0.0;
}

}  // namespace

Value TVardaneQry::typedStored(std::size_t position) const { return typeStoredValue(position); }

[[gnu::always_inline]] inline Value TVardaneQry::typeStoredValue(std::size_t position) const {
    const auto column = static_cast<unsigned>(position - 1);
    const ColumnTyping& t = typing_[column];
    ValueReuse& reuse = reuse_[column];
    const std::string_view text = storedText(column);
    using K = ColumnTyping::Kind;
    switch (t.kind) {
        case K::Number: return reuse.numberFromText(text);
        case K::Real: return realOf(text, reuse);
        case K::Logical: return Value(logicalOf(text, t.type));
        case K::Date: return Value(SQLDATE2CLIP(text));
        // Bytes stay as they are: a blank value is a value, and padding would add bytes.
        case K::Bytes: return reuse.text(storedNull(column) ? std::string_view(aStructure_[column].def) : text);
        // Long texts keep their own length: padding them to the column's width would add up to
        // gigabytes of blanks.
        case K::Memo: return reuse.text(IsBlank(text) ? std::string_view(aStructure_[column].def) : text);
        case K::Text:
            if (IsBlank(text)) return reuse.text(aStructure_[column].def);
            return reuse.text(text, padding(text, t.width, t.countChars));
        case K::Other: break;
    }
    return reuse.text(text);
}

// --- field access: the common case ---
// FieldGet's common case lives beside the typing, so that the two compile into one piece; the
// checked way and the rest of field access are in fields.cpp.

inline long TVardaneQry::positionOf(const Value& name) {
    // A walk asks for the same names in the same order row after row: the one after the name
    // found last is tried first, as the same text object (see NameHit).
    if (!nameHits_.empty() && nameHitsCaseSensitive_ == V_SETCASESENSITIVE()) {
        const NameHit* next = nameHits_.data() + nextNameHit_;
        if (&next->name.asText() == &name.asText()) {
            nextNameHit_ = next + 1 == nameHits_.data() + nameHits_.size() ? 0 : nextNameHit_ + 1;
            return next->position;
        }
    }
    return lookUpName(name);
}

Value TVardaneQry::FieldGet(const Value& column) {
    // The common case, the stored value of a column that exists, raises nothing: it runs
    // without a mark in the call chain. Everything else takes the checked way, which marks
    // FieldGet, so that an error report shows the same chain.
    long n = 0;
    if (column.isNumber()) {
        const long long i = column.asIntClamped();
        n = i > 0 && i <= nFCount() ? static_cast<long>(i) : 0;
    } else if (column.isText()) {
        n = positionOf(column);
    }
    if (n > 0 && rowsLoaded_) {
        const auto pos = static_cast<std::size_t>(n);
        const Slot& s = slots_[columnSlot_[pos - 1]];
        if (!s.currentSet && s.column + 1 == pos) return typeStoredValue(pos);
    }
    return fieldGetChecked(column);
}

Value TVardaneQry::VerifyValue(std::size_t position, const Value& value) const {
    if (position < 1 || position > aStructure_.size()) return value;
    const FieldStructure& f = aStructure_[position - 1];
    switch (f.letter) {
        case 'L':
            if (value.isNil()) return Value(logicalOf(f.def, 0));
            if (value.isText()) return Value(logicalOf(value.asText(), f.type));
            return value;
        case 'N':
            if (value.isNil()) return Value::numberFromText(f.def);
            if (value.isText()) return detail::IsReal(f) ? realOf(value.asText()) : Value::numberFromText(value.asText());
            return value;
        case 'D':
            if (IsEmpty(value) && !value.isDate()) return Value(SQLDATE2CLIP(f.def));
            if (value.isText()) return Value(SQLDATE2CLIP(value.asText()));
            return value;
        case 'C':
        case 'T':
        case 'M':
            if (value.isNil()) return Value(f.def);
            if (detail::IsBinaryText(f)) return value;
            if (value.isText() && IsBlank(value.asText())) return Value(f.def);
            if (value.isText() && f.letter != 'M') {
                const std::string& text = value.asText();
                const int w = width(position);
                ValueReuse once;
                return once.text(text, padding(text, w > 0 ? static_cast<std::size_t>(w) : 0, f.charBytes > 1));
            }
            return value;
        default: return value;
    }
}

// --- navigation ---

// GetRow and Skip mark themselves in the call chain only where they can raise an error or run
// a callback: the report of an error shows the same chain, and the row walk runs without them.

std::uint64_t TVardaneQry::GetRow(const Value& n) {
    if (!hResult_) {
        VARDANE_TRACE("TVARDANEQRY:GETROW");
        nRecNo_ = 0;
        raiseInternal(kNoResult);
        return 0;
    }
    return moveTo(n.isNumber() ? n.asIntClamped() : static_cast<long long>(nRecNo_));
}

inline std::uint64_t TVardaneQry::moveTo(long long want) {
    const auto count = static_cast<long long>(nRecCount_);
    if (count < 1) {
        lBof_ = lEof_ = true;
        nRecNo_ = 1;
    } else if (want > 0 && want <= count) {
        lBof_ = lEof_ = false;
        nRecNo_ = static_cast<std::uint64_t>(want);
    } else if (want > count) {
        lBof_ = false;
        lEof_ = true;
        nRecNo_ = nRecCount_;
    } else {
        lBof_ = true;
        lEof_ = false;
        nRecNo_ = 1;
    }
    if (count >= 1 && cursor_.seek(nRecNo_)) {
        // Both copies now hold the stored row; changes not yet saved are gone, and so is a
        // blank row: the next Save updates the row read.
        for (Slot& s : slots_) s.currentSet = s.oldSet = false;
        rowsLoaded_ = true;
        lAppend_ = false;
        rowOverride_ = nullptr;
        if (!reread_.empty()) {
            const auto it = reread_.find(nRecNo_);
            if (it != reread_.end()) rowOverride_ = &it->second;
        }
    }
    return nRecNo_;
}

std::int64_t TVardaneQry::Skip(std::int64_t n) {
    const auto old = static_cast<std::int64_t>(nRecNo_);
    // A count beyond the row numbers lands on the last (or first) row, without overflow.
    std::int64_t target = 0;
    if (n > 0 && old > INT64_MAX - n)
        target = INT64_MAX;
    else if (n < 0 && old < INT64_MIN - n)
        target = INT64_MIN;
    else
        target = old + n;
    if (!hResult_) {
        VARDANE_TRACE("TVARDANEQRY:SKIP");
        GetRow(Value(static_cast<long long>(target)));  // reports that there is no result
        return 0;  // nothing moved
    }
    moveTo(target);
    if (n != 0 && ((lEof_ && bEof) || (lBof_ && bBof))) {
        VARDANE_TRACE("TVARDANEQRY:SKIP");
        if (lEof_ && bEof) bEof(*this);
        if (lBof_ && bBof) bBof(*this);
    }
    return static_cast<std::int64_t>(nRecNo_) - old;
}

// --- row loops ---

Value QueryRow::operator[](const Value& column) const { return q_->FieldGet(column); }

std::uint64_t QueryRow::RecNo() const noexcept { return q_->RecNo(); }

RowLoop::iterator::iterator(iterator&& o) noexcept : at_(o.at_), done_(o.done_) { row_.q_ = o.row_.q_; }

RowLoop::iterator& RowLoop::iterator::operator=(iterator&& o) noexcept {
    row_.q_ = o.row_.q_;
    at_ = o.at_;
    done_ = o.done_;
    return *this;
}

RowLoop::iterator RowLoop::begin() {
    iterator it;
    it.row_.q_ = q_;
    if (!q_->hResult_) {
        VARDANE_TRACE("TVARDANEQRY:ROWS");
        q_->GetRow(Value(1));  // reports that there is no result
        return it;
    }
    q_->moveTo(1);
    it.at_ = 1;
    it.done_ = q_->nRecCount_ == 0;
    return it;
}

RowLoop::iterator& RowLoop::iterator::operator++() {
    TVardaneQry& q = *row_.q_;
    // The loop's own count, not RecNo(): a load in the body (Save) has made row 1 current.
    ++at_;
    if (!q.hResult_ || at_ > q.nRecCount_) {
        // Past the last row: it stays current with Eof() true, as a Skip past it leaves it.
        if (q.hResult_) q.moveTo(static_cast<long long>(q.nRecCount_) + 1);
        done_ = true;
        return *this;
    }
    q.moveTo(static_cast<long long>(at_));
    return *this;
}

// --- the two copies of the row ---

bool RowCopy::contains(std::string_view key) const { return q_->findSlot(key) != nullptr; }

Value RowCopy::get(std::string_view key) const {
    const TVardaneQry::Slot* s = q_->findSlot(key);
    return s ? q_->slotValue(*s, old_) : Value();
}

bool RowCopy::set(std::string_view key, const Value& value) {
    TVardaneQry::Slot* s = q_->findSlot(key);
    if (!s) return false;
    (old_ ? s->old : s->current) = value;
    (old_ ? s->oldSet : s->currentSet) = true;
    return true;
}

std::vector<std::string> RowCopy::keys() const {
    std::vector<std::string> k;
    for (const auto& s : q_->slots_) k.push_back(s.key);
    return k;
}

}  // namespace vardane
