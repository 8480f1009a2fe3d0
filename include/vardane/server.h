// TVardaneSrv: the server object. One client connection and its settings, the registry of
// the query objects that work on it, error routing and reconnection, statements, statement
// lists in one transaction, inserts and updates built from column and value lists, database,
// table, index and user administration, and backup to and restore from a dump file.
//
// Names are SQL text: database, table, column, index and engine names go into statements as
// the program writes them (never quoted; folded to lower case in the case-insensitive mode),
// and a name that is not a plain identifier is refused before anything is sent. A database or
// table name that folding would change is used as given (trimmed) where the server holds an
// object of exactly that name, so that folding never reaches another object (`T` beside `t`). Conditions,
// clause texts, table options, privilege texts and WITH texts are SQL text by design. Values
// are always escaped with the connection; a caller that writes its own SQL text escapes a
// value with ESCAPEDVALUE2SQL(value, server.hMysql()).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "vardane/binding.h"
#include "vardane/error.h"
#include "vardane/value.h"

namespace vardane {

class TVardaneSrv;
class TVardaneQry;
class TVardaneStmt;
class Transaction;

// What the server object needs of a query object that works on it: its number, releasing its
// result, and running its SELECT again after a reconnect. The query object implements it; the
// server object knows the queries in its registry only through it.
class QueryLink {
public:
    [[nodiscard]] virtual long LinkId() const noexcept = 0;
    virtual void LinkRelease() noexcept = 0;
    virtual void LinkRefresh() = 0;

protected:
    QueryLink() = default;
    QueryLink(const QueryLink&) = default;
    QueryLink& operator=(const QueryLink&) = default;
    ~QueryLink() = default;
};

// A progress callback: a step number or position first, then what the step passes along
// (Backup: (2, table, n, i); Restore: (3, table, lines, k); MultiQuery: the position alone).
// A callable that takes only the number works too; the further values are then dropped.
class ProgressCallback {
public:
    ProgressCallback() = default;
    ProgressCallback(std::nullptr_t) {}
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, ProgressCallback> && std::is_invocable_v<F&, long, Args>)
    ProgressCallback(F f) : f_(std::move(f)) {}
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, ProgressCallback> && !std::is_invocable_v<F&, long, Args> &&
                 std::is_invocable_v<F&, long>)
    ProgressCallback(F f) : f_([g = std::move(f)](long step, Args) mutable { g(step); }) {}

    void operator()(long step, std::initializer_list<Value> more = {}) const {
        f_(step, Args(more.begin(), more.size()));
    }
    explicit operator bool() const noexcept { return static_cast<bool>(f_); }

private:
    std::function<void(long, Args)> f_;
};

class TVardaneSrv {
public:
    // Called by CheckError instead of raising: (server, error number, internal flag, extra text);
    // the extra text is nil when there was none. It never carries a password.
    using ErrorCallback = std::function<void(TVardaneSrv&, long nError, bool internal, const Value& extra)>;

    // Connects with the settings and returns the object. `options` gives the timeouts, the
    // character set and TLS (kept in the members below for every later connection). A failed
    // connection is reported through CheckError: the client library's error; 9027 for a port
    // outside 0-65535 or flags outside 0-4294967295 (nothing is connected); 9031 when the
    // server does not read the client's statements in the connection's character set. When the
    // report returns (an error callback, or a handler that returns), the object comes back with
    // lError true and hMysql() 0.
    [[nodiscard]] static std::unique_ptr<TVardaneSrv> New(const Value& host, const Value& user, const Value& password,
                                                          const Value& port, const Value& flags, const Value& database,
                                                          ErrorCallback onError = {}, const ConnectOptions& options = {});

    // Starts the MariaDB server inside this process (database, server options such as
    // "--datadir=..." and option groups, each list optional) and connects to it. Needs the
    // embedded build of the library; a failed start is reported through CheckError and gives
    // an object with lError true and hMysql() 0. An embedded object does not reconnect.
    [[nodiscard]] static std::unique_ptr<TVardaneSrv> Embedded(const Value& database, const ValueList& options = {},
                                                               const ValueList& groups = {}, ErrorCallback onError = {});

    TVardaneSrv(const TVardaneSrv&) = delete;
    TVardaneSrv& operator=(const TVardaneSrv&) = delete;
    // Releases what End releases; queries still alive afterwards no longer have a server.
    ~TVardaneSrv();

    // Last query number handed out, shared by every server object of the process (0: none yet).
    [[nodiscard]] static long nQueryId() noexcept;

    // --- settings and callbacks (the caller may change them) ---
    ErrorCallback bOnError;
    ProgressCallback bOnBackUp;
    ProgressCallback bOnRestore;
    ProgressCallback bOnMultiQry;
    ProgressCallback bOnBulkInsert;
    // BulkInsert sends its rows as arrays bound to one prepared INSERT where the server takes
    // them (MariaDB 10.2.7 and later); false, or a server without them, sends multi-row INSERT
    // texts instead.
    bool lBulkArrays = true;
    Value cDBName;
    Value cPassword;
    Value cHost;
    Value cUser;
    bool lReConnect = false;  // reconnect on a lost connection (error 2006); true after New
    bool lError = false;      // the last check found an error
    Value nFlags;
    Value nPort;
    // Settings of every connection the object opens (New, ReConnect): connect, read and write
    // timeouts (0: no limit) and the character set (SetCharset changes it on the connection too).
    std::chrono::seconds nConnectTimeout = ConnectOptions{}.connectTimeout;  // 10 s
    std::chrono::seconds nReadTimeout = ConnectOptions{}.readTimeout;        // 600 s
    std::chrono::seconds nWriteTimeout = ConnectOptions{}.writeTimeout;      // 60 s
    std::string cCharset = ConnectOptions{}.charset;                         // utf8mb4
    // TLS of every TCP connection the object opens (see SslMode and ConnectOptions); a
    // reconnect uses the same. The local socket ("localhost") goes without TLS.
    SslMode nSslMode = ConnectOptions{}.sslMode;  // preferred
    std::string cSslCa;
    std::string cSslCapath;
    std::string cSslCert;
    std::string cSslKey;
    std::string cSslCipher;
    std::string cSocket;  // the Unix socket of a local server ("" : the default; see ConnectOptions)

    // --- state the object relies on (read-only) ---
    // The connection handle; 0 after End or a failed creation.
    [[nodiscard]] ConnectionHandle hMysql() const noexcept { return hMysql_; }
    // Code of the last internal error (9000 and up); 0 until the first; never cleared.
    [[nodiscard]] long nInternalError() const noexcept { return nInternalError_; }
    // Open queries in order of registration (not owned).
    [[nodiscard]] const std::vector<QueryLink*>& aQueries() const noexcept { return aQueries_; }

    // --- connection and errors ---
    // Opens a new connection with the object's timeouts and character set; each nil argument is
    // replaced by the stored setting. Stores nothing and checks nothing (New and ReConnect check
    // theirs). A failed connection still yields a non-zero handle, which the caller owns.
    [[nodiscard]] ConnectionHandle Connect(const Value& host = {}, const Value& user = {}, const Value& password = {},
                                           const Value& port = {}, const Value& flags = {},
                                           const Value& database = {});
    // Closes the current connection, opens a new one with the stored settings and, when it is
    // up, refreshes every registered query on it. A failure to connect is reported as for New;
    // false then. Nothing that failed before is sent again.
    bool ReConnect();
    // Closes the connection and ends every registered query. Harmless when already ended.
    void End();
    // Decides and routes an error of the call at hand: the given number, else the connection's
    // error number, else an internal code that this call set with ReportInternal. Nothing is
    // reported when none of them is there (an earlier call's code is never reported again).
    // On 2006 (lReConnect set, not already reconnecting) it reconnects without a report of its
    // own, and then reports 9029 (the connection was lost and opened again; the call did not
    // run), or the failure to reconnect. A loss met while a reconnect runs (a query's refresh
    // on a server that is still gone) is reported, not repaired: reconnects never nest.
    // Reports go to bOnError when it is set, else the error record is raised through
    // ErrorBlock.
    void CheckError(const Value& nError = {}, const Value& extra = {});
    // Reports an internal error of the call at hand: sets nInternalError, then checks with the
    // number 0 (the code is what is reported) or, with `connectionFirst`, with none (an error
    // that the connection holds is reported in its place).
    void ReportInternal(long code, const Value& extra = {}, bool connectionFirst = false);
    // The connection's error text; without a connection, why this object has none (its own
    // failure to connect, or "no connection"), never another object's failure. While an
    // internal error is being reported (inside bOnError or the handler), the text of its code
    // (InternalErrorText), so that a callback that prints ErrorTxt() prints what went wrong.
    [[nodiscard]] std::string ErrorTxt() const;
    // Clears lError and returns the connection's error number; without a connection the number
    // of this object's own failure to connect (2000 when there was none).
    long ErrorNo();
    // True when the connection answers; else reports through CheckError (which reconnects on
    // 2006) and returns false.
    bool Ping();
    // Makes the character set the connection's on both sides (SET NAMES and the escaping) and
    // keeps it in cCharset for later connections. False (reported) when the server refuses it
    // or there is no connection. A SET NAMES sent as a statement is followed as well: the
    // server reports the change and the escaping goes with it.
    bool SetCharset(const Value& charset);

    // --- the query registry ---
    // Next query number: 1, 2, ... across all server objects of the process.
    static long GetQueryId();
    QueryLink& AddQuery(QueryLink& query);
    // Frees the result of the registered query with that number and drops it from the registry.
    void CloseQuery(long nQryId);
    void CloseAllQuery();
    // A life token that the query objects watch: it expires when this object is destroyed.
    [[nodiscard]] std::weak_ptr<TVardaneSrv* const> LifeToken() const noexcept { return life_; }

    // --- statements ---
    // Sends one statement. False (after CheckError) when it is empty, there is no connection or
    // the server refused it. Rows it returns stay for a query object to store, and are read
    // away before the next statement is sent. Refused with 9031, so that the escaping stays in
    // step with the server: a statement that names session_track_system_variables (other than
    // SELECT and SHOW), through which the escaping follows the character set; and on a server
    // that does not report changes of the set (none, or no session tracking), a statement that
    // changes it (SET NAMES, SET CHARACTER SET, character_set_client). SetCharset changes it.
    bool SqlQuery(const Value& statement);
    bool Execute(const Value& statement) { return SqlQuery(statement); }
    // Runs a list of statements in order, inside one transaction unless `transaction` is false,
    // calling the progress callback with the position of each statement after it ran. Ends the
    // run, with false, a rollback (pending rows read away first) and internal error 9025 with
    // the statement's text: without bOnError, the first error that reaches the error handler;
    // always, a lost connection (no further statement is sent; the server has already rolled
    // back), a failed BEGIN or COMMIT ("COMMIT" is the text then) and a runtime error in the
    // progress callback. With bOnError set, a statement that fails on a live connection is
    // reported and the run goes on and commits the rest: not all or nothing then.
    // While a Transaction guard is active it is refused (9042, nothing sent): its BEGIN, or the
    // rollback of an aborted run, would end the guard's transaction.
    // The list is taken by value on purpose: the progress callback runs the caller's code while
    // the run walks the list, and the run keeps the list it was given should that code assign
    // the caller's variable.
    bool MultiQuery(ValueList statements, bool transaction = true, ProgressCallback onProgress = {});
    // Inserts rows (a list of lists of Values, each parallel to the column list) into a table
    // in multi-row INSERT statements, each under the server's max_allowed_packet, all in one
    // transaction: true when every row was inserted and committed; on any failure nothing of
    // the call is kept (rolled back, or rolled back by the server on a lost connection, which
    // is reported and not opened again for the rest), also with bOnError set. Inside an open
    // transaction (a Transaction guard) the rows go in under a savepoint and are committed
    // with that transaction. Checked before anything is sent: table and column names as
    // Insert checks them (9026), a row whose length differs from the column list (9009, its
    // number), a value without an SQL literal (9037) or of no scalar type (9027), a row that
    // cannot fit in one statement (9041). Texts go in byte for byte (never trimmed), nil as
    // NULL, other values as Insert writes them. bOnBulkInsert is called with (1, rows) before
    // the first batch, (2, rows inserted, rows) after each batch and (3, rows) after the
    // commit; `cancel`, read before each batch, stops the run: rolled back, (0), false, no
    // report. No more than one batch is held at a time (see lBulkArrays for how it is sent).
    // The rows are taken by value on purpose: bOnBulkInsert runs the caller's code between the
    // batches, and the run keeps the rows it was given should that code assign the caller's
    // variable.
    bool BulkInsert(const Value& table, const ValueList& columns, ValueList rows, bool& cancel);
    bool BulkInsert(const Value& table, const ValueList& columns, ValueList rows);
    // Inserts one row from a column list and a parallel value list. Table and column names
    // must be plain identifiers (9026); a NaN or infinite number is refused (9037).
    bool Insert(const Value& table, const ValueList& columns, const ValueList& values);
    // Updates rows from a column list and a parallel value list; an element {value, true} adds
    // to a number column or appends to a text column. The condition is SQL text ("" : all rows).
    // The table may be named with its database (db.table). A NaN or infinite number: 9037.
    bool Update(const Value& table, const ValueList& columns, const ValueList& values, const Value& condition = {});
    // Sends "BEGIN"; refused (9042) while a Transaction guard is active, whose work it would
    // commit.
    bool BeginTransaction();
    // 0 committed / rolled back, 1 failed or no connection (never another number). Neither
    // reports.
    int CommitTransaction();
    int RollBack();

    // A server-side prepared statement of a text with "?" placeholders (vardane/statement.h),
    // valid on this connection until End or a reconnect. nullptr when the text is empty (9006),
    // there is no connection or the server refused the text (reported through CheckError).
    [[nodiscard]] std::unique_ptr<TVardaneStmt> Prepare(const Value& text);

    // --- query objects (defined with the query object) ---
    // A new query object on this server object, loaded with the SELECT text.
    [[nodiscard]] std::unique_ptr<TVardaneQry> Query(const Value& text);
    // A query object on the SELECT built from the clauses; the caller owns it.
    [[nodiscard]] std::unique_ptr<TVardaneQry> SelectTable(const ValueList& columns = {}, const ValueList& tables = {},
                                                           const Value& where = {}, const Value& group = {},
                                                           const Value& having = {}, const Value& order = {},
                                                           const Value& limit = {}, bool rollup = false);
    // The rows the query's SELECT gives without its limit; 0 and internal error 9019 without a
    // query. The query's clauses are left as they were.
    Value GetRowsFromQry(TVardaneQry* query);

    // --- databases and tables ---
    // Each method below that names a database, table, column, index or engine refuses a name
    // that is not a plain identifier (9026, nothing sent) and returns its failure value.
    // Creates a database (not selected afterwards); false when refused.
    bool DBCreate(const Value& name, bool ifNotExists = true, const Value& charset = {}, const Value& collation = {});
    // Whether a database of exactly that name exists (the name is not a pattern).
    bool DBExist(const Value& name);
    // Drops a database; cDBName stays. False when refused.
    bool DeleteDB(const Value& name, bool ifExists = false);
    // Selects the current database; false (9000 for an empty name) when refused.
    bool SelectDB(const Value& name);
    // Names matching a LIKE pattern (none: all), as an array of texts.
    Value ListDBs(const Value& pattern = {});
    Value ListTables(const Value& pattern = {});
    // Whether a table of exactly that name exists in the current database.
    bool TableExist(const Value& name);
    // Drops a table or a list of tables (an empty list: 9021); false when refused.
    bool DeleteTables(const ValueList& names, bool ifExists = false);
    // Changes a table's engine; false when refused, also when the server keeps the table's
    // engine with a warning (an unknown or disabled engine on a server without
    // NO_ENGINE_SUBSTITUTION): reported as the server's error 1286 with its warning text.
    bool ChangeEngine(const Value& table, const Value& engine);
    // Changes the engine of every base table of the current database; each failure is reported.
    void ChangeEngineAll(const Value& engine);
    // Optimises a table ("": every base table); error rows of the server are reported.
    void Compact(const Value& table = "");
    // The next auto-increment value of a table of the current database, 0 when none (9018
    // without a current database). The current database is the same afterwards.
    Value GetAutoIncrement(const Value& table = "");
    // Whether the column (by its exact name) is the table's auto-increment column; false for a
    // missing column or a refused field list.
    bool IsAutoIncrement(const Value& column, const Value& table);
    // One field structure per column of the table, in column order; empty when refused. For
    // db.table the columns come from an empty SELECT of it, which carries no default values.
    std::vector<FieldStructure> TableStructure(const Value& table);
    // The row count of a table; nil when it could not be read.
    Value GetRowsFromTable(const Value& table);
    // The greatest value of a column of a table, or `notFound`.
    Value LastDownData(const Value& table = "", const Value& column = "", const Value& notFound = {});

    // --- table creation and structure ---
    // Creates a table from column entries {name, type letter, length, decimals, not null,
    // default}; keys name columns of the entries. With `check`, a faulty entry (9001, 9002) or a
    // key that is no column (9003 to 9005) is reported and nothing is sent. False when refused.
    // Without `check` an element that an entry lacks reads as nil: no name is refused (9026),
    // no type letter gives char, no length empty parentheses where the type takes one (which
    // the server refuses), no decimals none, no not-null flag a column that takes NULL, no
    // default none.
    // The options text is SQL text, folded like a name outside its quotes only (string literals
    // and quoted names keep their letters); a NaN or infinite default: 9037, nothing sent.
    bool CreateTable(const Value& table, const ValueList& structure, const ValueList& primaryKey = {},
                     const ValueList& uniqueKey = {}, const Value& autoIncrement = {}, const Value& options = {},
                     bool ifNotExists = true, bool check = true);
    // The statement that creates the table, on one line; "" when it cannot be read (a missing
    // table: the server's refusal is reported). It is read under the plain sql_mode, and the
    // session's mode is put back however the call is left.
    std::string CreateInfo(const Value& table = "");
    // Adds an index over columns (a name, or {name, 1 ASC / 2 DESC}); kind 0 index, 1 unique,
    // 2 fulltext, 3 spatial, 4 primary key; method 0 none, 1 BTREE, 2 HASH, 3 RTREE. No
    // columns, or a kind, method or order out of range: 9027, nothing sent. A FULLTEXT index
    // takes no method and a SPATIAL one only RTREE, which it is without a method clause;
    // other methods for them: 9027, nothing sent.
    bool CreateIndex(const Value& name, const Value& table, const ValueList& columns, long kind = 0, long method = 0);
    // Drops an index by name, or the primary key when `primary` is true («ALTER TABLE t DROP
    // PRIMARY KEY»; the name is not used then).
    bool DeleteIndex(const Value& name, const Value& table, bool primary = false);

    // --- users and privileges ---
    // Grants privileges (default "ALL PRIVILEGES") on a database ("*": all) to user@host
    // (default host: cHost). The database is a name, any but one with a backslash or a zero
    // byte (9026), quoted where needed, its "_" and "%" escaped: the grant names that one
    // database. Privileges, a text or a list, are privilege names only, the column privileges
    // optionally with a column list; the WITH text holds only GRANT OPTION and the resource
    // limits (MAX_QUERIES_PER_HOUR n, MAX_UPDATES_PER_HOUR n, MAX_CONNECTIONS_PER_HOUR n,
    // MAX_USER_CONNECTIONS n, MAX_STATEMENT_TIME seconds), separated by blanks, and is sent in
    // upper case; anything else: 9026, nothing sent. An account is created only with a
    // password; the password is used exactly as given (a zero byte in it: 9027), goes to a
    // MariaDB server as its hash, and never appears in a report. False, without a report, for
    // a missing host, user or database.
    bool AddUser(const Value& host = {}, const Value& user = {}, const Value& password = {},
                 const Value& database = {}, bool create = false, const ValueList& privileges = {},
                 const Value& with = {});
    // Renames user@host to newUser@host; account names are texts, trimmed and sent as values
    // (escaped, case kept). A name that is no text: 9027; a blank one (the anonymous account):
    // false without a report; nothing sent either way.
    bool RenameUser(const Value& user, const Value& host, const Value& newUser);
    // Sends "DROP USER " and the text exactly as given: SQL text in the server's account
    // syntax, such as «'bob'@'localhost'», «IF EXISTS 'a'@'%', 'b'@'%'». Nothing in it is
    // escaped or checked: a name from outside goes in through ESCAPEDVALUE2SQL, and on a
    // connection with CLIENT_MULTI_STATEMENTS a ";" in the text starts another statement.
    bool DropUser(const Value& account);
    // Privilege names in upper case: 1 admin, 2 (default) all but server, 3 table, 4 every row.
    Value GetPrivileges(const Value& kind = {});
    // Revokes privileges (checked as AddUser checks them) on a database ("*": all) from
    // user@host; all privileges take the grant option too. False, without a report, for a
    // missing host or user.
    bool RevokePrivileges(const Value& host = {}, const Value& user = {}, const Value& database = {},
                          const ValueList& privileges = {});

    // --- backup and restore ---
    // Writes the tables of the current database into a dump file; true only when the file was
    // written in full (false too when a row's line is longer than the server's packet: reported,
    // the file kept whole). `cancel` is read between steps; bOnBackUp may set it. Page size: the
    // rows between two progress calls, nil for 500, else a whole number of at least 1 (9027
    // otherwise). A table without rows gets no LOCK TABLES and no INSERT line, only its UNLOCK
    // TABLES. The list is taken by value on purpose: the run keeps it as its own (moved in, not
    // copied again) while bOnBackUp runs the caller's code.
    bool Backup(ValueList tables, const Value& file, bool structure, bool overwrite, const Value& pageSize,
                const Value& header, const Value& footer, bool& cancel);
    bool Backup(ValueList tables, const Value& file, bool structure = false, bool overwrite = false,
                const Value& pageSize = {}, const Value& header = {}, const Value& footer = {});
    // Plays a dump file back; true only when every statement of it was accepted. The file is
    // read through first: a line of no known kind between its statements (9038, its number)
    // or a table of its "** Table: " lines without its "** END " line (9038, incomplete) is
    // reported and nothing is sent. A refused line is reported with its number and table, and
    // the run goes on; a lost connection or a refused database line ends the run there, with
    // one report (a line over max_allowed_packet: its size too), and no reconnect. With
    // `database` (a plain name), the file's CREATE DATABASE and USE lines are taken as that
    // database, and a file without them is restored into it. With `connections` above 1, the
    // table blocks ("** BEGIN " to "** END ") are played on that many connections of their own
    // (the object's settings, the same session setup): the definitions of consecutive blocks
    // first, in order, on the object's connection, then their rows in parallel, each table on
    // one connection and without its LOCK TABLES line. Lines outside the blocks run on the
    // object's connection once the blocks before them are done; the progress calls come for
    // the lines the object's connection plays and the first line of each block.
    bool Restore(const Value& file, bool& cancel, const Value& database, unsigned connections = 1);
    bool Restore(const Value& file, bool& cancel);
    bool Restore(const Value& file, const Value& database);
    bool Restore(const Value& file);

private:
    friend class TVardaneStmt;
    friend void VARDANE_DEFERROR(TVardaneSrv& server, long nError, bool internal, const Value& extra);
    friend class Transaction;
    TVardaneSrv() = default;
    // One run of Backup, and of Restore, with its steps (server/backup.cpp, server/restore.cpp).
    struct BackupRun;
    struct RestoreRun;
    // A Transaction guard is active and its connection was lost (or replaced): its work is
    // gone, and nothing may be sent until it ends.
    [[nodiscard]] bool guardBroken() const noexcept {
        return guardActive_ && (guardLost_ || connectionSerial_ != guardSerial_);
    }
    // One run of BulkInsert, with its steps (server/bulk.cpp).
    struct BulkRun;
    // BulkInsert's batches from the first row on, in the transaction or savepoint that it
    // opened; false after the failure was reported (or the run was cancelled).
    bool bulkBatches(const std::string& prefix, const ArrayData& rows, std::size_t maxStatement, bool& cancel);
    // The same through one prepared INSERT executed over arrays of rows, each command of up to
    // maxBytes.
    bool bulkArrays(const std::string& insert, const ArrayData& rows, std::size_t maxBytes, bool& cancel);
    void setConnection(ConnectionHandle h) noexcept;
    void closeConnection() noexcept;
    // The connection settings of the members, for MYSQLCONNECT.
    [[nodiscard]] ConnectOptions connectOptions() const;
    // Replaces the connection by a new one with the stored settings and makes it safe to use:
    // port and flags in range (9027), connected, the character set in step with the server
    // (9031). False after the failure has been reported.
    bool open();
    // Keeps why the object has no connection: the failure of the connection just attempted
    // (on its handle, or, when none was given, the binding's record of the failure).
    void keepConnectFailure();
    // Reads away what earlier statements left unread, before anything else is sent.
    void settle() noexcept;
    // Sets an internal error code and reports it (the refusal of the call at hand).
    void refuse(long internalCode, const Value& extra = {});
    // Refuses an insert or update whose lists or table name will not do (9007: both lists
    // empty, or with `eitherEmpty` one of them; 9008 empty table name; 9009 lengths differ).
    bool acceptColumnLists(const Value& table, const Value& columns, const Value& values, bool eitherEmpty);
    // SqlQuery with a text that every report of the statement carries (nil: none).
    bool sendStatement(const Value& statement, const Value& context);
    // Sends a statement on the way out of a run (ROLLBACK, UNLOCK TABLES, the session put back)
    // without a report: what it meets is left to the run's own report.
    void sendQuietly(const std::string& statement) noexcept;
    // Refuses (9026, the name as extra text) and gives false unless every name is a plain
    // identifier; nothing is sent then.
    bool checkIdentifiers(std::initializer_list<const Value*> names);
    // The name that a statement gives a database (`database` true) or table name ("db.table"
    // too, each part on its own) that the case mode folds (`lower`: folded to lower case
    // whatever the mode). A name that folding changes is looked up as given first: when an
    // object of exactly that name exists, the name as given (trimmed), else the folded one.
    // False when the lookup failed (reported).
    bool objectName(const Value& given, bool database, std::string& out, bool lower = false);
    // After ALTER TABLE ... ENGINE was accepted: false, reported as the server's error, when
    // the server kept another engine with a warning (unknown or disabled engine).
    bool engineTaken(const std::string& statement);
    // Runs a statement that returns rows and stores them; an empty owner when the statement or
    // the store failed (reported through CheckError).
    StoredResult storeRows(const Value& statement);
    // The first value of the first row of a statement, as the server sent it; nil when there is
    // no row, the value is SQL NULL, or the statement failed (reported).
    Value firstValue(const Value& statement);

    ConnectionHandle hMysql_;
    // Why there is no connection (number 0: no failure), this object's own: ErrorNo and
    // ErrorTxt report it while hMysql_ is 0.
    struct ConnectFailure {
        long number = 0;
        std::string text;
    } connectFailure_;
    long nInternalError_ = 0;
    long pendingInternal_ = 0;  // the internal code of the call at hand, until it is checked
    std::vector<QueryLink*> aQueries_;
    std::vector<TVardaneStmt*> statements_;  // prepared on the connection; released before it closes
    int reconnecting_ = 0;
    long reportingInternal_ = 0;             // the internal code being reported (ErrorTxt gives its text)
    const std::string* sending_ = nullptr;   // the statement SqlQuery is sending, for the reports of it
    unsigned long connectionSerial_ = 0;  // grows with every connection opened
    bool lost_ = false;                   // the connection was lost (reported): open anew before the next statement
    bool followsCharset_ = false;         // the server reports changes of the connection's set
    bool guardActive_ = false;            // a Transaction guard is active on this object
    bool guardLost_ = false;              // ... and its connection was lost
    unsigned long guardSerial_ = 0;       // the connection it began on
    bool holdConnection_ = false;         // a run that must not go on on a new connection: a loss is
                                          // reported, and only the next statement opens a new one
    std::shared_ptr<TVardaneSrv* const> life_ = std::make_shared<TVardaneSrv* const>(this);
};

// A transaction guard: begins a transaction on the server object, commits when asked and
// rolls back when it ends uncommitted (its destructor, also when an exception passes). One at
// a time per server object (a second one: 9042, not active). While it is active BEGIN and
// MultiQuery are refused (9042). When its connection is lost the loss is reported and the
// server object sends nothing (9043 for every statement, nothing reconnected) until the guard
// ends; Commit then returns false with 9043. Must not outlive its server object's use; when
// the server object is destroyed first, the guard does nothing.
class Transaction {
public:
    // Sends BEGIN; active() tells whether the transaction began (a failure is reported). A
    // transaction already open on the connection (a BEGIN of the caller's own) is refused with
    // 9042: BEGIN would commit it.
    explicit Transaction(TVardaneSrv& server);
    // Rolls back when still active; never throws and never reports.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Begun, and neither committed nor rolled back yet.
    [[nodiscard]] bool active() const noexcept { return active_; }
    // Commits; true when the server committed. False with a report when the guard is not
    // active, the connection was lost inside it (9043: nothing was committed) or the COMMIT
    // failed (a loss during the COMMIT itself is reported as the loss; whether the server
    // committed before it is then unknown to the client). The guard has ended either way.
    bool Commit();
    // Rolls back now; true when the server rolled back (or the connection was lost, so that
    // the server did). The guard has ended either way.
    bool RollBack();

private:
    // Ends the guard on the server object; the server's state only, nothing sent.
    void finish() noexcept;
    TVardaneSrv* server_;
    std::weak_ptr<TVardaneSrv* const> life_;
    bool active_ = false;
};

// Raises the error record of a server error through ErrorBlock: SubSystem "TVARDANE" for an
// internal error, else "MYSQL"; Description "Internal Error" or the server's error text, then
// " " and the extra text. The record also carries the error's own text and the statement it
// belongs to (ErrorRecord::LibraryError).
void VARDANE_DEFERROR(TVardaneSrv& server, long nError, bool internal, const Value& extra = {});
// The record of an internal error: SubSystem "TVARDANE", the code, Description "Internal
// Error", " " and the extra text (none when it is not text). The one shape, wherever it is raised.
[[nodiscard]] ErrorRecord InternalErrorRecord(long code, const Value& extra = {});

// The process-wide identifier case mode (false: case-insensitive, the start value). Called
// with a logical it sets the mode; any other argument changes nothing. Returns the mode as it
// was before the call.
bool V_SETCASESENSITIVE();
bool V_SETCASESENSITIVE(const Value& mode);
// The identifier trimmed and, in the case-insensitive mode, in lower case. A non-text is an
// argument error raised through ErrorBlock; the result is then "".
std::string V_LOWERCASE(const Value& identifier);

// The INSERT text for a table, a column list and a parallel value list. Text values are
// escaped with the connection's escaping when a connection handle is given. Without one the
// escaping knows neither the server's quoting mode nor the connection's character set: it
// puts a backslash before every quote, backslash and control byte. That is safe only while the
// server takes backslash escapes (not NO_BACKSLASH_ESCAPES, where a quote in a value ends the
// literal) and the connection's character set is utf8mb4, utf8mb3, latin1 or another set in
// which no byte of a multi-byte character is below 0x80; under gbk, big5, sjis, cp932 or
// gb18030 a value with bytes of 0x80 and above can end the literal. The library's own paths
// always pass the handle; pass it too. "" when a value has no SQL literal (CLIPVALUE2SQL).
std::string BUILDINSERT(const Value& table, const ValueList& columns, const ValueList& values, ConnectionHandle hMysql = {});

// A Value as SQL literal text, rendered by the type letter (default: the Value's own letter)
// with quoting on unless told otherwise. Text under "C" and "M" is taken as already escaped;
// it is trimmed (leading blanks, tabs and line breaks, trailing spaces) and quoted, so a blank
// text is ''. Nil is '' as well, never NULL; the empty date is NULL, and so is SqlNull(). Under "T" (a TIMESTAMP,
// held as text) a text is the same quoted literal, NULL when blank, and a number its digits,
// NULL below 0.
// A value of the wrong kind for the letter is an argument error raised through ErrorBlock;
// the result is then "". A NaN or infinite number has no SQL literal: with quoting on the
// result is then "" (no other value renders as "" with quoting on), and every statement of
// the library that would carry it is refused with 9037 before anything is sent. With quoting
// off the text is a bare form for comparisons (Seek), where it reads NaN, Inf or -Inf (under
// "T" a negative infinity is NULL, as every number below 0).
std::string CLIPVALUE2SQL(const Value& value, const Value& letter = {}, const Value& quote = {});
// A value from outside as SQL literal text: a text is escaped first (with the connection's
// escaping when a handle is given, else without one, which is safe only as BUILDINSERT says),
// then rendered by CLIPVALUE2SQL. Under the letter "B" a text is raw bytes: all of them, never
// trimmed (a blank text included), escaped and quoted. "" for a value without a literal.
std::string ESCAPEDVALUE2SQL(const Value& value, ConnectionHandle hMysql = {}, const Value& letter = {});
// The server's date text (YYYY-MM-DD) as a date; the empty date when it holds no valid date.
Date SQLDATE2CLIP(std::string_view text);
// The names of a list folded with V_LOWERCASE and joined with ", ".
std::string SQLSTRINGFROMARRAY(const ValueList& names);

// True when the name is a plain identifier (letters, digits, "_", "$" and bytes of 0x80 and
// above), or two of them joined by "." (database.table). Such a name cannot change what a
// statement does; the library refuses any other name before it sends anything.
bool IsPlainIdentifier(std::string_view name) noexcept;

// Table creation helpers: the check of a table structure array (9001, 9002, or 0 when it
// passes) and the not-null text of one column entry.
long VERIFYSTRUCTURE(const ValueList& structure);
std::string FNOTNULL(const ValueList& entry, const ValueList& primaryKey, const Value& autoIncrement);

}  // namespace vardane
