// Array execution of a prepared statement over rows of values read from SQL literals.
#include "binding/rawrows.h"

#include <mysql.h>

#include <cstring>
#include <limits>

namespace vardane {

namespace {

MYSQL_STMT* stmt(StatementHandle s) noexcept { return reinterpret_cast<MYSQL_STMT*>(s.value()); }

#ifndef VARDANE_EMBEDDED
// Integer and Unsigned share one type here, so executeRun tells them apart with is_unsigned. A
// column that held only nulls in the run ends as a string, and its indicators carry the nulls.
enum_field_types bindType(RawKind kind) noexcept {
    switch (kind) {
        case RawKind::Binary: return MYSQL_TYPE_BLOB;
        case RawKind::Integer:
        case RawKind::Unsigned: return MYSQL_TYPE_LONGLONG;
        case RawKind::Decimal: return MYSQL_TYPE_NEWDECIMAL;
        case RawKind::Double: return MYSQL_TYPE_DOUBLE;
        case RawKind::Null:
        case RawKind::Text: break;
    }
    return MYSQL_TYPE_STRING;
}

// The arrays of one command: value c of row r at c * count + r.
struct Arrays {
    // Slots start as null pointers, zeros and STMT_INDICATOR_NONE, so executeRun fills in only
    // what a value's kind needs.
    explicit Arrays(std::size_t n) : texts(n), lengths(n), numbers(n), indicators(n, STMT_INDICATOR_NONE) {}
    std::vector<const char*> texts;
    std::vector<unsigned long> lengths;
    std::vector<std::uint64_t> numbers;  // LONGLONG and DOUBLE values, 8 bytes each
    std::vector<char> indicators;
};

// The rows from `first` on while each column keeps one kind; the kinds in `kinds`.
std::size_t runOfKinds(const std::vector<RawValue>& values, std::size_t columns, std::size_t first,
                       std::vector<RawKind>& kinds) {
    const std::size_t rows = values.size() / columns;
    // Null stands for a column whose kind is still open. The row at `first` therefore always fits,
    // and the run holds at least one row whenever `first` is below the row count.
    kinds.assign(columns, RawKind::Null);
    std::size_t end = first;
    for (; end < rows; ++end) {
        const RawValue* row = &values[end * columns];
        bool same = true;
        // A null fits any kind. With two columns, the rows (Integer, Null), (Integer, Text),
        // (Text, Text) give a run of 2 with kinds Integer and Text; the third row starts the next
        // run.
        for (std::size_t c = 0; c < columns && same; ++c)
            same = row[c].kind == RawKind::Null || kinds[c] == RawKind::Null || kinds[c] == row[c].kind;
        if (!same) break;
        for (std::size_t c = 0; c < columns; ++c)
            if (row[c].kind != RawKind::Null) kinds[c] = row[c].kind;
    }
    return end - first;
}

int executeRun(MYSQL_STMT* st, const std::vector<RawValue>& values, std::size_t columns, std::size_t first,
               std::size_t count, const std::vector<RawKind>& kinds) {
    // The binds point into these arrays, and the text pointers into `values`, so both must stay
    // unchanged until the execute below returns.
    Arrays a(columns * count);
    std::vector<MYSQL_BIND> binds(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t base = c * count;
        for (std::size_t r = 0; r < count; ++r) {
            // Turns row order into column order: with 3 columns, first 2 and count 4, r 1 and c 2
            // read value 11 and fill slot 9.
            const RawValue& v = values[(first + r) * columns + c];
            const std::size_t i = base + r;
            switch (v.kind) {
                case RawKind::Null: a.indicators[i] = STMT_INDICATOR_NULL; break;
                case RawKind::Integer:
                case RawKind::Unsigned: a.numbers[i] = v.bits; break;
                case RawKind::Double: std::memcpy(&a.numbers[i], &v.real, sizeof(double)); break;
                case RawKind::Text:
                case RawKind::Binary:
                case RawKind::Decimal:
                    a.texts[i] = v.text.data();
                    a.lengths[i] = static_cast<unsigned long>(v.text.size());
                    break;
            }
        }
        MYSQL_BIND& b = binds[c];
        std::memset(&b, 0, sizeof b);
        b.buffer_type = bindType(kinds[c]);
        // One flag serves the whole column, which is why Integer and Unsigned values never share a
        // run.
        b.is_unsigned = kinds[c] == RawKind::Unsigned;
        const bool fixed = b.buffer_type == MYSQL_TYPE_LONGLONG || b.buffer_type == MYSQL_TYPE_DOUBLE;
        // Fixed-size values side by side; texts through a row of pointers.
        b.buffer = fixed ? static_cast<void*>(&a.numbers[base]) : static_cast<void*>(&a.texts[base]);
        b.length = &a.lengths[base];
        b.u.indicator = &a.indicators[base];
    }
    // The cast loses nothing, because the caller has refused more rows than an unsigned int holds.
    unsigned int size = static_cast<unsigned int>(count);
    if (mysql_stmt_attr_set(st, STMT_ATTR_ARRAY_SIZE, &size) != 0) return 1;
    if (mysql_stmt_bind_param(st, binds.data()) != 0) return 1;
    return mysql_stmt_execute(st) == 0 ? 0 : 1;
}
#endif

}  // namespace

// An upper bound, not the exact size: a text of 3 bytes counts as 1 + 9 + 3 = 13.
std::size_t MYSQLSTMTRAWVALUEBYTES(const RawValue& value) noexcept {
    constexpr std::size_t kLengthBytes = 9;  // the most a length prefix takes
    switch (value.kind) {
        case RawKind::Null: return 1;
        case RawKind::Integer:
        case RawKind::Unsigned:
        case RawKind::Double: return 1 + 8;
        case RawKind::Text:
        case RawKind::Binary:
        case RawKind::Decimal: break;
    }
    return 1 + kLengthBytes + value.text.size();
}

// Gives 0 when all rows were executed, 1 for a null handle or a failed library call, and 2 when
// the request is turned down before anything is executed.
int MYSQLSTMTEXECUTERAWROWS(StatementHandle s, const std::vector<RawValue>& values, std::size_t columns) {
    if (!s) return 1;
    // The zero test comes first because the remainder would otherwise divide by zero; 7 values in
    // 3 columns give 2.
    if (columns == 0 || values.empty() || values.size() % columns != 0 || mysql_stmt_param_count(stmt(s)) != columns)
        return 2;
#ifdef VARDANE_EMBEDDED
    return 2;
#else
    const std::size_t rows = values.size() / columns;
    if (rows > std::numeric_limits<unsigned int>::max()) return 2;
    std::vector<RawKind> kinds;
    for (std::size_t first = 0; first < rows;) {
        const std::size_t count = runOfKinds(values, columns, first, kinds);
        // A failure ends the call at once, with the runs before it already executed.
        if (executeRun(stmt(s), values, columns, first, count, kinds) != 0) return 1;
        first += count;
    }
    return 0;
#endif
}

}  // namespace vardane
