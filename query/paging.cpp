// Paging, filters and seek of the query object: changing one clause and reloading, pages of a
// fixed number of rows on the LIMIT clause, and the search of a column in the loaded rows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/server.h"
#include "vardane/text.h"
#include "query/select.h"
#include "server/dumpformat.h"

namespace vardane {

namespace {

// A page count or offset, held wide so that no sum or product of two page numbers overflows.
__extension__ typedef __int128 Wide;

constexpr long long kMaxCount = std::numeric_limits<long long>::max();

long long narrow(Wide v) { return v > kMaxCount ? kMaxCount : static_cast<long long>(v); }

// The decimals a server writes for a FLOAT or DOUBLE column declared without them.
constexpr int kNotFixedDecimals = 31;

// A number's text with the decimals of a column: padded with zeros, or freed of trailing zeros
// beyond them. Digits that the column cannot hold stay, so that no stored value matches.
std::string withDecimals(std::string text, int decimals) {
    std::size_t dot = text.find('.');
    const int have = dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
    if (have < decimals) {
        if (dot == std::string::npos) text.push_back('.');
        text.append(static_cast<std::size_t>(decimals - have), '0');
        return text;
    }
    std::size_t keep =
        dot == std::string::npos ? text.size() : dot + (decimals > 0 ? 1 + static_cast<std::size_t>(decimals) : 0);
    std::size_t end = text.size();
    while (end > keep && text[end - 1] == '0') --end;
    if (end == dot + 1) end = dot;  // no decimals left: no point either
    text.resize(end);
    return text;
}

// The bytes that a BIT column of `bits` bits holds for a whole number 0 and up that fits in it.
std::optional<std::string> bitBytes(const Value& v, int bits) {
    if (bits < 1 || bits > 64) return std::nullopt;
    unsigned long long n = 0;
    if (v.isLogical()) {
        n = v.asBool() ? 1 : 0;
    } else {
        const double d = v.asDouble();
        if (!(d >= 0) || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
        n = v.numKind() == Value::NumKind::Real ? static_cast<unsigned long long>(d)
                                                 : static_cast<unsigned long long>(v.asInt());
        if (bits < 64 && n >> bits) return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>((bits + 7) / 8), '\0');
    for (std::size_t i = bytes.size(); i-- > 0; n >>= 8) bytes[i] = static_cast<char>(n & 0xFF);
    return bytes;
}

// A number as a whole count, saturated at the ends of 64 bits; the fraction is dropped.
long long wholeOf(const Value& v) {
    const double d = v.asDouble();
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
    if (d <= -9223372036854775807.0) return std::numeric_limits<long long>::min();
    return v.numKind() == Value::NumKind::Real ? static_cast<long long>(d) : v.asInt();
}

// Reports an argument that is out of its range, as the server object's internal error.
void reportBadArgument(TVardaneSrv* server, const std::string& text) {
    if (server) {
        server->ReportInternal(kBadArgument, Value(text));
        return;
    }
    RaiseError(InternalErrorRecord(kBadArgument, Value(text)));
}

// --- the key that orders paged rows ---

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

void skipBlanks(std::string_view text, std::size_t& i) {
    while (i < text.size() && detail::IsBlankChar(text[i])) ++i;
}

// One name at `i`, moved past it: between backticks (a doubled backtick stands for one), or bare
// when it stands for itself there (a reserved word such as JOIN or UNION is no name). None for
// anything else.
std::optional<std::string> nameAt(std::string_view text, std::size_t& i) {
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '`') {
        std::string name;
        for (std::size_t j = i + 1; j < text.size(); ++j) {
            if (text[j] != '`') {
                name.push_back(text[j]);
            } else if (j + 1 < text.size() && text[j + 1] == '`') {
                name.push_back('`');
                ++j;
            } else {
                if (name.empty()) return std::nullopt;
                i = j + 1;
                return name;
            }
        }
        return std::nullopt;  // never closed
    }
    std::size_t j = i;
    while (j < text.size() && isNameByte(text[j])) ++j;
    const std::string_view bare = text.substr(i, j - i);
    if (bare.empty() || dump::NeedsQuoting(bare)) return std::nullopt;
    i = j;
    return std::string(bare);
}

// Names joined by "." at `i` (db.table, alias.column), moved past them; empty when there is none.
std::vector<std::string> dottedAt(std::string_view text, std::size_t& i) {
    std::vector<std::string> parts;
    while (true) {
        std::optional<std::string> name = nameAt(text, i);
        if (!name) return {};
        parts.push_back(std::move(*name));
        if (i >= text.size() || text[i] != '.') return parts;
        ++i;
    }
}

// A FROM list of one plain table: [database.]table, with an alias after it or not ([AS] alias).
struct TableRef {
    std::string db, table, alias;
};

// The table that a FROM text names, when it names nothing but one table: none for a join, a
// derived table, index hints, a partition list or anything else after the name and its alias.
std::optional<TableRef> plainTable(std::string_view from) {
    std::size_t i = 0;
    skipBlanks(from, i);
    std::vector<std::string> parts = dottedAt(from, i);
    if (parts.empty() || parts.size() > 2) return std::nullopt;
    TableRef ref;
    ref.table = std::move(parts.back());
    if (parts.size() == 2) ref.db = std::move(parts.front());
    skipBlanks(from, i);
    if (i == from.size()) return ref;
    if (i + 2 < from.size() && EqualsNoCase(from.substr(i, 2), "AS") && detail::IsBlankChar(from[i + 2])) {
        i += 2;
        skipBlanks(from, i);
    }
    std::optional<std::string> alias = nameAt(from, i);
    if (!alias) return std::nullopt;
    skipBlanks(from, i);
    if (i != from.size()) return std::nullopt;
    ref.alias = std::move(*alias);
    return ref;
}

// The key that tells the table's rows apart: its primary key, else the unique key with the
// fewest columns that holds no NULL (none when there is neither). None at all when the server
// could not be asked (reported).
struct OrderingKey {
    bool primary = false;
    std::vector<std::string> columns;
};

std::optional<OrderingKey> orderingKey(TVardaneSrv& server, const TableRef& t) {
    const std::string sql = "SHOW KEYS FROM " + (t.db.empty() ? std::string() : dump::SqlName(t.db) + ".") +
                            dump::SqlName(t.table);
    if (!server.SqlQuery(sql)) return std::nullopt;
    const StoredResult keys(MYSQLSTORERESULT(server.hMysql()));
    if (!keys) {
        if (MYSQLSTOREFAILED(server.hMysql())) server.CheckError();
        return std::nullopt;
    }
    const std::vector<FieldStructure> described = MYSQLRESULTSTRUCTURE(keys.get(), true);
    const auto column = [&](std::string_view name) -> long {
        for (std::size_t i = 0; i < described.size(); ++i)
            if (EqualsNoCase(described[i].name, name)) return static_cast<long>(i);
        return -1;
    };
    const long nonUnique = column("Non_unique"), keyName = column("Key_name"), seq = column("Seq_in_index"),
               name = column("Column_name"), null = column("Null");
    if (nonUnique < 0 || keyName < 0 || seq < 0 || name < 0 || null < 0) return OrderingKey{};
    struct Candidate {
        std::string name;
        bool unique = true, nullable = false;
        std::vector<std::pair<long, std::string>> parts;  // position in the key, column
    };
    std::vector<Candidate> found;
    RowCursor rows(keys.get());
    const auto at = [&](long c) { return rows.value(static_cast<unsigned>(c)); };
    for (std::uint64_t n = 1; rows.seek(n); ++n) {
        const std::string_view key = at(keyName);
        auto c = std::find_if(found.begin(), found.end(), [&](const Candidate& k) { return k.name == key; });
        if (c == found.end()) c = found.insert(found.end(), Candidate{std::string(key), true, false, {}});
        c->unique = c->unique && at(nonUnique) == "0";
        c->nullable = c->nullable || EqualsNoCase(at(null), "YES");
        c->parts.emplace_back(Value::numberFromText(at(seq)).asInt(), std::string(at(name)));
    }
    const Candidate* best = nullptr;
    for (const Candidate& c : found) {
        if (c.name == "PRIMARY") {
            best = &c;
            break;
        }
        if (c.unique && !c.nullable && (!best || c.parts.size() < best->parts.size())) best = &c;
    }
    OrderingKey k;
    if (!best) return k;
    k.primary = best->name == "PRIMARY";
    std::vector<std::pair<long, std::string>> parts = best->parts;
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& p : parts) k.columns.push_back(std::move(p.second));
    return k;
}

}  // namespace

// The ORDER BY of a paged text: the caller's order and, after it, the table's key, so that the
// order has no ties and an offset always finds the same row in an unchanged table. Only for a
// SELECT of table rows (not groups) from one plain table with such a key; the key is asked for
// once per SetPages (and again when the FROM text changes).
Value TVardaneQry::pageOrder() {
    if (!lPagination_ || !IsSingleTable() || detail::RowsAreGroups(*this)) return cOrder;
    const Value& from = aTables.asArray()[0];
    if (!from.isText()) return cOrder;
    const std::string named = V_LOWERCASE(from);  // as the built text names it
    if (!pageKey_.known || pageKey_.from != named) {
        PageKey k;
        k.from = named;
        if (const std::optional<TableRef> ref = plainTable(named)) {
            TVardaneSrv* const server = oServer();
            if (!server) return cOrder;
            const std::optional<OrderingKey> found = orderingKey(*server, *ref);
            if (!found) return cOrder;  // reported; asked again for the next page
            k.primary = found->primary;
            k.columns = found->columns;
            k.db = ref->db;
            k.table = ref->table;
            k.alias = ref->alias;
        }
        k.known = true;
        pageKey_ = std::move(k);
    }
    if (pageKey_.columns.empty()) return cOrder;
    const std::string order = cOrder.isText() ? cOrder.asText() : std::string();
    if (orderHoldsKey(order)) return cOrder;
    const std::string qualifier =
        pageKey_.alias.empty()
            ? (pageKey_.db.empty() ? std::string() : dump::SqlName(pageKey_.db) + ".") + dump::SqlName(pageKey_.table)
            : dump::SqlName(pageKey_.alias);
    std::string text = IsBlank(order) ? std::string() : order;
    for (const std::string& c : pageKey_.columns) text += (text.empty() ? "" : ", ") + qualifier + "." + dump::SqlName(c);
    return Value(std::move(text));
}

bool TVardaneQry::orderHoldsKey(std::string_view order) const {
    std::vector<bool> held(pageKey_.columns.size(), false);
    const Value terms = ARRAYFROMSQLSTRING(Value(std::string(order)));
    for (const Value& t : terms.asArray()) {
        std::string_view term = Trim(t.asText());
        for (const std::string_view dir : {std::string_view("ASC"), std::string_view("DESC")}) {
            if (term.size() > dir.size() && EqualsNoCase(term.substr(term.size() - dir.size()), dir) &&
                detail::IsBlankChar(term[term.size() - dir.size() - 1]))
                term = TrimRight(term.substr(0, term.size() - dir.size()));
        }
        std::size_t i = 0;
        std::vector<std::string> parts = dottedAt(term, i);
        if (parts.empty() || i != term.size() || parts.size() > 3) continue;
        const std::string name = std::move(parts.back());
        parts.pop_back();
        bool names = false;
        if (parts.empty()) {
            // A bare name is first a column of the select list (an alias, say); such a column is
            // the key's only when the result says it is part of that kind of key.
            names = std::none_of(aStructure_.begin(), aStructure_.end(), [&](const FieldStructure& f) {
                const int flag = pageKey_.primary ? kFlagPrimaryKey : kFlagUniqueKey;
                return EqualsNoCase(f.name, name) && MYAND(f.flags, flag) != flag;
            });
        } else if (!pageKey_.alias.empty()) {
            names = parts == std::vector<std::string>{pageKey_.alias};
        } else {
            names = parts == std::vector<std::string>{pageKey_.table} ||
                    (!pageKey_.db.empty() && parts == std::vector<std::string>{pageKey_.db, pageKey_.table});
        }
        if (!names) continue;
        for (std::size_t k = 0; k < held.size(); ++k)
            if (EqualsNoCase(pageKey_.columns[k], name)) held[k] = true;
    }
    return std::all_of(held.begin(), held.end(), [](bool h) { return h; });
}

// --- filters ---

Value TVardaneQry::SetNewFilter(long clause, const Value& value, bool reload) {
    VARDANE_TRACE("TVARDANEQRY:SETNEWFILTER");
    Value former;
    Value* member = nullptr;
    switch (clause) {
        case 1: member = &cWhere; break;
        case 2: member = &cGroup; break;
        case 3: member = &cHaving; break;
        case 4: member = &cOrder; break;
        case 5: member = &cLimit; break;
        default: break;
    }
    if (member) {
        former = *member;
        if (clause <= 4) {
            // A clause is SQL text; nil and "" leave it out. Anything else would build a
            // keyword without its text.
            if (!value.isNil() && !value.isText()) {
                reportBadArgument(oServer(), "SetNewFilter: a clause is a text or nil, not a value of type " +
                                                 std::string(1, value.letter()) + "; nothing was changed");
                return Value();
            }
            *member = value;
        } else if (value.isText()) {
            cLimit = value;
        } else if (value.isNumber()) {
            cLimit = NumberPlainText(value);
        }
    }
    // While paging, the text orders by the table's key after the caller's order; the clause
    // members stay as the caller set them.
    cQuery = BUILDQUERY(aColumns, aTables, cWhere, cGroup, cHaving, pageOrder(), cLimit, cExt);
    if (reload) LoadQuery(false);
    return former;
}

// --- paging ---

std::optional<long long> TVardaneQry::pageSizeOf(const Value& size) {
    if (size.isNumber()) {
        const double d = size.asDouble();
        if (d >= 1 && d == std::floor(d) && d < 9223372036854775808.0) return wholeOf(size);
    }
    const std::string given = size.isNumber() ? NumberPlainText(size)
                              : size.isText() ? "the text \"" + size.asText() + "\""
                                              : "a value of type " + std::string(1, size.letter());
    reportBadArgument(oServer(), "SetPages: the page size must be a whole number of at least 1, not " + given +
                                     "; paging is left as it was");
    return std::nullopt;
}

bool TVardaneQry::countPages() {
    TVardaneSrv* const s = oServer();
    if (!s) {
        raiseInternal(kNoResult);
        return false;
    }
    const Value count = s->GetRowsFromQry(this);
    if (!count.isNumber()) return false;  // the count statement failed; it has been reported
    nTotalRows_ = std::max(count.asInt(), 0LL);
    nMaxPages_ = nTotalRows_ / nPageStep_ + (nTotalRows_ % nPageStep_ != 0 ? 1 : 0);
    return true;
}

bool TVardaneQry::loadPage(bool reload) {
    SetLimit(NumberPlainText(Value(nCurrentLimit_)) + "," + NumberPlainText(Value(nPageStep_)), false);
    if (!reload) return false;
    // A successful load makes row 1 current; a failed one leaves the former rows and row.
    const std::uint64_t before = nRecNo_;
    nRecNo_ = 0;
    LoadQuery(false);
    if (nRecNo_ != 0) return true;
    nRecNo_ = before;
    return false;
}

void TVardaneQry::SetPages(const Value& size) {
    VARDANE_TRACE("TVARDANEQRY:SETPAGES");
    const std::optional<long long> step = pageSizeOf(size.isNil() ? Value(100) : size);
    if (!step) return;
    const long long keepStep = nPageStep_;
    nPageStep_ = *step;
    if (!countPages()) {
        nPageStep_ = keepStep;
        return;
    }
    lPagination_ = true;
    nCurrentLimit_ = 0;
    nCurrentPage_ = 1;
    pageKey_.known = false;  // the table's key is asked for again
    loadPage(true);
}

void TVardaneQry::movePage(long long pages, bool reload, bool backwards) {
    if (!lPagination_) return;
    if (!countPages()) return;
    const Wide step = nPageStep_;
    const Wide n = pages;
    Wide page = nCurrentPage_;
    Wide offset = nCurrentLimit_;
    const Wide lastOffset = std::max<Wide>(Wide(nTotalRows_) - step, 0);
    if (!backwards) {
        if (page + n < nMaxPages_) {
            offset += step * n;
            page += n;
        } else {
            offset = lastOffset;
            page = nMaxPages_;
        }
    } else if (page - n > 0) {
        offset -= step * n;
        page -= n;
    } else {
        offset = 0;
        page = 1;
    }
    // The offset stays within the rows: a step back from a last page whose offset is not a
    // whole number of pages, or a count that shrank, lands on the first or the last page.
    if (offset < 0 || (page < 1 && nMaxPages_ > 0)) {
        offset = 0;
        page = 1;
    } else if (offset > lastOffset || page > std::max<Wide>(nMaxPages_, 1)) {
        offset = lastOffset;
        page = nMaxPages_;
    }
    nCurrentLimit_ = narrow(offset);
    nCurrentPage_ = narrow(page);
    if (loadPage(reload) && bOnChangePage) bOnChangePage(backwards);
}

void TVardaneQry::NextPage(long long pages, bool reload) {
    VARDANE_TRACE("TVARDANEQRY:NEXTPAGE");
    movePage(pages, reload, false);
}

void TVardaneQry::PrevPage(long long pages, bool reload) {
    VARDANE_TRACE("TVARDANEQRY:PREVPAGE");
    movePage(pages, reload, true);
}

// --- seek ---

std::optional<std::string> TVardaneQry::seekText(const Value& value, std::size_t position) const {
    const FieldStructure& f = aStructure_[position - 1];
    const Value off(false);
    switch (value.type()) {
        case Type::Nil: return std::string();
        case Type::Date:
            // The empty date finds a NULL date, which the rows hold as the empty text.
            if (value.asDate().empty()) return std::string();
            return CLIPVALUE2SQL(value, "D", off);
        case Type::Logical:
            if (f.type == kTypeBit) return bitBytes(value, f.length);
            return CLIPVALUE2SQL(value, "L", off);
        case Type::Number: {
            if (f.type == kTypeBit) return bitBytes(value, f.length);
            // A floating-point number is written with every decimal that it holds, not only
            // those it is shown with: 12.5 shown without decimals is still no 12.
            const Value exact = value.numKind() == Value::NumKind::Real ? Value(value.asDouble()) : value;
            std::string text = CLIPVALUE2SQL(exact, "N", off);
            if (f.letter == 'N' && f.decimals < kNotFixedDecimals) text = withDecimals(std::move(text), f.decimals);
            return text;
        }
        case Type::Text:
        case Type::Memo: return CLIPVALUE2SQL(value, "C", off);
        default: return std::nullopt;  // a list, hash, object or callback is no column value
    }
}

std::uint64_t TVardaneQry::seekRows(std::size_t column, std::string_view text, std::uint64_t from, std::uint64_t to,
                                    bool prefix) const {
    const auto c = static_cast<unsigned>(column - 1);
    const auto matches = [&](const StoredRow& r) { return MYSEEKMATCH(r.null[c] ? std::string_view() : r.text[c], text, prefix); };
    // The stored rows, where a row that SaveRow read again counts by its values as read again.
    std::uint64_t found = 0;
    for (std::uint64_t start = from;;) {
        found = MYSEEK(hResult_, static_cast<long>(column), text, start, to, prefix);
        if (found == 0) break;
        const auto it = reread_.find(found);
        if (it == reread_.end() || matches(it->second)) break;
        start = found + 1;
        if (to != 0 && start > to) {
            found = 0;
            break;
        }
    }
    for (const auto& [row, stored] : reread_)
        if (row >= from && (to == 0 || row <= to) && (found == 0 || row < found) && matches(stored)) found = row;
    return found;
}

std::uint64_t TVardaneQry::Seek(const Value& value, const Value& column, const Value& first, const Value& last,
                                bool prefix, bool move) {
    VARDANE_TRACE("TVARDANEQRY:SEEK");
    const long n = FieldToNum(column);  // an unknown name is reported here
    std::uint64_t found = 0;
    if (n >= 1 && n <= nFCount()) {
        const std::optional<std::string> text = seekText(value, static_cast<std::size_t>(n));
        // Rows are numbered from 1; a range that ends before row 1 holds none.
        const long long from = first.isNumber() ? std::max(wholeOf(first), 1LL) : 1;
        const long long to = last.isNumber() ? wholeOf(last) : 0;  // 0: to the last row
        if (text && (!last.isNumber() || to >= from))
            found = seekRows(static_cast<std::size_t>(n), *text, static_cast<std::uint64_t>(from),
                             static_cast<std::uint64_t>(to), prefix);
    } else if (column.isNumber()) {
        FieldName(n);  // reports the position
    }
    lFound_ = found > 0;
    if (found > 0) {
        if (move) GetRow(Value(static_cast<long long>(found)));
        return found;
    }
    // Nothing found: the current row is read again, and changes not yet saved are gone.
    GoTo(static_cast<std::int64_t>(nRecNo_));
    return nRecNo_;
}

}  // namespace vardane
