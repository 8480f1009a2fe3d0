// The server object on the embedded server: creation with Embedded.
#include "vardane/error.h"
#include "vardane/server.h"

namespace vardane {

std::unique_ptr<TVardaneSrv> TVardaneSrv::Embedded(const Value& database, const ValueList& options, const ValueList& groups,
                                                   ErrorCallback onError) {
    VARDANE_TRACE("TVARDANESRV:EMBEDDED");
    std::unique_ptr<TVardaneSrv> s(new TVardaneSrv());
    s->lError = false;
    s->bOnError = std::move(onError);
    // The database given at creation, as New keeps it (SelectDB, GetAutoIncrement and Backup
    // read it). Host, user, password, port and flags stay unset.
    s->cDBName = database;
    // No reconnection on a lost connection (2006): Connect would open a client connection
    // with no settings, not a new embedded one. The error is reported instead.
    s->lReConnect = false;
    const Value none = Value::array();
    s->setConnection(MYSQLEMBEDDED(database, options.isNil() ? none : options, groups.isNil() ? none : groups));
    if (!s->hMysql_) s->keepConnectFailure();
    s->CheckError();
    if (s->lError) s->End();
    return s;
}

}  // namespace vardane
