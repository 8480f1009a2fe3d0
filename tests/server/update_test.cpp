// Column-list updates against the real private server: add-assignments on number and text
// columns, values escaped with the connection (also without backslash escapes), refusals that
// send nothing, and the rows each condition names.
#include <gtest/gtest.h>

#include "server/admin_support.h"
#include "vardane/codes.h"

using namespace vardane;
using namespace vardane::test;

namespace {

class Updates : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("DROP DATABASE IF EXISTS vardane_adm_upd");
        raw_.exec("CREATE DATABASE vardane_adm_upd");
        raw_.exec("CREATE TABLE vardane_adm_upd.t (id INT PRIMARY KEY, n INT, f DOUBLE, v VARCHAR(20), c CHAR(10), "
                  "tx MEDIUMTEXT, d DATE NULL)");
        raw_.exec("INSERT INTO vardane_adm_upd.t VALUES (1, 10, 1.5, 'ann', 'a', 'one', '2020-01-01'), "
                  "(2, 20, 2.5, 'bob', 'b', 'two', '2020-01-02'), (3, 30, 3.5, 'cy', 'c', 'three', '2020-01-03')");
        server_ = Connect("vardane_adm_upd", RecordInto(seen_));
        ASSERT_FALSE(server_->lError);
    }
    void TearDown() override {
        server_.reset();
        raw_.exec("DROP DATABASE IF EXISTS vardane_adm_upd");
    }
    std::vector<std::vector<std::string>> rows() {
        return raw_.rows("SELECT id, n, f, v, c, tx, d FROM vardane_adm_upd.t ORDER BY id");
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
    ASSERT_TRUE(server_->Update("t", Value{"tx"}, Value{add("\\' , n=98 #")}, "id = 3"));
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
    ASSERT_TRUE(server_->Update("t", Value{"tx"}, Value{Value::memo(longText)}, "id = 2"));
    EXPECT_TRUE(raw_.scalar("SELECT tx FROM vardane_adm_upd.t WHERE id = 2") == longText);
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_adm_upd.t WHERE tx = 'three\\\\\\' , n=98 #'"), "1");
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
