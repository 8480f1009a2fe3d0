// The server object against the real private server: creation, error routing, reconnection
// after a killed connection, the query registry and query numbers.
#include <gtest/gtest.h>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

TVardaneSrv::ErrorCallback recordInto(std::vector<Reported>& out) {
    return [&out](TVardaneSrv&, long n, bool internal, const Value& extra) {
        out.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
    };
}

}  // namespace

TEST(ServerNew, WrongPasswordGoesToTheCallbackAndLeavesNoConnection) {
    std::vector<Reported> seen;
    const ServerAddress& a = Address();
    auto s = TVardaneSrv::New(a.host, a.user, a.password + "x", a.port, 0, "", recordInto(seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].number, 1045);  // access denied
    EXPECT_FALSE(seen[0].internal);
    EXPECT_EQ(seen[0].extra, "<nil>");
    EXPECT_TRUE(s->lError);
    EXPECT_FALSE(s->hMysql());
    s->End();  // harmless on an ended object
    EXPECT_FALSE(s->SqlQuery("SELECT 1"));  // nothing can be sent
}

TEST(ServerNew, WrongPasswordWithoutCallbackRaisesTheLibraryError) {
    std::optional<ErrorRecord> raised = AbandonOnError([] {
        const ServerAddress& a = Address();
        auto s = TVardaneSrv::New(a.host, a.user, "wrong-" + a.password, a.port, 0, "");
    });
    ASSERT_TRUE(raised);
    EXPECT_EQ(*raised->SubSystem, "MYSQL");
    EXPECT_EQ(*raised->SubCode, 1045);
    EXPECT_EQ(raised->Description->back(), ' ');
    EXPECT_NE(raised->Description->find("Access denied"), std::string::npos);
}

// A port outside 0-65535 or flags outside 0-4294967295 are a connection failure with a clear
// text: never wrapped into range (the real port + 65536 would reach the real port), and no
// out-of-range number is converted. Nothing is connected.
TEST(ServerNew, PortAndFlagsOutOfRangeAreRefused) {
    const ServerAddress& a = Address();
    struct Case {
        Value port, flags;
        const char* text;
    };
    const Case cases[] = {
        {Value(a.port + 65536), Value(0), "port "},
        {Value(70000), Value(0), "port 70000 is outside 0-65535"},
        {Value(-1), Value(0), "port -1 is outside 0-65535"},
        {Value(9223372036854775808.0), Value(0), "port 9.2233720368547758e+18 is outside 0-65535"},
        {Value(1e300), Value(0), "is outside 0-65535"},
        {Value(a.port), Value(4294967296.0), "client flags 4294967296 are outside 0-4294967295"},
        {Value(a.port), Value(9223372036854775807LL), "are outside 0-4294967295"},
        {Value(a.port), Value(-1), "client flags -1 are outside"},
        {Value(a.port), Value::numberFromText("18446744073709551616"), "are outside 0-4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Reported> seen;
        auto s = TVardaneSrv::New(a.host, a.user, a.password, c.port, c.flags, "", recordInto(seen));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].number, kBadArgument);
        EXPECT_TRUE(seen[0].internal);
        EXPECT_NE(seen[0].extra.find(c.text), std::string::npos) << seen[0].extra;
        EXPECT_NE(seen[0].extra.find("nothing was connected"), std::string::npos);
        EXPECT_TRUE(s->lError);
        EXPECT_FALSE(s->hMysql());

        // The binding alone refuses them as well, and says why.
        const ConnectionHandle h = MYSQLCONNECT(a.host, a.user, a.password, c.port, c.flags, "");
        EXPECT_FALSE(h);
        EXPECT_NE(MYSQLERROR(h).find(c.text), std::string::npos);
        EXPECT_NE(MYSQLGETERRNO(h), 0u);
    }
    // The edges themselves are numbers the client library takes.
    EXPECT_EQ(MYSQLCONNECTREFUSAL(Value(65535), Value(4294967295.0)), "");
    EXPECT_EQ(MYSQLCONNECTREFUSAL(Value(0), Value(0)), "");
    EXPECT_EQ(MYSQLCONNECTREFUSAL(Value("x"), Value()), "");  // non-numbers take their defaults
    std::vector<Reported> seen;
    auto fractional = TVardaneSrv::New(a.host, a.user, a.password, Value(static_cast<double>(a.port) + 0.75), 0, "",
                                       recordInto(seen));
    EXPECT_TRUE(seen.empty());  // the fraction is dropped
    EXPECT_TRUE(fractional->hMysql());
}

TEST(ServerConnect, LiveConnectionSettingsAndPing) {
    auto s = Connect();
    ASSERT_FALSE(s->lError);
    EXPECT_TRUE(s->hMysql());
    EXPECT_TRUE(s->lReConnect);
    EXPECT_EQ(s->nInternalError(), 0);
    EXPECT_TRUE(s->Ping());
    EXPECT_FALSE(s->lError);
    s->End();
    EXPECT_FALSE(s->hMysql());
}

TEST(CheckError, RoutesToCallbackOrErrorBlock) {
    std::vector<Reported> seen;
    auto s = Connect("", recordInto(seen));
    EXPECT_FALSE(s->SqlQuery("SELECT * FROM no_such_db.no_such_table"));
    EXPECT_FALSE(s->SqlQuery("  \t "));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].number, 1146);
    EXPECT_FALSE(seen[0].internal);
    EXPECT_EQ(seen[1].number, kEmptyStatement);
    EXPECT_TRUE(seen[1].internal);
    EXPECT_TRUE(s->lError);

    // Without a callback the record goes to ErrorBlock.
    s->bOnError = nullptr;
    std::vector<ErrorRecord> raised;
    ScopedErrorBlock h([&](const ErrorRecord& r) {
        raised.push_back(r);
        return Value();
    });
    s->CheckError(Value(1064), Value("the text"));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(*raised[0].SubSystem, "MYSQL");
    EXPECT_EQ(*raised[0].SubCode, 1064);
    // An earlier call's internal code stays readable but is never reported again: a check
    // after a step that did not fail reports nothing.
    ASSERT_TRUE(s->SqlQuery("DO 1"));
    s->CheckError();
    s->CheckError(Value(0));
    EXPECT_EQ(raised.size(), 1u);
    EXPECT_EQ(s->nInternalError(), kEmptyStatement);
    s->ReportInternal(kEmptyStatementList, Value("why"));
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(*raised[1].SubSystem, "TVARDANE");
    EXPECT_EQ(*raised[1].Description, "Internal Error why");
}

TEST(ReConnect, KilledConnectionIsReopenedAndQueriesRefreshed) {
    std::vector<Reported> seen;
    auto s = Connect("", recordInto(seen));
    RawConnection other;
    auto q = s->Query("SELECT 1");
    const ConnectionHandle before = s->hMysql();
    const std::string id = std::to_string(ThreadIdOf(before));
    other.exec("KILL " + id);
    // The first statement on a killed connection reports the loss during the query (2013);
    // once reported, the connection is opened again without a report of its own, so the next
    // statement works. Nothing is repeated.
    EXPECT_FALSE(s->SqlQuery("SELECT 1"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].number, 2013);
    EXPECT_TRUE(s->hMysql());
    EXPECT_TRUE(s->SqlQuery("SELECT 1"));
    EXPECT_NE(other.scalar("SELECT CONNECTION_ID()"), id);
    EXPECT_TRUE(q->hResult());  // the registered query was run again on the new connection
}

TEST(ReConnect, UnreachableServerIsReportedNotRetriedWithoutEnd) {
    std::vector<Reported> seen;
    auto s = Connect("", recordInto(seen));
    auto q1 = s->Query("SELECT 1");
    auto q2 = s->Query("SELECT 2");
    s->nPort = Value(1);           // reconnects now go to a port where nothing listens
    s->cHost = Value("127.0.0.1");
    RawConnection other;
    other.exec("KILL " + std::to_string(ThreadIdOf(s->hMysql())));
    EXPECT_FALSE(s->SqlQuery("SELECT 1"));  // 2013
    EXPECT_FALSE(s->SqlQuery("SELECT 1"));  // 2006: one reconnect; the refreshes report their failures
    EXPECT_GE(seen.size(), 2u);
    EXPECT_LE(seen.size(), 4u);
    EXPECT_EQ(s->aQueries().size(), 2u);
}

TEST(QueryRegistry, NumbersAreUniqueAcrossServerObjects) {
    auto a = Connect();
    auto b = Connect();
    auto q1 = a->Query("SELECT 1");
    auto q2 = a->Query("SELECT 2");
    auto q3 = b->Query("SELECT 3");
    EXPECT_EQ(q2->nQryId(), q1->nQryId() + 1);
    EXPECT_EQ(q3->nQryId(), q2->nQryId() + 1);
    EXPECT_EQ(TVardaneSrv::nQueryId(), q3->nQryId());
}

TEST(QueryRegistry, CloseQueryCloseAllAndEnd) {
    auto s = Connect();
    auto q1 = s->Query("SELECT 1");
    auto q2 = s->Query("SELECT 2");
    auto q3 = s->Query("SELECT 3");
    ASSERT_EQ(s->aQueries().size(), 3u);
    s->CloseQuery(-5);  // not registered: nothing changes
    EXPECT_EQ(s->aQueries().size(), 3u);
    s->CloseQuery(q2->nQryId());
    EXPECT_FALSE(q2->hResult());
    ASSERT_EQ(s->aQueries().size(), 2u);
    EXPECT_EQ(s->aQueries()[1], q3.get());
    q1.reset();  // a dropped query leaves the registry
    EXPECT_EQ(s->aQueries().size(), 1u);
    s->CloseAllQuery();
    EXPECT_TRUE(s->aQueries().empty());
    EXPECT_FALSE(q3->hResult());

    auto q4 = s->Query("SELECT 4");
    s->End();
    EXPECT_TRUE(s->aQueries().empty());
    EXPECT_FALSE(q4->hResult());
    q4->End();  // harmless after the server object has ended
    s.reset();  // and the query outlives the server object safely
    EXPECT_EQ(q4->oServer(), nullptr);
}
