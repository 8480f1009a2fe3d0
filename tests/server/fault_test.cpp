// Lost connections, stopped servers and timeouts, provoked on a private server that these tests
// start for themselves and kill (SIGKILL) or stop (SIGSTOP) by its own PID: statement lists end
// at the loss, a statement that met a lost connection is reported, a SELECT cut by the server's
// death is reported, the ping sees a closed connection, and nothing waits longer than its
// timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/private_server.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;
using namespace std::chrono_literals;

namespace {

const std::string kLostText = "the connection was lost and opened again; the statement did not run";

TVardaneSrv::ErrorCallback recordInto(std::vector<Reported>& out) {
    return [&out](TVardaneSrv&, long n, bool internal, const Value& extra) {
        out.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
    };
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class Faults : public testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PrivateServer("faults"); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server_->ensureRunning();
        server_->exec("CREATE DATABASE IF NOT EXISTS vardane_fault");
        server_->exec("DROP TABLE IF EXISTS vardane_fault.t");
        server_->exec("CREATE TABLE vardane_fault.t (id INT AUTO_INCREMENT PRIMARY KEY, n INT) ENGINE=InnoDB");
    }
    static long count() { return std::stol(server_->scalar("SELECT COUNT(*) FROM vardane_fault.t")); }
    static Value inserts(int n) {
        ArrayData list;
        for (int i = 1; i <= n; ++i) list.push_back(Value("INSERT INTO t (n) VALUES (" + std::to_string(i) + ")"));
        return Value(std::move(list));
    }

    static PrivateServer* server_;
    FailOnRaise failOnRaise_;
};

PrivateServer* Faults::server_ = nullptr;

}  // namespace

// A kill in the middle of a statement list ends the run there: nothing further is sent, the
// loss is reported (never swallowed by the silent reconnect), nothing after it commits, false.
TEST_F(Faults, KilledServerEndsTheStatementList) {
    struct Case {
        bool callback, transaction;
    };
    constexpr long kKillAt = 300;
    const Value list = inserts(1000);
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "callback " << c.callback << ", transaction " << c.transaction);
        server_->ensureRunning();
        server_->exec("TRUNCATE TABLE vardane_fault.t");
        std::vector<Reported> seen;
        std::vector<ErrorRecord> raised;
        ScopedErrorBlock h([&](const ErrorRecord& r) {
            raised.push_back(r);
            return Value();
        });
        auto s = server_->connect("vardane_fault", c.callback ? recordInto(seen) : TVardaneSrv::ErrorCallback());
        ASSERT_FALSE(s->lError);
        std::vector<long> progress;
        EXPECT_FALSE(s->MultiQuery(list, c.transaction, [&](long i) {
            progress.push_back(i);
            if (i == kKillAt) server_->kill();
        }));
        EXPECT_EQ(progress.size(), static_cast<std::size_t>(kKillAt));  // no statement after the loss
        if (c.callback) {
            ASSERT_GE(seen.size(), 2u);  // the loss itself, then the end of the run
            EXPECT_NE(seen.front().number, kMultiQueryAborted);
            EXPECT_EQ(seen.back().number, kMultiQueryAborted);
            EXPECT_TRUE(seen.back().internal);
            EXPECT_EQ(seen.back().extra, list[kKillAt + 1].asText());
            EXPECT_TRUE(raised.empty());
        } else {
            ASSERT_EQ(raised.size(), 1u);
            EXPECT_EQ(ErrorMessage(raised[0]), "Error TVARDANE/9025  Internal Error " + list[kKillAt + 1].asText());
        }
        EXPECT_TRUE(s->lError);

        server_->restart();
        // In a transaction nothing was committed; without one the statements before the loss were.
        EXPECT_EQ(count(), c.transaction ? 0 : kKillAt);
        // The object comes back: the loss was reported, so the next statement opens a new
        // connection first and runs there, once; nothing is reported again.
        seen.clear();
        raised.clear();
        EXPECT_TRUE(s->Execute("INSERT INTO t (n) VALUES (-2)"));
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(raised.empty());
        EXPECT_EQ(server_->scalar("SELECT GROUP_CONCAT(n) FROM vardane_fault.t WHERE n < 0"), "-2");
    }
}

// A kill right after the last statement: the commit meets the lost connection, so the run ends
// with false and 9025 ("COMMIT"), and nothing is committed.
TEST_F(Faults, KillBeforeTheCommitIsNoSuccess) {
    std::vector<Reported> seen;
    auto s = server_->connect("vardane_fault", recordInto(seen));
    const Value list = inserts(5);
    EXPECT_FALSE(s->MultiQuery(list, true, [&](long i) {
        if (i == 5) server_->kill();
    }));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back().number, kMultiQueryAborted);
    EXPECT_EQ(seen.back().extra, "COMMIT");
    server_->restart();
    EXPECT_EQ(count(), 0);
}

// A statement that meets a connection the server has closed (2006) is reported as not run; the
// reconnect itself stays silent and nothing is sent twice. The ping sees the closed connection
// too (the client library answers -1 there), reports it and reconnects.
TEST_F(Faults, ClosedConnectionIsReportedReconnectedAndNothingRepeated) {
    std::vector<Reported> seenA, seenPing, seenT;
    auto a = server_->connect("vardane_fault", recordInto(seenA));
    auto b = server_->connect("vardane_fault");
    auto p = server_->connect("vardane_fault", recordInto(seenPing));
    auto t = server_->connect("vardane_fault", recordInto(seenT));
    auto q = a->Query("SELECT * FROM t");
    // The server closes each idle connection at its wait_timeout; the test waits until it is gone.
    for (TVardaneSrv* s : {a.get(), b.get(), p.get(), t.get()}) ASSERT_TRUE(s->Execute("SET SESSION wait_timeout = 1"));
    for (TVardaneSrv* s : {a.get(), b.get(), p.get(), t.get()}) {
        const std::string id = std::to_string(ThreadIdOf(s->hMysql()));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (server_->scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) != "0") {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connection " << id << " still there";
            std::this_thread::sleep_for(5ms);
        }
    }

    // Commit and rollback answer 1 on the closed connection (the client library gives -1).
    EXPECT_EQ(t->CommitTransaction(), 1);
    EXPECT_EQ(t->RollBack(), 1);
    EXPECT_TRUE(seenT.empty());  // neither reports

    EXPECT_FALSE(a->Execute("INSERT INTO t (n) VALUES (1)"));
    ASSERT_EQ(seenA.size(), 1u);
    EXPECT_EQ(seenA[0].number, kConnectionLost);
    EXPECT_TRUE(seenA[0].internal);
    EXPECT_EQ(seenA[0].extra, kLostText);
    EXPECT_TRUE(a->lError);
    EXPECT_TRUE(q->hResult());  // the registered query was run again on the new connection
    EXPECT_EQ(count(), 0);      // not sent again on the new connection
    EXPECT_TRUE(a->Execute("INSERT INTO t (n) VALUES (2)"));

    std::vector<ErrorRecord> raised;
    {
        ScopedErrorBlock h([&](const ErrorRecord& r) {
            raised.push_back(r);
            return Value();
        });
        EXPECT_FALSE(b->Insert("t", Value{"n"}, Value{3}));
    }
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(ErrorMessage(raised[0]), "Error TVARDANE/9029  Internal Error " + kLostText);
    EXPECT_TRUE(b->Insert("t", Value{"n"}, Value{4}));
    EXPECT_EQ(server_->scalar("SELECT GROUP_CONCAT(n ORDER BY n) FROM vardane_fault.t"), "2,4");

    EXPECT_FALSE(p->Ping());
    ASSERT_EQ(seenPing.size(), 1u);
    EXPECT_EQ(seenPing[0].number, kConnectionLost);
    EXPECT_TRUE(p->Ping());
    EXPECT_EQ(seenPing.size(), 1u);
}

// The rows of a SELECT that the server's death cuts off are a failed load, reported through
// CheckError; not an empty result.
TEST_F(Faults, SelectCutByTheServersDeathIsReported) {
    std::vector<Reported> seen;
    auto s = server_->connect("vardane_fault", recordInto(seen));
    // The first row is large enough to be sent at once (column descriptions with it); the second
    // one comes after a pause in which the server is killed.
    const char* select =
        "SELECT REPEAT('x', 200000) AS big, SLEEP(IF(k = 1, 0, 5)) AS pause "
        "FROM (SELECT 1 AS k UNION ALL SELECT 2) AS two";
    // The server is killed once the statement is seen in its pause (after the first row).
    std::thread killer([] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline &&
               server_->scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep' "
                               "AND INFO LIKE '%AS pause%' AND INFO NOT LIKE '%PROCESSLIST%'") == "0")
            std::this_thread::sleep_for(5ms);
        server_->kill();
    });
    auto q = s->Query(select);
    killer.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].number, kServerLost);
    EXPECT_FALSE(seen[0].internal);
    EXPECT_TRUE(s->lError);
    EXPECT_FALSE(q->hResult());
}

// A stopped server: each wait ends with its timeout, and the lost-connection path takes the
// timeout's error: a statement list ends there, a statement and New come back.
TEST_F(Faults, StoppedServerTimesOut) {
    const ConnectOptions quick{1s, 1s, 1s, "utf8mb4"};
    std::vector<Reported> seen;
    auto s = server_->connect("vardane_fault", recordInto(seen), quick);
    ASSERT_FALSE(s->lError);
    EXPECT_EQ(s->nReadTimeout, 1s);

    std::vector<long> progress;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->MultiQuery(inserts(20), true, [&](long i) {
        progress.push_back(i);
        if (i == 3) server_->pause();
    }));
    EXPECT_LT(secondsSince(t0), 8.0);
    EXPECT_EQ(progress.size(), 3u);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].number, kServerLost);  // the read timed out
    EXPECT_EQ(seen.back().number, kMultiQueryAborted);

    // The next statement opens a new connection first; that times out on the stopped server.
    seen.clear();
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->Execute("DO 1"));
    EXPECT_LT(secondsSince(t0), 8.0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].number, 0);

    std::vector<Reported> seenNew;
    t0 = std::chrono::steady_clock::now();
    auto late = server_->connect("", recordInto(seenNew), quick);
    EXPECT_LT(secondsSince(t0), 8.0);
    EXPECT_TRUE(late->lError);
    EXPECT_FALSE(late->hMysql());
    EXPECT_EQ(seenNew.size(), 1u);

    server_->resume();
    seen.clear();
    EXPECT_TRUE(s->Execute("DO 1"));  // the reconnect that failed is tried again first, and works
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(count(), 0);  // nothing of the list was committed
}

// An object whose connection was never made reports its own failure at every later statement,
// whatever other objects have failed with since (in this thread or in another one at once).
TEST_F(Faults, EachObjectWithoutAConnectionReportsItsOwnFailure) {
    struct Report {
        long number;
        std::string text;  // the object's ErrorTxt() at the report
    };
    using Reports = std::vector<Report>;
    const auto recordText = [](Reports& out) {
        return [&out](TVardaneSrv& s, long n, bool, const Value&) { out.push_back({n, s.ErrorTxt()}); };
    };
    const ServerAddress& a = server_->address();
    enum Kind { ClosedPort, WrongPassword, PortOutOfRange, NoEmbeddedServer };
    const auto make = [&](Kind k, Reports& out) {
        switch (k) {
            case ClosedPort: return TVardaneSrv::New("127.0.0.1", a.user, a.password, 1, 0, "", recordText(out));
            case WrongPassword: return TVardaneSrv::New(a.host, a.user, "not the password", a.port, 0, "", recordText(out));
            case PortOutOfRange: return TVardaneSrv::New(a.host, a.user, a.password, 70000, 0, "", recordText(out));
            case NoEmbeddedServer: break;
        }
        return TVardaneSrv::Embedded("", {}, {}, recordText(out));
    };
    struct Case {
        Kind kind;
        long number;           // reported by a statement afterwards
        const char* contains;  // in the text of that report
    };
    const Case cases[] = {
        {ClosedPort, 2002, "127.0.0.1"},
        {WrongPassword, 1045, "Access denied"},
        {PortOutOfRange, kNoConnection, "port 70000 is outside 0-65535; nothing was connected"},
        {NoEmbeddedServer, kNoConnection, "embedded server"},
    };
    // All are made first, so that each statement comes after the other objects' failures.
    std::vector<Reports> reports(std::size(cases));
    std::vector<std::unique_ptr<TVardaneSrv>> objects;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        objects.push_back(make(cases[i].kind, reports[i]));
        ASSERT_EQ(reports[i].size(), 1u);
        ASSERT_FALSE(objects[i]->hMysql());
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(testing::Message() << "case " << i << ", round " << round);
            reports[i].clear();
            EXPECT_FALSE(objects[i]->Execute("DO 1"));
            ASSERT_EQ(reports[i].size(), 1u);
            EXPECT_EQ(reports[i][0].number, cases[i].number);
            EXPECT_NE(reports[i][0].text.find(cases[i].contains), std::string::npos) << reports[i][0].text;
        }
    }
    // Objects made and used in two threads at once: each names its own failure.
    std::vector<std::string> wrong[2];
    const auto work = [&](Kind k, const Case& c, std::vector<std::string>& out) {
        for (int i = 0; i < 20; ++i) {
            Reports seen;
            auto s = make(k, seen);
            (void)s->Execute("DO 1");
            for (const Report& r : seen)
                if (r.text.find(c.contains) == std::string::npos) out.push_back(r.text);
        }
    };
    std::thread one(work, ClosedPort, cases[0], std::ref(wrong[0]));
    std::thread two(work, NoEmbeddedServer, cases[3], std::ref(wrong[1]));
    one.join();
    two.join();
    EXPECT_TRUE(wrong[0].empty()) << wrong[0].front();
    EXPECT_TRUE(wrong[1].empty()) << wrong[1].front();
}

TEST(ConnectionDefaults, TimeoutsAndCharacterSet) {
    const ConnectOptions o;
    EXPECT_EQ(o.connectTimeout, 10s);
    EXPECT_EQ(o.readTimeout, 600s);
    EXPECT_EQ(o.writeTimeout, 60s);
    EXPECT_EQ(o.charset, "utf8mb4");
}

namespace {

// The ID of the connection whose statement (marked by `mark` in its text) waits for a user lock
// in the middle of its rows; "" when none does before the deadline.
std::string waitForLockedStatement(const PrivateServer& server, const std::string& mark) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string id = server.scalar(
            "SELECT MIN(ID) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND INFO LIKE '%" + mark +
            "%' AND INFO NOT LIKE '%PROCESSLIST%'");
        if (!id.empty() && id != "NULL") return id;
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

enum class Cut { ServerKilled, ConnectionKilled, QueryKilled, ReadTimeout };

const char* cutName(Cut c) {
    switch (c) {
        case Cut::ServerKilled: return "server killed";
        case Cut::ConnectionKilled: return "KILL CONNECTION";
        case Cut::QueryKilled: return "KILL QUERY";
        case Cut::ReadTimeout: return "read timeout";
    }
    return "?";
}

struct CutCase {
    Cut cut;
    long number;  // reported first
};

const CutCase kCuts[] = {
    {Cut::ServerKilled, kServerLost},
    {Cut::ConnectionKilled, kServerLost},
    {Cut::QueryKilled, 1317},       // ER_QUERY_INTERRUPTED
    {Cut::ReadTimeout, kServerLost},
};

// The statement that the cuts below cut: 3,000 rows of about 1 KB, of which the first 1,499
// are sent at once; at row 1,500 it waits for the lock `lock`, which the test holds, until it
// is cut.
std::string gatedSelect(const std::string& lock) {
    return "SELECT seq, REPEAT('x', 1000) AS pad, IF(seq = 1500, GET_LOCK('" + lock +
           "', 600), 0) AS gate FROM seq_1_to_3000";
}

// Runs `work` with a gated SELECT (which it sends on a connection of its own) while another
// thread waits until the statement is seen waiting half-way through its rows (PROCESSLIST) and
// then cuts it. Afterwards the server runs again (continued, or started again after a kill).
// Each run gates on a lock of its own: a session killed in the run before may still take its
// lock on the way out.
template <class Work>
void whileCut(PrivateServer& server, Cut cut, Work work) {
    static int runs = 0;
    const std::string lock = "vardane_cut_" + std::to_string(++runs);
    server.ensureRunning();
    auto holder = server.connect("vardane_fault");
    {
        auto held = holder->Query("SELECT GET_LOCK('" + lock + "', 60) AS got");
        ASSERT_EQ(held->FieldGet("got").asInt(), 1);
    }
    bool reached = false;
    std::thread cutter([&] {
        try {
            const std::string id = waitForLockedStatement(server, "AS gate");
            reached = !id.empty();
            if (!reached) return;
            switch (cut) {
                case Cut::ServerKilled: server.kill(); break;
                case Cut::ConnectionKilled: server.exec("KILL CONNECTION " + id); break;
                case Cut::QueryKilled: server.exec("KILL QUERY " + id); break;
                case Cut::ReadTimeout: server.pause(); break;
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    work(gatedSelect(lock));
    cutter.join();
    if (cut == Cut::ReadTimeout) server.resume();
    holder.reset();
    server.ensureRunning();
    EXPECT_TRUE(reached) << "the statement was never seen waiting half-way through its rows";
}

ConnectOptions cutOptions(Cut c) { return {10s, c == Cut::ReadTimeout ? 1s : 600s, 60s, "utf8mb4"}; }

}  // namespace

// A SELECT whose rows are arriving when the result is cut is a failed load, reported through
// CheckError however it is cut; never an empty result. The object comes back for the next load.
TEST_F(Faults, SelectCutWhileItsRowsArriveIsAFailedLoad) {
    for (const CutCase& c : kCuts) {
        SCOPED_TRACE(cutName(c.cut));
        std::vector<Reported> seen;
        std::unique_ptr<TVardaneSrv> s;
        std::unique_ptr<TVardaneQry> q;
        whileCut(*server_, c.cut, [&](const std::string& select) {
            s = server_->connect("vardane_fault", recordInto(seen), cutOptions(c.cut));
            ASSERT_FALSE(s->lError);
            q = s->Query(select);
        });
        ASSERT_TRUE(q);
        ASSERT_FALSE(seen.empty()) << "rows " << q->RecCount();
        EXPECT_EQ(seen[0].number, c.number);
        EXPECT_FALSE(seen[0].internal);
        EXPECT_TRUE(s->lError);
        EXPECT_FALSE(q->hResult());
        EXPECT_EQ(q->RecCount(), 0u);

        seen.clear();
        q->cQuery = Value("SELECT seq FROM seq_1_to_3");
        q->LoadQuery();
        EXPECT_TRUE(seen.empty()) << seen.front().number;
        EXPECT_EQ(q->RecCount(), 3u);
    }
}

// The server object's own reads tell a cut result from a statement without rows by the
// connection's error: once the connection is lost on the way, the column count reads 0 as it
// does for a statement without rows.
TEST_F(Faults, CutRowsAreToldFromNoRows) {
    for (const CutCase& c : kCuts) {
        SCOPED_TRACE(cutName(c.cut));
        std::vector<Reported> seen;
        std::unique_ptr<TVardaneSrv> s;
        bool stored = true;
        whileCut(*server_, c.cut, [&](const std::string& select) {
            s = server_->connect("vardane_fault", recordInto(seen), cutOptions(c.cut));
            ASSERT_TRUE(s->SqlQuery(select));  // the column descriptions and the first rows came
            const StoredResult rows(MYSQLSTORERESULT(s->hMysql()));
            stored = static_cast<bool>(rows);
        });
        EXPECT_FALSE(stored);
        EXPECT_TRUE(MYSQLSTOREFAILED(s->hMysql()));
        EXPECT_EQ(static_cast<long>(MYSQLGETERRNO(s->hMysql())), c.number);
        if (c.cut != Cut::QueryKilled) {
            EXPECT_EQ(MYSQLFIELDCOUNT(s->hMysql()), 0u);
        }
        EXPECT_TRUE(seen.empty());
    }
    std::vector<Reported> seen;
    auto s = server_->connect("vardane_fault", recordInto(seen));
    for (const char* noRows : {"DO 1", "SET @vardane_x = 1", "INSERT INTO t (n) VALUES (1)"}) {
        SCOPED_TRACE(noRows);
        ASSERT_TRUE(s->SqlQuery(noRows));
        EXPECT_FALSE(MYSQLSTORERESULT(s->hMysql()));
        EXPECT_FALSE(MYSQLSTOREFAILED(s->hMysql()));
    }
    EXPECT_TRUE(seen.empty());
}

// A statement list whose SELECT is cut while its rows arrive ends there, as a failed statement
// does: false and 9025 naming the SELECT; the cut rows are not left for a later statement to
// drop unseen (even when the SELECT is the last statement, outside a transaction).
TEST_F(Faults, StatementListEndsAtASelectCutInItsRows) {
    for (const CutCase& c : kCuts) {
        for (const bool transaction : {false, true}) {
            SCOPED_TRACE(testing::Message() << cutName(c.cut) << ", transaction " << transaction);
            std::vector<ErrorRecord> raised;
            bool result = true;
            std::vector<long> progress;
            std::string select;
            whileCut(*server_, c.cut, [&](const std::string& gated) {
                select = gated;
                const Value list{"INSERT INTO t (n) VALUES (1)", select};
                server_->exec("TRUNCATE TABLE vardane_fault.t");
                ScopedErrorBlock h([&](const ErrorRecord& r) {
                    raised.push_back(r);
                    return Value();
                });
                auto s = server_->connect("vardane_fault", {}, cutOptions(c.cut));
                result = s->MultiQuery(list, transaction, [&](long i) { progress.push_back(i); });
            });
            EXPECT_FALSE(result);
            EXPECT_EQ(progress, std::vector<long>{1});
            ASSERT_EQ(raised.size(), 1u);
            EXPECT_EQ(ErrorMessage(raised[0]), "Error TVARDANE/9025  Internal Error " + select);
            EXPECT_EQ(count(), transaction ? 0 : 1);
        }
    }
}
