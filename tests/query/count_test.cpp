// The server object's methods that work on query objects, against the real private server: a
// query from SELECT clauses, and the row count of a query's SELECT without its limit (plain,
// grouped, having and distinct SELECTs), which leaves the query's clauses as they were.
#include <gtest/gtest.h>

#include "server/admin_support.h"
#include "vardane/codes.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

class Counts : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("DROP DATABASE IF EXISTS vardane_cnt");
        raw_.exec("CREATE DATABASE vardane_cnt");
        raw_.exec("CREATE TABLE vardane_cnt.p (id INT PRIMARY KEY, sex CHAR(1), cat INT)");
        // 10 rows: 4 F and 6 M; categories 1 (5 rows), 2 (3 rows), 3 (2 rows).
        raw_.exec("INSERT INTO vardane_cnt.p VALUES (1,'F',1),(2,'M',1),(3,'F',1),(4,'M',1),(5,'M',1),"
                  "(6,'F',2),(7,'M',2),(8,'M',2),(9,'F',3),(10,'M',3)");
        server_ = Connect("vardane_cnt", RecordInto(seen_));
        ASSERT_FALSE(server_->lError);
    }
    void TearDown() override {
        server_.reset();
        raw_.exec("DROP DATABASE IF EXISTS vardane_cnt");
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

// The clause members of a query, as texts, for a before-and-after comparison.
std::vector<std::string> clauses(const TVardaneQry& q) {
    auto text = [](const Value& v) { return v.isText() ? v.asText() : std::string(v.isNil() ? "<nil>" : "<other>"); };
    std::vector<std::string> out;
    for (const Value* list : {&q.aColumns, &q.aTables}) {
        out.push_back("|");
        for (const Value& v : list->asArray()) out.push_back(text(v));
    }
    for (const Value* v : {&q.cWhere, &q.cGroup, &q.cHaving, &q.cOrder, &q.cLimit, &q.cExt, &q.cQuery})
        out.push_back(text(*v));
    return out;
}

}  // namespace

TEST_F(Counts, RowsOfTheSelectWithoutItsLimit) {
    struct Case {
        const char* select;
        long rows;      // what the SELECT gives without its limit
        long loaded;    // what the query holds (with its limit)
        const char* count;  // the count statement, when it is the plain form
    };
    const Case cases[] = {
        // The order is left out: beside COUNT(*) it changes nothing, and ONLY_FULL_GROUP_BY refuses it.
        {"SELECT id, sex FROM p WHERE id > 2 ORDER BY id DESC LIMIT 3", 8, 3, "SELECT count(*) FROM p WHERE id > 2"},
        {"SELECT * FROM p", 10, 10, "SELECT count(*) FROM p"},  // folded like every column
        {"SELECT sex, COUNT(*) FROM p GROUP BY sex", 2, 2, nullptr},
        {"SELECT cat, COUNT(*) AS n FROM p WHERE id > 1 GROUP BY cat ORDER BY cat LIMIT 1", 3, 1, nullptr},
        {"SELECT cat, COUNT(*) AS n FROM p GROUP BY cat HAVING n > 2", 2, 2, nullptr},
        {"SELECT DISTINCT sex FROM p", 2, 2, nullptr},
        {"SELECT DISTINCT sex, cat FROM p WHERE cat < 3 LIMIT 1", 4, 1, nullptr},
    };
    StatementLog log(server_->hMysql());
    for (const Case& c : cases) {
        auto q = server_->Query(c.select);
        ASSERT_TRUE(q->hResult()) << c.select;
        EXPECT_EQ(q->LastRec(), static_cast<std::uint64_t>(c.loaded)) << c.select;
        const std::vector<std::string> before = clauses(*q);
        log.fresh();
        EXPECT_EQ(server_->GetRowsFromQry(q.get()), Value(c.rows)) << c.select;
        const std::vector<std::string> sent = log.fresh();
        ASSERT_EQ(sent.size(), 1u) << c.select;
        if (c.count) {
            EXPECT_EQ(sent[0], c.count);
        }
        EXPECT_EQ(clauses(*q), before) << c.select;
        EXPECT_EQ(q->LastRec(), static_cast<std::uint64_t>(c.loaded)) << c.select;  // not reloaded
    }
    EXPECT_EQ(server_->aQueries().size(), 0u);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Counts, WithoutAQueryTheCountIsRefused) {
    EXPECT_EQ(server_->GetRowsFromQry(nullptr), Value(0));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kNotAQuery);
    EXPECT_TRUE(seen_[0].internal);
}

TEST_F(Counts, SelectTableBuildsAndOpensAQueryTheCallerOwns) {
    StatementLog log(server_->hMysql());
    auto q = server_->SelectTable(Value{"ID", "sex"}, Value{"P"}, "id < 5", Value(), Value(), "id DESC", "2");
    ASSERT_TRUE(q);
    EXPECT_EQ(log.fresh().back(), "SELECT id, sex FROM p WHERE id < 5 ORDER BY id DESC LIMIT 2");
    EXPECT_EQ(q->LastRec(), 2u);
    EXPECT_EQ(q->FieldGet(1), Value(4));
    EXPECT_EQ(server_->GetRowsFromQry(q.get()), Value(4));
    EXPECT_EQ(server_->aQueries().size(), 1u);
    q.reset();
    EXPECT_TRUE(server_->aQueries().empty());

    auto grouped = server_->SelectTable(Value{"cat", "COUNT(*)"}, Value{"p"}, Value(), "cat", Value(), Value(),
                                        Value(), true);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(log.fresh().back(), "SELECT cat, count(*) FROM p GROUP BY cat WITH ROLLUP");
    EXPECT_EQ(grouped->LastRec(), 4u);  // three categories and the total
    EXPECT_TRUE(seen_.empty());
}
