// The embedded build against a real embedded server: statements, statement lists, inserts and
// query objects on a fresh data directory; a second Embedded in the same process; failed
// starts and a failed first connection and what they leave; client calls before the start.
//
// The embedded server starts once per process, so each group of cases (a test suite, or one
// start failure case) runs in a process of its own: cmake/embedded.cmake registers one ctest
// per group with a --gtest_filter. Each case works in a folder of its own (see testFolder).
#include <gtest/gtest.h>
#include <mysql.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/text.h"
#include "vardane/server.h"

namespace fs = std::filesystem;
using namespace vardane;

namespace {

struct Reported {
    long number;
    bool internal;
};

// The group that may start the embedded server in this process: a second group in the same
// process would find the server already started (or failed) and give misleading results.
testing::AssertionResult ownsProcess(const std::string& group) {
    static std::string owner;
    if (owner.empty()) owner = group;
    if (owner == group) return testing::AssertionSuccess();
    return testing::AssertionFailure() << group << " runs in a process that " << owner
                                       << " already used; run each group alone (ctest -L embedded)";
}

// The folder that holds the case folders: $VARDANE_EMBEDDED_TEST_DIR (ctest sets it), else a
// new folder under the temporary directory.
const fs::path& testFolder() {
    static const fs::path base = [] {
        if (const char* dir = std::getenv("VARDANE_EMBEDDED_TEST_DIR"); dir && *dir) return fs::path(dir);
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vardane-embedded-test.XXXXXX";
        if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "no temporary folder: " << pattern;
        return fs::path(pattern);
    }();
    return base;
}

// A case folder, emptied.
fs::path freshFolder(const std::string& name) {
    const fs::path p = testFolder() / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// Server options for a data directory, with a small InnoDB. The group list stays empty, so
// no option file counts. The first option is one that a check can see. The buffer pool's
// upper bound is kept small too: InnoDB reserves address space for it (8 TB by default),
// which a process under the thread sanitizer does not have free ("loose": a server that
// knows no such option goes on without it).
// Temporary tables go to a folder of the server's own: a server that starts removes every
// "#sql" file of its temporary folder, so servers sharing /tmp would delete each other's.
Value optionsFor(const fs::path& dataDir, const std::string& extra = "") {
    const fs::path tmp = dataDir.string() + "-tmp";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    Value o{"--innodb-buffer-pool-size=32M", "--datadir=" + dataDir.string(), "--innodb-log-file-size=8M",
            "--character-set-server=utf8mb4", "--loose-innodb-buffer-pool-size-max=32M", "--tmpdir=" + tmp.string()};
    if (!extra.empty()) o.asArray().push_back(extra);
    return o;
}

TVardaneSrv::ErrorCallback recordInto(std::vector<Reported>& seen) {
    return [&seen](TVardaneSrv&, long n, bool internal, const Value&) { seen.push_back({n, internal}); };
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A connection of its own to the running embedded server, for checks made beside the library.
class RawEmbedded {
public:
    RawEmbedded() : m_(mysql_init(nullptr)) {
        mysql_options(m_, MYSQL_OPT_USE_EMBEDDED_CONNECTION, nullptr);
        if (!mysql_real_connect(m_, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0))
            ADD_FAILURE() << "no raw embedded connection: " << mysql_error(m_);
    }
    ~RawEmbedded() { mysql_close(m_); }
    RawEmbedded(const RawEmbedded&) = delete;
    RawEmbedded& operator=(const RawEmbedded&) = delete;

    // The first value of the first row as text ("NULL" for SQL NULL, "" for no row).
    std::string scalar(const std::string& sql) {
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
            ADD_FAILURE() << sql << ": " << mysql_error(m_);
            return "";
        }
        MYSQL_RES* r = mysql_store_result(m_);
        if (!r) return "";
        MYSQL_ROW row = mysql_fetch_row(r);
        std::string v = row ? (row[0] ? row[0] : "NULL") : "";
        mysql_free_result(r);
        return v;
    }

private:
    MYSQL* m_;
};

}  // namespace

// --- one embedded server on a fresh data directory, shared by the cases in order ---

class EmbeddedServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dataDir_ = new fs::path(freshFolder("server") / "data");
        fs::create_directories(*dataDir_);
        seen_ = new std::vector<Reported>();
        server_ = TVardaneSrv::Embedded(Value(), optionsFor(*dataDir_), Value(), recordInto(*seen_)).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete seen_;
        delete dataDir_;
    }
    void SetUp() override {
        ASSERT_TRUE(ownsProcess("EmbeddedServer"));
        ASSERT_TRUE(server_->hMysql()) << server_->ErrorTxt();
        seen_->clear();
    }

    static TVardaneSrv* server_;
    static std::vector<Reported>* seen_;
    static fs::path* dataDir_;
};
TVardaneSrv* EmbeddedServer::server_ = nullptr;
std::vector<Reported>* EmbeddedServer::seen_ = nullptr;
fs::path* EmbeddedServer::dataDir_ = nullptr;

TEST_F(EmbeddedServer, RunsInTheGivenDataDirectory) {
    EXPECT_FALSE(server_->lError);
    EXPECT_FALSE(server_->lReConnect);
    // Every option reached the server, the first included, and the database lands in our folder.
    ASSERT_TRUE(server_->Execute("CREATE DATABASE school"));
    EXPECT_TRUE(fs::is_directory(*dataDir_ / "school"));
    RawEmbedded raw;
    EXPECT_EQ(fs::path(raw.scalar("SELECT @@datadir")), *dataDir_ / "");
    EXPECT_EQ(raw.scalar("SELECT @@innodb_buffer_pool_size"), std::to_string(32 * 1024 * 1024));
    EXPECT_TRUE(seen_->empty());
}

TEST_F(EmbeddedServer, RunsStatementsAndInserts) {
    ASSERT_TRUE(server_->Execute("CREATE TABLE school.t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40),"
                                 " born DATE NULL) ENGINE=InnoDB"));
    ASSERT_TRUE(server_->Execute("USE school"));
    EXPECT_TRUE(server_->Insert("t", Value{"name", "born"}, Value{"O'Brien \\ \"x\"", Date(1961, 8, 4)}));
    EXPECT_TRUE(server_->SqlQuery("UPDATE t SET name = CONCAT(name, '!')"));
    RawEmbedded raw;
    EXPECT_EQ(raw.scalar("SELECT CONCAT(name, '|', born) FROM school.t"), "O'Brien \\ \"x\"!|1961-08-04");
    EXPECT_TRUE(seen_->empty());

    // A refused statement is reported with the server's number and leaves the object usable.
    EXPECT_FALSE(server_->Execute("SELECT * FROM no_such_table"));
    ASSERT_EQ(seen_->size(), 1u);
    EXPECT_EQ((*seen_)[0].number, 1146);
    EXPECT_FALSE((*seen_)[0].internal);
    EXPECT_TRUE(contains(server_->ErrorTxt(), "no_such_table"));
    EXPECT_TRUE(server_->Ping());
}

TEST_F(EmbeddedServer, MultiQueryCommitsOrRollsBack) {
    std::vector<long> progress;
    const Value list{"INSERT INTO school.t (name) VALUES ('a')", "INSERT INTO school.t (name) VALUES ('b')"};
    EXPECT_TRUE(server_->MultiQuery(list, true, [&](long i) { progress.push_back(i); }));
    EXPECT_EQ(progress, (std::vector<long>{1, 2}));
    RawEmbedded raw;
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM school.t"), "3");

    // Without a callback the first error aborts the run, and the transaction is rolled back.
    auto keep = std::move(server_->bOnError);
    server_->bOnError = nullptr;
    std::vector<ErrorRecord> raised;
    {
        ScopedErrorBlock h([&](const ErrorRecord& r) {
            raised.push_back(r);
            return Value();
        });
        EXPECT_FALSE(server_->MultiQuery(Value{"INSERT INTO school.t (name) VALUES ('c')", "INSERT INTO nowhere VALUES (1)"}));
    }
    server_->bOnError = std::move(keep);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].SubCode, kMultiQueryAborted);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM school.t"), "3");
}

TEST_F(EmbeddedServer, QueryObjectsHoldResultsAndEnd) {
    std::unique_ptr<TVardaneQry> q = server_->Query("SELECT id, name FROM school.t ORDER BY id");
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->hResult());
    EXPECT_GT(q->nQryId(), 0);
    std::unique_ptr<TVardaneQry> empty = server_->Query("SELECT id FROM school.t WHERE id < 0");
    EXPECT_TRUE(empty->hResult());
    EXPECT_GT(empty->nQryId(), q->nQryId());
    ASSERT_EQ(server_->aQueries().size(), 2u);
    // Navigation, typed fields and write-back work on the embedded connection as on any other.
    EXPECT_EQ(q->nRecCount(), 3u);
    EXPECT_EQ(q->FieldGet("id"), Value(1));
    EXPECT_EQ(q->GoBottom(), 3u);
    EXPECT_EQ(q->Skip(), 0);
    EXPECT_TRUE(q->Eof());
    q->GoTop();
    EXPECT_EQ(q->FieldPut("name", "  Embedded  "), Value("Embedded"));
    q->Save();
    EXPECT_EQ(std::string(Trim(q->FieldGet("name").asText())), "Embedded");
    RawEmbedded raw;
    EXPECT_EQ(raw.scalar("SELECT name FROM school.t WHERE id = 1"), "Embedded");
    q->End();
    EXPECT_FALSE(q->hResult());
    ASSERT_EQ(server_->aQueries().size(), 1u);
    EXPECT_EQ(server_->aQueries()[0], empty.get());
    empty->End();
    EXPECT_TRUE(server_->aQueries().empty());
    EXPECT_TRUE(seen_->empty());
}

TEST_F(EmbeddedServer, LostConnectionIsReportedNotReconnected) {
    const ConnectionHandle before = server_->hMysql();
    server_->CheckError(2006);
    ASSERT_EQ(seen_->size(), 1u);
    EXPECT_EQ((*seen_)[0].number, 2006);
    EXPECT_EQ(server_->hMysql(), before);
}

TEST_F(EmbeddedServer, SecondEmbeddedWithTheSameOptionsIsServed) {
    std::vector<Reported> seen;
    auto second = TVardaneSrv::Embedded("school", optionsFor(*dataDir_), Value(), recordInto(seen));
    ASSERT_TRUE(second->hMysql()) << second->ErrorTxt();
    EXPECT_NE(second->hMysql(), server_->hMysql());
    EXPECT_FALSE(second->lError);
    EXPECT_EQ(second->cDBName, Value("school"));
    // Its own session, on the given database, in the same server.
    ASSERT_TRUE(second->Execute("CREATE TEMPORARY TABLE mine (a INT)"));
    EXPECT_TRUE(second->Insert("t", Value{"name"}, Value{"second"}));
    EXPECT_FALSE(server_->Execute("SELECT * FROM school.mine"));
    EXPECT_EQ(seen_->size(), 1u);
    second->End();
    EXPECT_FALSE(second->hMysql());
    RawEmbedded raw;
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM school.t WHERE name = 'second'"), "1");
    EXPECT_TRUE(server_->Ping());
    EXPECT_TRUE(seen.empty());
}

TEST_F(EmbeddedServer, SecondEmbeddedWithOtherOptionsIsRefused) {
    struct Case {
        Value options, groups;
    };
    const Case cases[] = {
        {optionsFor(*dataDir_, "--sql-mode=ANSI"), Value()},
        {optionsFor(freshFolder("other")), Value()},
        {optionsFor(*dataDir_), Value{"embedded"}},
        {Value(), Value()},
    };
    for (const Case& c : cases) {
        std::vector<Reported> seen;
        auto other = TVardaneSrv::Embedded(Value(), c.options, c.groups, recordInto(seen));
        EXPECT_TRUE(other->lError);
        EXPECT_FALSE(other->hMysql());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].number, 0);
        EXPECT_FALSE(seen[0].internal);
        EXPECT_TRUE(contains(other->ErrorTxt(), "already runs in this process with other options")) << other->ErrorTxt();
    }
    EXPECT_TRUE(server_->Ping());
    EXPECT_TRUE(seen_->empty());
}

TEST_F(EmbeddedServer, ClientConnectionsWorkOnceTheServerRuns) {
    // Without a host the client library of the embedded build connects to the embedded server.
    const ConnectionHandle h = MYSQLCONNECT(Value(), Value(), Value(), 0, 0, "school");
    ASSERT_TRUE(h);
    EXPECT_EQ(MYSQLGETERRNO(h), 0u) << MYSQLERROR(h);
    EXPECT_EQ(MYSQLQUERY(h, "DO 1"), 0);
    MYSQLCLOSE(h);
}

// --- before the start: no client call may start the server behind its back ---

TEST(BeforeStart, ClientCallsStartNoServerAndTheEmbeddedStartStillChooses) {
    ASSERT_TRUE(ownsProcess("BeforeStart"));
    // Escaping needs no server.
    EXPECT_EQ(VAL2ESCAPE("O'Brien \\ \"x\""), "O\\'Brien \\\\ \\\"x\\\"");

    // A client connection before the start is refused: in this build it would start the
    // embedded server with its built-in defaults (the system's data directory).
    EXPECT_FALSE(MYSQLCONNECT("127.0.0.1", "nobody", "", 3306, 0, Value()));
    EXPECT_NE(MYSQLGETERRNO(0), 0u);
    EXPECT_TRUE(contains(MYSQLERROR(0), "before the embedded server runs")) << MYSQLERROR(0);
    std::vector<Reported> seen;
    auto client = TVardaneSrv::New("127.0.0.1", "nobody", "", 3306, 0, Value(), recordInto(seen));
    EXPECT_TRUE(client->lError);
    EXPECT_FALSE(client->hMysql());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].number, 0);

    // The embedded start afterwards still runs with its own options.
    const fs::path data = freshFolder("before-start") / "data";
    fs::create_directories(data);
    seen.clear();
    auto server = TVardaneSrv::Embedded(Value(), optionsFor(data), Value(), recordInto(seen));
    ASSERT_TRUE(server->hMysql()) << server->ErrorTxt();
    ASSERT_TRUE(server->Execute("CREATE DATABASE here"));
    EXPECT_TRUE(fs::is_directory(data / "here"));
    EXPECT_EQ(MYSQLESCAPE("O'Brien", server->hMysql()), "O\\'Brien");
    EXPECT_TRUE(seen.empty());
}

// --- a failed start: reported clearly, and final for the process ---

struct StartFailureCase {
    const char* name;
    // The options for the case folder, and what the report must name.
    Value (*options)(const fs::path& folder);
    std::string (*expected)(const fs::path& folder);
};

class StartFailureTest : public testing::TestWithParam<StartFailureCase> {};

TEST_P(StartFailureTest, IsReportedAndFinal) {
    const StartFailureCase& c = GetParam();
    ASSERT_TRUE(ownsProcess(std::string("StartFailure/") + c.name));
    const fs::path folder = freshFolder(std::string("start-failure-") + c.name);

    std::vector<Reported> seen;
    auto failed = TVardaneSrv::Embedded(Value(), c.options(folder), Value(), recordInto(seen));
    EXPECT_TRUE(failed->lError);
    EXPECT_FALSE(failed->hMysql());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].number, 0);
    EXPECT_FALSE(seen[0].internal);
    const std::string text = failed->ErrorTxt();
    EXPECT_TRUE(contains(text, "embedded server failed to start: ")) << text;
    EXPECT_TRUE(contains(text, c.expected(folder))) << text;
    EXPECT_FALSE(contains(text, "mysql.plugin")) << text;

    // A good start afterwards is refused (the library cannot start twice), through the error
    // handler when there is no callback, and says why.
    std::vector<ErrorRecord> raised;
    ScopedErrorBlock h([&](const ErrorRecord& r) {
        raised.push_back(r);
        return Value();
    });
    const fs::path good = folder / "good";
    fs::create_directories(good);
    auto again = TVardaneSrv::Embedded(Value(), optionsFor(good));
    EXPECT_FALSE(again->hMysql());
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].SubSystem, "MYSQL");
    EXPECT_NE(raised[0].SubCode.value_or(0), 0);
    const std::string description = raised[0].Description.value_or("");
    EXPECT_TRUE(contains(description, "failed to start earlier in this process")) << description;
    EXPECT_TRUE(contains(description, c.expected(folder))) << description;
    EXPECT_TRUE(fs::is_empty(good));
}

INSTANTIATE_TEST_SUITE_P(
    StartFailure, StartFailureTest,
    testing::Values(
        StartFailureCase{"MissingDataDirectory",
                         [](const fs::path& f) { return optionsFor(f / "missing"); },
                         [](const fs::path& f) { return (f / "missing").string() + "/"; }},
        StartFailureCase{"DataDirectoryIsAFile",
                         [](const fs::path& f) {
                             std::ofstream(f / "file") << "not a folder";
                             return optionsFor(f / "file");
                         },
                         [](const fs::path& f) { return (f / "file").string() + "/"; }},
        StartFailureCase{"MessagesInTheErrorLog",
                         [](const fs::path& f) { return optionsFor(f / "missing", "--log-error=" + (f / "x.err").string()); },
                         [](const fs::path& f) { return (f / "missing").string() + "/"; }},
        StartFailureCase{"UnknownOption",
                         [](const fs::path& f) {
                             fs::create_directories(f / "data");
                             return optionsFor(f / "data", "--no-such-option");
                         },
                         [](const fs::path&) { return std::string("unknown option '--no-such-option'"); }}),
    [](const testing::TestParamInfo<StartFailureCase>& p) { return std::string(p.param.name); });

// --- a failed first connection stops the server it started ---

TEST(UnknownDatabase, FirstConnectionFailsAndStopsTheServer) {
    ASSERT_TRUE(ownsProcess("UnknownDatabase"));
    const fs::path data = freshFolder("unknown-database") / "data";
    fs::create_directories(data);
    std::vector<Reported> seen;
    auto failed = TVardaneSrv::Embedded("no_such_db", optionsFor(data), Value(), recordInto(seen));
    EXPECT_TRUE(failed->lError);
    EXPECT_FALSE(failed->hMysql());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].number, 0);
    EXPECT_TRUE(contains(failed->ErrorTxt(), "Unknown database 'no_such_db'")) << failed->ErrorTxt();
    EXPECT_TRUE(contains(failed->ErrorTxt(), "stopped again")) << failed->ErrorTxt();

    // Stopped for good: neither a new start nor a client connection is tried.
    seen.clear();
    auto again = TVardaneSrv::Embedded(Value(), optionsFor(data), Value(), recordInto(seen));
    EXPECT_FALSE(again->hMysql());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(contains(again->ErrorTxt(), "cannot start again")) << again->ErrorTxt();
    EXPECT_FALSE(MYSQLCONNECT(Value(), Value(), Value(), 0, 0, Value()));
    EXPECT_TRUE(contains(MYSQLERROR(0), "not running")) << MYSQLERROR(0);
}
