// SQL NULL through the query object and the server object's writes, against the real private
// server: NULL reads as the blank value of its type and FieldIsNull tells it apart; SqlNull()
// writes NULL through FieldPut and Save, Insert and Update, while nil keeps its meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

class Nulls : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_null");
        raw_.exec("DROP TABLE IF EXISTS vardane_null.t");
        raw_.exec("CREATE TABLE vardane_null.t (id INT PRIMARY KEY, n INT, c VARCHAR(10), d DATE, l TINYINT,"
                  " b VARBINARY(4)) ENGINE=InnoDB");
        // Row 1 holds NULLs, row 2 the blank values that NULL reads as, row 3 values.
        raw_.exec("INSERT INTO vardane_null.t VALUES (1, NULL, NULL, NULL, NULL, NULL), (2, 0, '', NULL, 0, ''),"
                  " (3, 7, 'x', '2020-01-02', 1, x'00')");
        server_ = Connect("vardane_null", [this](TVardaneSrv&, long n, bool internal, const Value&) {
            seen_.push_back({n, internal, ""});
        });
        ASSERT_TRUE(server_ && !server_->lError);
    }
    std::string stored(const std::string& column, int id) {
        return raw_.scalar("SELECT IFNULL(" + column + ", 'NULL') FROM vardane_null.t WHERE id = " + std::to_string(id));
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

}  // namespace

TEST_F(Nulls, NullReadsAsTheBlankValueAndIsToldApart) {
    auto q = server_->Query("SELECT * FROM t ORDER BY id");
    ASSERT_TRUE(q);
    const struct {
        const char* column;
        Value blank;
    } columns[] = {{"n", 0}, {"c", ""}, {"d", Value::emptyDate()}, {"l", false}, {"b", ""}};
    for (const auto& c : columns) {
        SCOPED_TRACE(c.column);
        q->GoTo(1);
        const Value nullRead = q->FieldGet(c.column);
        EXPECT_EQ(nullRead, c.blank);
        EXPECT_TRUE(q->FieldIsNull(c.column));
        q->GoTo(2);
        // The blank value reads the same as NULL; only FieldIsNull tells them apart (the date
        // column holds NULL in both rows).
        EXPECT_EQ(q->FieldGet(c.column), nullRead);
        EXPECT_EQ(q->FieldIsNull(c.column), std::string(c.column) == "d");
        q->GoTo(3);
        EXPECT_FALSE(q->FieldIsNull(c.column));
    }
    q->GoTo(1);
    EXPECT_FALSE(q->FieldIsNull("id"));
    EXPECT_FALSE(q->FieldIsNull(99));
    EXPECT_FALSE(q->FieldIsNull("nowhere"));
    ASSERT_EQ(seen_.size(), 1u);  // the unknown name, as FieldPos reports it
    EXPECT_EQ(seen_[0].number, kFieldName);
    // A blank row holds values, not NULL.
    auto empty = server_->Query("SELECT * FROM t WHERE id = 0");
    ASSERT_TRUE(empty->GetBlankRow());
    EXPECT_FALSE(empty->FieldIsNull("n"));
}

TEST_F(Nulls, SqlNullIsWrittenThroughFieldPutAndSave) {
    auto q = server_->Query("SELECT * FROM t ORDER BY id");
    ASSERT_TRUE(q);
    q->GoTo(3);
    for (const char* column : {"n", "c", "d", "l", "b"}) {
        SCOPED_TRACE(column);
        EXPECT_TRUE(IsSqlNull(q->FieldPut(column, SqlNull())));
        EXPECT_TRUE(q->FieldIsNull(column));
    }
    EXPECT_EQ(q->FieldGet("n"), Value(0));
    EXPECT_EQ(q->FieldGet("d"), Value::emptyDate());
    ASSERT_TRUE(q->Save());
    for (const char* column : {"n", "c", "d", "l", "b"}) EXPECT_EQ(stored(column, 3), "NULL") << column;
    q->GoTo(3);
    EXPECT_TRUE(q->FieldIsNull("n"));
    // NULL over NULL is nothing to save; a value over NULL is written.
    EXPECT_TRUE(IsSqlNull(q->FieldPut("n", SqlNull())));
    EXPECT_FALSE(q->Save());
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.back().number, kNothingToSave);
    q->GoTo(3);
    EXPECT_EQ(q->FieldPut("n", 5), Value(5));
    EXPECT_FALSE(q->FieldIsNull("n"));
    ASSERT_TRUE(q->Save());
    EXPECT_EQ(stored("n", 3), "5");
    // Nil keeps its meaning: refused for a typed column, as before.
    q->GoTo(3);
    EXPECT_TRUE(q->FieldPut("n", Value()).isNil());
    EXPECT_FALSE(q->FieldIsNull("n"));
    // A blank row that Save inserts with NULLs.
    ASSERT_TRUE(q->GetBlankRow());
    q->FieldPut("id", 4);
    q->FieldPut("c", SqlNull());
    q->FieldPut("d", SqlNull());
    ASSERT_TRUE(q->Save());
    EXPECT_EQ(stored("c", 4), "NULL");
    EXPECT_EQ(stored("d", 4), "NULL");
    EXPECT_EQ(stored("n", 4), "0");
}

TEST_F(Nulls, InsertAndUpdateWriteSqlNullAndNilStaysTheEmptyText) {
    ASSERT_TRUE(server_->Insert("t", {"id", "n", "c", "l"}, {5, SqlNull(), SqlNull(), SqlNull()}));
    EXPECT_EQ(stored("n", 5), "NULL");
    EXPECT_EQ(stored("c", 5), "NULL");
    ASSERT_TRUE(server_->Update("t", {"c", "n"}, {SqlNull(), SqlNull()}, "id = 3"));
    EXPECT_EQ(stored("c", 3), "NULL");
    EXPECT_EQ(stored("n", 3), "NULL");
    ASSERT_TRUE(server_->Update("t", {"c"}, {Value()}, "id = 3"));
    EXPECT_EQ(stored("c", 3), "");
    EXPECT_TRUE(seen_.empty());
}
