// Writing back through the query object against the real private server (whose table names
// are case-sensitive): Save and Delete write the table the result came from, each column under
// its name in that table, refuse what is no single table or no table column, and never write
// another row than the one that was current when they were called.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

constexpr const char* kDb = "vardane_wbident";
constexpr const char* kOtherDb = "vardane_wbident2";

class WriteIdent : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec(std::string("CREATE DATABASE IF NOT EXISTS ") + kDb);
        raw_.exec(std::string("CREATE DATABASE IF NOT EXISTS ") + kOtherDb);
        server_ = Connect(kDb, [this](TVardaneSrv&, long n, bool, const Value&) { seen_.push_back(n); });
    }

    // A table created afresh with its rows.
    void table(const std::string& name, const std::string& columns, const std::string& rows) {
        raw_.exec("DROP TABLE IF EXISTS " + name);
        raw_.exec("CREATE TABLE " + name + " (" + columns + ")");
        if (!rows.empty()) raw_.exec("INSERT INTO " + name + " VALUES " + rows);
    }

    // The rows of a table in key order, each as its values joined by "|".
    std::vector<std::string> rowsOf(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& row : raw_.rows("SELECT * FROM " + name + " ORDER BY 1")) {
            std::string line;
            for (const auto& v : row) line += (line.empty() ? "" : "|") + v;
            out.push_back(line);
        }
        return out;
    }

    // Kills the library's connection from outside and waits until the server has ended it.
    void killConnection() {
        const std::string id = std::to_string(ThreadIdOf(server_->hMysql()));
        raw_.exec("KILL CONNECTION " + id);
        for (int i = 0; i < 5000 && raw_.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) != "0"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<long> seen_;
};

}  // namespace

// The column structures name each column's table column as the server reports it, in its
// own letter case whatever the case mode folds, and nothing for an expression.
TEST_F(WriteIdent, StructuresNameTheColumnsInTheirTable) {
    table(std::string(kDb) + ".Mixed", "Id INT PRIMARY KEY, Name VARCHAR(10)", "(1, 'a')");
    auto q = server_->Query("SELECT Id AS Key1, Name, Id + 1 AS Next FROM Mixed AS M");
    ASSERT_EQ(q->aStructure().size(), 3u);
    struct Want {
        const char *name, *table, *orgName, *orgTable, *db;
    };
    const Want want[] = {
        {"key1", "m", "Id", "Mixed", kDb},
        {"name", "m", "Name", "Mixed", kDb},
        {"next", "", "", "", ""},
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const FieldStructure& f = q->aStructure()[i];
        EXPECT_EQ(f.name, want[i].name) << i;
        EXPECT_EQ(f.table, want[i].table) << i;
        EXPECT_EQ(f.orgName, want[i].orgName) << i;
        EXPECT_EQ(f.orgTable, want[i].orgTable) << i;
        EXPECT_EQ(f.db, want[i].db) << i;
        EXPECT_EQ(f.asValue().asArray().size(), 9u) << i;
    }
}

// Tables whose names differ only in letter case are different tables: the one the result came
// from is written, under an alias, in another database, and when the FROM scan takes the
// FROM of a subquery in the select list.
TEST_F(WriteIdent, SaveAndDeleteWriteTheTableTheResultCameFrom) {
    const std::vector<std::string> tables = {std::string(kDb) + ".T", std::string(kDb) + ".t",
                                             std::string(kDb) + ".Customers", std::string(kOtherDb) + ".T",
                                             std::string(kOtherDb) + ".t"};
    struct Case {
        std::string sql, written;
    };
    const Case cases[] = {
        {"SELECT * FROM T", tables[0]},
        {"SELECT * FROM t", tables[1]},
        {"SELECT * FROM Customers", tables[2]},
        {"SELECT id, v FROM T AS x", tables[0]},
        {"SELECT * FROM t x WHERE x.id > 0", tables[1]},
        {"SELECT * FROM vardane_wbident2.T", tables[3]},
        {"SELECT T.id, T.v, (SELECT COUNT(*) FROM t) AS n FROM T", tables[0]},
    };
    for (const Case& c : cases) {
        for (const std::string& t : tables) table(t, "id INT PRIMARY KEY, v VARCHAR(10)", "(1, 'a'), (2, 'b')");
        seen_.clear();
        auto q = server_->Query(c.sql);
        ASSERT_EQ(q->nRecCount(), 2u) << c.sql;
        EXPECT_EQ(q->FieldPut("v", "NEW"), Value("NEW")) << c.sql;
        EXPECT_TRUE(q->Save()) << c.sql;
        q->GoTo(2);
        EXPECT_TRUE(q->Delete()) << c.sql;
        EXPECT_TRUE(seen_.empty()) << c.sql << ": " << (seen_.empty() ? 0 : seen_[0]);
        for (const std::string& t : tables) {
            const std::vector<std::string> want =
                t == c.written ? std::vector<std::string>{"1|NEW"} : std::vector<std::string>{"1|a", "2|b"};
            EXPECT_EQ(rowsOf(t), want) << c.sql << " -> " << t;
        }
    }
}

// Every column is written under its name in its table, quoted where a bare name would not
// read back the same; an alias never names the column written.
TEST_F(WriteIdent, ColumnsAreWrittenUnderTheirNamesInTheTable) {
    const std::string al = std::string(kDb) + ".al";
    const std::string columns =
        "id INT PRIMARY KEY, name VARCHAR(10), label VARCHAR(10), `order` VARCHAR(10), `two words` VARCHAR(10), "
        "`b``q` VARCHAR(10)";
    struct Case {
        std::string sql, put;  // the query, the column put (by its name in the result)
        std::string after;     // the row afterwards
    };
    const Case cases[] = {
        {"SELECT id, name AS label FROM al", "label", "1|NEW|l|o|w|q"},
        {"SELECT id, label AS name, name AS label FROM al", "name", "1|n|NEW|o|w|q"},
        {"SELECT id, `order` FROM al", "order", "1|n|l|NEW|w|q"},
        {"SELECT id, `two words` AS tw FROM al", "tw", "1|n|l|o|NEW|q"},
        {"SELECT * FROM al", "b`q", "1|n|l|o|w|NEW"},
    };
    for (const Case& c : cases) {
        table(al, columns, "(1, 'n', 'l', 'o', 'w', 'q')");
        seen_.clear();
        auto q = server_->Query(c.sql);
        ASSERT_EQ(q->nRecCount(), 1u) << c.sql;
        EXPECT_EQ(q->FieldPut(c.put, "NEW"), Value("NEW")) << c.sql;
        EXPECT_TRUE(q->Save()) << c.sql;
        EXPECT_TRUE(seen_.empty()) << c.sql;
        EXPECT_EQ(rowsOf(al), std::vector<std::string>{c.after}) << c.sql;
    }

    // An insert through an alias fills the column beneath it.
    table(al, columns, "");
    auto q = server_->Query("SELECT id, name AS label FROM al");
    ASSERT_NE(q->GetBlankRow(), nullptr);
    q->FieldPut("id", 2);
    q->FieldPut("label", "ins");
    EXPECT_TRUE(q->Save());
    EXPECT_EQ(rowsOf(al), std::vector<std::string>{"2|ins|NULL|NULL|NULL|NULL"});
    EXPECT_TRUE(seen_.empty());
}

// A column with no table column behind it (an expression, an aggregate) cannot be written:
// FieldPut refuses it, Save refuses a change put into it by other means, an insert leaves it
// out, and a row found by all its values cannot be found through it. Nothing is sent.
TEST_F(WriteIdent, ColumnsWithNoTableColumnAreRefused) {
    const std::string al = std::string(kDb) + ".al";
    const std::string nokey = std::string(kDb) + ".nokey";
    table(al, "id INT PRIMARY KEY, name VARCHAR(10)", "(1, 'n')");
    table(nokey, "name VARCHAR(10), n INT", "('a', 1), ('b', 2)");

    struct Put {
        std::string sql, column;
        Value value;
    };
    const Put puts[] = {
        {"SELECT id, CONCAT(name, '!') AS shout FROM al", "shout", Value("x")},
        {"SELECT MAX(id) AS m FROM al", "m", Value(5)},
        {"SELECT id, id + 1 AS name FROM al", "name", Value(7)},
    };
    for (const Put& p : puts) {
        seen_.clear();
        auto q = server_->Query(p.sql);
        ASSERT_EQ(q->nRecCount(), 1u) << p.sql;
        EXPECT_TRUE(q->FieldPut(p.column, p.value).isNil()) << p.sql;
        EXPECT_EQ(seen_, std::vector<long>{kNotWritable}) << p.sql;
    }

    // A change put in through a message is refused by Save.
    auto shout = server_->Query("SELECT id, name, CONCAT(name, '!') AS shout FROM al");
    shout->Message("_SHOUT", "x");
    shout->FieldPut("name", "m");
    seen_.clear();
    EXPECT_FALSE(shout->Save());
    EXPECT_EQ(seen_, std::vector<long>{kNotWritable});
    EXPECT_EQ(rowsOf(al), std::vector<std::string>{"1|n"});

    // An insert writes the table's columns only.
    ASSERT_NE(shout->GetBlankRow(), nullptr);
    shout->FieldPut("id", 3);
    shout->FieldPut("name", "new");
    seen_.clear();
    EXPECT_TRUE(shout->Save());
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(rowsOf(al), (std::vector<std::string>{"1|n", "3|new"}));

    // Without a key the row would be found through the expression: refused.
    auto q = server_->Query("SELECT name, n, n + 1 AS m FROM nokey ORDER BY name");
    q->FieldPut("name", "z");
    seen_.clear();
    EXPECT_FALSE(q->Save());
    EXPECT_FALSE(q->Delete());
    EXPECT_EQ(seen_, (std::vector<long>{kNotWritable, kNotWritable}));
    EXPECT_EQ(rowsOf(nokey), (std::vector<std::string>{"a|1", "b|2"}));
}

// A result of a join (written with JOIN however it is spelled, with commas, in parentheses or
// hidden from the FROM scan), of a derived table or with columns of several tables is not on a
// single table: Save, Delete, Zap and GetBlankRow refuse it and nothing is sent.
TEST_F(WriteIdent, JoinsAreNotSingleTable) {
    const std::string book = std::string(kDb) + ".book";
    const std::string author = std::string(kDb) + ".author";
    table(author, "id INT PRIMARY KEY, aname VARCHAR(10)", "(1, 'Ann')");
    table(book, "bid INT PRIMARY KEY, title VARCHAR(10), aid INT", "(1, 'B1', 1), (2, 'B2', 1)");
    const char* cases[] = {
        "SELECT * FROM book JOIN author ON book.aid = author.id",
        "SELECT * FROM book, author WHERE book.aid = author.id",
        "SELECT * FROM book\nJOIN author ON book.aid = author.id",
        "SELECT * FROM book left join author ON book.aid = author.id",
        "SELECT * FROM book STRAIGHT_JOIN author ON book.aid = author.id",
        "SELECT * FROM (book JOIN author ON book.aid = author.id)",
        "SELECT title, aname, (SELECT 1 FROM DUAL) AS one FROM book JOIN author ON book.aid = author.id",
        "SELECT * FROM (SELECT * FROM book) AS d",
    };
    for (const char* sql : cases) {
        auto q = server_->Query(sql);
        ASSERT_EQ(q->nRecCount(), 2u) << sql;
        EXPECT_FALSE(q->IsSingleTable()) << sql;
        q->FieldPut("title", "Zed");
        seen_.clear();
        EXPECT_FALSE(q->Save()) << sql;
        EXPECT_FALSE(q->Delete()) << sql;
        EXPECT_FALSE(q->Zap()) << sql;
        EXPECT_EQ(q->GetBlankRow(), nullptr) << sql;
        EXPECT_EQ(seen_, (std::vector<long>{kSaveNotOneTable, kDeleteNotOneTable, kDeleteNotOneTable, kBlankRowNotOneTable}))
            << sql;
        EXPECT_EQ(rowsOf(book), (std::vector<std::string>{"1|B1|1", "2|B2|1"})) << sql;
        EXPECT_EQ(rowsOf(author), std::vector<std::string>{"1|Ann"}) << sql;
    }
}

// A connection lost while a write on row 4 is built: where the write's key lookup opens the
// connection again, the query is loaded again (row 1 current) and the write is refused; where
// the loss is met by the lookup itself it is reported. Either way no other row is written.
// Where nothing is looked up, the statement built for row 4 is sent on the new connection.
TEST_F(WriteIdent, AWriteNeverMovesToAnotherRowOnAReconnect) {
    const std::string lost = std::string(kDb) + ".lost";
    const std::vector<std::string> before = {"1|r1", "2|r2", "3|r3", "4|r4", "5|r5"};
    struct Case {
        bool save;
        const char* sql;
        bool lossReportedBefore;  // a statement met the loss before the write
        bool writes;              // the write reaches row 4
    };
    const Case cases[] = {
        {true, "SELECT id, name FROM lost ORDER BY id", true, false},
        {false, "SELECT id, name FROM lost ORDER BY id", true, false},
        {true, "SELECT id, name FROM lost ORDER BY id", false, false},
        {false, "SELECT id, name FROM lost ORDER BY id", false, false},
        {true, "SELECT * FROM lost ORDER BY id", true, true},
        {false, "SELECT * FROM lost ORDER BY id", true, true},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.save ? "Save " : "Delete ") + c.sql + (c.lossReportedBefore ? ", loss reported" : "");
        table(lost, "id INT PRIMARY KEY, name VARCHAR(10)", "(1, 'r1'), (2, 'r2'), (3, 'r3'), (4, 'r4'), (5, 'r5')");
        auto q = server_->Query(c.sql);
        ASSERT_EQ(q->GoTo(4), 4u) << what;
        if (c.save) {
            ASSERT_EQ(q->FieldPut("name", "X"), Value("X")) << what;
        }
        killConnection();
        seen_.clear();
        if (c.lossReportedBefore) {
            EXPECT_FALSE(server_->SqlQuery("DO 1")) << what;
            ASSERT_EQ(seen_, std::vector<long>{kServerLost}) << what;
            seen_.clear();
        }
        const bool done = c.save ? q->Save() : q->Delete();
        EXPECT_EQ(done, c.writes) << what;
        std::vector<std::string> after = before;
        if (c.writes && c.save) after[3] = "4|X";
        if (c.writes && !c.save) after.erase(after.begin() + 3);
        EXPECT_EQ(rowsOf(lost), after) << what;
        if (c.writes) {
            EXPECT_TRUE(seen_.empty()) << what;
        } else if (c.lossReportedBefore) {
            EXPECT_EQ(seen_, std::vector<long>{kConnectionLost}) << what;
        } else {
            // The lookup met the loss: as lost during the statement, or as gone (then opened
            // again at once).
            ASSERT_EQ(seen_.size(), 1u) << what;
            EXPECT_TRUE(seen_[0] == kServerLost || seen_[0] == kConnectionLost) << what << ": " << seen_[0];
        }
        if (c.writes) continue;
        // On the new connection the same write reaches row 4.
        EXPECT_TRUE(server_->SqlQuery("DO 1")) << what;
        ASSERT_EQ(q->GoTo(4), 4u) << what;
        if (c.save) q->FieldPut("name", "X");
        EXPECT_TRUE(c.save ? q->Save() : q->Delete()) << what;
        after = before;
        if (c.save) {
            after[3] = "4|X";
        } else {
            after.erase(after.begin() + 3);
        }
        EXPECT_EQ(rowsOf(lost), after) << what;
    }
}
