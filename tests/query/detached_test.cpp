// A query object without a server: it cuts and builds SELECT texts, and refuses to load.
#include <gtest/gtest.h>

#include <vector>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"

using namespace vardane;

TEST(DetachedQuery, ParsesAndBuildsWithoutAServer) {
    const std::unique_ptr<TVardaneQry> q = TVardaneQry::Detached();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->oServer(), nullptr);
    q->BuildDatas(Value("SELECT name FROM student WHERE sex = 'F' ORDER BY name DESC LIMIT 5"));
    EXPECT_EQ(q->cWhere, Value("sex = 'F'"));
    EXPECT_EQ(q->cOrder, Value("name DESC"));
    EXPECT_TRUE(q->IsSingleTable());
    const bool before = V_SETCASESENSITIVE(Value(true));
    EXPECT_EQ(q->BuildQuery(q->aColumns, q->aTables, q->cWhere, q->cGroup, q->cHaving, q->cOrder, q->cLimit, q->cExt),
              "SELECT name FROM student WHERE sex = 'F' ORDER BY name DESC LIMIT 5");
    V_SETCASESENSITIVE(Value(before));
}

TEST(DetachedQuery, LoadingReportsThatThereIsNoResult) {
    std::vector<ErrorRecord> raised;
    ScopedErrorBlock guard([&raised](const ErrorRecord& rec) {
        raised.push_back(rec);
        return Value();
    });
    const std::unique_ptr<TVardaneQry> q = TVardaneQry::Detached();
    q->cQuery = "SELECT 1";
    q->LoadQuery();
    EXPECT_EQ(q->GetRow(), 0u);
    EXPECT_EQ(q->nRecCount(), 0u);
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised[0].SubSystem, "TVARDANE");
    EXPECT_EQ(raised[0].SubCode, kNoResult);
}
