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
    if (nc == 0 || count == 0 || first >= rows.size() || count > rows.size() - first) return 2;
    for (std::size_t r = first; r < first + count; ++r) {
        if (!rows[r].isArray() || rows[r].asArray().size() != nc) return 2;
        for (const Value& v : rows[r].asArray())
            if (MYSQLSTMTBINDREFUSAL(v) != 0) return 2;
    }
#ifdef VARDANE_EMBEDDED
    return 2;
#else
    // Column-major: value c of row r at c * count + r, so that each column's values, lengths
    // and indicators lie side by side as the array binding reads them: fixed-size numbers in a
    // row of their own, texts and dates through a row of pointers.
    ParamStore st(nc * count);
    std::vector<void*> texts(nc * count);  // the pointers
    std::vector<char> indicators(nc * count, STMT_INDICATOR_NONE);
    std::vector<enum_field_types> kinds(nc, MYSQL_TYPE_NULL);
    std::size_t r = 0;
    for (; r < count; ++r) {
        const ArrayData& row = rows[first + r].asArray();
        bool same = true;
        for (std::size_t c = 0; c < nc; ++c) {
            const std::size_t i = c * count + r;
            bindOne(st, i, row[c]);
            const enum_field_types t = st.binds[i].buffer_type;
            same = same && (t == MYSQL_TYPE_NULL || kinds[c] == MYSQL_TYPE_NULL || kinds[c] == t);
        }
        if (!same) break;  // this row starts the next command (row 0 always fits)
        for (std::size_t c = 0; c < nc; ++c) {
            const std::size_t i = c * count + r;
            const enum_field_types t = st.binds[i].buffer_type;
            if (t == MYSQL_TYPE_NULL) {
                indicators[i] = STMT_INDICATOR_NULL;
            } else {
                kinds[c] = t;
                texts[i] = st.binds[i].buffer;
            }
        }
    }
    std::vector<MYSQL_BIND> binds(nc);
    for (std::size_t c = 0; c < nc; ++c) {
        MYSQL_BIND& b = binds[c];
        std::memset(&b, 0, sizeof b);
        const std::size_t base = c * count;
        b.u.indicator = &indicators[base];
        b.buffer_type = kinds[c] == MYSQL_TYPE_NULL ? MYSQL_TYPE_STRING : kinds[c];  // a column of NULLs only
        switch (b.buffer_type) {
            case MYSQL_TYPE_LONGLONG: b.buffer = &st.ints[base]; break;
            case MYSQL_TYPE_DOUBLE: b.buffer = &st.reals[base]; break;
            case MYSQL_TYPE_TINY: b.buffer = &st.tiny[base]; break;
            case MYSQL_TYPE_DATE: b.buffer = &texts[base]; break;  // a pointer per row
            default:  // texts and decimal texts: a pointer and a length per row
                b.buffer = &texts[base];
                b.length = &st.lengths[base];
                break;
        }
    }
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
    const std::size_t n = columns.size();
    std::vector<MYSQL_BIND> binds(n);
    std::vector<long long> ints(n);
    std::vector<double> reals(n);
    std::vector<float> floats(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    std::vector<std::string> texts(n);
    for (std::size_t i = 0; i < n; ++i) {
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        b.is_null = &nulls[i];
        b.length = &lengths[i];
        const FieldStructure& f = columns[i];
        if (integerColumn(f.type)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
            b.is_unsigned = (f.flags & kFlagUnsigned) != 0 ? 1 : 0;
        } else if (f.type == kTypeDouble) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &reals[i];
        } else if (f.type == kTypeFloat) {
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = &floats[i];
        } else if (f.type == kTypeDate || f.type == kTypeNewDate) {
            b.buffer_type = MYSQL_TYPE_DATE;
            b.buffer = &times[i];
        } else {
            // As text: the widest value of the stored rows fits (one byte more for the zero the
            // library may put after it).
            texts[i].resize(static_cast<std::size_t>(std::max(f.maxLength, 0)) + 1);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts[i].data();
            b.buffer_length = static_cast<unsigned long>(texts[i].size());
        }
    }
    if (mysql_stmt_bind_result(stmt(s), binds.data()) != 0) return {};
    const int rc = mysql_stmt_fetch(stmt(s));
    if (rc == 1 || rc == MYSQL_NO_DATA) return {};
    Value row = Value::array(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        const MYSQL_BIND& b = binds[i];
        Value& out = row.asArray()[i];
        switch (b.buffer_type) {
            case MYSQL_TYPE_LONGLONG:
                out = b.is_unsigned ? Value(static_cast<unsigned long long>(ints[i])) : Value(ints[i]);
                break;
            case MYSQL_TYPE_DOUBLE: out = Value(reals[i]); break;
            case MYSQL_TYPE_FLOAT: {
                char buf[32];
                const auto r = std::to_chars(buf, buf + sizeof buf, floats[i]);
                double d = 0;
                std::from_chars(buf, r.ptr, d);
                out = Value(d);
                break;
            }
            case MYSQL_TYPE_DATE: {
                const MYSQL_TIME& t = times[i];
                out = Value(Date(static_cast<int>(t.year), t.month, t.day));  // the zero date: empty
                break;
            }
            default:
                if (lengths[i] > texts[i].size()) {  // wider than measured: read it whole
                    texts[i].resize(lengths[i]);
                    MYSQL_BIND whole;
                    std::memset(&whole, 0, sizeof whole);
                    whole.buffer_type = MYSQL_TYPE_STRING;
                    whole.buffer = texts[i].data();
                    whole.buffer_length = lengths[i];
                    if (mysql_stmt_fetch_column(stmt(s), &whole, static_cast<unsigned>(i), 0) != 0) return {};
                }
                texts[i].resize(lengths[i]);
                out = Value(std::move(texts[i]));
                break;
        }
    }
    return row;
}

}  // namespace vardane
