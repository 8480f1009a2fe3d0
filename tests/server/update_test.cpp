// Column-list updates against the real private server: add-assignments on number and text
// columns, values escaped with the connection (also without backslash escapes), refusals that
// send nothing, and the rows each condition names.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "server/admin_support.h"
#include "vardane/codes.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

class Updates : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("DROP DATABASE IF EXISTS vardane_upd");
        raw_.exec("CREATE DATABASE vardane_upd");
        raw_.exec("CREATE TABLE vardane_upd.t (id INT PRIMARY KEY, n INT, f DOUBLE, v VARCHAR(20), c CHAR(10), "
                  "tx MEDIUMTEXT, d DATE NULL)");
        raw_.exec("INSERT INTO vardane_upd.t VALUES (1, 10, 1.5, 'ann', 'a', 'one', '2020-01-01'), "
                  "(2, 20, 2.5, 'bob', 'b', 'two', '2020-01-02'), (3, 30, 3.5, 'cy', 'c', 'three', '2020-01-03')");
        server_ = Connect("vardane_upd", RecordInto(seen_));
        ASSERT_FALSE(server_->lError);
    }
    void TearDown() override {
        server_.reset();
        raw_.exec("DROP DATABASE IF EXISTS vardane_upd");
    }
    std::vector<std::vector<std::string>> rows() {
        return raw_.rows("SELECT id, n, f, v, c, tx, d FROM vardane_upd.t ORDER BY id");
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

// A value with its add flag.
Value add(const Value& v, bool flag = true) { return Value{v, flag}; }

}  // namespace

TEST_F(Updates, AddAssignmentsAddToNumbersAndAppendToTexts) {
    StatementLog log(server_->hMysql());
    auto before = rows();
    ASSERT_TRUE(server_->Update("t", Value{"n", "f", "v", "c", "tx"},
                                Value{add(5), add(Value::number(0.25, 4, 2)), add("-jr"), add("z"), add(" & more")},
                                "id = 2"));
    EXPECT_EQ(log.fresh().back(),
              "UPDATE t SET n = n + 5,f = f + 0.25,v = CONCAT(v, '-jr'),c = CONCAT(c, 'z'),tx = CONCAT(tx, '& more') "
              "WHERE id = 2");
    auto after = rows();
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(after[1], (std::vector<std::string>{"2", "25", "2.75", "bob-jr", "bz", "two& more", "2020-01-02"}));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Updates, ValuesAreEscapedWithTheConnectionInEveryQuotingMode) {
    ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"));
    auto before = rows();
    ASSERT_TRUE(server_->Update("t", Value{"v"}, Value{"x' , n=99 #"}, "id = 1"));
    ASSERT_TRUE(server_->Update("t", Value{"tx"}, {add("\\' , n=98 #")}, "id = 3"));
    auto after = rows();
    EXPECT_EQ(after[0][1], "10");
    EXPECT_EQ(after[0][3], "x' , n=99 #");
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2][1], "30");
    EXPECT_EQ(after[2][5], "three\\' , n=98 #");

    // A long text with quotes and backslashes, back in the default mode.
    ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = ''"));
    std::string longText(70000, 'q');
    longText[10] = '\'';
    longText[20] = '\\';
    ASSERT_TRUE(server_->Update("t", Value{"tx"}, {Value::memo(longText)}, "id = 2"));
    EXPECT_TRUE(raw_.scalar("SELECT tx FROM vardane_upd.t WHERE id = 2") == longText);
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_upd.t WHERE tx = 'three\\\\\\' , n=98 #'"), "1");
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Updates, PlainValuesNilEmptyDateAndTheWholeTable) {
    ASSERT_TRUE(server_->Update("t", Value{"v", "d", "n"}, Value{Value(), Value::emptyDate(), add(7, false)}, "id = 1"));
    auto r = rows();
    EXPECT_EQ(r[0][3], "");
    EXPECT_EQ(r[0][6], "NULL");
    EXPECT_EQ(r[0][1], "7");
    ASSERT_TRUE(server_->Update("t", Value{"n"}, Value(ArrayData{add(1)})));  // no condition: every row
    r = rows();
    EXPECT_EQ(r[0][1], "8");
    EXPECT_EQ(r[1][1], "21");
    EXPECT_EQ(r[2][1], "31");
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Updates, RefusalsSendNoUpdate) {
    struct Case {
        const char* what;
        Value table, columns, values;
        long code;
    };
    const Case cases[] = {
        {"one empty list", "t", Value{"n"}, Value::array(), kEmptyLists},
        {"both empty, no table", "", Value::array(), Value::array(), kEmptyLists},
        {"empty table name", " ", Value{"n"}, Value{1}, kEmptyTableName},
        {"lengths", "t", Value{"n", "v"}, Value{1}, kListLengths},
        {"add to a missing column", "t", Value{"n", "nosuch"}, Value{1, add(2)}, kUnknownAddColumn},
    };
    StatementLog log(server_->hMysql());
    const auto before = rows();
    for (const Case& c : cases) {
        seen_.clear();
        EXPECT_FALSE(server_->Update(c.table, c.columns, c.values, "id = 1")) << c.what;
        ASSERT_EQ(seen_.size(), 1u) << c.what;
        EXPECT_EQ(seen_[0].number, c.code) << c.what;
        EXPECT_TRUE(seen_[0].internal) << c.what;
        EXPECT_TRUE(server_->lError) << c.what;
    }
    // A table that does not exist: its field list is refused, and no UPDATE goes out.
    seen_.clear();
    EXPECT_FALSE(server_->Update("nosuch", Value{"n"}, Value{1}));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1146);
    for (const std::string& s : log.fresh()) EXPECT_NE(s.rfind("UPDATE", 0), 0u) << s;
    EXPECT_EQ(rows(), before);

    // An earlier failure does not stop the next update.
    seen_.clear();
    EXPECT_TRUE(server_->Update("t", Value{"n"}, Value{0}, "id = 3"));
    EXPECT_FALSE(server_->lError);
    EXPECT_TRUE(seen_.empty());
}

// A NaN or infinite number has no SQL literal: every statement that would carry one is refused
// (9037) before anything is sent, whatever the session's mode; the rows stay as they were.
TEST_F(Updates, NonFiniteNumbersAreRefusedBeforeAnythingIsSent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    TVardaneSrv& s = *server_;
    struct Case {
        const char* what;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"Update NaN", [&] { return s.Update("t", Value{"f"}, Value{nan}, "id = 1"); }},
        {"Update infinity beside a good value", [&] { return s.Update("t", Value{"n", "f"}, Value{5, inf}, "id = 1"); }},
        {"Update adds minus infinity", [&] { return s.Update("t", Value{"f"}, Value(ArrayData{add(-inf)}), "id = 1"); }},
        {"Insert NaN", [&] { return s.Insert("t", Value{"id", "f"}, Value{9, nan}); }},
        {"Insert infinity", [&] { return s.Insert("t", Value{"id", "n"}, Value{9, inf}); }},
        {"CreateTable default",
         [&] { return s.CreateTable("nt", Value(ArrayData{Value{"x", "N", 10, 2, Value(), nan}})); }},
        {"query Save", [&] {
             auto q = s.Query("SELECT id, f FROM t WHERE id = 2");
             if (q->FieldPut("f", inf).isNil()) return true;  // the put itself must be taken
             return q->Save();
         }}};
    for (const char* mode : {"STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION", ""}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(server_->Execute(std::string("SET SESSION sql_mode = '") + mode + "'"));
        const auto before = rows();
        for (const Case& c : cases) {
            seen_.clear();
            StatementLog log(server_->hMysql());
            EXPECT_FALSE(c.call()) << c.what;
            ASSERT_EQ(seen_.size(), 1u) << c.what;
            EXPECT_EQ(seen_[0].number, kNoSqlLiteral) << c.what;
            EXPECT_TRUE(seen_[0].internal) << c.what;
            for (const std::string& sent : log.fresh())
                EXPECT_EQ(sent.rfind("SELECT", 0), 0u) << c.what << ": " << sent;  // the query's own load only
        }
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(raw_.scalar("SHOW TABLES FROM vardane_upd LIKE 'nt'"), "");
    }
    // Finite numbers go on as before.
    seen_.clear();
    EXPECT_TRUE(server_->Update("t", Value{"f"}, Value{-2.25}, "id = 1"));
    EXPECT_EQ(raw_.scalar("SELECT f FROM vardane_upd.t WHERE id = 1"), "-2.25");
    EXPECT_TRUE(seen_.empty());
}

// A table named with its database: the field list and the UPDATE both reach that table, not a
// table of that name in the current database.
TEST_F(Updates, QualifiedTableNameReachesThatTable) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_upd2");
    raw_.exec("CREATE DATABASE vardane_upd2");
    raw_.exec("CREATE TABLE vardane_upd2.t (id INT PRIMARY KEY, n INT, tx TEXT)");
    raw_.exec("INSERT INTO vardane_upd2.t VALUES (1, 100, 'far')");
    const auto here = rows();
    StatementLog log(server_->hMysql());
    EXPECT_TRUE(server_->Update("vardane_upd2.t", Value{"n", "tx"}, Value{add(5), add(" away")}, "id = 1"));
    EXPECT_EQ(log.fresh().back(), "UPDATE vardane_upd2.t SET n = n + 5,tx = CONCAT(tx, 'away') WHERE id = 1");
    EXPECT_EQ(raw_.rows("SELECT n, tx FROM vardane_upd2.t"), (std::vector<std::vector<std::string>>{{"105", "faraway"}}));
    EXPECT_EQ(rows(), here);
    // The columns of the named table, not of vardane_upd.t.
    const std::vector<FieldStructure> fields = server_->TableStructure("vardane_upd2.t");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[2].name, "tx");
    EXPECT_EQ(fields[2].letter, 'M');
    EXPECT_TRUE(server_->IsAutoIncrement("id", "vardane_upd2.t") == false);
    // An add-assignment to a column that only the current database's table has is refused.
    EXPECT_FALSE(server_->Update("vardane_upd2.t", Value{"v"}, Value(ArrayData{add("x")}), "id = 1"));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kUnknownAddColumn);
    raw_.exec("DROP DATABASE vardane_upd2");
}
