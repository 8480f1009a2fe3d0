// The query object: creation, registration with its server object, loading and release.
#include "vardane/query.h"

#include <algorithm>

#include "vardane/error.h"
#include "vardane/server.h"

namespace vardane {

std::unique_ptr<TVardaneQry> TVardaneQry::New(const Value& text, TVardaneSrv* server) {
    if (!server) return nullptr;
    std::unique_ptr<TVardaneQry> q(new TVardaneQry());
    q->oServer = server;
    q->cQuery = text;
    server->attached_.push_back(q.get());
    q->nQryId = TVardaneSrv::GetQueryId();
    server->AddQuery(*q);
    if (!text.isNil()) q->LoadQuery();
    return q;
}

TVardaneQry::~TVardaneQry() {
    End();
    releaseResult();
    if (oServer) {
        auto& a = oServer->attached_;
        a.erase(std::remove(a.begin(), a.end(), this), a.end());
    }
}

void TVardaneQry::End() {
    if (oServer) oServer->CloseQuery(nQryId);
}

void TVardaneQry::releaseResult() noexcept {
    MYSQLFREERESULT(hResult_);
    hResult_ = 0;
}

void TVardaneQry::LoadQuery(const Value&) {
    if (!oServer || !oServer->SqlQuery(cQuery)) return;
    const Handle r = oServer->StoreResult();
    if (r) {
        releaseResult();
        hResult_ = r;
    } else if (MYSQLFIELDCOUNT(oServer->hMysql()) > 0) {
        oServer->CheckError();
    }
}

std::string TVardaneQry::Refresh(const Value& parse) {
    LoadQuery(parse);
    return cQuery.isText() ? cQuery.asText() : std::string();
}

}  // namespace vardane
