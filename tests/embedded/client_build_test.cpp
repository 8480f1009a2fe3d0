// The client-only build: Embedded links and fails clearly, without a server.
#include <gtest/gtest.h>

#include <vector>

#include "vardane/server.h"

using namespace vardane;

// Asks for an embedded server where none is linked, and checks that the refusal reaches the
// callback once, the object's error state and the plain functions alike.
TEST(ClientBuild, EmbeddedIsReportedAsNotPartOfTheBuild) {
    std::vector<long> seen;
    auto s = TVardaneSrv::Embedded("school", Value{"--datadir=/nonexistent"}, Value(),
                                   [&](TVardaneSrv&, long n, bool internal, const Value&) {
                                       EXPECT_FALSE(internal);
                                       seen.push_back(n);
                                   });
    EXPECT_TRUE(s->lError);
    EXPECT_FALSE(s->hMysql());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0], 0);
    EXPECT_EQ(s->ErrorTxt(), "the embedded server is not part of this build (link vardane_embedded to use it)");
    EXPECT_FALSE(MYSQLEMBEDDED(Value(), Value(), Value()));
    EXPECT_EQ(MYSQLERROR(0), s->ErrorTxt());
    // The two numbers come from separate failed starts, so this also checks that both ways in
    // report the same error.
    EXPECT_EQ(MYSQLGETERRNO(0), static_cast<unsigned>(seen[0]));
}
