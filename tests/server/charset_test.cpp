// The connection's character set and the escaping that goes with it: every byte 0-255 and the
// multi-byte pairs whose second byte is a quote or a backslash survive the trip into the table
// under gbk, big5 and sjis, whether the set is chosen when connecting, with SetCharset, with a
// SET NAMES sent as a statement, or forced by a server that ignores the client's choice.
#include <gtest/gtest.h>

#include <cstdio>

#include "server/private_server.h"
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

std::string hex(const std::string& s) {
    std::string h;
    char b[3];
    for (char c : s) {
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c));
        h += b;
    }
    return h;
}

// The first column of every row of a statement, read through the library's own connection.
std::vector<std::string> column(TVardaneSrv& s, const std::string& sql) {
    std::vector<std::string> out;
    if (!s.SqlQuery(sql)) return out;
    StoredResult r(MYSQLSTORERESULT(s.hMysql()));
    for (std::uint64_t i = 0, n = MYSQLNUMROWS(r.get()); i < n; ++i) out.push_back(MYSQLFETCHROW(r.get())[1].asText());
    return out;
}

// Texts that end a literal when the escaping and the server disagree on the character set:
// every byte alone and before a quote or a backslash, and every lead byte of the multi-byte
// sets with a second byte that is a quote, a backslash or an ordinary trail byte. Each stands
// between two marks, so that the trimming of blanks at the ends of a text plays no part.
std::vector<std::string> hostileTexts() {
    std::vector<std::string> v;
    const auto add = [&v](const std::string& t) { v.push_back("<" + t + ">"); };
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        add(std::string(1, c));
        add(std::string(1, c) + "'");
        add(std::string(1, c) + "\\");
        add(std::string(1, c) + "' OR 1=1 #");
    }
    for (int lead = 0x81; lead <= 0xFE; ++lead)
        for (int trail : {0x5C, 0x27, 0x22, 0x40, 0x7E, 0xA1, 0xFE}) {
            const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
            add(pair);
            add(pair + "'");
        }
    return v;
}

// Inserts every hostile text through Insert (escaped for the connection) into a fresh table and
// reads the bytes back as hexadecimal: each must come back exactly, in its own row.
void expectRoundTrip(TVardaneSrv& s) {
    ASSERT_TRUE(s.Execute("CREATE DATABASE IF NOT EXISTS vardane_charset"));
    ASSERT_TRUE(s.SelectDB("vardane_charset"));
    ASSERT_TRUE(s.Execute("DROP TABLE IF EXISTS rt"));
    ASSERT_TRUE(s.Execute("CREATE TABLE rt (id INT AUTO_INCREMENT PRIMARY KEY, data LONGBLOB)"));
    const std::vector<std::string> texts = hostileTexts();
    std::size_t accepted = 0;
    for (const std::string& t : texts) accepted += s.Insert("rt", Value{"data"}, Value{t}) ? 1 : 0;
    EXPECT_EQ(accepted, texts.size());
    const std::vector<std::string> back = column(s, "SELECT HEX(data) FROM rt ORDER BY id");
    ASSERT_EQ(back.size(), texts.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (back[i] != hex(texts[i]) && ++wrong <= 5)
            ADD_FAILURE() << "under " << MYSQLCHARSET(s.hMysql()) << ": " << hex(texts[i]) << " came back as " << back[i];
    EXPECT_EQ(wrong, 0u);
}

// The server's character set for the statements of the library's own connection.
std::string serverClientCharset(TVardaneSrv& s) {
    const auto v = column(s, "SELECT @@character_set_client");
    return v.empty() ? std::string() : v[0];
}

}  // namespace

TEST(Charset, DefaultIsUtf8mb4OnBothSides) {
    auto s = Connect();
    ASSERT_FALSE(s->lError);
    EXPECT_EQ(s->cCharset, "utf8mb4");
    EXPECT_EQ(MYSQLCHARSET(s->hMysql()), "utf8mb4");
    EXPECT_EQ(serverClientCharset(*s), "utf8mb4");
    expectRoundTrip(*s);
}

// The set chosen when connecting, with SetCharset, and with a SET NAMES sent as a statement (also
// under NO_BACKSLASH_ESCAPES and strict mode): the escaping is the server's each time.
TEST(Charset, EveryWayOfChoosingTheSetKeepsTheEscapingInStep) {
    const ServerAddress& a = Address();
    for (const char* cs : {"gbk", "big5", "sjis", "latin1"}) {
        SCOPED_TRACE(cs);
        ConnectOptions options;
        options.charset = cs;
        auto chosen = TVardaneSrv::New(a.host, a.user, a.password, a.port, 0, "", {}, options);
        ASSERT_FALSE(chosen->lError);
        EXPECT_EQ(chosen->cCharset, cs);
        EXPECT_EQ(MYSQLCHARSET(chosen->hMysql()), cs);
        EXPECT_EQ(serverClientCharset(*chosen), cs);
        expectRoundTrip(*chosen);

        auto set = Connect();
        ASSERT_TRUE(set->SetCharset(cs));
        EXPECT_EQ(set->cCharset, cs);
        EXPECT_EQ(serverClientCharset(*set), cs);
        expectRoundTrip(*set);
        ASSERT_TRUE(set->ReConnect());  // a later connection keeps the set
        EXPECT_EQ(MYSQLCHARSET(set->hMysql()), cs);

        auto names = Connect();
        ASSERT_TRUE(names->Execute(std::string("SET NAMES ") + cs));
        EXPECT_EQ(MYSQLCHARSET(names->hMysql()), cs);
        expectRoundTrip(*names);
        ASSERT_TRUE(names->Execute("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES')"));
        expectRoundTrip(*names);
    }
}

// Save and Delete of a query object with «\xbf' OR 1=1 #»: one row changes, one row goes, the
// others stay.
static void expectSaveAndDeleteTouchOnlyTheirRow(TVardaneSrv& s) {
    ASSERT_TRUE(s.Execute("CREATE DATABASE IF NOT EXISTS vardane_charset"));
    ASSERT_TRUE(s.SelectDB("vardane_charset"));
    ASSERT_TRUE(s.Execute("DROP TABLE IF EXISTS keyed"));
    ASSERT_TRUE(s.Execute("DROP TABLE IF EXISTS loose"));
    ASSERT_TRUE(s.Execute("CREATE TABLE keyed (id INT PRIMARY KEY, data LONGBLOB)"));
    ASSERT_TRUE(s.Execute("CREATE TABLE loose (data LONGBLOB)"));
    ASSERT_TRUE(s.Execute("INSERT INTO keyed VALUES (1, 'one'), (2, 'two'), (3, 'three')"));
    ASSERT_TRUE(s.Execute("INSERT INTO loose VALUES ('one'), ('two'), ('three')"));
    const std::string payload = "\xbf' OR 1=1 #";

    auto q = s.Query("SELECT id, data FROM keyed ORDER BY id");
    q->GoTo(2);
    q->FieldPut("data", payload);
    EXPECT_TRUE(q->Save());
    EXPECT_EQ(column(s, "SELECT HEX(data) FROM keyed ORDER BY id"),
              (std::vector<std::string>{hex("one"), hex(payload), hex("three")}));

    ASSERT_TRUE(s.Execute("UPDATE loose SET data = " + ESCAPEDVALUE2SQL(payload, s.hMysql()) + " WHERE data = 'two'"));
    auto d = s.Query("SELECT data FROM loose ORDER BY data");
    ASSERT_EQ(d->nRecCount(), 3u);
    for (std::int64_t i = 1; i <= 3; ++i) {
        d->GoTo(i);
        if (d->FieldGet("data").asText() == payload) break;
    }
    ASSERT_EQ(d->FieldGet("data").asText(), payload);
    d->Delete();  // found by its old values, the payload among them
    EXPECT_EQ(column(s, "SELECT data FROM loose ORDER BY data"), (std::vector<std::string>{"one", "three"}));
}

TEST(Charset, SaveAndDeleteAfterSetNamesTouchOnlyTheirRow) {
    auto s = Connect();
    ASSERT_TRUE(s->Execute("SET NAMES gbk"));
    expectSaveAndDeleteTouchOnlyTheirRow(*s);
}

// The escaping follows the set through the server's report of its changes; a statement that
// would change which changes it reports is refused, and nothing is sent.
TEST(Charset, StatementsThatWouldStopTheFollowingAreRefused) {
    std::vector<Reported> seen;
    auto s = Connect("", recordInto(seen));
    EXPECT_FALSE(s->Execute("SET SESSION session_track_system_variables = ''"));
    EXPECT_FALSE(s->Execute("set @@Session_Track_System_Variables='autocommit'; SET NAMES gbk"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].number, kCharsetMismatch);
    EXPECT_TRUE(seen[0].internal);
    EXPECT_NE(seen[0].extra.find("SetCharset"), std::string::npos);
    EXPECT_TRUE(s->Execute("SELECT @@session_track_system_variables"));
    EXPECT_TRUE(s->Execute("  show variables like 'session_track_system_variables'"));
    EXPECT_NE(column(*s, "SELECT @@session_track_system_variables")[0].find("character_set_client"), std::string::npos);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Charset, UnknownOrEmptySetIsRefused) {
    std::vector<Reported> seen;
    auto s = Connect("", recordInto(seen));
    EXPECT_FALSE(s->SetCharset("no_such_charset"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].internal);
    EXPECT_FALSE(s->SetCharset("ucs2"));  // not a set the server reads statements in
    EXPECT_FALSE(s->SetCharset(Value()));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].number, kBadArgument);
    EXPECT_EQ(s->cCharset, "utf8mb4");
    EXPECT_EQ(MYSQLCHARSET(s->hMysql()), "utf8mb4");
    expectRoundTrip(*s);

    seen.clear();
    const ServerAddress& a = Address();
    ConnectOptions options;
    options.charset = "no_such_charset";
    auto bad = TVardaneSrv::New(a.host, a.user, a.password, a.port, 0, "", recordInto(seen), options);
    EXPECT_TRUE(bad->lError);
    EXPECT_FALSE(bad->hMysql());
    EXPECT_EQ(seen.size(), 1u);
}

// A server that ignores the client's choice of set and reads every client's statements as gbk,
// and reports no change of it unless asked: the connection sets its own again, has the changes
// reported, and escapes as the server reads.
TEST(Charset, ServerThatForcesGbk) {
    FailOnRaise failOnRaise;
    PrivateServer forced("forced-gbk", {"--server-option=--character-set-server=gbk",
                                        "--server-option=--collation-server=gbk_chinese_ci",
                                        "--server-option=--skip-character-set-client-handshake",
                                        "--server-option=--session-track-system-variables="});
    ASSERT_EQ(forced.scalar("SELECT @@character_set_client"), "gbk");  // what a plain client gets

    auto s = forced.connect();
    ASSERT_FALSE(s->lError);
    EXPECT_EQ(MYSQLCHARSET(s->hMysql()), "utf8mb4");
    EXPECT_EQ(serverClientCharset(*s), "utf8mb4");
    expectRoundTrip(*s);
    expectSaveAndDeleteTouchOnlyTheirRow(*s);

    ConnectOptions options;
    options.charset = "gbk";
    auto g = forced.connect("", {}, options);
    ASSERT_FALSE(g->lError);
    EXPECT_EQ(serverClientCharset(*g), "gbk");
    expectRoundTrip(*g);
    expectSaveAndDeleteTouchOnlyTheirRow(*g);

    // The server reports no change of the set, so the escaping could not follow a SET NAMES:
    // it is refused, and SetCharset does the change on both sides.
    std::vector<Reported> seen;
    s->bOnError = recordInto(seen);
    EXPECT_FALSE(s->Execute("SET NAMES big5"));
    EXPECT_FALSE(s->Execute("SET @@session.character_set_client = big5"));
    EXPECT_FALSE(s->Execute("set character set big5"));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].number, kCharsetMismatch);
    EXPECT_EQ(serverClientCharset(*s), "utf8mb4");
    EXPECT_TRUE(s->Execute("CREATE DATABASE IF NOT EXISTS vardane_charset"));
    EXPECT_TRUE(s->Execute("CREATE TABLE IF NOT EXISTS vardane_charset.names (names INT, charset INT)"));
    EXPECT_TRUE(s->Execute("UPDATE vardane_charset.names SET names = 1, charset = 2"));  // columns of those names
    EXPECT_EQ(seen.size(), 3u);
    ASSERT_TRUE(s->SetCharset("big5"));
    EXPECT_EQ(MYSQLCHARSET(s->hMysql()), "big5");
    EXPECT_EQ(serverClientCharset(*s), "big5");
    expectRoundTrip(*s);
}

// Where the server reports changes of the set (the default), a SET NAMES is followed.
TEST(Charset, SetNamesIsFollowedWhereTheServerReportsIt) {
    auto s = Connect();
    for (const char* statement : {"SET NAMES big5", "SET CHARACTER SET gbk", "SET character_set_client = sjis"}) {
        ASSERT_TRUE(s->Execute(statement)) << statement;
        EXPECT_EQ(MYSQLCHARSET(s->hMysql()), serverClientCharset(*s)) << statement;
    }
}
