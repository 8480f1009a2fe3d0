// Prepared statement calls: preparing a text with placeholders, binding Values to them by
// their type, executing, and fetching the stored rows typed by their columns.
#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "binding/handles.h"
#include "vardane/codes.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// The handle is the number of the statement's pointer (see binding/handles.h).
// NOLINTNEXTLINE(performance-no-int-to-ptr)
MYSQL_STMT* stmt(StatementHandle s) noexcept { return reinterpret_cast<MYSQL_STMT*>(s.value()); }

// The most digits a DECIMAL holds: a number with more is sent as a DOUBLE.
constexpr std::size_t kMaxDecimalDigits = 65;

std::size_t digitCount(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += c >= '0' && c <= '9';
    return n;
}

// Whether a number's decimal text reads back as the same double.
bool readsBack(const std::string& text, double d) {
    double back = 0;
    const char* begin = text.data() + (!text.empty() && text[0] == '-' ? 1 : 0);
    const auto r = std::from_chars(begin, text.data() + text.size(), back);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    return (text[0] == '-' ? -back : back) == d;
}

// The storage the bound values point into while one execution runs.
struct ParamStore {
    explicit ParamStore(std::size_t n) : binds(n), ints(n), reals(n), tiny(n), times(n), texts(n), lengths(n) {}
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> ints;
    std::vector<double> reals;
    std::vector<signed char> tiny;
    std::vector<MYSQL_TIME> times;
    std::vector<std::string> texts;  // decimal texts
    std::vector<unsigned long> lengths;
};

void bindText(MYSQL_BIND& b, unsigned long& length, enum_field_types type, const std::string& bytes) {
    b.buffer_type = type;
    b.buffer = const_cast<char*>(bytes.data());
    b.buffer_length = static_cast<unsigned long>(bytes.size());
    length = b.buffer_length;
    b.length = &length;
}

void bindOne(ParamStore& st, std::size_t i, const Value& v) {
    MYSQL_BIND& b = st.binds[i];
    std::memset(&b, 0, sizeof b);
    switch (v.type()) {
        case Type::Text:
        case Type::Memo: bindText(b, st.lengths[i], MYSQL_TYPE_STRING, v.asText()); return;
        case Type::Number:
            switch (v.numKind()) {
                case Value::NumKind::Int:
                    st.ints[i] = v.asInt();
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &st.ints[i];
                    return;
                case Value::NumKind::Exact:
                    st.texts[i] = v.exactDigits();
                    bindText(b, st.lengths[i], MYSQL_TYPE_NEWDECIMAL, st.texts[i]);
                    return;
                case Value::NumKind::Real:
                    // Its decimal text where that is the number (read back, it gives the same
                    // double); else the double itself, which a text of its decimals would round.
                    if (v.decimals() > 0) {
                        std::string text = NumberPlainText(v);
                        if (digitCount(text) <= kMaxDecimalDigits && readsBack(text, v.asDouble())) {
                            st.texts[i] = std::move(text);
                            bindText(b, st.lengths[i], MYSQL_TYPE_NEWDECIMAL, st.texts[i]);
                            return;
                        }
                    }
                    st.reals[i] = v.asDouble();
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &st.reals[i];
                    return;
            }
            break;
        case Type::Date: {
            const Date d = v.asDate();
            if (d.empty()) break;  // NULL
            MYSQL_TIME& t = st.times[i];
            std::memset(&t, 0, sizeof t);
            t.year = static_cast<unsigned>(d.year());
            t.month = d.month();
            t.day = d.day();
            t.time_type = MYSQL_TIMESTAMP_DATE;
            b.buffer_type = MYSQL_TYPE_DATE;
            b.buffer = &t;
            return;
        }
        case Type::Logical:
            st.tiny[i] = v.asBool() ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &st.tiny[i];
            return;
        default: break;  // nil, SqlNull()
    }
    b.buffer_type = MYSQL_TYPE_NULL;
}

bool integerColumn(int type) noexcept {
    switch (type) {
        case kTypeTiny:
        case kTypeShort:
        case kTypeLong:
        case kTypeInt24:
        case kTypeLongLong:
        case kTypeYear: return true;
        default: return false;
    }
}

// Whether rows first .. first + count - 1 lie in the list and are lists of `columns` values
// that can each be bound.
bool bindableRows(const ArrayData& rows, std::size_t first, std::size_t count, std::size_t columns) {
    if (columns == 0 || count == 0 || first >= rows.size() || count > rows.size() - first) return false;
    for (std::size_t r = first; r < first + count; ++r) {
        if (!rows[r].isArray() || rows[r].asArray().size() != columns) return false;
        for (const Value& v : rows[r].asArray())
            if (MYSQLSTMTBINDREFUSAL(v) != 0) return false;
    }
    return true;
}

#ifndef VARDANE_EMBEDDED
// The values of rows bound for one execution over arrays. Column-major: value c of row r at
// c * count + r, so that each column's values, lengths and indicators lie side by side as the
// array binding reads them: fixed-size numbers in a row of their own, texts and dates through
// a row of pointers.
class ArrayStore {
public:
    ArrayStore(std::size_t columns, std::size_t rowCount)
        : nc_(columns),
          count_(rowCount),
          st_(columns * rowCount),
          texts_(columns * rowCount),
          indicators_(columns * rowCount, STMT_INDICATOR_NONE),
          kinds_(columns, MYSQL_TYPE_NULL) {}
    ArrayStore(const ArrayStore&) = delete;
    ArrayStore& operator=(const ArrayStore&) = delete;

    // Binds the rows from `first` on, up to the first whose values differ in type from those
    // of the rows before it (that row starts the next command; row 0 always fits): how many
    // rows were bound.
    std::size_t bindRows(const ArrayData& rows, std::size_t first) {
        std::size_t r = 0;
        for (; r < count_; ++r) {
            if (!bindRow(rows[first + r].asArray(), r)) break;
            keepRow(r);
        }
        return r;
    }

    // The binding of each column over the rows bound.
    std::vector<MYSQL_BIND> columnBinds() {
        std::vector<MYSQL_BIND> binds(nc_);
        for (std::size_t c = 0; c < nc_; ++c) {
            MYSQL_BIND& b = binds[c];
            std::memset(&b, 0, sizeof b);
            const std::size_t base = c * count_;
            b.u.indicator = &indicators_[base];
            b.buffer_type = kinds_[c] == MYSQL_TYPE_NULL ? MYSQL_TYPE_STRING : kinds_[c];  // a column of NULLs only
            switch (b.buffer_type) {
                case MYSQL_TYPE_LONGLONG: b.buffer = &st_.ints[base]; break;
                case MYSQL_TYPE_DOUBLE: b.buffer = &st_.reals[base]; break;
                case MYSQL_TYPE_TINY: b.buffer = &st_.tiny[base]; break;
                case MYSQL_TYPE_DATE: b.buffer = &texts_[base]; break;  // a pointer per row
                default:  // texts and decimal texts: a pointer and a length per row
                    b.buffer = &texts_[base];
                    b.length = &st_.lengths[base];
                    break;
            }
        }
        return binds;
    }

private:
    // Binds row r's values; false when one of them differs in type from its column so far.
    bool bindRow(const ArrayData& row, std::size_t r) {
        bool same = true;
        for (std::size_t c = 0; c < nc_; ++c) {
            const std::size_t i = c * count_ + r;
            bindOne(st_, i, row[c]);
            const enum_field_types t = st_.binds[i].buffer_type;
            same = same && (t == MYSQL_TYPE_NULL || kinds_[c] == MYSQL_TYPE_NULL || kinds_[c] == t);
        }
        return same;
    }
    // Takes row r into the arrays: its NULLs as indicators, its other values by their pointers.
    void keepRow(std::size_t r) {
        for (std::size_t c = 0; c < nc_; ++c) {
            const std::size_t i = c * count_ + r;
            const enum_field_types t = st_.binds[i].buffer_type;
            if (t == MYSQL_TYPE_NULL) {
                indicators_[i] = STMT_INDICATOR_NULL;
            } else {
                kinds_[c] = t;
                texts_[i] = st_.binds[i].buffer;
            }
        }
    }

    std::size_t nc_, count_;
    ParamStore st_;
    std::vector<void*> texts_;  // the pointers
    std::vector<char> indicators_;
    std::vector<enum_field_types> kinds_;
};
#endif

// A FLOAT as the double of its shortest decimal text (the digits the column shows), not the
// float's binary value widened.
Value floatValue(float f) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return Value(d);
}

// The result buffers of one row fetched from a statement, each column bound by its type:
// integers as long long, DOUBLE and FLOAT as themselves, dates as MYSQL_TIME, anything else as
// text.
class FetchStore {
public:
    explicit FetchStore(const std::vector<FieldStructure>& columns)
        : binds_(columns.size()),
          ints_(columns.size()),
          reals_(columns.size()),
          floats_(columns.size()),
          times_(columns.size()),
          lengths_(columns.size()),
          nulls_(columns.size()),
          texts_(columns.size()) {
        for (std::size_t i = 0; i < columns.size(); ++i) bindColumn(i, columns[i]);
    }
    FetchStore(const FetchStore&) = delete;
    FetchStore& operator=(const FetchStore&) = delete;

    [[nodiscard]] MYSQL_BIND* binds() { return binds_.data(); }

    // The row just fetched; nil when a text wider than measured could not be read whole.
    Value row(MYSQL_STMT* s) {
        Value out = Value::array(binds_.size());
        for (std::size_t i = 0; i < binds_.size(); ++i)
            if (!nulls_[i] && !read(s, i, out.asArray()[i])) return {};
        return out;
    }

private:
    void bindColumn(std::size_t i, const FieldStructure& f) {
        MYSQL_BIND& b = binds_[i];
        std::memset(&b, 0, sizeof b);
        b.is_null = &nulls_[i];
        b.length = &lengths_[i];
        if (integerColumn(f.type)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints_[i];
            b.is_unsigned = (f.flags & kFlagUnsigned) != 0 ? 1 : 0;
        } else if (f.type == kTypeDouble) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &reals_[i];
        } else if (f.type == kTypeFloat) {
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = &floats_[i];
        } else if (f.type == kTypeDate || f.type == kTypeNewDate) {
            b.buffer_type = MYSQL_TYPE_DATE;
            b.buffer = &times_[i];
        } else {
            // As text: the widest value of the stored rows fits (one byte more for the zero the
            // library may put after it).
            texts_[i].resize(static_cast<std::size_t>(std::max(f.maxLength, 0)) + 1);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts_[i].data();
            b.buffer_length = static_cast<unsigned long>(texts_[i].size());
        }
    }

    // Value i of the row into `out`; false when its text could not be read whole.
    bool read(MYSQL_STMT* s, std::size_t i, Value& out) {
        const MYSQL_BIND& b = binds_[i];
        switch (b.buffer_type) {
            case MYSQL_TYPE_LONGLONG:
                out = b.is_unsigned ? Value(static_cast<unsigned long long>(ints_[i])) : Value(ints_[i]);
                return true;
            case MYSQL_TYPE_DOUBLE: out = Value(reals_[i]); return true;
            case MYSQL_TYPE_FLOAT: out = floatValue(floats_[i]); return true;
            case MYSQL_TYPE_DATE: {
                const MYSQL_TIME& t = times_[i];
                out = Value(Date(static_cast<int>(t.year), t.month, t.day));  // the zero date: empty
                return true;
            }
            default: break;
        }
        if (lengths_[i] > texts_[i].size()) {  // wider than measured: read it whole
            texts_[i].resize(lengths_[i]);
            MYSQL_BIND whole;
            std::memset(&whole, 0, sizeof whole);
            whole.buffer_type = MYSQL_TYPE_STRING;
            whole.buffer = texts_[i].data();
            whole.buffer_length = lengths_[i];
            if (mysql_stmt_fetch_column(s, &whole, static_cast<unsigned>(i), 0) != 0) return false;
        }
        texts_[i].resize(lengths_[i]);
        out = Value(std::move(texts_[i]));
        return true;
    }

    std::vector<MYSQL_BIND> binds_;
    std::vector<long long> ints_;
    std::vector<double> reals_;
    std::vector<float> floats_;
    std::vector<MYSQL_TIME> times_;
    std::vector<unsigned long> lengths_;
    std::vector<my_bool> nulls_;
    std::vector<std::string> texts_;
};

}  // namespace

StatementHandle MYSQLSTMTPREPARE(ConnectionHandle h, std::string_view text) {
    if (!h) return {};
    MYSQL_STMT* s = mysql_stmt_init(detail::conn(h));
    if (!s) return {};
    // A text the server refuses still gives the handle: its error tells why.
    if (mysql_stmt_prepare(s, text.data(), static_cast<unsigned long>(text.size())) != 0)
        return StatementHandle(reinterpret_cast<std::uintptr_t>(s));
    // The widest value of each column is measured when rows are stored (see MYSQLSTMTFETCH).
    const my_bool on = 1;
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
    return StatementHandle(reinterpret_cast<std::uintptr_t>(s));
}

void MYSQLSTMTCLOSE(StatementHandle s) {
    if (s) mysql_stmt_close(stmt(s));
}

unsigned MYSQLSTMTPARAMCOUNT(StatementHandle s) {
    return s ? static_cast<unsigned>(mysql_stmt_param_count(stmt(s))) : 0;
}

long MYSQLSTMTBINDREFUSAL(const Value& v) noexcept {
    switch (v.type()) {
        case Type::Number:
            return v.numKind() == Value::NumKind::Real && !std::isfinite(v.asDouble()) ? long{kNoSqlLiteral} : 0L;
        case Type::Array:
        case Type::Hash:
        case Type::Block: return kBadArgument;
        case Type::Object: return IsSqlNull(v) ? 0L : long{kBadArgument};
        default: return 0;
    }
}

int MYSQLSTMTEXECUTE(StatementHandle s, const Value& values) {
    if (!s) return 1;
    const std::size_t n = values.isArray() ? values.asArray().size() : 0;
    if (n != mysql_stmt_param_count(stmt(s))) return 2;
    for (std::size_t i = 0; i < n; ++i)
        if (MYSQLSTMTBINDREFUSAL(values.asArray()[i]) != 0) return 2;
    ParamStore st(n);
    for (std::size_t i = 0; i < n; ++i) bindOne(st, i, values.asArray()[i]);
    if (n > 0 && mysql_stmt_bind_param(stmt(s), st.binds.data()) != 0) return 1;
    if (mysql_stmt_execute(stmt(s)) != 0) return 1;
    // Rows are read into client memory at once, so that the connection is free for the next
    // statement.
    if (mysql_stmt_field_count(stmt(s)) > 0 && mysql_stmt_store_result(stmt(s)) != 0) return 1;
    return 0;
}

bool MYSQLSTMTARRAYSUPPORTED(ConnectionHandle h) {
#ifdef VARDANE_EMBEDDED
    (void)h;
    return false;  // the embedded server's library binds one row at a time
#else
    if (!h) return false;
    unsigned long caps = 0;
    unsigned long extended = 0;
    if (mariadb_get_infov(detail::conn(h), MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps) != 0) return false;
    if (mariadb_get_infov(detail::conn(h), MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0)
        return false;
    return (caps & CLIENT_MYSQL) == 0 && (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
#endif
}

std::size_t MYSQLSTMTARRAYHEADBYTES(unsigned params) noexcept {
    // The packet header, the command byte, the statement id, the flags and two bytes of type per
    // placeholder.
    return 4 + 1 + 4 + 2 + 2 * std::size_t{params};
}

std::size_t MYSQLSTMTARRAYROWBYTES(const ArrayData& row) noexcept {
    constexpr std::size_t kLengthBytes = 9;  // the most a length prefix takes
    std::size_t bytes = 0;
    for (const Value& v : row) {
        bytes += 1;  // the indicator
        switch (v.type()) {
            case Type::Text:
            case Type::Memo: bytes += kLengthBytes + v.asText().size(); break;
            case Type::Number:
                switch (v.numKind()) {
                    case Value::NumKind::Int: bytes += sizeof(long long); break;
                    case Value::NumKind::Exact: bytes += kLengthBytes + v.exactDigits().size(); break;
                    case Value::NumKind::Real:  // a DOUBLE, or a decimal text of at most 65 digits, a sign and a point
                        bytes += kLengthBytes + kMaxDecimalDigits + 2;
                        break;
                }
                break;
            case Type::Date: bytes += 1 + sizeof(MYSQL_TIME); break;
            case Type::Logical: bytes += 1; break;
            default: break;
        }
    }
    return bytes;
}

int MYSQLSTMTEXECUTEARRAY(StatementHandle s, const ArrayData& rows, std::size_t first, std::size_t count,
                          std::size_t& taken) {
    taken = 0;
    if (!s) return 1;
    const std::size_t nc = mysql_stmt_param_count(stmt(s));
    if (!bindableRows(rows, first, count, nc)) return 2;
#ifdef VARDANE_EMBEDDED
    return 2;
#else
    ArrayStore store(nc, count);
    const std::size_t r = store.bindRows(rows, first);
    std::vector<MYSQL_BIND> binds = store.columnBinds();
    const auto size = static_cast<unsigned int>(r);
    if (mysql_stmt_attr_set(stmt(s), STMT_ATTR_ARRAY_SIZE, &size) != 0) return 1;
    // (Each call sets the array size; the arrays go with the call, the statement is not executed
    // over them again.)
    if (mysql_stmt_bind_param(stmt(s), binds.data()) != 0 || mysql_stmt_execute(stmt(s)) != 0) return 1;
    taken = r;
    return 0;
#endif
}

unsigned MYSQLSTMTERRNO(StatementHandle s) { return s ? mysql_stmt_errno(stmt(s)) : 0; }

std::string MYSQLSTMTERROR(StatementHandle s) {
    const char* e = s ? mysql_stmt_error(stmt(s)) : nullptr;
    return e ? e : "";
}

long long MYSQLSTMTAFFECTEDROWS(StatementHandle s) {
    if (!s) return -1;
    const my_ulonglong n = mysql_stmt_affected_rows(stmt(s));
    return n == static_cast<my_ulonglong>(-1) ? -1 : static_cast<long long>(n);
}

std::uint64_t MYSQLSTMTINSERTID(StatementHandle s) { return s ? mysql_stmt_insert_id(stmt(s)) : 0; }

ResultHandle MYSQLSTMTRESULTMETADATA(StatementHandle s) {
    return s ? detail::handle(mysql_stmt_result_metadata(stmt(s))) : ResultHandle();
}

std::uint64_t MYSQLSTMTNUMROWS(StatementHandle s) { return s ? mysql_stmt_num_rows(stmt(s)) : 0; }

Value MYSQLSTMTFETCH(StatementHandle s, const std::vector<FieldStructure>& columns) {
    if (!s || columns.size() != mysql_stmt_field_count(stmt(s))) return {};
    FetchStore store(columns);
    if (mysql_stmt_bind_result(stmt(s), store.binds()) != 0) return {};
    const int rc = mysql_stmt_fetch(stmt(s));
    if (rc == 1 || rc == MYSQL_NO_DATA) return {};
    return store.row(stmt(s));
}

}  // namespace vardane
