// TVardaneSrv: the server object. One client connection and its settings, the registry of
// the query objects that work on it, error routing and reconnection, statements, statement
// lists in one transaction and inserts built from column and value lists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vardane/binding.h"
#include "vardane/value.h"

namespace vardane {

class TVardaneQry;

class TVardaneSrv {
public:
    // Called by CheckError instead of raising: (server, error number, internal flag, extra text);
    // the extra text is nil when there was none.
    using ErrorCallback = std::function<void(TVardaneSrv&, long nError, bool internal, const Value& extra)>;
    // Progress callbacks take a step number or position.
    using ProgressCallback = std::function<void(long)>;

    // Connects with the settings and returns the object. A failed connection is reported
    // through CheckError; when the report returns (an error callback, or a handler that
    // returns), the object comes back with lError true and hMysql() 0.
    [[nodiscard]] static std::unique_ptr<TVardaneSrv> New(const Value& host, const Value& user, const Value& password,
                                                          const Value& port, const Value& flags, const Value& database,
                                                          ErrorCallback onError = {});

    // Starts the MariaDB server inside this process (database, server options such as
    // "--datadir=..." and option groups, each list optional) and connects to it. Needs the
    // embedded build of the library; a failed start is reported through CheckError and gives
    // an object with lError true and hMysql() 0. An embedded object does not reconnect.
    [[nodiscard]] static std::unique_ptr<TVardaneSrv> Embedded(const Value& database, const Value& options = {},
                                                               const Value& groups = {}, ErrorCallback onError = {});

    TVardaneSrv(const TVardaneSrv&) = delete;
    TVardaneSrv& operator=(const TVardaneSrv&) = delete;
    // Releases what End releases; queries still alive afterwards no longer have a server.
    ~TVardaneSrv();

    // Last query number handed out, shared by every server object of the process (0: none yet).
    static long nQueryId;

    ErrorCallback bOnError;
    ProgressCallback bOnBackUp;
    ProgressCallback bOnRestore;
    ProgressCallback bOnMultiQry;
    Value cDBName;
    Value cPassword;
    Value cHost;
    Value cUser;
    bool lReConnect = false;   // reconnect on a lost connection (error 2006); true after New
    bool lError = false;       // the last check found an error
    Value nFlags;
    long nInternalError = 0;   // last internal error code (9000 to 9025); never cleared
    Value nPort;
    std::vector<TVardaneQry*> aQueries;  // open queries in order of registration (not owned)

    // The connection handle; 0 after End or a failed creation.
    [[nodiscard]] Handle hMysql() const noexcept { return hMysql_; }

    // Opens a new connection; each nil argument is replaced by the stored setting. Stores
    // nothing. A failed connection still yields a non-zero handle, which the caller owns.
    [[nodiscard]] Handle Connect(const Value& host = {}, const Value& user = {}, const Value& password = {},
                                 const Value& port = {}, const Value& flags = {}, const Value& database = {});
    // Closes the current connection, opens a new one with the stored settings and refreshes
    // every registered query on it.
    void ReConnect();
    // Closes the connection and ends every registered query. Harmless when already ended.
    void End();
    // Decides and routes an error: the given number, else the connection's, else the internal
    // code. Reconnects on 2006 (lReConnect set, not already reconnecting), else calls bOnError,
    // else raises the error record through ErrorBlock.
    void CheckError(const Value& nError = {}, const Value& extra = {});
    [[nodiscard]] std::string ErrorTxt() const;
    // Clears lError and returns the connection's error number.
    long ErrorNo();
    // True when the connection answers; else reports through CheckError and returns false.
    bool Ping();

    // Next query number: 1, 2, ... across all server objects of the process.
    static long GetQueryId();
    TVardaneQry& AddQuery(TVardaneQry& query);
    // Frees the result of the registered query with that number and drops it from the registry.
    void CloseQuery(long nQryId);
    void CloseAllQuery();

    // Sends one statement. False (after CheckError) when it is empty, there is no connection or
    // the server refused it. Rows it returns stay for a query object to store, and are read
    // away before the next statement is sent.
    bool SqlQuery(const Value& statement);
    bool Execute(const Value& statement) { return SqlQuery(statement); }
    // Runs a list of statements in order, inside one transaction unless told otherwise, calling
    // the progress callback with the position of each statement after it ran. The first error
    // that reaches the error handler aborts the run: rollback and internal error 9025 with the
    // statement's text. True when the list ran to its end.
    bool MultiQuery(const Value& statements, const Value& transaction = {}, ProgressCallback onProgress = {});
    // Inserts one row from a column list and a parallel value list.
    bool Insert(const Value& table, const Value& columns, const Value& values);
    bool BeginTransaction() { return Execute("BEGIN"); }
    // 0 committed / rolled back, 1 failed or no connection. Neither reports.
    int CommitTransaction();
    int RollBack();

    // A new query object on this server object, loaded with the SELECT text.
    [[nodiscard]] std::unique_ptr<TVardaneQry> Query(const Value& text);

    // Stores the result of the last statement for a query object (0 when there is none).
    [[nodiscard]] Handle StoreResult();

private:
    TVardaneSrv() = default;
    void setConnection(Handle h) noexcept;
    void closeConnection() noexcept;
    // Reads away what earlier statements left unread, before anything else is sent.
    void settle() noexcept;
    // Sets an internal error code and reports it.
    void refuse(long internalCode);
    friend class TVardaneQry;

    Handle hMysql_ = 0;
    int reconnecting_ = 0;
    std::vector<TVardaneQry*> attached_;  // every live query whose oServer is this object
};

// Raises the error record of a server error through ErrorBlock: SubSystem "TVARDANE" for an
// internal error, else "MYSQL"; Description "Internal Error" or the server's error text, then
// " " and the extra text.
void VARDANE_DEFERROR(TVardaneSrv& server, long nError, bool internal, const Value& extra = {});

// The process-wide identifier case mode (false: case-insensitive, the start value). Called
// with a logical it sets the mode; any other argument changes nothing. Returns the mode as it
// was before the call.
bool V_SETCASESENSITIVE();
bool V_SETCASESENSITIVE(const Value& mode);
// The identifier trimmed and, in the case-insensitive mode, in lower case. A non-text is an
// argument error raised through ErrorBlock; the result is then "".
std::string V_LOWERCASE(const Value& identifier);

// The INSERT text for a table, a column list and a parallel value list. Text values are
// escaped with the connection's escaping when a connection handle is given, else without one.
std::string BUILDINSERT(const Value& table, const Value& columns, const Value& values, Handle hMysql = 0);

// A Value as SQL literal text, rendered by the type letter (default: the Value's own letter)
// with quoting on unless told otherwise. Text under "C" and "M" is taken as already escaped.
// A value of the wrong kind for the letter is an argument error raised through ErrorBlock;
// the result is then "".
std::string CLIPVALUE2SQL(const Value& value, const Value& letter = {}, const Value& quote = {});
// A value from outside as SQL literal text: a text is escaped first (with the connection's
// escaping when a handle is given, else without one), then rendered by CLIPVALUE2SQL.
std::string ESCAPEDVALUE2SQL(const Value& value, Handle hMysql = 0, const Value& letter = {});
// The server's date text (YYYY-MM-DD) as a date; the empty date when it holds no valid date.
Date SQLDATE2CLIP(std::string_view text);
// The names of a list folded with V_LOWERCASE and joined with ", ".
std::string SQLSTRINGFROMARRAY(const Value& names);

}  // namespace vardane
