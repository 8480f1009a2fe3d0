// Fault campaign (scripts/faults.sh): each operation of the library meets each fault of the
// server in its middle, on a private server of the campaign's own, and its outcome is checked
// and put in a table: what the call returned, what was reported, and what the server holds
// afterwards (rolled back, or whole; never a part of a statement list, of a row, of a table's
// rows, and no dump file left behind).
//
// Operations: MultiQuery (200 inserts in one transaction), a query load (a SELECT that is
// running), Save (a row with two changed columns), Backup (three tables), Restore (three
// tables). Faults: "killed" (SIGKILL; started again after the call returned), "stopped"
// (SIGSTOP until the call gave up after the read timeout of 3 s, then SIGCONT), "restarted"
// (SIGKILL and started again at once: the call goes on against a fresh server).
//
// Exits 1 when any outcome is not the one expected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/private_server.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

enum class Fault { Killed, Stopped, Restarted };
const char* Name(Fault f) {
    switch (f) {
        case Fault::Killed: return "killed";
        case Fault::Stopped: return "stopped";
        case Fault::Restarted: return "restarted";
    }
    return "?";
}
constexpr Fault kFaults[] = {Fault::Killed, Fault::Stopped, Fault::Restarted};

struct Row {
    std::string operation, fault, result, reported, afterwards;
    bool ok;
};
std::vector<Row> g_rows;

PrivateServer* g_server = nullptr;
constexpr const char* kDb = "vardane_faults";

std::string Codes(const std::vector<Reported>& seen) {
    if (seen.empty()) return "nothing";
    std::string out;
    for (const Reported& r : seen) {
        if (!out.empty()) out += ", ";
        out += std::to_string(r.number);
        if (out.size() > 40) return out + ", ...";
    }
    return out;
}

// The fault, as a call's callback or a watching thread applies it.
void Apply(Fault f) {
    switch (f) {
        case Fault::Killed: g_server->kill(); break;
        case Fault::Stopped: g_server->pause(); break;
        case Fault::Restarted:
            g_server->kill();
            g_server->restart();
            break;
    }
}
// After the call: the server running again for the checks.
void Recover(Fault f) {
    if (f == Fault::Stopped) g_server->resume();
    g_server->ensureRunning();
}
// Waits (bounded) until no other session runs a statement: what a stopped server had received
// has then run or been dropped.
void Settle() {
    for (int i = 0; i < 600; ++i) {
        if (g_server->scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Sleep' AND "
                             "COMMAND <> 'Daemon' AND ID <> CONNECTION_ID()") == "0")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class Campaign : public testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        g_server->ensureRunning();
        g_server->exec(std::string("DROP DATABASE IF EXISTS ") + kDb);
        g_server->exec(std::string("CREATE DATABASE ") + kDb);
        for (const char* t : {"a", "b", "c"}) {
            g_server->exec(std::string("CREATE TABLE ") + kDb + "." + t +
                           " (id INT PRIMARY KEY, n INT NOT NULL, s VARCHAR(20) NOT NULL) ENGINE=InnoDB");
            g_server->exec(std::string("INSERT INTO ") + kDb + "." + t +
                           " (id, n, s) SELECT seq, seq * 2, CONCAT('v', seq) FROM " + kDb + ".seq_1_to_300");
        }
    }
    std::unique_ptr<TVardaneSrv> connect() {
        ConnectOptions o;
        o.readTimeout = std::chrono::seconds(3);
        o.writeTimeout = std::chrono::seconds(3);
        o.connectTimeout = std::chrono::seconds(3);
        return g_server->connect(kDb, [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : ""});
        }, o);
    }
    // The table's rows; -1 when there is no such table.
    long count(const std::string& table) {
        if (g_server->scalar(std::string("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '") + kDb +
                             "' AND TABLE_NAME = '" + table + "'") == "0")
            return -1;
        return std::stol(g_server->scalar(std::string("SELECT COUNT(*) FROM ") + kDb + "." + table));
    }
    void record(const std::string& op, const std::string& result, const std::string& afterwards, bool ok) {
        g_rows.push_back({op, Name(GetParam()), result, Codes(seen_), afterwards, ok && !seen_.empty()});
        EXPECT_TRUE(ok) << op << " / " << Name(GetParam()) << ": " << afterwards;
        EXPECT_FALSE(seen_.empty()) << op << " / " << Name(GetParam()) << ": the fault was not reported";
    }
    std::vector<Reported> seen_;
    FailOnRaise failOnRaise_;
};

// 200 inserts in one transaction, the fault at the 100th.
TEST_P(Campaign, MultiQuery) {
    g_server->exec(std::string("TRUNCATE TABLE ") + kDb + ".a");
    auto s = connect();
    ASSERT_TRUE(s);
    ArrayData list;
    for (int i = 1; i <= 200; ++i) list.push_back(Value("INSERT INTO a (id, n, s) VALUES (" + std::to_string(i) + ", 1, 'x')"));
    bool applied = false;
    const bool result = s->MultiQuery(Value(std::move(list)), true, [&](long step) {
        if (step == 100 && !applied) {
            applied = true;
            Apply(GetParam());
        }
    });
    Recover(GetParam());
    Settle();
    const long rows = count("a");
    record("MultiQuery, 200 inserts", result ? "true" : "false",
           rows == 0 ? "0 of 200 rows: rolled back" : std::to_string(rows) + " of 200 rows", !result && rows == 0);
}

// A SELECT that is running when the fault comes.
TEST_P(Campaign, QueryLoad) {
    auto s = connect();
    ASSERT_TRUE(s);
    std::thread watcher([&] {
        for (int i = 0; i < 400; ++i) {
            if (g_server->scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(2)%'") != "0") {
                Apply(GetParam());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto q = s->Query(Value("SELECT SLEEP(2) AS z, id, n FROM a WHERE id = 1"));
    watcher.join();
    const std::uint64_t rows = q ? q->LastRec() : 0;
    Recover(GetParam());
    // The call that finds the connection closed opens a new one and is refused (9029, its
    // statement not sent); the call after it works.
    bool works = false;
    for (int attempt = 0; attempt < 2 && !works; ++attempt) {
        auto again = s->Query(Value("SELECT COUNT(*) AS c FROM a"));
        works = again && again->LastRec() == 1 && again->FieldGet(Value("c")).tryInt() == 300;
    }
    record("query load (SELECT running)", std::to_string(rows) + " rows held",
           std::string(works ? "no rows held; the query after the reconnect works" : "the queries after it FAIL"),
           rows == 0 && works);
}

// A row read, two columns changed, the fault before Save.
TEST_P(Campaign, Save) {
    auto s = connect();
    ASSERT_TRUE(s);
    auto q = s->Query(Value("SELECT id, n, s FROM a WHERE id = 7"));
    ASSERT_TRUE(q && q->LastRec() == 1);
    q->FieldPut(Value("n"), Value(9999));
    q->FieldPut(Value("s"), Value("changed"));
    Apply(GetParam());
    const bool result = q->Save();
    Recover(GetParam());
    Settle();
    const std::string row = g_server->scalar(std::string("SELECT CONCAT(n, '/', s) FROM ") + kDb + ".a WHERE id = 7");
    const bool whole = row == "14/v7" || row == "9999/changed";
    const bool consistent = (row == "9999/changed") == result || (!result && GetParam() == Fault::Stopped);
    record("Save, 2 columns", result ? "true" : "false",
           row == "14/v7" ? "row unchanged" : row == "9999/changed" ? "row changed whole" : "row " + row + " (a part)",
           whole && consistent);
}

// Three tables backed up, the fault before the second is read.
TEST_P(Campaign, Backup) {
    const fs::path dir = g_server->folder() / "dumps";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string file = (dir / "b.dump").string();
    auto s = connect();
    ASSERT_TRUE(s);
    bool applied = false;
    s->bOnBackUp = [&](long step, Args more) {
        if (step == 2 && !applied && more.size() >= 3 && more[2].tryInt() == 2) {
            applied = true;
            Apply(GetParam());
        }
    };
    const bool result = s->Backup(Value{"a", "b", "c"}, Value(file), true, true);
    Recover(GetParam());
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir)) (void)e, ++left;
    record("Backup, 3 tables", result ? "true" : "false",
           left == 0 ? "no file written, no temporary file left" : std::to_string(left) + " files left",
           left == 0 && !result);
}

// A dump of three tables restored over changed tables, the fault at the second table's rows.
TEST_P(Campaign, Restore) {
    const fs::path dir = g_server->folder() / "dumps";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string file = (dir / "r.dump").string();
    {
        auto s = connect();
        ASSERT_TRUE(s && s->Backup(Value{"a", "b", "c"}, Value(file), true, true));
    }
    for (const char* t : {"a", "b", "c"}) g_server->exec(std::string("DELETE FROM ") + kDb + "." + t + " WHERE id > 100");
    seen_.clear();
    auto s = connect();
    ASSERT_TRUE(s);
    bool applied = false;
    s->bOnRestore = [&](long step, Args more) {
        if (step == 3 && !applied && more.size() >= 1 && more[0].isText() && more[0].asText() == "b") {
            applied = true;
            Apply(GetParam());
        }
    };
    const bool result = s->Restore(Value(file));
    Recover(GetParam());
    Settle();
    std::string counts;
    bool whole = true, dropped = false;
    for (const char* t : {"a", "b", "c"}) {
        const long n = count(t);
        counts += std::string(counts.empty() ? "" : ", ") + t + " " + (n < 0 ? "dropped" : std::to_string(n));
        // A stopped server runs the DROP TABLE it had received when it goes on; the CREATE and
        // the rows after it were never sent. Any other table is whole: all rows or as before.
        if (n < 0 && GetParam() == Fault::Stopped)
            dropped = true;
        else
            whole = whole && (n == 300 || n == 100);
    }
    record("Restore, 3 tables", result ? "true" : "false",
           "rows " + counts +
               (!whole ? " (a table in part)"
                       : dropped ? " (the table cut at its DROP is gone: restore again)" : " (each table all or as before)"),
           whole && !result);
}

INSTANTIATE_TEST_SUITE_P(Faults, Campaign, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& i) { return std::string(Name(i.param)); });

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int rc = 1;
    try {
        PrivateServer server("faults-campaign");
        g_server = &server;
        rc = RUN_ALL_TESTS();
        g_server = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "faults: %s\n", e.what());
        return 1;
    }
    std::printf("\n| Operation | Fault | Result | Reported | Afterwards | Outcome |\n|---|---|---|---|---|---|\n");
    for (const Row& r : g_rows)
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.operation.c_str(), r.fault.c_str(), r.result.c_str(),
                    r.reported.c_str(), r.afterwards.c_str(), r.ok ? "as expected" : "NOT AS EXPECTED");
    return rc;
}
