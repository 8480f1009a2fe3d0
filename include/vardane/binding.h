// The binding: plain functions over MariaDB Connector/C. They hold no state, never raise an
// error and never print; they turn Values into the client library's arguments and its results
// back into Values. Handles are numbers: 0 means none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vardane/value.h"

namespace vardane {

// A connection handle (what mysql_init gave) or a result handle (what mysql_store_result
// gave), as a number. 0 means none.
using Handle = std::uintptr_t;

// --- Connection and statement calls ---

// Opens a client connection. host, user and password: texts, or none for a non-text; port:
// the number, 3306 for a non-number; flags: the number, 0 for a non-number; database: the text
// (the empty text included), none for a non-text. Returns the handle even when the connection
// failed (its error number and text tell why; it must still be closed); 0 only when no
// connection object could be made.
[[nodiscard]] Handle MYSQLCONNECT(const Value& host, const Value& user, const Value& password,
                                  const Value& port, const Value& flags, const Value& database);
// Closes a connection handle; 0 is accepted and does nothing.
void MYSQLCLOSE(Handle h);
// Sends one statement, all its bytes (zero bytes included). 0 on success.
[[nodiscard]] int MYSQLQUERY(Handle h, std::string_view statement);
// Selects the default database. 0 on success; a non-text name selects nothing and fails.
[[nodiscard]] int MYSQLSELECTDB(Handle h, const Value& database);
// Commit, rollback, ping: 0 on success; 1 for handle 0 without a call.
[[nodiscard]] int MYSQLCOMMIT(Handle h);
[[nodiscard]] int MYSQLROLLBACK(Handle h);
[[nodiscard]] int MYSQLPING(Handle h);
// The error text and number of the last call on the connection ("" and 0 when there was
// none). For handle 0 they describe why no handle could be had: a non-zero number.
[[nodiscard]] std::string MYSQLERROR(Handle h);
[[nodiscard]] unsigned MYSQLGETERRNO(Handle h);
// Starts the embedded server once per successful call (server options and option groups are
// lists of texts; an absent list counts as empty) and connects to it. 0 on any failure, and
// MYSQLERROR(0) then says why. Only the embedded build of the library can start one.
[[nodiscard]] Handle MYSQLEMBEDDED(const Value& database, const Value& options, const Value& groups);
// Releases a stored result set and all its rows; 0 is accepted and does nothing.
void MYSQLFREERESULT(Handle result);

// Reads and releases every result that the last statement left unread on the connection,
// so that the next command is not out of sync. A result already taken is not touched.
void MYSQLDISCARDRESULTS(Handle h);
// Moves past the leading results of a text of several statements that carry no rows, so that
// the next result with rows (if any) is the one that a store takes. 0 when they all succeeded,
// else the status of the failing one (its error stays on the connection).
[[nodiscard]] int MYSQLSKIPNOROWRESULTS(Handle h);

// --- Result-set calls ---

// Stores the complete result of the last statement; 0 when there is none or storing failed.
[[nodiscard]] Handle MYSQLSTORERESULT(Handle h);
// Column count of the last statement on the connection (0 for a statement without rows).
[[nodiscard]] unsigned MYSQLFIELDCOUNT(Handle h);

// --- Escaping and helper calls ---

// Escapes a text for the connection (its character set and the server's quoting mode), so
// that between single quotes it forms one string literal whose value is the text. "" for an
// empty or non-text input, without a library call.
[[nodiscard]] std::string MYSQLESCAPE(const Value& text, Handle h);
// The same without a connection, for code that has none.
[[nodiscard]] std::string VAL2ESCAPE(const Value& text);
// The whole content of a file, bytes as stored; "" when the name is not a non-empty text, the
// file cannot be opened or is empty.
[[nodiscard]] std::string V_READFILE(const Value& fileName);

}  // namespace vardane
