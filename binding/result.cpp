// Result-set calls: storing, counting, positioning and fetching rows, column descriptions and
// their type letters, the column search, and the row cursor of the query object.
#include <mysql.h>

#include <algorithm>

#include "binding/handles.h"
#include "vardane/codes.h"

namespace vardane {

using detail::res;

// The library's names for the column types and flags are the client library's numbers.
constexpr bool same(int a, int b) { return a == b; }
static_assert(same(kTypeTiny, MYSQL_TYPE_TINY) && same(kTypeTimestamp, MYSQL_TYPE_TIMESTAMP) &&
              same(kTypeBit, MYSQL_TYPE_BIT) && same(kTypeNewDecimal, MYSQL_TYPE_NEWDECIMAL) &&
              same(kTypeString, MYSQL_TYPE_STRING) && same(kTypeGeometry, MYSQL_TYPE_GEOMETRY) &&
              same(kTypeFloat, MYSQL_TYPE_FLOAT) && same(kTypeBlob, MYSQL_TYPE_BLOB));
static_assert(same(kFlagPrimaryKey, PRI_KEY_FLAG) && same(kFlagUniqueKey, UNIQUE_KEY_FLAG) &&
              same(kFlagMultipleKey, MULTIPLE_KEY_FLAG) && same(kFlagAutoIncrement, AUTO_INCREMENT_FLAG) &&
              same(kFlagBinary, BINARY_FLAG) && same(kFlagNotNull, NOT_NULL_FLAG));

namespace {

// The lengths of a stored row's values, read off the row itself. The client library keeps a
// stored row's values one after another, each followed by a zero byte, and gives its row array
// one pointer more than the result has columns, pointing past the last value; a NULL is a null
// pointer. The length of a value is then the distance to the next value that is not NULL, less
// that byte: that is how the library's own mysql_fetch_lengths reads them, without the call and
// the copy (RowCursor::value reads them so). rowLengthsHold checks on the first row of a result
// that the library at hand keeps its rows so before anything relies on it; the embedded server
// library keeps them otherwise, and there the library's lengths are always asked for.
bool rowLengthsHold(MYSQL_RES* r) {
#ifdef VARDANE_EMBEDDED
    (void)r;
    return false;
#else
    if (mysql_num_rows(r) == 0) return false;
    const unsigned n = mysql_num_fields(r);
    mysql_data_seek(r, 0);
    MYSQL_ROW row = mysql_fetch_row(r);
    const unsigned long* len = row ? mysql_fetch_lengths(r) : nullptr;
    bool hold = row && len && row[n];
    for (unsigned i = 0; hold && i < n; ++i) {
        if (!row[i]) continue;
        unsigned next = i + 1;
        while (!row[next]) ++next;
        hold = row[next] - row[i] - 1 == static_cast<std::ptrdiff_t>(len[i]);
    }
    mysql_data_seek(r, 0);  // where a new result has its cursor
    return hold;
#endif
}

}  // namespace

ResultHandle MYSQLUSERESULT(ConnectionHandle h) { return h ? detail::handle(mysql_use_result(detail::conn(h))) : ResultHandle(); }

bool MYSQLNEXTROW(ResultHandle result, RowView& row) {
    row = RowView{};
    if (!result) return false;
    MYSQL_RES* r = res(result);
    MYSQL_ROW values = mysql_fetch_row(r);
    if (!values) return false;
    row.values = values;
    row.lengths = mysql_fetch_lengths(r);
    row.columns = mysql_num_fields(r);
    return row.lengths != nullptr;
}

std::uint64_t MYSQLNUMROWS(ResultHandle result) { return result ? mysql_num_rows(res(result)) : 0; }

void MYSQLDATASEEK(ResultHandle result, long long offset) {
    if (!result) return;
    const auto row = static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(offset)));
    mysql_data_seek(res(result), row);
}

Value MYSQLFETCHROW(ResultHandle result, long count) {
    if (!result) return Value::array(count < 0 ? 0 : static_cast<std::size_t>(count));
    MYSQL_RES* r = res(result);
    const unsigned n = count < 0 ? mysql_num_fields(r) : static_cast<unsigned>(count);
    const unsigned available = std::min(n, mysql_num_fields(r));
    ArrayData values(n);
    if (MYSQL_ROW row = mysql_fetch_row(r)) {
        const unsigned long* len = mysql_fetch_lengths(r);
        for (unsigned i = 0; i < available; ++i)
            values[i] = row[i] ? Value(std::string_view(row[i], len[i])) : Value("");
    }
    return Value(std::move(values));
}

char MYSQLTYPELETTER(int type) noexcept {
    switch (type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR:
        case MYSQL_TYPE_NEWDECIMAL: return 'N';
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_BIT: return 'L';
        case MYSQL_TYPE_TIMESTAMP: return 'T';
        case MYSQL_TYPE_DATE: return 'D';
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING: return 'C';
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB: return 'M';
        default: return 'U';  // NULL, NEWDATE, VARCHAR, ENUM, SET, TINY_BLOB, GEOMETRY, unknown
    }
}

Value FieldStructure::asValue() const {
    return Value{name, table, def, type, length, maxLength, flags, decimals, std::string(1, letter)};
}

std::vector<FieldStructure> MYSQLRESULTSTRUCTURE(ResultHandle result, bool caseSensitive, ConnectionHandle hMysql) {
    std::vector<FieldStructure> list;
    if (!result) return list;
    // Text columns come in the connection's character set; binary ones (63) byte by byte.
    unsigned charBytes = 1;
    if (hMysql) {
        MY_CHARSET_INFO cs{};
        mysql_get_character_set_info(detail::conn(hMysql), &cs);
        if (cs.mbmaxlen > 0) charBytes = cs.mbmaxlen;
    }
    MYSQL_RES* r = res(result);
    const unsigned n = mysql_num_fields(r);
    list.reserve(n);
    auto fold = [caseSensitive](const char* s, unsigned long len) {
        std::string t(s ? s : "", s ? len : 0);
        if (!caseSensitive)
            for (char& c : t)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return t;
    };
    mysql_field_seek(r, 0);  // every call reads the descriptions from the first
    for (unsigned i = 0; i < n; ++i) {
        const MYSQL_FIELD* f = mysql_fetch_field(r);
        if (!f) break;
        FieldStructure fs;
        fs.name = fold(f->name, f->name_length);
        fs.table = fold(f->table, f->table_length);
        fs.def = f->def ? std::string(f->def, f->def_length) : std::string();
        fs.type = static_cast<int>(f->type);
        fs.length = static_cast<std::int32_t>(static_cast<std::uint32_t>(f->length));
        fs.maxLength = static_cast<std::int32_t>(static_cast<std::uint32_t>(f->max_length));
        fs.flags = static_cast<std::int32_t>(f->flags);
        fs.decimals = static_cast<std::int32_t>(f->decimals);
        fs.letter = MYSQLTYPELETTER(fs.type);
        fs.charsetNr = static_cast<int>(f->charsetnr);
        fs.charBytes = f->charsetnr == kBinaryCharset ? 1 : static_cast<int>(charBytes);
        fs.orgName.assign(f->org_name ? f->org_name : "", f->org_name ? f->org_name_length : 0);
        fs.orgTable.assign(f->org_table ? f->org_table : "", f->org_table ? f->org_table_length : 0);
        fs.db.assign(f->db ? f->db : "", f->db ? f->db_length : 0);
        list.push_back(std::move(fs));
    }
    // The client library leaves the widest value of a stored result at 0: measure it, and
    // leave the row cursor where it was.
    if (mysql_num_rows(r) > 0 && std::all_of(list.begin(), list.end(), [](const FieldStructure& f) { return f.maxLength == 0; })) {
        const MYSQL_ROW_OFFSET cursor = mysql_row_tell(r);
        mysql_data_seek(r, 0);
        std::vector<unsigned long> widest(list.size(), 0);
        while (mysql_fetch_row(r)) {
            const unsigned long* len = mysql_fetch_lengths(r);
            for (std::size_t i = 0; i < widest.size(); ++i) widest[i] = std::max(widest[i], len[i]);
        }
        mysql_row_seek(r, cursor);
        for (std::size_t i = 0; i < list.size(); ++i) list[i].maxLength = static_cast<int>(widest[i]);
    }
    return list;
}

namespace {

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Every one of the n bytes counts: a zero byte is a byte like any other (BIT and binary
// values hold them anywhere).
bool sameNoCase(const char* a, std::string_view b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

}  // namespace

bool MYSEEKMATCH(std::string_view value, std::string_view text, bool prefix) noexcept {
    if (prefix) return value.size() >= text.size() && sameNoCase(value.data(), text, text.size());
    return value.size() == text.size() && sameNoCase(value.data(), text, value.size());
}

std::uint64_t MYSEEK(ResultHandle result, long column, std::string_view text, std::uint64_t first, std::uint64_t last,
                     bool prefix) {
    if (!result) return 0;
    MYSQL_RES* r = res(result);
    if (column < 1 || static_cast<unsigned long>(column) > mysql_num_fields(r)) return 0;
    const std::uint64_t rows = mysql_num_rows(r);
    const std::uint64_t from = first > 0 ? first : 1;
    const std::uint64_t to = last > 0 ? std::min(last, rows) : rows;
    if (from > to) return 0;
    // One seek to the start, then row after row: the library's seek walks from the first row.
    mysql_data_seek(r, from - 1);
    const auto c = static_cast<unsigned>(column - 1);
    for (std::uint64_t i = from; i <= to; ++i) {
        MYSQL_ROW row = mysql_fetch_row(r);
        if (!row) break;
        const unsigned long len = mysql_fetch_lengths(r)[c];
        if (MYSEEKMATCH(row[c] ? std::string_view(row[c], len) : std::string_view(), text, prefix)) return i;
    }
    return 0;
}

// --- RowCursor ---

RowCursor::RowCursor(ResultHandle result) : result_(result) {
    if (result_) {
        columns_ = mysql_num_fields(res(result_));
        rowLengths_ = rowLengthsHold(res(result_));
    }
    if (!rowLengths_) lengths_.assign(columns_, 0);
}

void RowCursor::fetchAt(void* offset) {
    if (rowLengths_) {
        // The row is read off the result's list of rows, its lengths when they are asked for;
        // the result's own cursor is left after it, as a fetch leaves it.
        const auto* at = static_cast<const MYSQL_ROWS*>(offset);
        currentOffset_ = offset;
        row_ = at ? at->data : nullptr;
        nextOffset_ = at ? at->next : nullptr;
        mysql_row_seek(res(result_), static_cast<MYSQL_ROW_OFFSET>(nextOffset_));
        return;
    }
    MYSQL_RES* r = res(result_);
    mysql_row_seek(r, static_cast<MYSQL_ROW_OFFSET>(offset));
    currentOffset_ = offset;
    row_ = mysql_fetch_row(r);
    nextOffset_ = mysql_row_tell(r);
    if (row_) {
        const unsigned long* len = mysql_fetch_lengths(r);
        std::copy(len, len + columns_, lengths_.begin());
    }
}

bool RowCursor::seek(std::uint64_t n) {
    // The step of a walk: the next row on the result's list of rows (there is one exactly when
    // the current row is not the last).
    if (rowLengths_ && n == current_ + 1 && current_ > 0 && nextOffset_) {
        const auto* at = static_cast<const MYSQL_ROWS*>(nextOffset_);
        currentOffset_ = nextOffset_;
        row_ = at->data;
        nextOffset_ = at->next;
        current_ = n;
        mysql_row_seek(res(result_), at->next);  // the result's own cursor after the row, as a fetch leaves it
        return true;
    }
    if (!result_ || n < 1 || n > mysql_num_rows(res(result_))) {
        row_ = nullptr;
        current_ = 0;
        return false;
    }
    MYSQL_RES* r = res(result_);
    if (n == current_ && row_) {
        fetchAt(currentOffset_);
    } else if (n == current_ + 1 && current_ > 0) {
        fetchAt(nextOffset_);
    } else if (n == 1) {
        mysql_data_seek(r, 0);
        fetchAt(mysql_row_tell(r));
    } else {
        if (index_.empty()) {
            const std::uint64_t rows = mysql_num_rows(r);
            index_.reserve(rows);
            mysql_data_seek(r, 0);
            for (std::uint64_t i = 0; i < rows; ++i) {
                index_.push_back(mysql_row_tell(r));
                if (!mysql_fetch_row(r)) break;
            }
        }
        fetchAt(index_[n - 1]);
    }
    current_ = row_ ? n : 0;
    return row_ != nullptr;
}

}  // namespace vardane
