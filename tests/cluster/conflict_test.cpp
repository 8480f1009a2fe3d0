// Certification conflicts: the same row changed in two transactions on two nodes at once. The
// transaction that commits first wins; the other comes back as deadlock error 1213 to its
// caller, never as a success, and its change is nowhere in the cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cluster/cluster.h"
#include "vardane/codes.h"
#include "vardane/error.h"

using namespace vardane;
using namespace vardane::test::cluster;

namespace {

constexpr long kDeadlock = 1213;  // ER_LOCK_DEADLOCK: the certification failure as a client sees it

std::string describe(const std::vector<Report>& reports) {
    std::string s;
    for (const Report& r : reports) s += "\n  " + std::to_string(r.number) + " " + r.extra.substr(0, 120);
    return s.empty() ? " no report" : s;
}

class Conflict : public testing::Test {
protected:
    void SetUp() override {
        if (!Whole()) Restore();
        ASSERT_TRUE(Whole()) << "the cluster is not whole (three synced nodes behind the proxy)";
        Client admin(Current().port);
        ASSERT_TRUE(admin.exec("CREATE DATABASE IF NOT EXISTS vardane_cluster; "
                               "DROP TABLE IF EXISTS vardane_cluster.conflict; "
                               "CREATE TABLE vardane_cluster.conflict (id INT PRIMARY KEY, v INT NOT NULL) "
                               "ENGINE = InnoDB; "
                               "INSERT INTO vardane_cluster.conflict VALUES (1, 0), (2, 0)"))
            << admin.error();
        // The test's own connections read without a causal wait: every node has applied the new
        // table first (a causal read on each waits for that).
        ASSERT_EQ(everywhere(1), (std::vector<std::string>{"0", "0", "0"}));
        const Cluster c = Current();
        winner_ = ConnectNode(c.nodes[0], "vardane_cluster", Recorder(winnerReports_));
        loser_ = ConnectNode(c.nodes[1], "vardane_cluster", Recorder(loserReports_));
        ASSERT_TRUE(winner_->hMysql() && loser_->hMysql());
    }

    // The value of row 1 on every node, read causally ("" for a node that gives none).
    static std::vector<std::string> everywhere(int id) {
        std::vector<std::string> values;
        for (const Node& n : Current().nodes) {
            Client c(n.port, "vardane_cluster");
            values.push_back(c.scalar("SELECT v FROM conflict WHERE id = " + std::to_string(id)));
        }
        return values;
    }

    // Waits until node 2 has applied what node 1 committed (its row 1 shows `v`).
    static void waitApplied(const std::string& v) {
        Client c(Current().nodes[1].port, "vardane_cluster");
        EXPECT_TRUE(WaitUntil([&] { return c.scalar("SELECT v FROM conflict WHERE id = 1") == v; }, std::chrono::minutes(2)))
            << "node 2 did not apply v = " << v;
    }

    // The loser's transaction is open on node 2 with row 1 changed; the winner then changes the
    // same row on node 1 in its own transaction and commits it.
    void collide() {
        ASSERT_TRUE(loser_->BeginTransaction());
        ASSERT_TRUE(loser_->Execute("UPDATE conflict SET v = v + 10 WHERE id = 1")) << describe(loserReports_);
        ASSERT_TRUE(winner_->BeginTransaction());
        ASSERT_TRUE(winner_->Execute("UPDATE conflict SET v = v + 1 WHERE id = 1"));
        ASSERT_TRUE(winner_->Execute("COMMIT"));
        waitApplied("1");
    }

    void expectWinnerOnly() {
        EXPECT_EQ(everywhere(1), (std::vector<std::string>{"1", "1", "1"}));
        EXPECT_TRUE(winnerReports_.empty());
    }

    std::vector<Report> winnerReports_, loserReports_;
    std::unique_ptr<TVardaneSrv> winner_, loser_;
};

}  // namespace

TEST_F(Conflict, LoserCommitIsReportedAsDeadlock) {
    ASSERT_NO_FATAL_FAILURE(collide());
    EXPECT_FALSE(loser_->Execute("COMMIT"));
    ASSERT_EQ(loserReports_.size(), 1u);
    EXPECT_EQ(loserReports_[0].number, kDeadlock) << loserReports_[0].extra;
    EXPECT_FALSE(loserReports_[0].internal);
    EXPECT_TRUE(loser_->lError);
    expectWinnerOnly();
    // The loser's connection is fine: running its change again now succeeds.
    EXPECT_TRUE(loser_->Execute("UPDATE conflict SET v = v + 10 WHERE id = 1"));
    EXPECT_EQ(everywhere(1), (std::vector<std::string>{"11", "11", "11"}));
}

TEST_F(Conflict, LoserCommitTransactionFailsWithTheDeadlockNumber) {
    ASSERT_NO_FATAL_FAILURE(collide());
    // CommitTransaction reports nothing itself: its result and the error number tell.
    EXPECT_EQ(loser_->CommitTransaction(), 1);
    EXPECT_EQ(loser_->ErrorNo(), kDeadlock);
    expectWinnerOnly();
}

TEST_F(Conflict, LoserNextStatementInTheTransactionIsReportedAsDeadlock) {
    ASSERT_NO_FATAL_FAILURE(collide());
    // The cluster rolled the loser's transaction back; its next statement learns it.
    EXPECT_FALSE(loser_->Execute("UPDATE conflict SET v = v + 100 WHERE id = 2"));
    ASSERT_EQ(loserReports_.size(), 1u);
    EXPECT_EQ(loserReports_[0].number, kDeadlock);
    loser_->RollBack();
    expectWinnerOnly();
    EXPECT_EQ(everywhere(2), (std::vector<std::string>{"0", "0", "0"}));
}

// A statement list whose transaction loses at its commit: MultiQuery returns false and the
// conflict is reported, without an error callback (the handler gets it) and with one.
TEST_F(Conflict, LostCommitOfAStatementListIsReported) {
    for (const bool withCallback : {true, false}) {
        SCOPED_TRACE(withCallback ? "with an error callback" : "with the error handler");
        std::vector<Report> handled;
        ScopedErrorBlock handler([&](const ErrorRecord& r) -> Value {
            handled.push_back({r.SubCode.value_or(0), r.SubSystem.value_or("") == "TVARDANE", r.Description.value_or("")});
            return {};
        });
        ASSERT_TRUE(winner_->Execute("UPDATE conflict SET v = 0 WHERE id = 1"));
        waitApplied("0");
        loserReports_.clear();
        if (!withCallback) loser_->bOnError = nullptr;
        int winnerCommitted = 0;
        const bool result = loser_->MultiQuery(Value{"UPDATE conflict SET v = v + 10 WHERE id = 1"}, true, [&](long) {
            // After the list's last statement, before its commit: the winner commits first.
            winnerCommitted = winner_->Execute("UPDATE conflict SET v = v + 1 WHERE id = 1") ? 1 : 0;
            waitApplied("1");
        });
        EXPECT_EQ(winnerCommitted, 1);
        EXPECT_FALSE(result);
        const std::vector<Report>& reports = withCallback ? loserReports_ : handled;
        ASSERT_FALSE(reports.empty());
        EXPECT_TRUE(reports[0].number == kDeadlock || reports[0].number == kMultiQueryAborted) << reports[0].number;
        EXPECT_EQ(everywhere(1), (std::vector<std::string>{"1", "1", "1"}));
        loser_->bOnError = Recorder(loserReports_);
    }
}
