// Statements against the real private server: escaping round trips through Insert, statement
// lists with progress, abort and rollback, refusals, and statements that return rows.
#include <gtest/gtest.h>

#include <mysql.h>

#include "server/admin_support.h"
#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/error.h"

using namespace vardane;
using namespace vardane::test;

namespace {

// Prepares and checks the table through raw_, a second connection beside the server_ under test.
// What raw_ reads is therefore what the server has stored and committed, not what server_ can see
// inside its own open transaction. Errors that server_ reports are collected in seen_.
class Statements : public testing::Test {
protected:
    void SetUp() override {
        // The database must exist before Connect below, which names it as the default database.
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_stmt");
        // Dropping the table first gives each test an empty one, also after a test that added a
        // column or left rows behind.
        raw_.exec("DROP TABLE IF EXISTS vardane_stmt.t");
        // The rollback tests need a transactional engine, hence InnoDB. LONGBLOB holds bytes
        // without a character set, so arbitrary byte values are stored unconverted.
        raw_.exec("CREATE TABLE vardane_stmt.t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40), data LONGBLOB)"
                  " ENGINE=InnoDB");
        server_ = Connect("vardane_stmt", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
        });
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // failed connection.
        ASSERT_FALSE(server_->lError);
    }
    // Counts over raw_, so rows that server_ has inserted but not committed are not included.
    long count() { return std::stol(raw_.scalar("SELECT COUNT(*) FROM vardane_stmt.t")); }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

}  // namespace

TEST_F(Statements, EveryByteSurvivesInsertAndSelect) {
    std::string all;
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    ASSERT_TRUE(server_->Insert("t", Value{"name", "data"}, Value{"O'Brien \\ \"x\"", all}));
    auto rows = raw_.rows("SELECT name, data FROM vardane_stmt.t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "O'Brien \\ \"x\"");
    // Comparing whole std::strings covers the length too: a text cut at the NUL, the first byte
    // here, would fail.
    EXPECT_EQ(rows[0][1], all);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Statements, ServerQuotingModeIsFollowed) {
    // With NO_BACKSLASH_ESCAPES a backslash is an ordinary character; the connection's
    // escaping knows it and doubles quotes instead.
    ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"));
    // The value is the four characters a\'b. In this mode the quote has to be doubled, giving
    // 'a\''b'. Backslash escaping would send 'a\\\'b', where the backslashes are plain characters
    // and the quote ends the literal early.
    ASSERT_TRUE(server_->Insert("t", Value{"name"}, Value{"a\\'b"}));
    EXPECT_EQ(raw_.scalar("SELECT name FROM vardane_stmt.t"), "a\\'b");
}

TEST_F(Statements, NilInsertsEmptyTextAndEmptyDateNull) {
    raw_.exec("ALTER TABLE vardane_stmt.t ADD COLUMN d DATE NULL");
    ASSERT_TRUE(server_->Insert("t", Value{"name", "d"}, Value{Value(), Value::emptyDate()}));
    auto rows = raw_.rows("SELECT name, d FROM vardane_stmt.t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "");
    // raw_ shows an SQL NULL as the text NULL. The column is a DATE, so it cannot hold that text
    // itself.
    EXPECT_EQ(rows[0][1], "NULL");
}

TEST_F(Statements, InsertRefusals) {
    struct Case {
        Value table, columns, values;
        long code;
    };
    // The first row breaks two rules at once and so pins their order. One name with no values
    // counts as a length mismatch, not as empty lists: the empty-lists code here belongs to the
    // row where both are empty.
    const Case cases[] = {
        {"", Value::array(), Value::array(), kEmptyLists},  // the list test comes first
        {"", Value{"name"}, Value{"x"}, kEmptyTableName},
        {"t", Value{"name"}, Value::array(), kListLengths},
        {"t", Value{"name", "data"}, Value{"x"}, kListLengths},
    };
    for (const Case& c : cases) {
        seen_.clear();
        EXPECT_FALSE(server_->Insert(c.table, c.columns, c.values));
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_[0].number, c.code);
        EXPECT_TRUE(seen_[0].internal);
    }
    EXPECT_EQ(count(), 0);
}

// Table and column names are refused unless they are plain identifiers (9026), before anything
// is sent, also on a connection that takes several statements in one text.
TEST_F(Statements, InsertRefusesNamesThatAreNotPlainIdentifiers) {
    // SetUp does not drop this table, hence IF NOT EXISTS. It is the target of the DROP statements
    // in the names below.
    raw_.exec("CREATE TABLE IF NOT EXISTS vardane_stmt.keep (a INT)");
    const ServerAddress& a = Address();
    // With CLIENT_MULTI_STATEMENTS the server runs what follows a semicolon as a further
    // statement, so a name such as "t; DROP TABLE keep; SELECT 1" would really drop the table if
    // it were sent.
    auto multi = TVardaneSrv::New(a.host, a.user, a.password, a.port, CLIENT_MULTI_STATEMENTS, "vardane_stmt",
                                  [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
                                      seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string()});
                                  });
    ASSERT_FALSE(multi->lError);
    struct Case {
        Value table, columns, values;
    };
    // The rows put extra assignments, a subquery or whole statements into a column or table name;
    // the third has a plain name first, so checking only the first column would not do. The last
    // has a number as column name, which is refused with the same code.
    const Case cases[] = {
        {"t", Value{"name=1; DROP TABLE keep; SELECT 1"}, Value{5}},
        {"t", Value{"name = CURRENT_USER(), data"}, Value{"x"}},
        {"t", Value{"name", "data = (SELECT 1)"}, Value{"x", "y"}},
        {"t; DROP TABLE keep; SELECT 1", Value{"name"}, Value{"x"}},
        {"t (name) VALUES ('x'); DROP TABLE keep; --", Value{"name"}, Value{"x"}},
        {"t", ValueList{Value(5)}, Value{"x"}},
    };
    for (const Case& c : cases) {
        seen_.clear();
        // Value lists count from 1, so [1] is the first column name.
        const std::string what = c.table.asText() + " / " + (c.columns[1].isText() ? c.columns[1].asText() : "5");
        // Reading the counter is itself a statement that the server counts. If this reading gives
        // 10, the next gives 11 when Insert sent nothing, and 12 or more when it sent something.
        const long before = Questions(multi->hMysql());
        EXPECT_FALSE(multi->Insert(c.table, c.columns, c.values)) << what;
        EXPECT_EQ(Questions(multi->hMysql()), before + 1) << what;  // only the reading itself
        ASSERT_EQ(seen_.size(), 1u) << what;
        EXPECT_EQ(seen_[0].number, kNotAnIdentifier) << what;
        EXPECT_TRUE(seen_[0].internal) << what;
    }
    EXPECT_EQ(raw_.scalar("SHOW TABLES FROM vardane_stmt LIKE 'keep'"), "keep");
    EXPECT_EQ(count(), 0);
    // Plain names, also with the database, still insert.
    seen_.clear();
    // Blanks around the names are tolerated, and a table name may carry its database before a dot.
    EXPECT_TRUE(multi->Insert(" vardane_stmt.t ", Value{" name "}, Value{"plain"}));
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Statements, StatementsThatReturnRowsLeaveTheConnectionInSync) {
    // OPTIMIZE TABLE and CHECK TABLE answer with rows just as SELECT does, so Execute cannot go by
    // the SELECT keyword to know whether there is a result to read.
    const char* rowStatements[] = {"OPTIMIZE TABLE t", "SHOW TABLES", "SELECT * FROM t", "CHECK TABLE t"};
    for (const char* s : rowStatements) {
        EXPECT_TRUE(server_->Execute(s)) << s;
        // The Insert is the probe: if Execute had left rows unread, the client library would
        // refuse this statement as out of sync.
        EXPECT_TRUE(server_->Insert("t", Value{"name"}, Value{s})) << s;
    }
    // Zero means success. The calls after it check that neither the commit nor another row result
    // disturbs the connection.
    EXPECT_EQ(server_->CommitTransaction(), 0);
    EXPECT_TRUE(server_->Execute("SHOW TABLES"));
    EXPECT_TRUE(server_->Ping());
    EXPECT_EQ(count(), 4);
    EXPECT_TRUE(seen_.empty());
}

TEST(StatementTexts, SeveralStatementsInOneText) {
    std::vector<Reported> seen;
    const ServerAddress& a = Address();
    auto s = TVardaneSrv::New(a.host, a.user, a.password, a.port, CLIENT_MULTI_STATEMENTS, "",
                              [&](TVardaneSrv&, long n, bool, const Value&) { seen.push_back({n, false, ""}); });
    // One text yields three results here. Execute has to read them to the last one, or the next
    // call on this connection would fail.
    EXPECT_TRUE(s->Execute("SELECT 1; SELECT 2; SHOW DATABASES"));
    EXPECT_TRUE(s->Execute("DO 1; DO 2"));
    EXPECT_TRUE(s->Execute("SELECT 3"));
    // A failing statement after statements without rows is reported with its text's call.
    EXPECT_FALSE(s->Execute("DO 1; SELECT * FROM no_such_db.x"));
    // Exactly one report also shows that the three texts before the failing one raised nothing.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].number, 1146);
    // After a text that failed halfway, the connection still takes a new statement.
    EXPECT_TRUE(s->Execute("DO 3"));
}

TEST_F(Statements, MultiQueryReportsProgressAndCommits) {
    std::vector<long> progress;
    const Value list{"INSERT INTO t (name) VALUES ('a')", "INSERT INTO t (name) VALUES ('b')",
                     "INSERT INTO t (name) VALUES ('c')"};
    // The callback gets the position in the list, counted from 1, after that statement has run.
    EXPECT_TRUE(server_->MultiQuery(list, true, [&](long i) { progress.push_back(i); }));
    EXPECT_EQ(progress, (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(count(), 3);
    // A callback given once stays the progress callback.
    EXPECT_TRUE(server_->MultiQuery(Value{"DO 1"}));
    // The second run reuses the stored callback and counts from 1 again, so progress now holds 1,
    // 2, 3, 1.
    EXPECT_EQ(progress.back(), 1);
    EXPECT_EQ(progress.size(), 4u);
}

TEST_F(Statements, MultiQueryAbortsAndRollsBackWithoutCallback) {
    // Without an error callback, a failing statement ends the run instead of being reported and
    // passed over.
    server_->bOnError = nullptr;
    std::vector<long> progress;
    std::vector<ErrorRecord> raised;
    ScopedErrorBlock h([&](const ErrorRecord& r) {
        raised.push_back(r);
        return Value();
    });
    // The empty third statement stops the run, so the fourth is never reached. Progress ends at 2,
    // and the two rows already inserted are taken back.
    const Value list{"INSERT INTO t (name) VALUES ('a')", "INSERT INTO t (name) VALUES ('b')", "",
                     "INSERT INTO t (name) VALUES ('d')"};
    EXPECT_FALSE(server_->MultiQuery(list, true, [&](long i) { progress.push_back(i); }));
    EXPECT_EQ(progress, (std::vector<long>{1, 2}));
    EXPECT_EQ(count(), 0);  // rolled back
    ASSERT_EQ(raised.size(), 1u);  // 9006 abandoned the run; only 9025 reaches the handler
    EXPECT_EQ(ErrorMessage(raised[0]), "Error TVARDANE/9025  Internal Error ");

    raised.clear();
    progress.clear();
    // Now the server refuses the second statement. Its position is missing from progress, because
    // the run is abandoned before the callback for it.
    const Value failing{"INSERT INTO t (name) VALUES ('a')", "INSERT INTO no_such_table VALUES (1)"};
    EXPECT_FALSE(server_->MultiQuery(failing, true, [&](long i) { progress.push_back(i); }));
    EXPECT_EQ(progress, (std::vector<long>{1}));
    EXPECT_EQ(count(), 0);
    ASSERT_EQ(raised.size(), 1u);
    // The report ends with the statement that stopped the run. In the first run that was the empty
    // one, so nothing follows "Internal Error ".
    EXPECT_EQ(ErrorMessage(raised[0]), "Error TVARDANE/9025  Internal Error INSERT INTO no_such_table VALUES (1)");
}

TEST_F(Statements, MultiQueryWithErrorCallbackRunsOnAndCommits) {
    std::vector<long> progress;
    const Value list{"INSERT INTO t (name) VALUES ('a')", "INSERT INTO no_such_table VALUES (1)",
                     "INSERT INTO t (name) VALUES ('c')"};
    EXPECT_TRUE(server_->MultiQuery(list, true, [&](long i) { progress.push_back(i); }));
    // With an error callback set, the failed second statement still counts as progress. The run
    // returns true and commits the two good rows, so the result alone does not tell that a
    // statement failed; only the callback does.
    EXPECT_EQ(progress, (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(count(), 2);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1146);
}

TEST_F(Statements, MultiQueryAbortsOnARuntimeErrorInTheProgressCallback) {
    const Value list{"INSERT INTO t (name) VALUES ('a')", "INSERT INTO t (name) VALUES ('b')"};
    // A throwing progress callback aborts the run even though an error callback is set, unlike a
    // failing statement. The second insert has already run by then, so the rollback has two rows
    // to remove.
    EXPECT_FALSE(server_->MultiQuery(list, true, [](long i) {
        if (i == 2) throw std::runtime_error("stop");
    }));
    EXPECT_EQ(count(), 0);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kMultiQueryAborted);
    EXPECT_EQ(seen_[0].extra, "INSERT INTO t (name) VALUES ('b')");
}

TEST_F(Statements, MultiQueryRefusesAnEmptyList) {
    EXPECT_FALSE(server_->MultiQuery(Value::array()));
    // A single report means that no abort code follows: the list is refused before a run begins.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kEmptyStatementList);
}

// A run aborted right after a statement that returns rows: the rows are read away, the rollback
// is sent, 9025 is reported with the statement, and later statements work.
TEST_F(Statements, MultiQueryAbortedAfterRowsRollsBackAndStaysInSync) {
    server_->bOnError = nullptr;
    struct Case {
        const char* rows;
        bool commits;  // OPTIMIZE commits what came before it, as DDL does
    };
    // With OPTIMIZE, the implicit commit has already stored row 'a', so the later rollback cannot
    // remove it and count() gives 1; with the other two it gives 0.
    for (const Case c : {Case{"SELECT 1", false}, Case{"SHOW TABLES", false}, Case{"OPTIMIZE TABLE t", true}}) {
        const char* rows = c.rows;
        SCOPED_TRACE(rows);
        for (bool byCallback : {false, true}) {
            std::vector<ErrorRecord> raised;
            ScopedErrorBlock h([&](const ErrorRecord& r) {
                raised.push_back(r);
                return Value();
            });
            // Stopped by an empty statement after the rows, or by a progress callback that throws.
            const Value list = byCallback ? Value{"INSERT INTO t (name) VALUES ('a')", rows}
                                          : Value{"INSERT INTO t (name) VALUES ('a')", rows, ""};
            EXPECT_FALSE(server_->MultiQuery(list, true, [&](long i) {
                if (byCallback && i == 2) throw std::runtime_error("stop");
            }));
            ASSERT_EQ(raised.size(), 1u);
            // A throwing callback stops at position 2, so the report names the row statement.
            // Otherwise the empty third entry stops the run and the text ends bare.
            EXPECT_EQ(ErrorMessage(raised[0]),
                      std::string("Error TVARDANE/9025  Internal Error ") + (byCallback ? rows : ""));
            EXPECT_EQ(count(), c.commits ? 1 : 0);  // rolled back
            // Removes the row that OPTIMIZE may have committed, so the count of 1 below can only
            // come from the later Insert.
            raw_.exec("DELETE FROM vardane_stmt.t");
            EXPECT_TRUE(server_->Insert("t", Value{"name"}, Value{"later"}));
            EXPECT_EQ(server_->CommitTransaction(), 0);
            EXPECT_EQ(count(), 1);
            // Still the one report from the aborted run: neither the Insert nor the commit raised
            // anything.
            EXPECT_EQ(raised.size(), 1u);
            raw_.exec("DELETE FROM vardane_stmt.t");
        }
    }
}

// A failed BEGIN ends the run with false, also with an error callback set: nothing runs outside
// the transaction.
TEST_F(Statements, MultiQueryOnAnEndedObjectReportsAndReturnsFalse) {
    // End closes the connection, so the BEGIN of the run has nothing to go to.
    server_->End();
    EXPECT_FALSE(server_->MultiQuery(Value{"INSERT INTO t (name) VALUES ('a')"}));
    // The failure of BEGIN is reported before the abort code, which comes last; hence at least two
    // reports.
    ASSERT_GE(seen_.size(), 2u);
    EXPECT_EQ(seen_.back().number, kMultiQueryAborted);
    EXPECT_EQ(count(), 0);
}
