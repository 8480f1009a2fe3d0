// Row loops over a query object, values that stay as they were read, telling a Seek that found
// nothing from one that found the current row, and SaveRow, which keeps the current record.
#include <gtest/gtest.h>

#include <iterator>
#include <ranges>
#include <string>
#include <type_traits>
#include <vector>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/query.h"
#include "vardane/text.h"

using namespace vardane;
using namespace vardane::test;

static_assert(std::ranges::input_range<RowLoop>);
static_assert(std::input_iterator<RowLoop::iterator>);
static_assert(!std::is_copy_constructible_v<QueryRow>, "a row of a loop is a view of its query's current row");

namespace {

class Rows : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_rows");
        raw_.exec("DROP TABLE IF EXISTS vardane_rows.item");
        raw_.exec("CREATE TABLE vardane_rows.item (id INT PRIMARY KEY, name VARCHAR(20), n INT, doubled INT AS (n * 2))");
        raw_.exec("INSERT INTO vardane_rows.item (id, name, n) VALUES (1, 'one', 10), (2, 'two', 20), (3, 'three', 30)");
        raw_.exec("DROP TABLE IF EXISTS vardane_rows.nokey");
        raw_.exec("CREATE TABLE vardane_rows.nokey (name VARCHAR(20), n INT)");
        raw_.exec("INSERT INTO vardane_rows.nokey VALUES ('a', 1), ('b', 2)");
        server_ = Connect("vardane_rows", [this](TVardaneSrv&, long n, bool, const Value&) { seen_.push_back(n); });
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<long> seen_;
};

}  // namespace

TEST_F(Rows, ALoopVisitsEveryRowByPositionAndNameAndEndsOnTheLast) {
    auto q = server_->Query("SELECT id, name FROM item ORDER BY id");
    q->GoBottom();  // the loop starts at row 1 wherever the record pointer is
    std::vector<std::string> seen;
    for (auto& row : q->Rows()) {
        EXPECT_EQ(row.RecNo(), q->RecNo());
        EXPECT_EQ(row[1], Value(static_cast<long long>(row.RecNo())));
        seen.push_back(std::to_string(row["id"].asInt()) + std::string(Trim(row["NAME"].asText())));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1one", "2two", "3three"}));
    EXPECT_EQ(q->RecNo(), 3u);
    EXPECT_TRUE(q->Eof());
    EXPECT_FALSE(q->Bof());
    // A second loop starts again; a break leaves the row of the break current.
    for (auto& row : q->Rows())
        if (row["id"] == Value(2)) break;
    EXPECT_EQ(q->RecNo(), 2u);
    EXPECT_FALSE(q->Eof());
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Rows, EmptyResultsAndQueriesWithoutAResultRunNoStep) {
    struct Case {
        const char* text;  // nullptr: a query that holds no result
        std::vector<long> reported;
    };
    const Case cases[] = {{"SELECT * FROM item WHERE id > 99", {}}, {nullptr, {kNoResult}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no result");
        seen_.clear();
        auto q = server_->Query(c.text ? Value(c.text) : Value());
        int steps = 0;
        for (auto& row : q->Rows()) {
            (void)row;
            ++steps;
        }
        EXPECT_EQ(steps, 0);
        EXPECT_EQ(seen_, c.reported);
        if (c.text) {
            EXPECT_EQ(q->RecNo(), 1u);
            EXPECT_TRUE(q->Bof());
            EXPECT_TRUE(q->Eof());
        }
    }
}

TEST_F(Rows, ASaveInTheLoopGoesOnWithTheNextRow) {
    auto q = server_->Query("SELECT * FROM item ORDER BY id");
    int steps = 0;
    for (auto& row : q->Rows()) {
        ASSERT_LT(++steps, 10) << "the loop does not end";
        q->FieldPut("n", row["n"].asInt() + 1);
        EXPECT_TRUE(q->Save());  // loads the query again, row 1 current
    }
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(raw_.rows("SELECT n FROM vardane_rows.item ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"11"}, {"21"}, {"31"}}));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Rows, TextOfATemporaryValueStaysAsItWasRead) {
    auto q = server_->Query("SELECT name FROM item ORDER BY id");
    // A reference to the text of the value FieldGet returns: a copy, not the row's storage.
    const std::string& name = q->FieldGet("name").asText();
    const std::string& first = q->FieldGet(1).asText();
    q->Skip();
    // The next value of the column is made where the row's text storage was.
    const Value now = q->FieldGet("name");
    EXPECT_EQ(Trim(now.asText()), "two");
    EXPECT_EQ(Trim(name), "one");
    EXPECT_EQ(Trim(first), "one");
    // A range-for over a temporary's elements reads a list that outlives the statement.
    std::vector<std::string> parts;
    for (const Value& v : ARRAYFROMSQLSTRING("a,b").asArray()) parts.push_back(v.asText());
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Rows, FoundTellsAMissFromAMatchAtTheCurrentRow) {
    auto q = server_->Query("SELECT * FROM item ORDER BY id");
    EXPECT_FALSE(q->Found());
    struct Case {
        Value value;
        std::uint64_t startAt;
        bool move;
        std::uint64_t result, recNo;
        bool found;
    };
    const Case cases[] = {
        {"two", 2, true, 2, 2, true},     // a match at the current row...
        {"none", 2, true, 2, 2, false},   // ...and a miss give the same number
        {"three", 1, true, 3, 3, true},
        {"three", 1, false, 3, 1, true},  // found, not moved
        {"none", 3, false, 3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.asText());
        q->GoTo(static_cast<std::int64_t>(c.startAt));
        EXPECT_EQ(q->Seek(c.value, "name", {}, {}, false, c.move), c.result);
        EXPECT_EQ(q->RecNo(), c.recNo);
        EXPECT_EQ(q->Found(), c.found);
    }
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Rows, SaveRowKeepsTheRecordAndReadsTheRowAgain) {
    auto q = server_->Query("SELECT * FROM item ORDER BY id");
    // The natural loop: put, save, skip. It ends, and writes every row once.
    int steps = 0;
    do {
        ASSERT_LT(++steps, 10) << "the loop does not end";
        const std::uint64_t at = q->RecNo();
        q->FieldPut("n", q->FieldGet("n").asInt() + 5);
        ASSERT_TRUE(q->SaveRow());
        EXPECT_EQ(q->RecNo(), at);
        // The row as the server now holds it: the generated column follows.
        EXPECT_EQ(q->FieldGet("doubled"), Value(q->FieldGet("n").asInt() * 2));
        EXPECT_TRUE(q->IsEqual("n"));
    } while (q->Skip() == 1);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(raw_.rows("SELECT n, doubled FROM vardane_rows.item ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"15", "30"}, {"25", "50"}, {"35", "70"}}));

    // Only that row is read: a row inserted beside the query does not show up, and a row
    // read again keeps its new values when the loop moves away and back.
    raw_.exec("INSERT INTO vardane_rows.item (id, name, n) VALUES (4, 'four', 40)");
    q->GoTo(2);
    q->FieldPut("id", 22);  // the key itself changes: the row is read again by its new key
    q->FieldPut("name", "  twenty-two ");
    ASSERT_TRUE(q->SaveRow());
    EXPECT_EQ(q->LastRec(), 3u);
    q->GoTop();
    q->GoTo(2);
    EXPECT_EQ(q->FieldGet("id"), Value(22));
    EXPECT_EQ(Trim(q->FieldGet("name").asText()), "twenty-two");
    // Seek finds the row by its values as read again, not as loaded.
    q->GoTop();
    EXPECT_EQ(q->Seek("two", "name"), 1u);
    EXPECT_FALSE(q->Found());
    EXPECT_EQ(q->Seek("twenty", "name", {}, {}, true), 2u);
    EXPECT_TRUE(q->Found());
    EXPECT_EQ(q->Seek("twenty-two", "name", 3), 2u);  // not from row 3 on
    EXPECT_FALSE(q->Found());
    q->GoTo(2);
    // A second write of the same row finds it by what was read again.
    q->FieldPut("n", 99);
    ASSERT_TRUE(q->SaveRow());
    EXPECT_EQ(raw_.scalar("SELECT CONCAT(id, ',', name, ',', n) FROM vardane_rows.item WHERE id = 22"), "22,twenty-two,99");
    EXPECT_EQ(q->FieldGet("doubled"), Value(198));
    EXPECT_TRUE(seen_.empty());
    // The next load shows the table as it is.
    q->Refresh();
    EXPECT_EQ(q->LastRec(), 4u);
}

TEST_F(Rows, SaveRowWithoutAKeyWritesNothing) {
    auto q = server_->Query("SELECT * FROM nokey ORDER BY name");
    q->FieldPut("n", 7);
    EXPECT_FALSE(q->SaveRow());
    EXPECT_EQ(seen_, (std::vector<long>{kNoRowKey}));
    EXPECT_EQ(raw_.rows("SELECT n FROM vardane_rows.nokey ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
    // A blank row is inserted as Save inserts it.
    seen_.clear();
    ASSERT_NE(q->GetBlankRow(), nullptr);
    q->FieldPut("name", "c");
    q->FieldPut("n", 3);
    EXPECT_TRUE(q->SaveRow());
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(q->LastRec(), 3u);
}
