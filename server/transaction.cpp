// The transaction guard: BEGIN when it is made, COMMIT when asked, ROLLBACK when it ends
// uncommitted; a connection lost inside it keeps the server object from sending anything until
// it ends.
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"

namespace vardane {

Transaction::Transaction(TVardaneSrv& server) : server_(&server), life_(server.LifeToken()) {
    VARDANE_TRACE("TRANSACTION:NEW");
    if (server.guardActive_) {
        server.refuse(kTransactionActive, "a second transaction guard");
        return;
    }
    // BEGIN would commit a transaction that the connection holds already.
    const Value open = server.firstValue("SELECT @@in_transaction");
    if (!open.isText()) return;  // reported
    if (open.asText() != "0") {
        server.refuse(kTransactionActive, "a transaction is open on the connection; commit or roll it back first");
        return;
    }
    if (!server.Execute("BEGIN")) return;
    server.guardActive_ = true;
    server.guardLost_ = false;
    server.guardSerial_ = server.connectionSerial_;
    active_ = true;
}

Transaction::~Transaction() {
    if (!active_ || life_.expired()) return;
    // Nothing is sent on a lost connection: the server has rolled back.
    server_->sendQuietly("ROLLBACK");
    finish();
}

void Transaction::finish() noexcept {
    active_ = false;
    if (life_.expired()) return;
    server_->guardActive_ = false;
    server_->guardLost_ = false;
}

bool Transaction::Commit() {
    VARDANE_TRACE("TRANSACTION:COMMIT");
    if (life_.expired()) return false;
    TVardaneSrv& s = *server_;
    if (!active_) {
        s.refuse(kBadArgument, "Commit: the transaction guard is not active");
        return false;
    }
    if (s.guardBroken()) {
        finish();
        s.refuse(kTransactionLost, "Commit");
        return false;
    }
    // Sent as a statement, so that a failure (the loss of the connection too) is reported.
    const bool committed = s.SqlQuery("COMMIT");
    finish();
    return committed;
}

bool Transaction::RollBack() {
    VARDANE_TRACE("TRANSACTION:ROLLBACK");
    if (life_.expired() || !active_) return false;
    TVardaneSrv& s = *server_;
    if (s.guardBroken()) {
        finish();
        return true;
    }
    const bool rolledBack = s.SqlQuery("ROLLBACK");
    const bool lost = s.guardLost_;
    finish();
    return rolledBack || lost;
}

}  // namespace vardane
