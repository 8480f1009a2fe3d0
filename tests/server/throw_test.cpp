// Errors as exceptions on request (ThrowOnError, vardane::Error), the text of internal errors
// in callbacks and handlers, and connections through a Unix socket.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

// Every test gets a fresh fixture, so SetUp rebuilds the table with the ids 1 and 2. raw_ is a
// second connection beside the server_ under test: what it reads has been committed, not merely
// seen inside server_'s own transaction.
class Throwing : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_throw");
        raw_.exec("DROP TABLE IF EXISTS vardane_throw.t");
        raw_.exec("CREATE TABLE vardane_throw.t (id INT PRIMARY KEY)");
        raw_.exec("INSERT INTO vardane_throw.t VALUES (1), (2)");
        server_ = Connect("vardane_throw");
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
};

}  // namespace

TEST_F(Throwing, EveryKindOfReportBecomesAnErrorWithItsProperties) {
    auto q = server_->Query("SELECT * FROM t ORDER BY id");
    // Moves off the first row, so that the row number and id compared after each case show whether
    // the failed call disturbed the position.
    q->GoTo(2);
    struct Case {
        const char* what;
        std::function<void()> call;
        long number;
        bool internal;
        std::string text;  // the start of its text
        std::string statement;
        // Such a statement cannot be written into the table, because the query object builds it;
        // when this is set, the comparison takes q->cQuery as it stands after the failure and
        // ignores the statement member.
        bool queryText = false;  // the statement is the query's text as built
    };
    // The lambdas capture by reference and run in the loop below, all on the same server_ and q,
    // so a case that damaged either would also show in the cases after it.
    const Case cases[] = {
        {"server error", [&] { server_->SqlQuery("SELECT * FROM no_such_table"); }, 1146, false,
         "Table 'vardane_throw.no_such_table' doesn't exist", "SELECT * FROM no_such_table"},
        {"internal code", [&] { server_->SqlQuery(""); }, kEmptyStatement, true, "empty statement", ""},
        {"statement list", [&] { server_->MultiQuery({"INSERT INTO t VALUES (3)", "INSERT INTO no_such VALUES (1)"}); },
         kMultiQueryAborted, true, "the statement list was aborted and rolled back", "INSERT INTO no_such VALUES (1)"},
        {"query object", [&] { (void)q->FieldGet("no_such_column"); }, kFieldName, true, "unknown field name", ""},
        {"argument error", [&] { (void)V_LOWERCASE(Value(5)); }, 1102, false, "Argument error: LOWER", ""},
        {"query load", [&] { q->SetWhere("no_such_column = 1"); }, 1054, false, "Unknown column 'no_such_column'", "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expectations on the error sit in the catch block, so a call that returned normally
        // would skip them all; this flag makes that a failure.
        bool thrown = false;
        try {
            // Declared inside the try, so unwinding ends it before the catch body runs; the checks
            // there and below work without it.
            ThrowOnError guard;
            c.call();
        } catch (const Error& e) {
            thrown = true;
            EXPECT_EQ(e.number(), c.number);
            EXPECT_EQ(e.internal(), c.internal);
            // rfind with position 0 can match at the start alone: it gives 0 when the text begins
            // with c.text and npos otherwise, so the server's wording may go on after the part
            // listed.
            EXPECT_EQ(e.text().rfind(c.text, 0), 0u) << e.text();
            EXPECT_EQ(e.statement(), c.queryText ? q->cQuery.asText() : c.statement);
            EXPECT_EQ(std::string(e.what()), ErrorMessage(e.record()));
        }
        EXPECT_TRUE(thrown);
        // The objects are sound afterwards: the list was rolled back, the query keeps its rows
        // and its current row (also when its own load failed).
        EXPECT_TRUE(server_->SqlQuery("SELECT 1"));
        // The statement list inserts 3 before its second statement fails; without the rollback
        // this count would be 3.
        EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_throw.t"), "2");
        EXPECT_EQ(q->RecNo(), 2u);
        EXPECT_EQ(q->FieldGet("id"), Value(2));
    }
}

TEST_F(Throwing, TheHandlerBeforeIsBackAndCallbacksStillTakeTheirReports) {
    std::vector<ErrorRecord> raised;
    // Installed before the guard, so the guard's handler lies over it for the length of the block
    // and this one takes reports again afterwards. It writes to raised, which is declared first
    // and so outlives it.
    ScopedErrorBlock outer([&](const ErrorRecord& r) -> Value {
        raised.push_back(r);
        return {};
    });
    {
        ThrowOnError guard;
        EXPECT_THROW(server_->SqlQuery(""), Error);
        // A server object with an error callback reports to it.
        std::vector<long> called;
        server_->bOnError = [&](TVardaneSrv&, long n, bool, const Value&) { called.push_back(n); };
        // The guard is still active here, yet nothing is thrown: the callback takes the report
        // before the handler would.
        EXPECT_NO_THROW(server_->SqlQuery(""));
        EXPECT_EQ(called, (std::vector<long>{kEmptyStatement}));
        // The callback refers to called, which ends with this block. Left in place, it would also
        // take the report of the next SqlQuery, and raised would stay empty.
        server_->bOnError = nullptr;
    }
    EXPECT_FALSE(server_->SqlQuery(""));
    // One record, from the call just above: the two failures inside the block went to the guard
    // and to the callback.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(ErrorMessage(raised[0]), "Error TVARDANE/9006  Internal Error ");
}

TEST_F(Throwing, InternalErrorsReachCallbacksAndHandlersWithTheirText) {
    // A callback that prints ErrorTxt(), as the README's does.
    std::vector<std::string> texts;
    // The callback is not passed the text, so it asks the object for it while the report is under
    // way.
    server_->bOnError = [&](TVardaneSrv& s, long, bool, const Value&) { texts.push_back(s.ErrorTxt()); };
    server_->SqlQuery("");
    server_->SqlQuery("SELECT * FROM no_such_table");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "empty statement");
    EXPECT_EQ(texts[1], "Table 'vardane_throw.no_such_table' doesn't exist");
    // After the report ErrorTxt() is the connection's again.
    EXPECT_TRUE(server_->SqlQuery("SELECT 1"));
    EXPECT_EQ(server_->ErrorTxt(), "");

    // A handler reads the same from the record.
    server_->bOnError = nullptr;
    std::vector<ErrorRecord> raised;
    ScopedErrorBlock handler([&](const ErrorRecord& r) -> Value {
        raised.push_back(r);
        return {};
    });
    server_->MultiQuery({"INSERT INTO no_such VALUES (1)"});
    // back() on an empty vector is undefined, hence the assertion. The number of reports is left
    // open; the checks concern the last one.
    ASSERT_FALSE(raised.empty());
    const ErrorRecord& last = raised.back();
    EXPECT_TRUE(last.Internal);
    EXPECT_EQ(last.Text, "the statement list was aborted and rolled back");
    EXPECT_EQ(last.Statement, "INSERT INTO no_such VALUES (1)");
    EXPECT_EQ(ErrorMessage(last), "Error TVARDANE/9025  Internal Error INSERT INTO no_such VALUES (1)");
}

TEST(Socket, AServerIsReachedThroughTheSocketGiven) {
    const ServerAddress& a = Address();
    ASSERT_FALSE(a.socket.empty()) << "the private server names no socket (VARDANE_SOCKET)";
    struct Case {
        std::string socket;
        long error;  // 0: connected over the socket
    };
    // The second path is the real one with a suffix, where no server listens; 2002 is the client
    // library's error for a local socket it cannot connect to.
    const Case cases[] = {{a.socket, 0}, {a.socket + ".missing", 2002}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        // Declared before srv, whose callback writes to it, so it is destroyed after srv.
        std::vector<long> seen;
        ConnectOptions options;
        options.socket = c.socket;
        // The port is no server's: only the socket leads there.
        auto srv = TVardaneSrv::New("localhost", a.user, a.password, 1, 0, "",
                                    [&](TVardaneSrv&, long n, bool, const Value&) { seen.push_back(n); }, options);
        // New hands back an object even when the connection fails; the failure shows in the one
        // report and the missing handle.
        if (c.error != 0) {
            EXPECT_EQ(seen, (std::vector<long>{c.error}));
            EXPECT_FALSE(srv->hMysql());
            continue;
        }
        ASSERT_TRUE(seen.empty()) << seen.front();
        EXPECT_EQ(srv->cSocket, c.socket);
        // Asks the server how it sees this connection: the process list gives localhost as the
        // host of a socket client.
        auto q = srv->Query("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()");
        EXPECT_EQ(q->FieldGet(1).asText().rfind("localhost", 0), 0u) << q->FieldGet(1).asText();
        // A reconnect goes the same way.
        EXPECT_TRUE(srv->ReConnect());
        // Sends something over the reopened connection, to show that it answers.
        EXPECT_TRUE(srv->Ping());
    }
}
