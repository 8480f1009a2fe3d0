// The server object: creation and connection, reconnection, the end, error routing, the query
// registry and the connection's ping.
#include "vardane/server.h"

#include <algorithm>
#include <climits>

#include "vardane/codes.h"
#include "vardane/error.h"

namespace vardane {

namespace {
long lastQueryId = 0;  // the query numbers handed out, process-wide
}  // namespace

long TVardaneSrv::nQueryId() noexcept { return lastQueryId; }

std::unique_ptr<TVardaneSrv> TVardaneSrv::New(const Value& host, const Value& user, const Value& password,
                                              const Value& port, const Value& flags, const Value& database,
                                              ErrorCallback onError) {
    VARDANE_TRACE("TVARDANESRV:NEW");
    std::unique_ptr<TVardaneSrv> s(new TVardaneSrv());
    s->cHost = host;
    s->cUser = user;
    s->cPassword = password;
    s->nPort = port;
    s->nFlags = flags;
    s->lError = false;
    s->bOnError = std::move(onError);
    s->cDBName = database;
    s->lReConnect = true;
    s->setConnection(s->Connect());
    s->CheckError();
    if (s->lError) s->End();
    return s;
}

TVardaneSrv::~TVardaneSrv() {
    // Queries that outlive their server object watch its life token: they lose it here.
    End();
    CloseAllQuery();
}

void TVardaneSrv::setConnection(ConnectionHandle h) noexcept {
    closeConnection();
    hMysql_ = h;
}

void TVardaneSrv::closeConnection() noexcept {
    if (hMysql_) MYSQLCLOSE(hMysql_);
    hMysql_ = {};
}

void TVardaneSrv::settle() noexcept { MYSQLDISCARDRESULTS(hMysql_); }

ConnectionHandle TVardaneSrv::Connect(const Value& host, const Value& user, const Value& password, const Value& port,
                            const Value& flags, const Value& database) {
    auto pick = [](const Value& given, const Value& stored) -> const Value& { return given.isNil() ? stored : given; };
    return MYSQLCONNECT(pick(host, cHost), pick(user, cUser), pick(password, cPassword), pick(port, nPort),
                        pick(flags, nFlags), pick(database, cDBName));
}

void TVardaneSrv::ReConnect() {
    VARDANE_TRACE("TVARDANESRV:RECONNECT");
    // The old handle goes first; while this runs, a lost connection is reported, not retried.
    ++reconnecting_;
    struct Leave {
        int& n;
        ~Leave() { --n; }
    } leave{reconnecting_};
    closeConnection();
    hMysql_ = Connect();
    // Refresh may end a query (and so change the registry): walk a copy, skip what has left.
    const std::vector<QueryLink*> queries = aQueries_;
    for (QueryLink* q : queries) {
        if (std::find(aQueries_.begin(), aQueries_.end(), q) == aQueries_.end()) continue;
        q->LinkRefresh();
    }
}

void TVardaneSrv::End() {
    if (!hMysql_) return;
    closeConnection();
    CloseAllQuery();
}

void TVardaneSrv::CheckError(const Value& nError, const Value& extra) {
    VARDANE_TRACE("TVARDANESRV:CHECKERROR");
    // Only a failure of the call at hand is reported: the number given, else the connection's,
    // else the internal code that this call set. An earlier call's code is not looked at.
    long n = nError.isNumber() ? static_cast<long>(std::clamp<long long>(nError.asIntClamped(), LONG_MIN, LONG_MAX)) : 0;
    if (nError.isNil()) n = ErrorNo();
    const long pending = pendingInternal_;
    pendingInternal_ = 0;
    bool internal = false;
    if (n == 0 && pending != 0) {
        n = pending;
        internal = true;
    }
    if (n == 0) return;
    lError = true;
    if (n == kServerGone && lReConnect && reconnecting_ == 0) {
        ReConnect();
    } else if (bOnError) {
        bOnError(*this, n, internal, extra);
    } else {
        VARDANE_DEFERROR(*this, n, internal, extra);
    }
}

void TVardaneSrv::ReportInternal(long code, const Value& extra, bool connectionFirst) {
    nInternalError_ = code;
    pendingInternal_ = code;
    CheckError(connectionFirst ? Value() : Value(0), extra);
}

void TVardaneSrv::refuse(long internalCode, const Value& extra) { ReportInternal(internalCode, extra); }

// Without a connection the binding still says why there is none.
std::string TVardaneSrv::ErrorTxt() const { return MYSQLERROR(hMysql_); }

long TVardaneSrv::ErrorNo() {
    lError = false;
    return static_cast<long>(MYSQLGETERRNO(hMysql_));
}

bool TVardaneSrv::Ping() {
    VARDANE_TRACE("TVARDANESRV:PING");
    settle();
    if (MYSQLPING(hMysql_) > 0) {
        CheckError();
        return false;
    }
    return true;
}

long TVardaneSrv::GetQueryId() { return ++lastQueryId; }

QueryLink& TVardaneSrv::AddQuery(QueryLink& query) {
    aQueries_.push_back(&query);
    return query;
}

void TVardaneSrv::CloseQuery(long nQryId) {
    auto it = std::find_if(aQueries_.begin(), aQueries_.end(), [nQryId](QueryLink* q) { return q->LinkId() == nQryId; });
    if (it == aQueries_.end()) return;
    QueryLink* q = *it;
    aQueries_.erase(it);
    q->LinkRelease();
}

void TVardaneSrv::CloseAllQuery() {
    while (!aQueries_.empty()) CloseQuery(aQueries_.front()->LinkId());
}

void VARDANE_DEFERROR(TVardaneSrv& server, long nError, bool internal, const Value& extra) {
    VARDANE_TRACE("VARDANE_DEFERROR");
    const std::string text = extra.isText() ? extra.asText() : std::string();
    ErrorRecord rec;
    rec.SubSystem = internal ? "TVARDANE" : "MYSQL";
    rec.SubCode = nError;
    rec.Severity = 2;
    rec.Description = (internal ? std::string("Internal Error") : server.ErrorTxt()) + " " + text;
    RaiseError(rec);
}

}  // namespace vardane
