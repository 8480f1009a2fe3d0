// The transaction guard against the real private server: commit, rollback at its end (also
// when an exception passes), what it refuses while active, and a connection killed inside it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

class Guard : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_guard");
        raw_.exec("DROP TABLE IF EXISTS vardane_guard.t");
        raw_.exec("CREATE TABLE vardane_guard.t (id INT PRIMARY KEY) ENGINE=InnoDB");
        server_ = Connect("vardane_guard", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
        });
        ASSERT_FALSE(server_->lError);
    }
    std::string ids() { return raw_.scalar("SELECT IFNULL(GROUP_CONCAT(id ORDER BY id), '') FROM vardane_guard.t"); }
    bool insert(int id) { return server_->Execute("INSERT INTO t VALUES (" + std::to_string(id) + ")"); }
    // Kills the library's connection from outside and waits until the server has ended it.
    void killConnection() {
        const std::string id = std::to_string(ThreadIdOf(server_->hMysql()));
        raw_.exec("KILL CONNECTION " + id);
        while (raw_.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) != "0")
            std::this_thread::yield();
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

}  // namespace

// Commit keeps the rows; the end of an uncommitted guard rolls back, also when an exception
// leaves the scope, and so does an explicit RollBack.
TEST_F(Guard, CommitKeepsAndEveryOtherEndRollsBack) {
    {
        Transaction t(*server_);
        ASSERT_TRUE(t.active());
        ASSERT_TRUE(insert(1));
        EXPECT_EQ(ids(), "");  // not visible to another connection before the commit
        EXPECT_TRUE(t.Commit());
        EXPECT_FALSE(t.active());
    }
    {
        Transaction t(*server_);
        ASSERT_TRUE(insert(2));
    }
    try {
        Transaction t(*server_);
        ASSERT_TRUE(insert(3));
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    {
        Transaction t(*server_);
        ASSERT_TRUE(insert(4));
        EXPECT_TRUE(t.RollBack());
        EXPECT_FALSE(t.Commit());  // ended: reported, nothing sent
    }
    EXPECT_EQ(ids(), "1");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kBadArgument);
    // After the guards the connection is in autocommit again.
    ASSERT_TRUE(insert(5));
    EXPECT_EQ(ids(), "1,5");
}

// While a guard is active, what would commit its work is refused and nothing is sent: BEGIN,
// MultiQuery, a second guard. A transaction the caller opened refuses a guard.
TEST_F(Guard, WhatWouldCommitItsWorkIsRefused) {
    {
        Transaction t(*server_);
        ASSERT_TRUE(insert(1));
        EXPECT_FALSE(server_->BeginTransaction());
        EXPECT_FALSE(server_->MultiQuery(ValueList{"INSERT INTO t VALUES (2)"}));
        EXPECT_FALSE(server_->MultiQuery(ValueList{"INSERT INTO t VALUES (3)"}, false));
        Transaction second(*server_);
        EXPECT_FALSE(second.active());
        ASSERT_EQ(seen_.size(), 4u);
        for (const Reported& r : seen_) EXPECT_EQ(r.number, kTransactionActive);
        EXPECT_EQ(ids(), "");
    }
    EXPECT_EQ(ids(), "");
    seen_.clear();
    ASSERT_TRUE(server_->BeginTransaction());
    {
        Transaction t(*server_);
        EXPECT_FALSE(t.active());
    }
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kTransactionActive);
    EXPECT_EQ(server_->RollBack(), 0);
}

// BulkInsert inside a guard goes under a savepoint: a refused load takes only its own rows,
// and a loaded one commits with the guard.
TEST_F(Guard, BulkInsertInsideAGuardUsesASavepoint) {
    {
        Transaction t(*server_);
        ASSERT_TRUE(insert(1));
        EXPECT_FALSE(server_->BulkInsert("t", ValueList{"id"}, ValueList{Value{10}, Value{11}, Value{1}}));
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_[0].number, 1062);
        EXPECT_TRUE(server_->BulkInsert("t", ValueList{"id"}, ValueList{Value{20}, Value{21}}));
        EXPECT_EQ(ids(), "");
        EXPECT_TRUE(t.Commit());
    }
    EXPECT_EQ(ids(), "1,20,21");
}

// A connection killed inside the guard: the loss is reported, every later statement is
// refused without anything sent (no reconnect, no statement committing on its own), Commit
// fails with a report, nothing is committed; after the guard the object reconnects.
TEST_F(Guard, KilledConnectionIsReportedAndNothingIsCommitted) {
    {
        Transaction t(*server_);
        ASSERT_TRUE(insert(1));
        const ConnectionHandle before = server_->hMysql();
        killConnection();
        EXPECT_FALSE(insert(2));
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_TRUE(seen_[0].number == 2006 || seen_[0].number == 2013) << seen_[0].number;
        EXPECT_FALSE(insert(3));
        auto q = server_->Query("SELECT 1");
        EXPECT_FALSE(q->hResult());
        EXPECT_EQ(server_->hMysql(), before);  // not reconnected
        ASSERT_EQ(seen_.size(), 3u);
        EXPECT_EQ(seen_[1].number, kTransactionLost);
        EXPECT_EQ(seen_[2].number, kTransactionLost);
        EXPECT_TRUE(seen_[1].internal);
        EXPECT_FALSE(t.Commit());
        ASSERT_EQ(seen_.size(), 4u);
        EXPECT_EQ(seen_[3].number, kTransactionLost);
    }
    EXPECT_EQ(ids(), "");
    ASSERT_TRUE(insert(4));  // a new connection, in autocommit
    EXPECT_EQ(ids(), "4");
}

// Killed with no statement after it: the COMMIT itself meets the loss, reports it and fails;
// the guard's end then sends nothing.
TEST_F(Guard, CommitOnAKilledConnectionFails) {
    {
        Transaction t(*server_);
        ASSERT_TRUE(insert(1));
        killConnection();
        EXPECT_FALSE(t.Commit());
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_TRUE(seen_[0].number == 2006 || seen_[0].number == 2013) << seen_[0].number;
    }
    EXPECT_EQ(ids(), "");
    ASSERT_TRUE(insert(2));
    EXPECT_EQ(ids(), "2");
}
