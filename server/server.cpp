// The server object: creation and connection, reconnection, the end, error routing, the query
// registry and the connection's ping.
#include "vardane/server.h"

#include <algorithm>

#include "vardane/error.h"
#include "vardane/query.h"

namespace vardane {

namespace {
constexpr long kServerGone = 2006;  // the client library's error for a lost connection
}

long TVardaneSrv::nQueryId = 0;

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
    s->nInternalError = 0;
    s->cDBName = database;
    s->lReConnect = true;
    s->setConnection(s->Connect());
    s->CheckError();
    if (s->lError) s->End();
    return s;
}

TVardaneSrv::~TVardaneSrv() {
    End();
    // Queries that outlive their server object, registered or not, lose it here.
    for (TVardaneQry* q : attached_) {
        q->releaseResult();
        q->oServer = nullptr;
    }
    attached_.clear();
    aQueries.clear();
}

void TVardaneSrv::setConnection(Handle h) noexcept {
    closeConnection();
    hMysql_ = h;
}

void TVardaneSrv::closeConnection() noexcept {
    if (hMysql_) MYSQLCLOSE(hMysql_);
    hMysql_ = 0;
}

void TVardaneSrv::settle() noexcept { MYSQLDISCARDRESULTS(hMysql_); }

Handle TVardaneSrv::Connect(const Value& host, const Value& user, const Value& password, const Value& port,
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
    const std::vector<TVardaneQry*> queries = aQueries;
    for (TVardaneQry* q : queries) {
        if (std::find(aQueries.begin(), aQueries.end(), q) == aQueries.end()) continue;
        q->oServer = this;
        q->Refresh();
    }
}

void TVardaneSrv::End() {
    if (hMysql_ == 0) return;
    closeConnection();
    while (!aQueries.empty()) CloseQuery(aQueries.front()->nQryId);
}

void TVardaneSrv::CheckError(const Value& nError, const Value& extra) {
    VARDANE_TRACE("TVARDANESRV:CHECKERROR");
    bool internal = false;
    long n = nError.isNumber() ? static_cast<long>(nError.asInt()) : 0;
    if (nError.isNil()) n = ErrorNo();
    if (n == 0) {
        if (nInternalError > 0) {
            n = nInternalError;
            internal = true;
            lError = true;
        }
    } else {
        lError = true;
    }
    if (!lError) return;
    if (n == kServerGone && lReConnect && reconnecting_ == 0) {
        ReConnect();
    } else if (bOnError) {
        bOnError(*this, n, internal, extra);
    } else {
        VARDANE_DEFERROR(*this, n, internal, extra);
    }
}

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

long TVardaneSrv::GetQueryId() { return ++nQueryId; }

TVardaneQry& TVardaneSrv::AddQuery(TVardaneQry& query) {
    aQueries.push_back(&query);
    return query;
}

void TVardaneSrv::CloseQuery(long nQryId) {
    auto it = std::find_if(aQueries.begin(), aQueries.end(), [nQryId](TVardaneQry* q) { return q->nQryId == nQryId; });
    if (it == aQueries.end()) return;
    (*it)->releaseResult();
    aQueries.erase(it);
}

void TVardaneSrv::CloseAllQuery() {
    while (!aQueries.empty()) CloseQuery(aQueries.front()->nQryId);
}

std::unique_ptr<TVardaneQry> TVardaneSrv::Query(const Value& text) { return TVardaneQry::New(text, this); }

Handle TVardaneSrv::StoreResult() { return MYSQLSTORERESULT(hMysql_); }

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
