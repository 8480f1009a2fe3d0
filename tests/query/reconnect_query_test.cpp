// Query objects across a lost connection, against the real private server: the reconnect runs
// each open query's text again as it stands, whatever its clauses could be rebuilt into, and a
// query that was made, or failed to load, around the loss keeps its whole text.
#include <gtest/gtest.h>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "core/nowarn.h"

using namespace vardane;
using namespace vardane::test;

namespace {

class ReconnectQuery : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_reconnect_query");
        raw_.exec("DROP TABLE IF EXISTS vardane_reconnect_query.t");
        raw_.exec("DROP TABLE IF EXISTS vardane_reconnect_query.later");
        raw_.exec("CREATE TABLE vardane_reconnect_query.t (id INT PRIMARY KEY, n INT, note VARCHAR(20))");
        raw_.exec("INSERT INTO vardane_reconnect_query.t VALUES (1, 1, 'go from here'), (2, 2, 'x'), (3, 3, 'y')");
        server_ = Connect("vardane_reconnect_query", [this](TVardaneSrv&, long n, bool, const Value&) {
            codes_.push_back(n);
        });
        ASSERT_TRUE(server_ && server_->hMysql());
    }

    // Kills the object's connection from beside it; its next statement meets the loss (2013).
    void loseConnection() {
        raw_.exec("KILL " + std::to_string(ThreadIdOf(server_->hMysql())));
        EXPECT_FALSE(server_->SqlQuery("DO 1"));
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<long> codes_;
};

// The ids of the loaded rows, in order ("" for none).
std::string ids(TVardaneQry& q) {
    std::string out;
    for (std::uint64_t i = 1; i <= q.RecCount(); ++i) {
        q.GoTo(static_cast<std::int64_t>(i));
        VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
        out += (out.empty() ? "" : ",") + std::to_string(q.FieldGet("id").asInt());
        VARDANE_RESTRICT_FALSE_POSITIVE_END
    }
    return out;
}

VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
std::string textOf(const Value& v) { return v.isText() ? v.asText() : "<" + std::string(1, v.letter()) + ">"; }
VARDANE_RESTRICT_FALSE_POSITIVE_END

}  // namespace

// However a query came to be open when the connection went, the reconnect's refresh runs its
// text as it was, and every later reconnect does the same.
TEST_F(ReconnectQuery, RefreshRunsEachTextAsItStands) {
    enum How {
        Loaded,            // loaded before the loss
        MadeAfterTheLoss,  // made while the loss was known and not yet mended
        FirstLoadLost,     // its first load met the loss (no reconnect allowed then)
        TableCameLater,    // its first load was refused: the table did not exist yet
    };
    struct Case {
        const char* what;
        How how;
        const char* select;
        const char* rows;
        std::vector<long> codes;  // reported up to the first refresh
    };
    const Case cases[] = {
        {"a subquery with whole-word keywords", Loaded,
         "SELECT id FROM t WHERE n IN ( SELECT n FROM t WHERE n > 1 ) ORDER BY id", "2,3", {2013}},
        {"a keyword inside a quoted text", Loaded, "SELECT id FROM t WHERE note = 'go from here'", "1", {2013}},
        {"made right after the loss", MadeAfterTheLoss, "SELECT id, n FROM t WHERE n > 1 ORDER BY n DESC", "3,2",
         {2013}},
        {"first load lost", FirstLoadLost, "SELECT id FROM t WHERE n < 3 ORDER BY id", "1,2", {2013}},
        {"table created after the first load", TableCameLater, "SELECT id FROM later ORDER BY id", "7,8",
         {1146, 2013}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::unique_ptr<TVardaneQry> q;
        switch (c.how) {
            case Loaded:
                q = server_->Query(c.select);
                ASSERT_EQ(ids(*q), c.rows);
                loseConnection();
                break;
            case MadeAfterTheLoss:
                loseConnection();
                q = server_->Query(c.select);  // its statement opens the new connection first
                break;
            case FirstLoadLost:
                raw_.exec("KILL " + std::to_string(ThreadIdOf(server_->hMysql())));
                server_->lReConnect = false;
                q = server_->Query(c.select);
                EXPECT_FALSE(q->hResult());
                server_->lReConnect = true;
                break;
            case TableCameLater:
                q = server_->Query(c.select);
                EXPECT_FALSE(q->hResult());
                raw_.exec("CREATE TABLE vardane_reconnect_query.later (id INT PRIMARY KEY)");
                raw_.exec("INSERT INTO vardane_reconnect_query.later VALUES (8), (7)");
                loseConnection();
                break;
        }
        // The next statement opens the connection again and refreshes the open query.
        if (c.how != MadeAfterTheLoss) {
            EXPECT_TRUE(server_->SqlQuery("DO 1"));
        }
        EXPECT_EQ(codes_, c.codes);
        EXPECT_EQ(textOf(q->cQuery), c.select);
        EXPECT_TRUE(q->hResult());
        EXPECT_EQ(ids(*q), c.rows);
        // And again at the next loss: the same text, the same rows, nothing reported but the loss.
        codes_.clear();
        loseConnection();
        EXPECT_TRUE(server_->SqlQuery("DO 1"));
        EXPECT_EQ(codes_, std::vector<long>{2013});
        EXPECT_EQ(textOf(q->cQuery), c.select);
        EXPECT_EQ(ids(*q), c.rows);
        q.reset();
        server_.reset();
        codes_.clear();
    }
}

// A query whose first load failed holds the clauses of its text: a clause changed afterwards is
// built into that text, not into a bare «SELECT *».
TEST_F(ReconnectQuery, ClauseChangeAfterAFailedFirstLoadKeepsTheText) {
    auto q = server_->Query("SELECT id FROM later ORDER BY id");
    EXPECT_EQ(codes_, std::vector<long>{1146});
    raw_.exec("CREATE TABLE vardane_reconnect_query.later (id INT PRIMARY KEY)");
    raw_.exec("INSERT INTO vardane_reconnect_query.later VALUES (1), (2), (3)");
    q->SetWhere("id > 1");
    EXPECT_EQ(textOf(q->cQuery), "SELECT id FROM later WHERE id > 1 ORDER BY id");
    EXPECT_EQ(ids(*q), "2,3");
    EXPECT_EQ(codes_, std::vector<long>{1146});
}
