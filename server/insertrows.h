// The rows of a dump's INSERT line read into values, so that Restore can send them through a
// prepared statement bound as arrays instead of having the server parse the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "binding/rawrows.h"

namespace vardane::dump {

// A plain multi-row INSERT line: "INSERT INTO name [(columns)] VALUES (...),(...)" whose values
// are all literals of the kinds RawKind names, read as the server reads them in a session with
// backslash escapes (the restore session's): '' and the backslash escapes of a quoted string
// undone (\% and \_ kept as they are), the digits of a number classed as the server classes the
// literal. Each column keeps one kind (a column of integers and decimals is bound as digits
// throughout), so that the rows go in one command, all of them or none, as the line would.
struct InsertRows {
    std::string_view head;         // the line up to VALUES ("INSERT INTO t (a,b) ")
    std::size_t columns = 0;       // values per row
    std::vector<RawValue> values;  // row after row
    std::size_t bytes = 0;         // what the values take in an array command at most
    std::string decoded;           // the texts that had escapes, undone (values point into it)
};

// Reads such a line into `out` (its views point into `line` and into out.decoded). False for
// any other line: another statement, a clause after the rows, rows of differing length, or a
// value of another form (a hexadecimal or bit literal, another introducer, an expression, a
// number the server would not read as written); such a line is sent as it is.
bool ReadInsertRows(std::string_view line, InsertRows& out);

// The statement that takes one row of such a line: its head, then VALUES and one placeholder
// per column.
[[nodiscard]] std::string InsertStatement(const InsertRows& rows);

}  // namespace vardane::dump
