// Rows of values read from SQL literals, bound to a prepared INSERT as arrays (one command
// for many rows), so that the server stores each value as it would store the literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vardane/binding.h"

namespace vardane {

// The kind of literal a value was written as, and so how it is bound: a quoted string as its
// bytes in the connection's character set (STRING), a _binary string as bytes (BLOB), an
// integer as LONGLONG (signed, or unsigned beyond INT64_MAX), a number with a decimal point
// (or an integer beyond UINT64_MAX) as its digits (NEWDECIMAL), a number with an exponent as
// DOUBLE, NULL by its indicator. Each is the item the server makes of the literal itself.
enum class RawKind : std::uint8_t { Null, Text, Binary, Integer, Unsigned, Decimal, Double };

struct RawValue {
    RawKind kind = RawKind::Null;
    std::string_view text;   // Text, Binary, Decimal: the bytes (held by the caller)
    std::uint64_t bits = 0;  // Integer (two's complement), Unsigned
    double real = 0;         // Double
};

// The bytes a value takes in an array command at most (its indicator included).
[[nodiscard]] std::size_t MYSQLSTMTRAWVALUEBYTES(const RawValue& value) noexcept;

// Executes the prepared statement over rows of `columns` values each (`values` holds them
// row after row), bound as arrays column by column. One command takes rows while each column
// keeps one kind (a NULL fits any); a row that changes one starts the next command. 0 on
// success; 1 on failure (the error is on the statement and on its connection); 2 without a
// call when the values are no whole rows, the columns are not the statement's placeholders,
// or the client library binds one row at a time (the embedded server's); 1 for handle 0.
[[nodiscard]] int MYSQLSTMTEXECUTERAWROWS(StatementHandle s, const std::vector<RawValue>& values, std::size_t columns);

}  // namespace vardane
