// The loss of a node under the library, through the proxy: open query objects read their rows
// again after the reconnect, a statement list cut by the loss commits all or none, and a node
// that stops answering ends in a report; each time a call after it works on a live node. Every
// test leaves a whole cluster behind it (the fixture brings a lost node back).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "cluster/cluster.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "core/nowarn.h"

using namespace vardane;
using namespace vardane::test::cluster;
using namespace std::chrono_literals;

namespace {

constexpr int kRows = 30;
// The bound of every wait for a state of the cluster or the proxy: only there so that a test
// ends; on any machine the state comes long before.
constexpr auto kLimit = 3min;
// The read timeout of a connection straight to a node that is stopped under it.
constexpr auto kReadTimeout = 10s;
// The read timeout of the connections that lose their node to a kill: far longer than the
// loss takes to show even on a busy machine, so that a statement that waited it out stands out.
constexpr auto kLossReadTimeout = 60s;

// Continues a stopped node after `limit` should a call hang in it, so that a test always
// ends. Otherwise the node stays stopped for the fixture's Restore, which continues it once the
// others have dropped it from their view.
class ContinueLater {
public:
    ContinueLater(const Node& node, Clock::duration limit)
        : node_(node), guard_([this, limit, finished = done_.get_future()] {
              if (finished.wait_for(limit) == std::future_status::timeout) SignalNode(node_, SIGCONT);
          }) {}
    ~ContinueLater() {
        done_.set_value();
        guard_.join();
    }
    ContinueLater(const ContinueLater&) = delete;
    ContinueLater& operator=(const ContinueLater&) = delete;

private:
    Node node_;
    std::promise<void> done_;
    std::thread guard_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One measured figure, printed for the README and kept in the test's XML report.
void reportFigure(const std::string& what, Clock::duration d, int calls) {
    char line[200];
    std::snprintf(line, sizeof line, "%s: %.2f s (%d call%s)", what.c_str(), seconds(d), calls, calls == 1 ? "" : "s");
    std::printf("[ figure   ] %s\n", line);
    std::fflush(stdout);
    testing::Test::RecordProperty(what, line);
}

std::string describe(const std::vector<Report>& reports) {
    std::string s;
    for (const Report& r : reports)
        s += "\n  " + std::to_string(r.number) + (r.internal ? " (internal) " : " ") + r.extra.substr(0, 120);
    return s.empty() ? " none" : s;
}

class Failover : public testing::Test {
protected:
    void SetUp() override {
        if (!Whole()) Restore();
        ASSERT_TRUE(Whole()) << "the cluster is not whole (three synced nodes behind the proxy)";
        Client admin(Current().port);
        ASSERT_TRUE(admin.connected()) << admin.error();
        std::string rows;
        VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
        for (int i = 1; i <= kRows; ++i)
            rows += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", 'row " + std::to_string(i) + "')";
        VARDANE_RESTRICT_FALSE_POSITIVE_END
        ASSERT_TRUE(admin.exec("CREATE DATABASE IF NOT EXISTS vardane_cluster; "
                               "DROP TABLE IF EXISTS vardane_cluster.fo, vardane_cluster.mq; "
                               "CREATE TABLE vardane_cluster.fo (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL) "
                               "ENGINE = InnoDB; "
                               "CREATE TABLE vardane_cluster.mq (id INT PRIMARY KEY, v VARCHAR(20) NOT NULL) "
                               "ENGINE = InnoDB; "
                               "INSERT INTO vardane_cluster.fo VALUES " + rows))
            << admin.error();
    }
    void TearDown() override { Restore(); }

    // The node that serves the server object's connection.
    static Node serving(TVardaneSrv& s) {
        const long port = ServingPort(s);
        const Cluster c = Current();
        const Node* n = NodeByPort(c, port);
        return n ? *n : Node{};
    }
    // Any node but that one.
    static Node other(const Node& n) {
        for (const Node& m : Current().nodes)
            if (m.number != n.number) return m;
        return {};
    }
};

}  // namespace

TEST_F(Failover, ThreeOpenQueriesReadTheirRowsAgainAfterTheirNodeDies) {
    std::vector<Report> reports;
    auto srv = ConnectProxy("vardane_cluster", Recorder(reports));
    ASSERT_TRUE(srv->hMysql()) << describe(reports);
    auto all = srv->Query("SELECT id, name FROM fo ORDER BY id");
    auto upper = srv->Query("SELECT id, name FROM fo WHERE id > 20 ORDER BY id DESC");
    auto count = srv->Query("SELECT COUNT(*) AS n, MAX(name) AS top FROM fo");
    ASSERT_EQ(all->RecCount(), static_cast<std::uint64_t>(kRows));
    ASSERT_EQ(upper->RecCount(), 10u);
    ASSERT_EQ(count->RecCount(), 1u);
    const ResultHandle before[] = {all->hResult(), upper->hResult(), count->hResult()};
    all->GoTo(7);
    ASSERT_EQ(all->FieldGet("name").asText().substr(0, 5), "row 7");

    const Node victim = serving(*srv);
    ASSERT_GT(victim.pid, 0) << "no node serves the connection";
    const auto killed = Clock::now();
    ASSERT_TRUE(SignalNode(victim, SIGKILL));
    ASSERT_TRUE(WaitGone(victim.pid, kLimit));

    // The application goes on with its next statement at once. Until the proxy has marked the
    // node down it still sends new connections there, so a call in that time reports its failed
    // reconnect; once the node is marked down, a call may report the loss and the next one works
    // on a live node. None is repeated for it.
    int calls = 0, callsOnceDown = 0;
    std::size_t reportsBeforeDown = 0;
    bool worked = false;
    const auto giveUp = killed + kLimit;
    while (!worked && Clock::now() < giveUp) {
        const bool down = ProxyMarkedDown(victim.name);
        if (down && callsOnceDown++ == 0) reportsBeforeDown = reports.size();
        ++calls;
        worked = srv->Execute("DO 1");
    }
    const auto back = Clock::now();
    ASSERT_TRUE(worked) << "no statement worked after " << calls << " calls; reports:" << describe(reports);
    reportFigure("node killed under three open queries, to the next working statement", back - killed, calls);
    if (callsOnceDown == 0) reportsBeforeDown = reports.size();
    EXPECT_LE(callsOnceDown, 2) << describe(reports);
    EXPECT_LE(reports.size() - reportsBeforeDown, 1u) << describe(reports);
    EXPECT_LE(reports.size(), static_cast<std::size_t>(calls)) << describe(reports);
    for (const Report& r : reports) EXPECT_TRUE(IsConnectionLoss(r.number)) << describe(reports);

    const Node now = serving(*srv);
    EXPECT_NE(now.number, victim.number);
    EXPECT_GT(now.number, 0);

    // Each query was refreshed on the new connection: a new result with the same rows.
    const TVardaneQry* queries[] = {all.get(), upper.get(), count.get()};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(queries[i]->hResult()) << "query " << i + 1;
        EXPECT_NE(queries[i]->hResult(), before[i]) << "query " << i + 1 << " was not refreshed";
    }
    EXPECT_EQ(all->RecCount(), static_cast<std::uint64_t>(kRows));
    all->GoTo(7);
    EXPECT_EQ(all->FieldGet("name").asText().substr(0, 5), "row 7");
    all->GoBottom();
    EXPECT_EQ(all->FieldGet("id").asInt(), kRows);
    EXPECT_EQ(upper->RecCount(), 10u);
    upper->GoTop();
    EXPECT_EQ(upper->FieldGet("id").asInt(), kRows);
    EXPECT_EQ(count->FieldGet("n").asInt(), kRows);
    EXPECT_EQ(count->FieldGet("top").asText().substr(0, 5), "row 9");

    // A write commits once the cluster has dropped the lost node from its view.
    EXPECT_TRUE(srv->Execute("INSERT INTO fo VALUES (100, 'after')")) << describe(reports);
    reportFigure("node killed under three open queries, to the next committed write", Clock::now() - killed, 1);
}

// The statement list of 1,000 inserts with the node killed after the 500th: all or none of it
// is committed, the loss is reported, the next call works on a live node once the proxy has
// marked the lost one down, and no statement waits out its read timeout. Run once with an
// error callback and once without one (the report then goes to the error handler).
class MultiQueryLoss : public Failover {
protected:
    void run(bool withCallback) {
        std::vector<Report> reports;
        auto srv = ConnectProxy("vardane_cluster", withCallback ? Recorder(reports) : TVardaneSrv::ErrorCallback{},
                                ConnectOptions{10s, kLossReadTimeout, kLossReadTimeout, "utf8mb4"});
        ASSERT_TRUE(srv->hMysql());
        // Without a callback the reports reach the process-wide handler.
        ScopedErrorBlock handler([&](const ErrorRecord& r) -> Value {
            reports.push_back({r.SubCode.value_or(0), r.SubSystem.value_or("") == "TVARDANE", r.Description.value_or("")});
            return {};
        });
        Value list = Value::array();
        for (int i = 1; i <= 1000; ++i)
            list.asArray().push_back("INSERT INTO mq (id, v) VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')");

        const Node victim = serving(*srv);
        ASSERT_GT(victim.pid, 0);
        Clock::time_point killed{};
        const bool result = srv->MultiQuery(list, true, [&](long i) {
            if (i != 500) return;
            killed = Clock::now();
            if (SignalNode(victim, SIGKILL)) WaitGone(victim.pid, kLimit);
        });
        const auto returned = Clock::now();
        ASSERT_NE(killed, Clock::time_point{}) << "the run never reached statement 500";
        EXPECT_LT(returned - killed, kLossReadTimeout) << "the run waited out a read timeout after the loss";

        const Node survivor = other(victim);
        Client check(survivor.port, "vardane_cluster");
        ASSERT_TRUE(check.connected()) << check.error();
        const std::string committed = check.scalar("SELECT COUNT(*) FROM mq");
        EXPECT_TRUE(committed == "0" || committed == "1000") << committed << " of 1000 inserts committed";
        EXPECT_EQ(result, committed == "1000") << "MultiQuery returned " << result << " with " << committed << " committed";
        if (!result) {
            ASSERT_FALSE(reports.empty()) << "the loss was not reported";
            for (const Report& r : reports)
                EXPECT_TRUE(IsConnectionLoss(r.number) || r.number == kMultiQueryAborted) << describe(reports);
        }

        // The next call reconnects through the proxy and works on a live node: the one that the
        // proxy sends new connections to once it has marked the lost node down.
        ASSERT_TRUE(WaitUntil([&] { return ProxyMarkedDown(victim.name); }, kLimit))
            << "the proxy still has " << victim.name << " as " << ProxyStatus(victim.name);
        const std::size_t reported = reports.size();
        const bool next = srv->Execute("INSERT INTO mq (id, v) VALUES (5000, 'after')");
        const auto worked = Clock::now();
        EXPECT_TRUE(next) << describe(reports);
        EXPECT_EQ(reports.size(), reported) << describe(reports);
        if (next) reportFigure(std::string("node killed in a MultiQuery (") + (withCallback ? "error callback" : "error handler") +
                                   "), to the next working statement",
                               worked - killed, 1);
        EXPECT_NE(serving(*srv).number, victim.number);
        EXPECT_EQ(check.scalar("SELECT COUNT(*) FROM mq WHERE id = 5000"), "1");
    }
};

TEST_F(MultiQueryLoss, KilledNodeCommitsAllOrNoneWithAnErrorCallback) { run(true); }
TEST_F(MultiQueryLoss, KilledNodeCommitsAllOrNoneWithTheErrorHandler) { run(false); }

// A node that stops answering (SIGSTOP): the statement sent to it ends in a report when the
// proxy marks the node down and closes its sessions, and within a few calls one works on a
// live node (today: the report, the call that reconnects and works).
TEST_F(Failover, StoppedNodeEndsInAReportAndALaterCallGoesToALiveNode) {
    std::vector<Report> reports;
    auto srv = ConnectProxy("vardane_cluster", Recorder(reports));
    ASSERT_TRUE(srv->hMysql());
    const Node victim = serving(*srv);
    ASSERT_GT(victim.pid, 0);
    const auto stopped = Clock::now();
    ContinueLater guard(victim, kLimit);
    // Every thread of the node has stopped before the statement goes out.
    ASSERT_TRUE(StopNode(victim)) << "could not stop " << victim.name << " (pid " << victim.pid << ")";
    const bool first = srv->Execute("SELECT COUNT(*) FROM fo");
    const auto ended = Clock::now();
    EXPECT_FALSE(first) << "a stopped node answered";
    // It ended by the proxy's verdict (or, should the proxy never give it, by the guard's
    // continue: then the node answers and `first` says so).
    EXPECT_TRUE(ProxyMarkedDown(victim.name)) << victim.name << " is " << ProxyStatus(victim.name) << " at the proxy";
    ASSERT_EQ(reports.size(), 1u) << describe(reports);
    EXPECT_TRUE(IsConnectionLoss(reports[0].number)) << describe(reports);
    reportFigure("node stopped, to the report of the statement sent to it", ended - stopped, 1);

    int calls = 1;
    bool worked = false;
    while (!worked && calls < 4) {
        ++calls;
        worked = srv->Execute("DO 1");
    }
    const auto back = Clock::now();
    ASSERT_TRUE(worked) << describe(reports);
    EXPECT_EQ(reports.size(), 1u) << describe(reports);
    reportFigure("node stopped, to the next working statement", back - stopped, calls);
    EXPECT_NE(serving(*srv).number, victim.number);
}

// The same on a connection straight to a node, without the proxy: the statement ends with a
// report when the connection's read timeout runs out (once: not after a second timeout).
TEST_F(Failover, StoppedNodeEndsWithinTheReadTimeoutOnADirectConnection) {
    std::vector<Report> reports;
    const Node victim = Current().nodes[1];
    auto srv = ConnectNode(victim, "vardane_cluster", Recorder(reports),
                           ConnectOptions{10s, kReadTimeout, kReadTimeout, "utf8mb4"});
    ASSERT_TRUE(srv->hMysql());
    bool result = false;
    const auto stopped = Clock::now();
    Clock::time_point ended;
    {
        ContinueLater guard(victim, kLimit);
        ASSERT_TRUE(StopNode(victim)) << "could not stop " << victim.name << " (pid " << victim.pid << ")";
        result = srv->Execute("SELECT COUNT(*) FROM fo");
        ended = Clock::now();
    }
    EXPECT_FALSE(result) << "a stopped node answered";
    EXPECT_LT(ended - stopped, 2 * kReadTimeout);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(IsConnectionLoss(reports[0].number)) << describe(reports);
}
