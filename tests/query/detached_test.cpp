// A query object without a server: it cuts and builds SELECT texts, and refuses to load.
#include <gtest/gtest.h>

#include <string>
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
    // The setting outlives this query, so the former value is kept and put back below. EXPECT_EQ
    // carries on after a mismatch, so a failed comparison does not skip the restore.
    const bool before = V_SETCASESENSITIVE(Value(true));
    EXPECT_EQ(q->BuildQuery(q->aColumns, q->aTables, q->cWhere, q->cGroup, q->cHaving, q->cOrder, q->cLimit, q->cExt),
              "SELECT name FROM student WHERE sex = 'F' ORDER BY name DESC LIMIT 5");
    V_SETCASESENSITIVE(Value(before));
}

TEST(DetachedQuery, LoadingReportsThatThereIsNoResult) {
    std::vector<ErrorRecord> raised;
    // The handler stores each record and returns nil, so control comes back from LoadQuery and the
    // checks below can run. The vector is declared first because the handler refers to it.
    ScopedErrorBlock guard([&raised](const ErrorRecord& rec) {
        raised.push_back(rec);
        return Value();
    });
    const std::unique_ptr<TVardaneQry> q = TVardaneQry::Detached();
    q->cQuery = "SELECT 1";
    q->LoadQuery();
    EXPECT_EQ(q->GetRow(), 0u);
    EXPECT_EQ(q->nRecCount(), 0u);
    // This must be an ASSERT: the next lines index raised[0], which is undefined on an empty
    // vector.
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised[0].SubSystem, "TVARDANE");
    EXPECT_EQ(raised[0].SubCode, kNoResult);
}

// The internal-error record has one shape, whoever raises it: the query without its server
// raises the same record that the server object raises for the same code.
TEST(DetachedQuery, InternalErrorRecordHasOneShape) {
    struct Case {
        Value extra;
        std::string description;
    };
    // Only a text is appended to the fixed prefix. Nil and the number 5 both leave "Internal Error
    // " with its trailing space, and a text keeps its own blanks, so " blanks " gives two spaces
    // in a row.
    const Case cases[] = {
        {Value("why"), "Internal Error why"},
        {Value(), "Internal Error "},
        {Value(5), "Internal Error "},
        {Value(" blanks "), "Internal Error  blanks "},
    };
    for (const Case& c : cases) {
        const ErrorRecord rec = InternalErrorRecord(kBadArgument, c.extra);
        EXPECT_EQ(rec.SubSystem, "TVARDANE");
        EXPECT_EQ(rec.SubCode, kBadArgument);
        EXPECT_EQ(rec.Severity, 2);
        EXPECT_EQ(rec.Description, c.description);
        EXPECT_EQ(rec.Operation, "");
    }

    std::vector<ErrorRecord> raised;
    ScopedErrorBlock guard([&raised](const ErrorRecord& rec) {
        raised.push_back(rec);
        return Value();
    });
    const std::unique_ptr<TVardaneQry> q = TVardaneQry::Detached();
    // No query text is set here, unlike the "SELECT 1" of the test above, yet the same kNoResult
    // is expected.
    q->LoadQuery();
    ASSERT_FALSE(raised.empty());
    // The expected record is built directly, so the comparison covers its fields and the message
    // made from them without repeating literal texts.
    const ErrorRecord expected = InternalErrorRecord(kNoResult);
    EXPECT_EQ(raised[0].SubSystem, expected.SubSystem);
    EXPECT_EQ(raised[0].SubCode, expected.SubCode);
    EXPECT_EQ(raised[0].Description, expected.Description);
    EXPECT_EQ(ErrorMessage(raised[0]), ErrorMessage(expected));
}
