// Restore of damaged, cut and hostile dumps and over failing connections: a file is read
// through before anything is sent, a lost connection (a line over the server's packet limit, a
// killed server) ends the run with one report, and a dump goes into the database the caller
// names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/private_server.h"
#include "server/dump_files.h"
#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

// A scratch folder of the test's own, removed afterwards.
struct Scratch : ScratchFolder {
    Scratch() : ScratchFolder("vardane-restore-files-") {}
};

// A dump in the form Backup writes: the head with its "** Table: " lines and the database
// lines, then one block per table of (name, INSERT values).
std::string dumpOf(const std::string& db, const std::vector<std::pair<std::string, std::string>>& tables) {
    std::string out = "-- CLASS TVardane, for [x]Brisvale\r\n---------------------------------\r\n\r\n";
    for (const auto& t : tables) out += "** Table: " + t.first + "\r\n";
    out += "\r\n\r\n** Create database **\r\nCREATE DATABASE IF NOT EXISTS " + db + "\r\n\r\n";
    for (const auto& [name, values] : tables) {
        out += "** BEGIN " + name + "\r\nDROP TABLE IF EXISTS " + name + "\r\nCREATE TABLE " + name +
               " (id INT PRIMARY KEY, v LONGTEXT, ts TIMESTAMP NULL) ENGINE=InnoDB\r\n\r\n\r\n--\r\n"
               "-- Dumping data for table " + name + "\r\n--\r\n\r\n\r\nLOCK TABLES " + name + " WRITE;\r\n" +
               "INSERT INTO " + name + " (id,v,ts) VALUES " + values + "\r\n\r\nUNLOCK TABLES\r\n\r\n** END " + name +
               "\r\n\r\n\r\n";
    }
    return out + "-- Dump completed on 01/02/24 10:11:12\r\n";
}

const std::string kRows = "(1,'x','2020-06-01 12:00:00'),(2,'y',NULL),(3,'z',NULL)";

// The 1-based number of the first line of a file that starts with `start`.
std::uint64_t lineOf(const std::string& text, const std::string& start) {
    const auto lines = SplitCrLf(text);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(start, 0) == 0) return i + 1;
    ADD_FAILURE() << "no line starts with " << start;
    return 0;
}


std::string allReports(const std::vector<Reported>& seen) {
    std::string out;
    for (const auto& r : seen) out += std::to_string(r.number) + " " + r.extra + "; ";
    return out;
}

bool isLostConnection(long n) { return n == 2006 || n == 2013; }

// --- a lost connection: a private server with a small packet, killed on purpose ---

class RestoreLost : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new PrivateServer("restore", {"--server-option=--max-allowed-packet=65536"});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server_->ensureRunning();
        server_->exec("DROP DATABASE IF EXISTS vardane_restore_lost");
    }
    std::unique_ptr<TVardaneSrv> connect() {
        auto s = server_->connect("", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
        });
        EXPECT_FALSE(s->lError);
        return s;
    }
    static std::string tables() {
        return server_->scalar("SELECT IFNULL(GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME), '') FROM "
                               "information_schema.TABLES WHERE TABLE_SCHEMA = 'vardane_restore_lost'");
    }

    static PrivateServer* server_;
    std::vector<Reported> seen_;
    FailOnRaise failOnRaise_;
    Scratch scratch_;
};

PrivateServer* RestoreLost::server_ = nullptr;

// A row over the server's max_allowed_packet: the server refuses the packet and hangs up. The
// run ends at that line with one report that names it, its table and its size; nothing is
// sent after it (no table c in a fresh session without UTC), and the object reconnects only
// for the caller's next statement.
TEST_F(RestoreLost, LineOverThePacketLimitEndsTheRunWithOneReport) {
    const std::string big = "(1,'" + std::string(200000, 'b') + "',NULL)";
    const std::string text = dumpOf("vardane_restore_lost", {{"a", kRows}, {"big", big}, {"c", kRows}});
    WriteWholeFile(scratch_ / "p.dump", text);
    const std::uint64_t bigLine = lineOf(text, "INSERT INTO big");
    auto s = connect();
    std::vector<std::uint64_t> handled;
    s->bOnRestore = [&](long step, Args more) {
        if (step == 3) handled.push_back(static_cast<std::uint64_t>(more[2].asInt()));
    };
    EXPECT_FALSE(s->Restore((scratch_ / "p.dump").string()));
    ASSERT_EQ(seen_.size(), 1u) << allReports(seen_);
    const Reported& r = seen_[0];
    EXPECT_TRUE(r.number == 1153 || isLostConnection(r.number)) << allReports(seen_);
    EXPECT_FALSE(r.internal);
    const std::string lines = std::to_string(SplitCrLf(text).size());
    EXPECT_NE(r.extra.find("line " + std::to_string(bigLine) + " of " + lines + " (table big)"), std::string::npos)
        << r.extra;
    EXPECT_NE(r.extra.find("the line is " + std::to_string(big.size() + std::string("INSERT INTO big (id,v,ts) VALUES ").size()) +
                           " bytes, the server's max_allowed_packet 65536"),
              std::string::npos)
        << r.extra;
    ASSERT_FALSE(handled.empty());
    EXPECT_EQ(handled.back(), bigLine);
    EXPECT_EQ(tables(), "a,big");
    EXPECT_EQ(server_->scalar("SELECT COUNT(*) FROM vardane_restore_lost.a"), "3");
    EXPECT_EQ(server_->scalar("SELECT COUNT(*) FROM vardane_restore_lost.big"), "0");
    // The caller's next statement opens a new connection, as after any reported loss.
    EXPECT_TRUE(s->lReConnect);
    seen_.clear();
    EXPECT_TRUE(s->Execute("DO 1")) << allReports(seen_);
}

// The server is killed while the dump is played back: one report that says where the run
// stopped, and nothing is sent after it (no attempt to connect for each later line). Killed
// before the first INSERT line of a table (its rows' statement is prepared on a dead
// connection) and before its second one (the statement prepared for the first line meets it).
TEST_F(RestoreLost, KilledServerEndsTheRunWithOneReport) {
    const std::string twoLines = kRows + "\r\nINSERT INTO b (id,v,ts) VALUES (4,'w',NULL),(5,'v',NULL)";
    const std::string text = dumpOf("vardane_restore_lost", {{"a", kRows}, {"b", twoLines}, {"c", kRows}});
    WriteWholeFile(scratch_ / "k.dump", text);
    const struct {
        std::uint64_t killAt;
        const char* rowsOfB;
    } cases[] = {{lineOf(text, "INSERT INTO b"), "0"}, {lineOf(text, "INSERT INTO b") + 1, "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("killed before line " + std::to_string(c.killAt));
        server_->ensureRunning();
        server_->exec("DROP DATABASE IF EXISTS vardane_restore_lost");
        seen_.clear();
        const std::uint64_t killAt = c.killAt;
        auto s = connect();
        std::vector<std::uint64_t> handled;
        s->bOnRestore = [&](long step, Args more) {
            if (step != 3) return;
            handled.push_back(static_cast<std::uint64_t>(more[2].asInt()));
            if (handled.back() == killAt) server_->kill();
        };
        EXPECT_FALSE(s->Restore((scratch_ / "k.dump").string()));
        ASSERT_EQ(seen_.size(), 1u) << allReports(seen_);
        EXPECT_TRUE(isLostConnection(seen_[0].number)) << allReports(seen_);
        EXPECT_NE(seen_[0].extra.find("line " + std::to_string(killAt) + " of "), std::string::npos) << seen_[0].extra;
        EXPECT_NE(seen_[0].extra.find("(table b)"), std::string::npos) << seen_[0].extra;
        EXPECT_EQ(handled.back(), killAt);
        server_->ensureRunning();
        EXPECT_EQ(tables(), "a,b");
        EXPECT_EQ(server_->scalar("SELECT COUNT(*) FROM vardane_restore_lost.b"), c.rowsOfB);
    }
}

// The same over several connections: the connection that meets the packet limit stops the
// run, with one report that names the line, its table and its size.
TEST_F(RestoreLost, LineOverThePacketLimitEndsAParallelRunWithOneReport) {
    const std::string big = "(1,'" + std::string(200000, 'b') + "',NULL)";
    const std::string text = dumpOf("vardane_restore_lost", {{"a", kRows}, {"big", big}, {"c", kRows}});
    WriteWholeFile(scratch_ / "pp.dump", text);
    const std::uint64_t bigLine = lineOf(text, "INSERT INTO big");
    auto s = connect();
    bool cancel = false;
    EXPECT_FALSE(s->Restore((scratch_ / "pp.dump").string(), cancel, Value(), 2));
    ASSERT_EQ(seen_.size(), 1u) << allReports(seen_);
    EXPECT_TRUE(seen_[0].number == 1153 || isLostConnection(seen_[0].number)) << allReports(seen_);
    EXPECT_EQ(seen_[0].extra.rfind("line " + std::to_string(bigLine) + " of " +
                                       std::to_string(SplitCrLf(text).size()) + " (table big): the line is ",
                                   0),
              0u)
        << seen_[0].extra;
    EXPECT_EQ(server_->scalar("SELECT COUNT(*) FROM vardane_restore_lost.big"), "0");
    // The object's own connection was not lost: its session is as it was.
    seen_.clear();
    EXPECT_TRUE(s->Execute("DO 1")) << allReports(seen_);
    EXPECT_TRUE(seen_.empty()) << allReports(seen_);
}

// --- the file read through before anything is sent ---

class RestoreChecks : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("DROP DATABASE IF EXISTS vardane_restore_chk");
        s_ = Connect("", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
        });
        ASSERT_FALSE(s_->lError);
    }
    std::string tables() {
        return raw_.scalar("SELECT IFNULL(GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME), '') FROM "
                           "information_schema.TABLES WHERE TABLE_SCHEMA = 'vardane_restore_chk'");
    }
    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> s_;
    std::vector<Reported> seen_;
    Scratch scratch_;
};

// Damaged and cut files: each is refused with one report that names the line or the first
// table not reached, and nothing of it reaches the server.
TEST_F(RestoreChecks, DamagedOrCutFileIsRefusedBeforeAnythingIsSent) {
    const std::string good = dumpOf("vardane_restore_chk", {{"a", kRows}, {"b", kRows}, {"c", kRows}});
    const auto lines = SplitCrLf(good);
    const std::uint64_t insertB = lineOf(good, "INSERT INTO b");
    const std::uint64_t endB = lineOf(good, "** END b");
    auto replaced = [&](std::uint64_t at, const std::string& with) {
        auto l = lines;
        l[at - 1] = with;
        return JoinCrLf(l);
    };
    auto cutAfter = [&](std::uint64_t at) {  // the first `at` lines, with their line ends
        return JoinCrLf(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(at))) + "\r\n";
    };
    struct Case {
        const char* what;
        std::string text;
        std::string says;
    };
    const std::string insertText = lines[insertB - 1];
    const std::vector<Case> cases{
        {"a damaged first word", replaced(insertB, "INSRT INTO" + insertText.substr(11)),
         "line " + std::to_string(insertB) + " is no statement, comment or marker: \"INSRT INTO b"},
        {"a word run on", replaced(insertB, "INSERTINTO" + insertText.substr(11)), "line " + std::to_string(insertB) + " "},
        {"a stray line between blocks", replaced(endB + 1, "stray text"), "line " + std::to_string(endB + 1) + " "},
        {"a comment without its blank", replaced(endB + 1, "--stray"), "line " + std::to_string(endB + 1) + " "},
        {"a damaged END marker", replaced(endB, "** ENF b"), "incomplete: table b has no \"** END b\" line"},
        {"cut at a line boundary", cutAfter(insertB), "incomplete: table b has no \"** END b\" line"},
        {"cut inside a line", good.substr(0, good.find("(2,'y'", good.find("INSERT INTO b"))),
         "incomplete: table b has no \"** END b\" line"},
        {"cut before the last table", cutAfter(endB + 2), "incomplete: table c has no"},
    };
    for (const Case& c : cases) {
        seen_.clear();
        WriteWholeFile(scratch_ / "d.dump", c.text);
        EXPECT_FALSE(s_->Restore((scratch_ / "d.dump").string())) << c.what;
        ASSERT_EQ(seen_.size(), 1u) << c.what << ": " << allReports(seen_);
        EXPECT_EQ(seen_[0].number, kDumpDamaged) << c.what;
        EXPECT_NE(seen_[0].extra.find(c.says), std::string::npos) << c.what << ": " << seen_[0].extra;
        EXPECT_NE(seen_[0].extra.find("nothing was restored"), std::string::npos) << c.what;
        EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = "
                              "'vardane_restore_chk'"),
                  "0")
            << c.what;
    }
}

// A statement the server refuses ("INSERT INT0") is reported once with its line, table and
// the server's own error; the run goes on with the other tables and the result is false.
TEST_F(RestoreChecks, RefusedLineIsReportedWithItsPlace) {
    std::string text = dumpOf("vardane_restore_chk", {{"a", kRows}, {"b", kRows}, {"c", kRows}});
    const std::uint64_t insertB = lineOf(text, "INSERT INTO b");
    text.replace(text.find("INSERT INTO b"), 13, "INSERT INT0 b");
    WriteWholeFile(scratch_ / "r.dump", text);
    EXPECT_FALSE(s_->Restore((scratch_ / "r.dump").string()));
    ASSERT_EQ(seen_.size(), 1u) << allReports(seen_);
    EXPECT_EQ(seen_[0].number, 1064);
    EXPECT_FALSE(seen_[0].internal);
    EXPECT_EQ(seen_[0].extra, "line " + std::to_string(insertB) + " of " + std::to_string(SplitCrLf(text).size()) +
                                  " (table b)");
    EXPECT_EQ(tables(), "a,b,c");
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_chk.b"), "0");
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_chk.c"), "3");
}

// Free text in a custom header and footer, unknown markers and statements in any letter case
// do not count as damage: such dumps restore.
TEST_F(RestoreChecks, HeaderFooterAndUnknownMarkersAreNoDamage) {
    std::string text = dumpOf("vardane_restore_chk", {{"a", kRows}});
    text.replace(0, text.find("** Table:"), "Nightly dump of the school\r\nmade by cron\r\n\r\n");
    text.replace(text.find("-- Dump completed"), std::string::npos, "That was all.\r\nBye");
    text.replace(text.find("** BEGIN a"), 0, "** VIEWS follow later\r\n");
    text.replace(text.find("UNLOCK TABLES"), 13, "unlock tables");
    WriteWholeFile(scratch_ / "h.dump", text);
    EXPECT_TRUE(s_->Restore((scratch_ / "h.dump").string())) << allReports(seen_);
    EXPECT_TRUE(seen_.empty()) << allReports(seen_);
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_chk.a"), "3");
}

// The file's own problems, each named: a missing file, a folder.
TEST_F(RestoreChecks, FileProblemsNameTheFileAndTheCase) {
    const std::string missing = (scratch_ / "missing.dump").string();
    EXPECT_FALSE(s_->Restore(missing));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kBackupFile);
    EXPECT_EQ(seen_[0].extra, missing + " does not exist");
    seen_.clear();
    EXPECT_FALSE(s_->Restore(scratch_.dir().string()));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kFileFailed);
    EXPECT_EQ(seen_[0].extra, scratch_.dir().string() + " is a directory");
}

// A dump goes into the database the caller names: the file's CREATE DATABASE and USE lines
// are taken as that database, a dump without them is restored into it, and the database the
// dump came from is left alone (also when another database was selected before).
TEST_F(RestoreChecks, RestoresIntoTheDatabaseTheCallerNames) {
    for (const char* db : {"vardane_restore_src", "vardane_restore_copy", "vardane_restore_rows"})
        raw_.exec(std::string("DROP DATABASE IF EXISTS ") + db);
    raw_.exec("CREATE DATABASE vardane_restore_src");
    raw_.exec("CREATE TABLE vardane_restore_src.t (id INT PRIMARY KEY, v VARCHAR(10))");
    raw_.exec("CREATE TABLE vardane_restore_src.u (id INT PRIMARY KEY, t INT, FOREIGN KEY (t) REFERENCES t (id))");
    raw_.exec("INSERT INTO vardane_restore_src.t VALUES (1,'x'),(2,'y'),(3,'z')");
    raw_.exec("INSERT INTO vardane_restore_src.u VALUES (1,1),(2,3)");
    ASSERT_TRUE(s_->SelectDB("vardane_restore_src"));
    const std::string whole = (scratch_ / "whole.dump").string(), rows = (scratch_ / "rows.dump").string();
    ASSERT_TRUE(s_->Backup(Value{"t", "u"}, whole, true)) << allReports(seen_);
    ASSERT_TRUE(s_->Backup(Value{"t", "u"}, rows, false)) << allReports(seen_);
    const std::string sums = "CHECKSUM TABLE vardane_restore_src.t, vardane_restore_src.u";
    const auto before = raw_.rows(sums);
    // The source changes after the dump; a restore into another database must not touch it.
    raw_.exec("INSERT INTO vardane_restore_src.t VALUES (4,'later')");

    ASSERT_TRUE(s_->SelectDB("vardane_restore_src"));
    ASSERT_TRUE(s_->Restore(whole, "vardane_restore_copy")) << allReports(seen_);
    EXPECT_EQ(s_->cDBName, Value("vardane_restore_copy"));
    auto copied = raw_.rows("CHECKSUM TABLE vardane_restore_copy.t, vardane_restore_copy.u");
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0][1], before[0][1]);
    EXPECT_EQ(copied[1][1], before[1][1]);
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_src.t"), "4");

    // Rows only, into tables that exist in the named database; a USE line of the file names
    // the source, and is taken as the named database all the same.
    raw_.exec("CREATE DATABASE vardane_restore_rows");
    raw_.exec("CREATE TABLE vardane_restore_rows.t LIKE vardane_restore_src.t");
    raw_.exec("CREATE TABLE vardane_restore_rows.u LIKE vardane_restore_src.u");
    ASSERT_TRUE(s_->SelectDB("vardane_restore_src"));
    ASSERT_TRUE(s_->Restore(rows, "vardane_restore_rows")) << allReports(seen_);
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(v ORDER BY id) FROM vardane_restore_rows.t"), "x,y,z");
    WriteWholeFile(scratch_ / "use.dump", "USE vardane_restore_src;\r\nINSERT INTO t (id,v) VALUES (5,'five')\r\n");
    ASSERT_TRUE(s_->Restore((scratch_ / "use.dump").string(), "vardane_restore_rows")) << allReports(seen_);
    EXPECT_EQ(raw_.scalar("SELECT v FROM vardane_restore_rows.t WHERE id = 5"), "five");
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_src.t"), "4");
    EXPECT_TRUE(seen_.empty()) << allReports(seen_);

    // A named database that does not exist, for a dump without database lines: the run ends
    // at its first statement, which would otherwise go into the current database.
    ASSERT_TRUE(s_->SelectDB("vardane_restore_src"));
    EXPECT_FALSE(s_->Restore(rows, "vardane_restore_none"));
    ASSERT_EQ(seen_.size(), 1u) << allReports(seen_);
    EXPECT_EQ(seen_[0].number, 1049);
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_src.t"), "4");
    // A name that is not a plain one is refused before anything is read or sent.
    for (const char* bad : {"a.b", "x y", "x`; DROP DATABASE vardane_restore_src; --"}) {
        seen_.clear();
        EXPECT_FALSE(s_->Restore(whole, bad)) << bad;
        ASSERT_EQ(seen_.size(), 1u) << bad;
        EXPECT_EQ(seen_[0].number, kNotAnIdentifier) << bad;
    }
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_src.t"), "4");
}

// The rows of INSERT lines go in through one prepared statement per table, bound as arrays
// (no line parsed by the server), one command per line, and store exactly what the server makes
// of the same line as a statement: each kind of literal (integers at both ends, unsigned, long
// decimals, exponents, every escape, '' in a string, _binary, NULL, empty texts, an ENUM and a
// YEAR by number, BIT, latin1 and utf8mb4 columns, TIMESTAMP in UTC), columns of integers and
// decimals, and lines that go as they are (a column of mixed literals, hexadecimal and bit
// literals, a clause, an expression, a SELECT). A refused line is
// reported with its place and the server's own error, and leaves what the statement leaves.
TEST_F(RestoreChecks, InsertRowsStoreWhatTheServerReadsFromTheLine) {
    const std::string columns =
        " (id INT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DECIMAL(65,30), f FLOAT, g DOUBLE, b BIT(12), "
        "y YEAR, e ENUM('a','1','x'), s VARCHAR(60) CHARACTER SET utf8mb4, l VARCHAR(60) CHARACTER SET latin1, "
        "v VARBINARY(60), ts TIMESTAMP NULL, dt DATETIME(6))";
    const std::string head = "INSERT INTO packed (id,i,u,d,f,g,b,y,e,s,l,v,ts,dt) VALUES ";
    const std::vector<std::string> lines = {
        // Taken as arrays: d and u mix integers and decimals, NULL anywhere.
        head +
            "(1,0,0,0,0e0,1e0,0,0,1,'','',_binary'',NULL,NULL),"
            "(2,-9223372036854775808,18446744073709551615,-12345678901234567890123456789012345.123456789012345678901234567890,"
            "-3.4028234e38,1.7976931348623157e308,4095,2155,2,'it''s \\\\ \\' \\\" \\0 \\b \\n \\r \\t \\Z \\% \\_ \\q é 😀',"
            "'naïve \\\\x',_binary'\\0\\'\\\\\\Z',"
            "'2038-01-19 03:14:07','9999-12-31 23:59:59.999999'),"
            "( 3 , 9223372036854775807 , 9223372036854775808 , .000000000000000000000000000001 , 1.5e0 , 2.5E+0 , 1 , 0 , 3 ,"
            " 'NULL' , 'null' , _binary'\\0\\0\\xff' , '1970-01-01 00:00:01' , '2000-02-29 12:00:00' ),"
            "(4,-1,1,5.,1e-1,1e-300,NULL,1,NULL,'tab\there','x',NULL,'2020-06-01 12:00:00',NULL),"
            "(5,NULL,NULL,NULL,NULL,-0e0,2,99,3,NULL,NULL,_binary'\\\\','2020-06-01 12:00:00.5',NULL)",
        // Sent as they are: a double column of mixed literals, hexadecimal and bit literals, a
        // clause after the rows, an expression, rows from a SELECT.
        head + "(6,1,1,1,1,1,1,'0','a','s','l','v',NULL,NULL),(14,1,1,1,2.5,1.5e300,1,2001,'a','s','l','v',NULL,NULL)",
        head + "(15,0x10,1,18446744073709551616,1,1,b'101',2000,'a',0x41,'y',0x00ff,NULL,NULL)",
        head + "(7,1,1,1,1,1,1,2001,'a','s','l','v',NULL,NULL) ON DUPLICATE KEY UPDATE i = 2",
        head + "(8,1+1,1,1,1,1,1,2001,'a','s','l','v',NULL,NULL)",
        "INSERT INTO packed SELECT 11,1,1,1,1,1,1,2001,1,NULL,NULL,NULL,NULL,NULL UNION VALUES "
        "(12,1,1,1,1,1,1,2001,'a','s','l','v',NULL,NULL),(13,1,1,1,1,1,1,2001,'a','s','l','v',NULL,NULL)",
        // Refused by the server: a duplicate key in its last row.
        head + "(9,1,1,1,1,1,1,2001,'a','s','l','v',NULL,NULL),(10,1,1,1,1,1,1,2001,'a','s','l','v',NULL,NULL),"
               "(1,1,1,1,1,1,1,2001,'a','s','l','v',NULL,NULL)",
    };
    // The reference: the same lines as statements, in the session a restore plays the dump in.
    raw_.exec("CREATE DATABASE vardane_restore_chk");
    raw_.exec("SET NAMES utf8mb4");
    raw_.exec("SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO', time_zone = '+00:00'");
    raw_.exec("CREATE TABLE vardane_restore_chk.ref" + columns);
    raw_.exec("USE vardane_restore_chk");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        raw_.exec("INSERT INTO ref" + lines[i].substr(std::string("INSERT INTO packed").size()));

    std::string values;
    for (const auto& l : lines) values += l + "\r\n";
    std::string text = dumpOf("vardane_restore_chk", {{"packed", "(0,NULL,NULL) "}});
    text.replace(text.find("INSERT INTO packed"), text.find("\r\n", text.find("INSERT INTO packed")) - text.find("INSERT INTO packed") + 2,
                 values);
    text.replace(text.find(" (id INT PRIMARY KEY, v LONGTEXT, ts TIMESTAMP NULL)"),
                 std::string(" (id INT PRIMARY KEY, v LONGTEXT, ts TIMESTAMP NULL)").size(), columns);
    WriteWholeFile(scratch_ / "packed.dump", text);
    const auto status = [&](const char* name) {
        auto q = s_->Query(std::string("SHOW SESSION STATUS LIKE '") + name + "'");
        return static_cast<long>(Value::numberFromText(q->FieldGet(2).asText()).asInt());
    };
    const long prepared = status("Com_stmt_prepare"), executed = status("Com_stmt_execute");
    EXPECT_FALSE(s_->Restore((scratch_ / "packed.dump").string()));
    ASSERT_EQ(seen_.size(), 1u) << allReports(seen_);
    EXPECT_EQ(seen_[0].number, 1062);
    EXPECT_EQ(seen_[0].extra, "line " + std::to_string(lineOf(text, head + "(9,")) + " of " +
                                  std::to_string(SplitCrLf(text).size()) + " (table packed)");
    EXPECT_GE(status("Com_stmt_prepare"), prepared + 1) << "the rows went through a prepared statement";
    EXPECT_EQ(status("Com_stmt_execute"), executed + 2) << "one command for each line taken";

    const std::string all =
        "SELECT id, i, u, d, f, g, HEX(b), y, e, HEX(s), HEX(l), HEX(v), "
        "UNIX_TIMESTAMP(ts), dt FROM vardane_restore_chk.";
    const auto got = raw_.rows(all + "packed ORDER BY id");
    const auto want = raw_.rows(all + "ref ORDER BY id");
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got, want);
    // FLOAT and DOUBLE to the last bit.
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_chk.packed p JOIN vardane_restore_chk.ref r USING (id) "
                          "WHERE NOT (p.f <=> r.f AND p.g <=> r.g)"),
              "0");
    EXPECT_EQ(raw_.rows("CHECKSUM TABLE vardane_restore_chk.packed")[0][1],
              raw_.rows("CHECKSUM TABLE vardane_restore_chk.ref")[0][1]);

    // Without a callback the record of the refusal names the line as its statement.
    std::vector<ErrorRecord> raised;
    {
        ScopedErrorBlock block([&](const ErrorRecord& r) -> Value {
            raised.push_back(r);
            return {};
        });
        auto plain = Connect("");
        EXPECT_FALSE(plain->Restore((scratch_ / "packed.dump").string()));
    }
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].SubCode, 1062L);
    EXPECT_EQ(raised[0].Statement, lines.back());
}

// Table blocks played in parallel on connections of their own come back as a single run
// brings them (tables with foreign keys between them, in another database than the dump's),
// and a refused line in one of them is reported once with its place, the others going on.
TEST_F(RestoreChecks, ParallelRestoreOverSeveralConnections) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_restore_par");
    raw_.exec("DROP DATABASE IF EXISTS vardane_restore_par2");
    raw_.exec("CREATE DATABASE vardane_restore_par");
    std::vector<std::string> names;
    Value list = Value::array();
    for (int i = 1; i <= 6; ++i) {
        const std::string t = "t" + std::to_string(i);
        names.push_back(t);
        list.asArray().push_back(Value(t));
        raw_.exec("CREATE TABLE vardane_restore_par." + t + " (id INT PRIMARY KEY, up INT, v VARCHAR(20)" +
                  (i > 1 ? ", FOREIGN KEY (up) REFERENCES t" + std::to_string(i - 1) + " (id)" : std::string()) + ")");
        raw_.exec("INSERT INTO vardane_restore_par." + t +
                  " WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 800) "
                  "SELECT k, k, CONCAT('" + t + "-', k) FROM n");
    }
    auto sums = [&](const std::string& db) {
        std::string out;
        for (const auto& t : names) out += raw_.rows("CHECKSUM TABLE " + db + "." + t)[0][1] + " ";
        return out;
    };
    const std::string before = sums("vardane_restore_par");
    ASSERT_TRUE(s_->SelectDB("vardane_restore_par"));
    const std::string file = (scratch_ / "par.dump").string();
    ASSERT_TRUE(s_->Backup(list, file, true, false, 300)) << allReports(seen_);
    // A view after the tables: a line outside the blocks, run once they are all done.
    std::string text = ReadWholeFile(file);
    text.replace(text.find("-- Dump completed"), 0,
                 "CREATE VIEW both_ends AS SELECT t1.v AS a, t6.v AS b FROM t1 JOIN t6 USING (id)\r\n");
    WriteWholeFile(file, text);

    bool cancel = false;
    std::vector<std::uint64_t> handled;
    s_->bOnRestore = [&](long step, Args more) {
        if (step == 3) handled.push_back(static_cast<std::uint64_t>(more[2].asInt()));
    };
    ASSERT_TRUE(s_->Restore(file, cancel, "vardane_restore_par2", 3)) << allReports(seen_);
    EXPECT_TRUE(seen_.empty()) << allReports(seen_);
    EXPECT_EQ(sums("vardane_restore_par2"), before);
    EXPECT_EQ(raw_.scalar("SELECT b FROM vardane_restore_par2.both_ends WHERE a = 't1-7'"), "t6-7");
    EXPECT_EQ(s_->cDBName, Value("vardane_restore_par2"));
    EXPECT_TRUE(std::is_sorted(handled.begin(), handled.end()));
    EXPECT_LT(handled.size(), SplitCrLf(text).size()) << "no call for the lines inside the blocks";
    // The session is the caller's again.
    EXPECT_EQ(raw_.scalar("SELECT 1"), "1");

    // A refused line in one block (its only INSERT line).
    raw_.exec("DROP VIEW vardane_restore_par2.both_ends");
    const std::uint64_t refused = lineOf(text, "INSERT INTO t4");
    text.replace(text.find("INSERT INTO t4"), 14, "INSERT INT0 t4");
    WriteWholeFile(file, text);
    EXPECT_FALSE(s_->Restore(file, cancel, "vardane_restore_par2", 3));
    ASSERT_EQ(seen_.size(), 1u) << allReports(seen_);
    EXPECT_EQ(seen_[0].number, 1064);
    EXPECT_EQ(seen_[0].extra.rfind("line " + std::to_string(refused) + " of " + std::to_string(SplitCrLf(text).size()) +
                                       " (table t4): ",
                                   0),
              0u)
        << seen_[0].extra;
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_par2.t4"), "0");
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_restore_par2.t5"), "800");
}

}  // namespace
