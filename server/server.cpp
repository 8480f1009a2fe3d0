// The server object: creation and connection (settings, range checks, the character set check),
// reconnection, the end, error routing, the query registry, the ping and the character set.
#include "vardane/server.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/statement.h"
#include "vardane/text.h"

namespace vardane {

namespace {
std::atomic<long> lastQueryId{0};  // the query numbers handed out, process-wide (from any thread)

// An error number given as a Value: its integer part, checked on the double so that no number
// out of range is converted (such a number is no error number the library knows: 2000).
long errorNumber(const Value& n) {
    const double d = n.asDouble();
    if (!(d >= -2147483648.0 && d <= 2147483647.0)) return kNoConnection;
    return static_cast<long>(d);
}
}  // namespace

long TVardaneSrv::nQueryId() noexcept { return lastQueryId; }

std::unique_ptr<TVardaneSrv> TVardaneSrv::New(const Value& host, const Value& user, const Value& password,
                                              const Value& port, const Value& flags, const Value& database,
                                              ErrorCallback onError, const ConnectOptions& options) {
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
    s->nConnectTimeout = options.connectTimeout;
    s->nReadTimeout = options.readTimeout;
    s->nWriteTimeout = options.writeTimeout;
    s->cCharset = options.charset;
    s->nSslMode = options.sslMode;
    s->cSslCa = options.sslCa;
    s->cSslCapath = options.sslCapath;
    s->cSslCert = options.sslCert;
    s->cSslKey = options.sslKey;
    s->cSslCipher = options.sslCipher;
    s->cSocket = options.socket;
    if (!s->open()) s->End();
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
    // Prepared statements go with the connection they were prepared on (statement.h).
    for (TVardaneStmt* s : statements_) s->release();
    statements_.clear();
    if (hMysql_) MYSQLCLOSE(hMysql_);
    hMysql_ = {};
}

void TVardaneSrv::settle() noexcept { MYSQLDISCARDRESULTS(hMysql_); }

ConnectOptions TVardaneSrv::connectOptions() const {
    ConnectOptions o;
    o.connectTimeout = nConnectTimeout;
    o.readTimeout = nReadTimeout;
    o.writeTimeout = nWriteTimeout;
    o.charset = cCharset;
    o.sslMode = nSslMode;
    o.sslCa = cSslCa;
    o.sslCapath = cSslCapath;
    o.sslCert = cSslCert;
    o.sslKey = cSslKey;
    o.sslCipher = cSslCipher;
    o.socket = cSocket;
    return o;
}

ConnectionHandle TVardaneSrv::Connect(const Value& host, const Value& user, const Value& password, const Value& port,
                            const Value& flags, const Value& database) {
    auto pick = [](const Value& given, const Value& stored) -> const Value& { return given.isNil() ? stored : given; };
    return MYSQLCONNECT(pick(host, cHost), pick(user, cUser), pick(password, cPassword), pick(port, nPort),
                        pick(flags, nFlags), pick(database, cDBName), connectOptions());
}

bool TVardaneSrv::open() {
    closeConnection();
    ++connectionSerial_;
    // Until this connection stands, the next statement tries again first.
    lost_ = true;
    // A port or flags value out of range is refused here, with the server object's own code.
    if (std::string why = MYSQLCONNECTREFUSAL(nPort, nFlags); !why.empty()) {
        connectFailure_ = {kNoConnection, why};
        ReportInternal(kBadArgument, why);
        return false;
    }
    hMysql_ = Connect();
    if (!hMysql_ || MYSQLGETERRNO(hMysql_) != 0) {
        keepConnectFailure();
        CheckError();
        return false;
    }
    // Escaping is safe only in the character set the server reads the statements in.
    const CharsetSync sync = MYSQLSYNCCHARSET(hMysql_);
    followsCharset_ = sync.followed;
    if (!sync.mismatch.empty()) {
        if (MYSQLGETERRNO(hMysql_) != 0) {
            keepConnectFailure();
            CheckError();
        } else {
            connectFailure_ = {kNoConnection, sync.mismatch};
            ReportInternal(kCharsetMismatch, sync.mismatch);
            closeConnection();
        }
        return false;
    }
    connectFailure_ = {};
    lost_ = false;
    return true;
}

void TVardaneSrv::keepConnectFailure() {
    // Read at once, in the thread that connected: the binding's record (for a call that gave no
    // handle) is the last failure of this thread, which the next failing call replaces.
    const long n = static_cast<long>(MYSQLGETERRNO(hMysql_));
    connectFailure_ = {n != 0 ? n : kNoConnection, MYSQLERROR(hMysql_)};
}

bool TVardaneSrv::ReConnect() {
    VARDANE_TRACE("TVARDANESRV:RECONNECT");
    // The old handle goes first; while this runs, a lost connection is reported, not retried.
    ++reconnecting_;
    struct Leave {
        int& n;
        ~Leave() { --n; }
    } leave{reconnecting_};
    // Without a connection a refresh could only fail again: the queries keep what they hold.
    if (!open()) return false;
    // Refresh may end a query (and so change the registry): walk a copy, skip what has left.
    const std::vector<QueryLink*> queries = aQueries_;
    for (QueryLink* q : queries) {
        if (std::find(aQueries_.begin(), aQueries_.end(), q) == aQueries_.end()) continue;
        q->LinkRefresh();
    }
    return true;
}

void TVardaneSrv::End() {
    lost_ = false;  // ended: nothing is opened again
    if (!hMysql_) return;
    closeConnection();
    CloseAllQuery();
}

void TVardaneSrv::CheckError(const Value& nError, const Value& extra) {
    VARDANE_TRACE("TVARDANESRV:CHECKERROR");
    // Only a failure of the call at hand is reported: the number given, else the connection's,
    // else the internal code that this call set. An earlier call's code is not looked at.
    long n = nError.isNumber() ? errorNumber(nError) : 0;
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
    // Inside a Transaction guard a lost connection ends what the guard holds: it is reported,
    // and nothing is opened again until the guard ends (statements on a new connection would
    // commit one by one).
    if (guardActive_ && !internal && (n == kServerGone || (hMysql_ && MYSQLCONNECTIONLOST(hMysql_))))
        guardLost_ = true;
    if (n == kServerGone && lReConnect && reconnecting_ == 0 && !guardLost_ && !holdConnection_) {
        // The reconnect is silent; the failure of the call at hand is not: it did not run. A
        // reconnect that fails has reported its own failure.
        if (ReConnect()) {
            std::string text(InternalErrorText(kConnectionLost));
            if (extra.isText() && !extra.asText().empty()) text += ": " + extra.asText();
            ReportInternal(kConnectionLost, text);
        }
        return;
    }
    // A connection lost during the call (2013, a timeout) is reported as it is; the next
    // statement opens a new one before it is sent (SqlQuery), and nothing is repeated.
    if (!internal && hMysql_ && MYSQLCONNECTIONLOST(hMysql_)) lost_ = true;
    // Inside the report ErrorTxt gives an internal code's text; put back on every path.
    struct Reporting {
        long& code;
        long was;
        ~Reporting() { code = was; }
    } reporting{reportingInternal_, reportingInternal_};
    reportingInternal_ = internal ? n : 0;
    if (bOnError) {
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

// Without a connection the object says why it has none: its own failure, kept when it
// happened, not the binding's record, which another object's failure may have replaced since.
std::string TVardaneSrv::ErrorTxt() const {
    if (reportingInternal_ != 0) return std::string(InternalErrorText(reportingInternal_));
    if (hMysql_) return MYSQLERROR(hMysql_);
    return connectFailure_.number != 0 ? connectFailure_.text : std::string("no connection");
}

long TVardaneSrv::ErrorNo() {
    lError = false;
    if (hMysql_) return static_cast<long>(MYSQLGETERRNO(hMysql_));
    return connectFailure_.number != 0 ? connectFailure_.number : kNoConnection;
}

bool TVardaneSrv::Ping() {
    VARDANE_TRACE("TVARDANESRV:PING");
    settle();
    // Any failure counts (the client library answers -1 for a connection the server closed).
    if (MYSQLPING(hMysql_) != 0) {
        CheckError();
        return false;
    }
    return true;
}

bool TVardaneSrv::SetCharset(const Value& charset) {
    VARDANE_TRACE("TVARDANESRV:SETCHARSET");
    if (!charset.isText() || IsBlank(charset.asText())) {
        refuse(kBadArgument, "empty character set name");
        return false;
    }
    settle();
    if (!hMysql_ || MYSQLSETCHARSET(hMysql_, charset) != 0) {
        CheckError();
        return false;
    }
    cCharset = MYSQLCHARSET(hMysql_);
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
    std::string text = extra.isText() ? extra.asText() : std::string();
    // The statement the error belongs to: the one being sent, or where a MultiQuery run stopped.
    std::string statement = server.sending_ ? *server.sending_
                            : internal && nError == kMultiQueryAborted ? text
                                                                       : std::string();
    RaiseError(ErrorRecord::LibraryError(nError, internal, internal ? std::string() : server.ErrorTxt(), std::move(text),
                                         std::move(statement)));
}

// The record of an internal code, as every report of one is built.
ErrorRecord InternalErrorRecord(long code, const Value& extra) {
    return ErrorRecord::LibraryError(code, true, {}, extra.isText() ? extra.asText() : std::string());
}

}  // namespace vardane
