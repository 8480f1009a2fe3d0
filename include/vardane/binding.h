// The binding: plain functions over MariaDB Connector/C. They hold no state, never raise an
// error and never print; they turn Values into the client library's arguments and its results
// back into Values. Every call accepts the handle 0 (none) and then gives its failure value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardane/value.h"

namespace vardane {

// A handle: a client-library object behind a number; the default (and 0, or nullptr) means
// none. Connection handles (what mysql_init gave) and result handles (what mysql_store_result
// gave) are distinct types, so that passing one for the other does not compile, and no other
// number turns into a handle without saying so.
template <class Tag>
class HandleOf {
public:
    constexpr HandleOf() noexcept = default;
    constexpr HandleOf(std::nullptr_t) noexcept {}  // none; a literal 0 converts too
    explicit constexpr HandleOf(std::uintptr_t value) noexcept : value_(value) {}
    [[nodiscard]] constexpr std::uintptr_t value() const noexcept { return value_; }
    constexpr explicit operator bool() const noexcept { return value_ != 0; }
    friend constexpr bool operator==(HandleOf, HandleOf) noexcept = default;

private:
    std::uintptr_t value_ = 0;
};
using ConnectionHandle = HandleOf<struct ConnectionTag>;
using ResultHandle = HandleOf<struct ResultTag>;
using StatementHandle = HandleOf<struct StatementTag>;  // a prepared statement (mysql_stmt_init)

// --- Connection and statement calls ---

// How a TCP connection uses TLS. A connection to "localhost" (or without a host) goes over the
// local socket, which stays on the machine: it never uses TLS, whatever the mode.
//   Disabled        no TLS.
//   Preferred       TLS when the server offers it, else without; the certificate is not
//                   checked (unless a CA is given, see sslCa).
//   Required        TLS or no connection; the certificate is not checked (unless a CA is given).
//   VerifyCa        TLS, and the server's certificate must be signed by a trusted CA: the one
//                   in sslCa / sslCapath, else the system's (/etc/ssl/certs).
//   VerifyIdentity  as VerifyCa, and the certificate must name the host connected to (its
//                   DNS name or IP address).
enum class SslMode { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };
// The name of a mode as the settings write it: "disabled", "preferred", "required",
// "verify-ca", "verify-identity".
[[nodiscard]] std::string_view SslModeName(SslMode mode) noexcept;
// The mode a name gives, in any letter case, with "_" for "-" too (VERIFY_IDENTITY); nothing
// for any other text (surrounding blanks are not trimmed here).
[[nodiscard]] std::optional<SslMode> SslModeFromText(std::string_view name) noexcept;

// What every new client connection is opened with. Timeouts: seconds; 0 (or less) waits
// without limit. connectTimeout covers the connect and the server's greeting, readTimeout each
// wait for an answer (a statement that runs longer fails with 2013 and the connection is
// closed), writeTimeout each write of a statement. charset: the character set that the
// connection asks the server to read its statements in and escapes for. TLS: the mode, and
// files in PEM form ("" for none): the CA certificate(s) to trust (a CA given is checked in
// every mode that uses TLS), a folder of CA certificates (hashed names, as openssl rehash
// makes them), the client's certificate and its key (for accounts that require X509), and the
// cipher list (openssl's form, e.g. "ECDHE-RSA-AES256-GCM-SHA384"; TLS 1.3 takes its own).
struct ConnectOptions {
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds readTimeout{600};
    std::chrono::seconds writeTimeout{60};
    std::string charset{"utf8mb4"};
    SslMode sslMode = SslMode::Preferred;
    std::string sslCa{};
    std::string sslCapath{};
    std::string sslCert{};
    std::string sslKey{};
    std::string sslCipher{};
    // The Unix socket file of a server on this machine, as the mariadb client's --socket: used
    // when the host is "localhost" or none ("" : the client library's default socket); any
    // other host is reached over TCP, and the socket is not used.
    std::string socket{};
};

// Opens a client connection. host, user and password: texts, or none for a non-text; port:
// the number, 3306 for a non-number; flags: the number, 0 for a non-number; database: the text
// (the empty text included), none for a non-text. Returns the handle even when the connection
// failed (its error number and text tell why; it must still be closed); 0 when no connection
// object could be made or MYSQLCONNECTREFUSAL refuses port or flags (MYSQLERROR(0) says why).
// A TCP connection whose TLS failed also gives 0 (it is closed at once): 2026 and the client
// library's text, which tells the check that failed, followed by what the mode checks. A mode
// from Required up with a server that offers no TLS is such a failure too; with VerifyIdentity
// the client library refuses before the login, with Required and VerifyCa the connection is
// closed right after it (the login exchange went without TLS; nothing else is sent).
[[nodiscard]] ConnectionHandle MYSQLCONNECT(const Value& host, const Value& user, const Value& password,
                                            const Value& port, const Value& flags, const Value& database,
                                            const ConnectOptions& options = {});
// Why MYSQLCONNECT refuses a port or flags argument: a number outside 0-65535 (port) or outside
// 0-4294967295 (flags), or one that is not finite, is never wrapped into range. "" when both
// are fine (a number's fraction is dropped; a non-number takes its default).
[[nodiscard]] std::string MYSQLCONNECTREFUSAL(const Value& port, const Value& flags);
// Closes a connection handle; 0 is accepted and does nothing.
void MYSQLCLOSE(ConnectionHandle h);
// Sends one statement, all its bytes (zero bytes included). 0 on success, 1 on any failure
// (and for handle 0).
[[nodiscard]] int MYSQLQUERY(ConnectionHandle h, std::string_view statement);
// The two halves of MYSQLQUERY, so that the caller may work while the server runs the
// statement: MYSQLSENDQUERY sends it (the whole text has been written when it returns), and
// MYSQLREADQUERYRESULT waits for the server's answer. Nothing else may be sent in between.
// 0 on success, 1 on any failure (and for handle 0).
[[nodiscard]] int MYSQLSENDQUERY(ConnectionHandle h, std::string_view statement);
[[nodiscard]] int MYSQLREADQUERYRESULT(ConnectionHandle h);
// Selects the default database. 0 on success, 1 on failure; a non-text name or handle 0
// selects nothing and fails.
[[nodiscard]] int MYSQLSELECTDB(ConnectionHandle h, const Value& database);
// Commit, rollback, ping: 0 on success, 1 on any failure; 1 for handle 0 without a call.
[[nodiscard]] int MYSQLCOMMIT(ConnectionHandle h);
[[nodiscard]] int MYSQLROLLBACK(ConnectionHandle h);
[[nodiscard]] int MYSQLPING(ConnectionHandle h);
// The error text and number of the last call on the connection ("" and 0 when there was
// none). For handle 0 they describe why the last call of this thread that should have given
// a handle gave none (a non-zero number); each thread has its own record.
[[nodiscard]] std::string MYSQLERROR(ConnectionHandle h);
[[nodiscard]] unsigned MYSQLGETERRNO(ConnectionHandle h);
// Starts the embedded server (server options and option groups are lists of texts; an absent
// list counts as empty) and connects to it; a later call with the same options and groups
// connects to the server already running, one with others is refused. 0 on any failure, and
// MYSQLERROR(0) then says why. Only the embedded build of the library can start one.
[[nodiscard]] ConnectionHandle MYSQLEMBEDDED(const Value& database, const ValueList& options, const ValueList& groups);
// Releases a stored result set and all its rows; 0 is accepted and does nothing.
void MYSQLFREERESULT(ResultHandle result);

// True when the last call on the connection found it gone: the server went away or was lost
// (2006, 2013, 2055, also after a read or write timeout), ended the session (1927) or is
// shutting down (1053); over TLS a cut-off stream shows as 2026 ("TLS/SSL error: unexpected
// eof while reading"), which counts too. False for handle 0.
[[nodiscard]] bool MYSQLCONNECTIONLOST(ConnectionHandle h);
// The character set the connection escapes for ("" for handle 0). It follows every change that
// the server reports (a SET NAMES sent as a statement included, see MYSQLSYNCCHARSET).
[[nodiscard]] std::string MYSQLCHARSET(ConnectionHandle h);
// Makes the character set the connection's own on both sides (SET NAMES and the escaping). 0 on
// success; non-zero (the error stays on the connection) for an unknown set, one the server
// does not take for a client (ucs2, utf16, utf32), or handle 0.
[[nodiscard]] int MYSQLSETCHARSET(ConnectionHandle h, const Value& charset);
// What MYSQLSYNCCHARSET found: `mismatch` is "" when the server reads the client's statements
// in the set the connection escapes for, else why not (when a call failed, its error stays on
// the connection); `followed` is true when the server reports changes of that set, so that the
// escaping follows a SET NAMES sent as a statement.
struct CharsetSync {
    std::string mismatch;
    bool followed = false;
};
// Brings a new connection's escaping in step with the server: sets the connection's own set on
// both sides again (a server may ignore the choice made when connecting), reads back which set
// the server now reads the statements in, and asks the server to report later changes of it
// (session tracking of character_set_client) where it tracks other variables but not this one.
[[nodiscard]] CharsetSync MYSQLSYNCCHARSET(ConnectionHandle h);

// Reads and releases every result that the last statement left unread on the connection,
// so that the next command is not out of sync. A result already taken is not touched.
void MYSQLDISCARDRESULTS(ConnectionHandle h);
// Moves past the leading results of a text of several statements that carry no rows, so that
// the next result with rows (if any) is the one that a store takes. 0 when they all succeeded,
// else the status of the failing one (its error stays on the connection).
[[nodiscard]] int MYSQLSKIPNOROWRESULTS(ConnectionHandle h);
// The rows that the last statement on the connection (one that succeeded) matched: for an
// UPDATE every row its condition found, also those that already held the new values; for a
// statement that reports no such count (DELETE, a one-row INSERT) the rows affected. -1 for
// handle 0, a statement that returned rows, or when the library knows no count.
[[nodiscard]] long long MYSQLMATCHEDROWS(ConnectionHandle h);
// The warnings that the last statement on the connection left (0 for handle 0).
[[nodiscard]] unsigned MYSQLWARNINGCOUNT(ConnectionHandle h);

// --- Result-set calls ---

// Stores the complete result of the last statement; 0 when there is none, storing failed or
// the handle is 0.
// The caller owns the handle and releases it once with MYSQLFREERESULT.
[[nodiscard]] ResultHandle MYSQLSTORERESULT(ConnectionHandle h);
// Column count of the last statement on the connection (0 for a statement without rows).
[[nodiscard]] unsigned MYSQLFIELDCOUNT(ConnectionHandle h);
// Whether a store that gave no result (MYSQLSTORERESULT 0) lost rows that the statement was
// sending, so that the caller reports it (CheckError) as a failed read, never as an empty
// result: the statement has columns, or the connection holds an error (the connection lost
// while the rows came, which also clears the column count; the statement or the connection
// killed in the middle; a read timeout). False for a statement without rows, and for handle 0.
[[nodiscard]] bool MYSQLSTOREFAILED(ConnectionHandle h);
// Row count of a stored result (0 for handle 0).
[[nodiscard]] std::uint64_t MYSQLNUMROWS(ResultHandle result);
// Sets the row cursor to a 0-based row; at or past the row count the next fetch finds no row.
// The offset is taken as a 32-bit number widened unsigned (-1 lands past every row).
void MYSQLDATASEEK(ResultHandle result, long long offset);
// The row at the cursor as an array of texts (SQL NULL as ""), moving the cursor on; an array
// of nils past the last row (and for handle 0). `count` < 0 takes the result's column count;
// a smaller count takes the first `count` values, a larger one pads the row with nils.
[[nodiscard]] Value MYSQLFETCHROW(ResultHandle result, long count = -1);

// The description of one result column.
struct FieldStructure {
    std::string name;       // the alias when there is one; folded to lower case unless case-sensitive
    std::string table;      // the table (alias) of the column, "" for a computed one; folded alike
    std::string def;        // the default value text, "" when there is none
    int type = 0;           // the MySQL column type number
    int length = 0;         // declared display width (4294967295 reads as -1)
    int maxLength = 0;      // widest value of the column in this result, in bytes
    int flags = 0;          // column flag bits (2 primary key, 8 non-unique index, 512 auto-increment...)
    int decimals = 0;
    char letter = 'U';      // the column type letter
    int charBytes = 1;      // bytes a character of the column's text can take (widths are in bytes)
    int charsetNr = 0;      // the column's character set number (63: binary)
    // Where the column's values come from, as the server reports them (never folded): the
    // column's name in its table (beneath an alias), that table's name (beneath an alias; a
    // view's own name) and the table's database. All "" for a column with no table column
    // behind it (an expression, an aggregate, a column of a UNION).
    std::string orgName;
    std::string orgTable;
    std::string db;
    // The nine-element field structure record: name to letter, in the order above (the
    // members after the letter are not part of it).
    [[nodiscard]] Value asValue() const;
};
// The column type letter of a MySQL column type number.
[[nodiscard]] char MYSQLTYPELETTER(int type) noexcept;
// The structure list of a stored result (empty for handle 0). Names are folded to lower case
// unless `caseSensitive`. With the connection that made the result, charBytes tells how many
// bytes a character takes. A call may come at any time and as often as wanted: a second call
// on the same result gives the same list again, and no call moves the row cursor (the widest
// values are measured over all rows, and the cursor is put back where it was).
[[nodiscard]] std::vector<FieldStructure> MYSQLRESULTSTRUCTURE(ResultHandle result, bool caseSensitive = false,
                                                             ConnectionHandle hMysql = {});
// Bitwise AND of two 32-bit numbers.
[[nodiscard]] constexpr long MYAND(long a, long b) noexcept {
    return static_cast<long>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}
// Searches one column (1-based) of a stored result for a text, letter case aside, over the
// rows first to last (1-based, both included; 0 for "from the first" / "to the last"). In prefix
// mode a value matches when it begins with the text; otherwise when it equals the text (an
// empty or NULL value matches only the empty text). Returns the 1-based row, 0 when none, and
// 0 without a search for a column outside 1 to the result's column count.
[[nodiscard]] std::uint64_t MYSEEK(ResultHandle result, long column, std::string_view text, std::uint64_t first = 0,
                                   std::uint64_t last = 0, bool prefix = false);
// The match of MYSEEK for one value (NULL: the empty value).
[[nodiscard]] bool MYSEEKMATCH(std::string_view value, std::string_view text, bool prefix) noexcept;

// Starts reading the rows of the last statement one at a time as the server sends them
// (mysql_use_result), so that no more than one row is held. Until MYSQLNEXTROW has given the
// last row or the result is released, the connection takes no other statement. 0 when there
// is none, it could not be started or the handle is 0. The caller owns the handle and
// releases it once with MYSQLFREERESULT, which first reads away the rows not yet read.
[[nodiscard]] ResultHandle MYSQLUSERESULT(ConnectionHandle h);
// One row of a result, valid until the next row is asked for or the result is released.
struct RowView {
    const char* const* values = nullptr;
    const unsigned long* lengths = nullptr;
    unsigned columns = 0;
    [[nodiscard]] bool isNull(unsigned c) const noexcept { return c >= columns || !values[c]; }
    [[nodiscard]] std::string_view value(unsigned c) const noexcept {
        return isNull(c) ? std::string_view() : std::string_view(values[c], lengths[c]);
    }
};
// The next row of a result (read row by row, or stored); false after the last row and on a
// failure (then the connection's error number, MYSQLGETERRNO, is not 0). False for handle 0.
[[nodiscard]] bool MYSQLNEXTROW(ResultHandle result, RowView& row);

// Owns a result (stored, or read row by row) and releases it exactly once (MYSQLFREERESULT);
// movable, not copyable.
class StoredResult {
public:
    StoredResult() noexcept = default;
    explicit StoredResult(ResultHandle h) noexcept : h_(h) {}
    StoredResult(StoredResult&& o) noexcept : h_(o.release()) {}
    StoredResult& operator=(StoredResult&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    StoredResult(const StoredResult&) = delete;
    StoredResult& operator=(const StoredResult&) = delete;
    ~StoredResult() { reset(); }
    [[nodiscard]] ResultHandle get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return static_cast<bool>(h_); }
    ResultHandle release() noexcept {
        const ResultHandle h = h_;
        h_ = {};
        return h;
    }
    void reset(ResultHandle h = {}) noexcept {
        MYSQLFREERESULT(h_);
        h_ = h;
    }

private:
    ResultHandle h_;
};

// A position into a stored result that moves to any row without walking the result from its
// start: the next and the current row are found at once, other rows through an index of row
// positions built on the first jump. Must not outlive the result; other cursor calls on the
// same result (MYSQLDATASEEK, MYSQLFETCHROW, MYSEEK) do not disturb it.
class RowCursor {
public:
    RowCursor() = default;
    explicit RowCursor(ResultHandle result);
    // Makes the 1-based row n current; false (and no current row) when there is no such row.
    bool seek(std::uint64_t n);
    [[nodiscard]] bool hasRow() const noexcept { return row_ != nullptr; }
    [[nodiscard]] unsigned columns() const noexcept { return columns_; }
    // The value of a 0-based column of the current row, as the server sent it.
    [[nodiscard]] std::string_view value(unsigned column) const noexcept {
        if (!row_ || column >= columns_ || !row_[column]) return {};
        if (!rowLengths_) return {row_[column], lengths_[column]};
        // Read off the row: the value ends a byte before the next one that is not NULL begins
        // (the row's last pointer marks the end of its last value; see result.cpp).
        unsigned next = column + 1;
        while (!row_[next]) ++next;
        return {row_[column], static_cast<std::size_t>(row_[next] - row_[column] - 1)};
    }
    [[nodiscard]] bool isNull(unsigned column) const noexcept { return !row_ || column >= columns_ || !row_[column]; }

private:
    void fetchAt(void* offset);
    ResultHandle result_;
    unsigned columns_ = 0;
    std::uint64_t current_ = 0;  // 1-based, 0: none
    void* currentOffset_ = nullptr;  // the stored row in the result's list of rows
    void* nextOffset_ = nullptr;
    char** row_ = nullptr;
    bool rowLengths_ = false;  // lengths read off the row itself (see result.cpp), else lengths_
    std::vector<unsigned long> lengths_;
    std::vector<void*> index_;  // row positions, built on the first jump
};

// --- Prepared statement calls ---

// Prepares a statement text with "?" placeholders on the connection. 0 for handle 0 or when
// no statement could be made; a text the server refused still gives the handle, and
// MYSQLSTMTERRNO tells why. The caller owns the handle and releases it once with MYSQLSTMTCLOSE, also after the connection
// was closed (the handle then only frees its memory).
[[nodiscard]] StatementHandle MYSQLSTMTPREPARE(ConnectionHandle h, std::string_view text);
// Releases a prepared statement; 0 is accepted and does nothing.
void MYSQLSTMTCLOSE(StatementHandle s);
// The number of placeholders of the prepared text (0 for handle 0).
[[nodiscard]] unsigned MYSQLSTMTPARAMCOUNT(StatementHandle s);
// Whether a Value can be bound to a placeholder: 0 when it can, else the internal code that
// refuses it (kNoSqlLiteral for a NaN or infinite number, kBadArgument for an array, hash,
// callback or object other than SqlNull()).
[[nodiscard]] long MYSQLSTMTBINDREFUSAL(const Value& value) noexcept;
// Binds one Value to each placeholder by its type and executes, never putting a value into
// SQL text: a text as its bytes (MYSQL_TYPE_STRING with its exact length, zero bytes kept); an
// integer as LONGLONG; a number with decimals as its decimal text (the number text form) and
// one with exact digits as those digits, both under NEWDECIMAL, so that nothing is rounded in
// binary; another floating-point number (no decimals, more digits than a DECIMAL holds, or a
// text of its decimals that would not give the same double back) as DOUBLE; a date as DATE, the empty date as NULL; a logical as the TINY 1 or 0; nil and
// SqlNull() as NULL. A statement that returns rows has them stored in client memory
// afterwards. 0 on success; 1 on failure (the error is on the statement); 2 without a call
// when the value count differs from the placeholder count or a value cannot be bound
// (MYSQLSTMTBINDREFUSAL); 1 for handle 0.
[[nodiscard]] int MYSQLSTMTEXECUTE(StatementHandle s, const Value& values);
// Whether the connection's server executes a prepared statement over arrays of rows in one
// command (MariaDB 10.2.7 and later; never MySQL). False for handle 0.
[[nodiscard]] bool MYSQLSTMTARRAYSUPPORTED(ConnectionHandle h);
// Bytes an array execution takes on the wire for one command of `params` placeholders before
// its rows, and at most for one row of values (each value's indicator included).
[[nodiscard]] std::size_t MYSQLSTMTARRAYHEADBYTES(unsigned params) noexcept;
[[nodiscard]] std::size_t MYSQLSTMTARRAYROWBYTES(const ArrayData& row) noexcept;
// Executes the statement once over rows[first] .. rows[first + count - 1] bound as arrays
// (column by column, a NULL by its indicator), each value bound as MYSQLSTMTEXECUTE binds it.
// One command takes the rows from `first` on while each column keeps one bound type (a NULL
// fits any): at least one row, and `taken` tells how many it took. The arrays are held only
// for the call. 0 on success; 1 on failure (the error is on the statement); 2 without a call
// when a row is not a list of one value per placeholder or holds a value that cannot be bound,
// or the range is empty or past the rows; 1 for handle 0.
[[nodiscard]] int MYSQLSTMTEXECUTEARRAY(StatementHandle s, const ArrayData& rows, std::size_t first, std::size_t count,
                                        std::size_t& taken);
// The error number and text of the last call on the statement (0 and "" when none).
[[nodiscard]] unsigned MYSQLSTMTERRNO(StatementHandle s);
[[nodiscard]] std::string MYSQLSTMTERROR(StatementHandle s);
// Rows the last execution changed, inserted or deleted (-1 for handle 0 or when unknown).
[[nodiscard]] long long MYSQLSTMTAFFECTEDROWS(StatementHandle s);
// The AUTO_INCREMENT value the last execution generated (0: none).
[[nodiscard]] std::uint64_t MYSQLSTMTINSERTID(StatementHandle s);
// The column descriptions of the statement's rows as a result without rows (0 for a statement
// that returns none); the caller releases it with MYSQLFREERESULT. Read it with
// MYSQLRESULTSTRUCTURE.
[[nodiscard]] ResultHandle MYSQLSTMTRESULTMETADATA(StatementHandle s);
// The number of stored rows of the last execution (0 for none).
[[nodiscard]] std::uint64_t MYSQLSTMTNUMROWS(StatementHandle s);
// The next stored row of the last execution, one Value per column of `columns` (the
// statement's description): SQL NULL as nil; integer columns as integers (an unsigned one
// beyond INT64_MAX by its exact digits), FLOAT and DOUBLE as floating-point numbers (a FLOAT
// by the shortest decimal that gives its value back), DATE as a date (the zero date as the
// empty date), every other column as the text the server sends in a query's rows (DECIMAL
// digits, DATETIME and TIME texts, bytes of binary and BIT columns). Nil when no row is left
// or the fetch failed (MYSQLSTMTERRNO tells).
[[nodiscard]] Value MYSQLSTMTFETCH(StatementHandle s, const std::vector<FieldStructure>& columns);

// --- Catalogue listing calls ---

// The names of the databases the account can see, or of the tables of the connection's
// current database, in the server's order; an empty list when nothing matched, there is no
// connection (handle 0, no call) or the server refused (its error stays on the connection).
// The pattern is a LIKE pattern ("%" any run, "_" one character); a non-text lists all. It is
// escaped with the connection before it is sent, so a quote in it is an ordinary character,
// and sent whole at any length (SHOW DATABASES / SHOW TABLES with LIKE).
[[nodiscard]] Value MYSQLLISTDBS(ConnectionHandle h, const Value& pattern = {});
[[nodiscard]] Value MYSQLLISTTBLS(ConnectionHandle h, const Value& pattern = {});
// The field list of a table (column descriptions with defaults, no rows) as a result handle
// that the caller releases with MYSQLFREERESULT; 0 on failure, and without a call for handle
// 0 or a table name that is not text. The table name and the pattern (a LIKE pattern: "%" any
// run, "_" one character, a backslash before either makes it plain; a non-text lists all) go
// to the server as the field-list command's own arguments, not as SQL text, so they are not
// escaped: a quote in them is an ordinary character. Each ends at its first zero byte.
[[nodiscard]] ResultHandle MYSQLLISTFIELDS(ConnectionHandle h, const Value& table, const Value& pattern = {});

// --- Escaping and helper calls ---

// Escapes a text for the connection (its character set and the server's quoting mode), so
// that between single quotes it forms one string literal whose value is the text. "" for an
// empty or non-text input, without a library call. With handle 0 it falls back to VAL2ESCAPE,
// the escaping that knows no connection, with the limits given there.
[[nodiscard]] std::string MYSQLESCAPE(const Value& text, ConnectionHandle h);
// The text as one string literal for the connection: MYSQLESCAPE's form between single quotes
// ("''" for an empty or non-text input). Every escaped literal the library writes is made here.
[[nodiscard]] std::string MYSQLQUOTE(const Value& text, ConnectionHandle h);
// The same without a connection: a backslash before every quote, double quote, backslash, NUL,
// line feed, carriage return and Ctrl-Z. Safe only while the server takes backslash escapes
// (not NO_BACKSLASH_ESCAPES) and the connection's set has no multi-byte character with a byte
// below 0x80 (utf8mb4, latin1: yes; gbk, big5, sjis, cp932, gb18030: not for bytes >= 0x80).
[[nodiscard]] std::string VAL2ESCAPE(const Value& text);
// Appends the escaped form of VAL2ESCAPE to `out`, without a Value or a buffer of its own:
// the backslash form, the same whatever a connection's quoting mode (NO_BACKSLASH_ESCAPES);
// safe for ASCII-compatible character sets such as utf8mb4 and latin1.
void VAL2ESCAPEAPPEND(std::string& out, std::string_view text);
// The whole content of a regular file, bytes as stored; "" when the name is not a non-empty
// text, the file cannot be opened, is empty, is no regular file (a directory, FIFO, socket or
// device), is 4 GiB or larger, or fails part way. Never waits for a writer; the file is
// always closed again.
[[nodiscard]] std::string V_READFILE(const Value& fileName);

}  // namespace vardane
