// BulkInsert against the real private server, each test both ways the rows can be sent (arrays
// bound to one prepared INSERT, and multi-row INSERT texts): awkward values round trip under the
// quoting and strict modes, values of mixed types in one column, batches under a small max_allowed_packet, refusals before anything is sent, all
// or nothing on a refused row, a cancel, the progress calls and a connection lost mid-load.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <thread>

#include "server/private_server.h"
#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/query.h"

using namespace vardane;
using namespace vardane::test;

namespace {

constexpr const char* kTable =
    "CREATE TABLE vardane_bulk.t (id INT PRIMARY KEY, txt VARCHAR(40), bin BLOB, big BIGINT, amount DECIMAL(20,4),"
    " day DATE, flag TINYINT, n INT NULL) ENGINE=InnoDB";

ValueList columnsOfT() { return ValueList{"id", "txt", "bin", "big", "amount", "day", "flag", "n"}; }

// A row of t with id k and plain values, about 330 bytes as SQL text (so that a few thousand
// take several statements).
Value plainRow(long k) {
    return Value{Value(k), Value("row " + std::to_string(k)), Value(std::string(300, 'b')), Value(k * 10), Value::numberFromText("1.5"),
                 Value(Date(2020, 1, 2)), Value(true), Value(3)};
}

Value rowsFrom(long first, long last) {
    Value rows = Value::array();
    for (long k = first; k <= last; ++k) rows.asArray().push_back(plainRow(k));
    return rows;
}

struct Call {
    long step;
    std::vector<long> numbers;
};

// The way the rows are sent: arrays bound to one prepared statement, or INSERT texts.
std::string wayName(const testing::TestParamInfo<bool>& info) { return info.param ? "Arrays" : "Texts"; }

class Bulk : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_bulk");
        raw_.exec("DROP TABLE IF EXISTS vardane_bulk.t");
        raw_.exec(kTable);
        server_ = Connect("vardane_bulk", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
        });
        ASSERT_FALSE(server_->lError);
        server_->lBulkArrays = GetParam();
        server_->bOnBulkInsert = [this](long step, Args more) {
            Call c{step, {}};
            for (const Value& v : more) c.numbers.push_back(static_cast<long>(v.asInt()));
            calls_.push_back(c);
        };
    }
    long count() { return std::stol(raw_.scalar("SELECT COUNT(*) FROM vardane_bulk.t")); }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
    std::vector<Call> calls_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Ways, Bulk, testing::Bool(), wayName);

// Quotes, backslashes, zero bytes, blanks at both ends, nil, INT64_MAX and INT64_MIN, exact
// decimals, dates and the empty date, logicals: every value reads back as given, whatever
// the quoting and strict modes of the session.
TEST_P(Bulk, AwkwardValuesRoundTripUnderEveryQuotingAndStrictMode) {
    const std::string zeroBytes("a\0b\\c'\0", 7);
    for (const char* mode : {"", "STRICT_ALL_TABLES", "NO_BACKSLASH_ESCAPES", "STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES"}) {
        SCOPED_TRACE(mode);
        raw_.exec("DELETE FROM vardane_bulk.t");
        ASSERT_TRUE(server_->Execute(std::string("SET SESSION sql_mode = '") + mode + "'"));
        const Value rows{
            Value{Value(1), Value("O'Brien \"x\" \\n"), Value(zeroBytes), Value(std::numeric_limits<long long>::max()),
                  Value::numberFromText("12345678901234.5678"), Value(Date(2008, 9, 3)), Value(true), Value()},
            Value{Value(2), Value("  blanks kept  "), Value("\\"), Value(std::numeric_limits<long long>::min()),
                  Value::numberFromText("-0.0001"), Value::emptyDate(), Value(false), Value(7)},
            Value{Value(3), Value(""), Value("'"), Value(0), Value(0.5), Value(Date(1999, 12, 31)), Value(), Value()},
        };
        ASSERT_TRUE(server_->BulkInsert("t", columnsOfT(), rows));
        const auto back = raw_.rows("SELECT id, txt, bin, big, amount, day, flag, n FROM vardane_bulk.t ORDER BY id");
        const std::vector<std::vector<std::string>> expected{
            {"1", "O'Brien \"x\" \\n", zeroBytes, "9223372036854775807", "12345678901234.5678", "2008-09-03", "1", "NULL"},
            {"2", "  blanks kept  ", "\\", "-9223372036854775808", "-0.0001", "NULL", "0", "7"},
            {"3", "", "'", "0", "0.5000", "1999-12-31", "NULL", "NULL"},
        };
        EXPECT_EQ(back, expected);
    }
    EXPECT_TRUE(seen_.empty());
}

// A column whose values differ in type from row to row (an integer, a text, exact digits, a
// number with decimals, nil) takes each as it is: every row arrives as given.
TEST_P(Bulk, ValuesOfMixedTypesInOneColumnArrive) {
    const Value rows{
        Value{Value(1), Value(5), Value("a"), Value(7), Value(3), Value(Date(2001, 2, 3)), Value(1), Value()},
        Value{Value(2), Value("x"), Value(), Value::numberFromText("12"), Value::numberFromText("2.5"), Value(),
              Value(true), Value(4)},
        Value{Value(3), Value::numberFromText("1.25"), Value(9), Value("13"), Value(0.25), Value(Date(2001, 2, 4)),
              Value(0), Value("5")},
        Value{Value(4), Value(), Value("b"), Value(), Value(), Value(Date(2001, 2, 5)), Value(false), Value(6)},
        Value{Value(5), Value("y"), Value("c"), Value(8), Value(4), Value(), Value(), Value()},
    };
    ASSERT_TRUE(server_->BulkInsert("t", columnsOfT(), rows));
    const auto back = raw_.rows("SELECT id, txt, bin, big, amount, day, flag, n FROM vardane_bulk.t ORDER BY id");
    const std::vector<std::vector<std::string>> expected{
        {"1", "5", "a", "7", "3.0000", "2001-02-03", "1", "NULL"},
        {"2", "x", "NULL", "12", "2.5000", "NULL", "1", "4"},
        {"3", "1.25", "9", "13", "0.2500", "2001-02-04", "0", "5"},
        {"4", "NULL", "b", "NULL", "NULL", "2001-02-05", "0", "6"},
        {"5", "y", "c", "8", "4.0000", "NULL", "NULL", "NULL"},
    };
    EXPECT_EQ(back, expected);
    EXPECT_TRUE(seen_.empty());
}

// A column named like SQL and a table named in letter case of its own go in quoted as needed.
TEST_P(Bulk, ReservedColumnNamesAreQuoted) {
    raw_.exec("DROP TABLE IF EXISTS vardane_bulk.`Order`");
    raw_.exec("CREATE TABLE vardane_bulk.`Order` (`order` INT, `select` VARCHAR(5))");
    ASSERT_TRUE(server_->BulkInsert("Order", ValueList{"order", "select"}, ValueList{Value{1, "a"}, Value{2, "b"}}));
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(`order`, `select` ORDER BY 1) FROM vardane_bulk.`Order`"), "1a,2b");
    raw_.exec("DROP TABLE vardane_bulk.`Order`");
}

// Each refusal comes before anything is sent: the good first row is not in the table either.
TEST_P(Bulk, RefusalsComeBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        ValueList columns;
        Value badRow;
        long code;
    };
    const Value nan(std::numeric_limits<double>::quiet_NaN());
    const Value inf(std::numeric_limits<double>::infinity());
    Value shortRow = plainRow(2);
    shortRow.asArray().pop_back();
    Value longRow = plainRow(2);
    longRow.asArray().push_back(Value(1));
    Value nanRow = plainRow(2), infRow = plainRow(2), arrayRow = plainRow(2);
    nanRow.asArray()[4] = nan;
    infRow.asArray()[3] = inf;
    arrayRow.asArray()[1] = Value{1, 2};
    const std::vector<Case> cases{
        {"a row one value short", columnsOfT(), shortRow, kListLengths},
        {"a row one value long", columnsOfT(), longRow, kListLengths},
        {"NaN", columnsOfT(), nanRow, kNoSqlLiteral},
        {"infinity", columnsOfT(), infRow, kNoSqlLiteral},
        {"an array value", columnsOfT(), arrayRow, kBadArgument},
        {"a column that is no plain name", ValueList{"id", "txt", "bin", "big", "amount", "day", "flag", "n; DROP"},
         plainRow(2), kNotAnIdentifier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen_.clear();
        EXPECT_FALSE(server_->BulkInsert("t", c.columns, ValueList{plainRow(1), c.badRow}));
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_[0].number, c.code);
        EXPECT_TRUE(seen_[0].internal);
        EXPECT_EQ(count(), 0);
    }
    // The report names the row and the column.
    seen_.clear();
    EXPECT_FALSE(server_->BulkInsert("t", columnsOfT(), ValueList{plainRow(1), nanRow}));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].extra, "BulkInsert: row 2, column amount: a NaN or infinite number");
    EXPECT_TRUE(calls_.empty());
}

// All or nothing, also with an error callback set: a row that the server refuses (a duplicate
// key in the last batch) takes every row of the call with it.
TEST_P(Bulk, RowRefusedByTheServerRollsBackEveryRow) {
    Value rows = rowsFrom(1, 10000);
    rows.asArray().push_back(plainRow(5));
    EXPECT_FALSE(server_->BulkInsert("t", columnsOfT(), rows));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1062);
    EXPECT_EQ(count(), 0);
    // More than one batch had gone in before the refusal.
    ASSERT_GE(calls_.size(), 3u);
    EXPECT_EQ(calls_[1].step, 2);
    EXPECT_NE(calls_.back().step, 3);
    // The connection is usable and in autocommit again.
    EXPECT_TRUE(server_->BulkInsert("t", columnsOfT(), rowsFrom(1, 2)));
    EXPECT_EQ(count(), 2);
}

// The progress calls of a run: (1, n), (2, inserted, n) after each batch up to n, (3, n).
TEST_P(Bulk, ProgressIsCalledPerBatch) {
    ASSERT_TRUE(server_->BulkInsert("t", columnsOfT(), rowsFrom(1, 10000)));
    EXPECT_EQ(count(), 10000);
    ASSERT_GE(calls_.size(), 5u);  // 10000 rows take more than two statements of 1 MB
    EXPECT_EQ(calls_.front().step, 1);
    EXPECT_EQ(calls_.front().numbers, std::vector<long>{10000});
    long last = 0;
    for (std::size_t i = 1; i + 1 < calls_.size(); ++i) {
        EXPECT_EQ(calls_[i].step, 2);
        ASSERT_EQ(calls_[i].numbers.size(), 2u);
        EXPECT_GT(calls_[i].numbers[0], last);
        EXPECT_EQ(calls_[i].numbers[1], 10000);
        last = calls_[i].numbers[0];
    }
    EXPECT_EQ(last, 10000);
    EXPECT_EQ(calls_.back().step, 3);
    // No rows: nothing sent, (1, 0) and (3, 0), true.
    calls_.clear();
    EXPECT_TRUE(server_->BulkInsert("t", columnsOfT(), Value::array()));
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].step, 3);
    EXPECT_TRUE(seen_.empty());
}

// The progress callback may assign the caller's list of rows while the run goes through it
// (before the first batch and after each one): the run goes on with the rows it was given.
TEST_P(Bulk, CallbackThatAssignsTheCallersRowsLeavesTheRunItsRows) {
    ValueList rows = rowsFrom(1, 10000);
    server_->bOnBulkInsert = [&](long step, Args) {
        calls_.push_back({step, {}});
        if (step == 1 || step == 2) rows = ValueList(rowsFrom(1, 1));
    };
    ASSERT_TRUE(server_->BulkInsert("t", columnsOfT(), rows));
    EXPECT_EQ(count(), 10000);
    EXPECT_EQ(raw_.scalar("SELECT SUM(id) FROM vardane_bulk.t WHERE txt = CONCAT('row ', id)"), "50005000");
    ASSERT_GE(calls_.size(), 3u);  // more than one batch
    EXPECT_TRUE(seen_.empty());
}

// A cancel set by the callback after the first batch rolls back what went in; one set
// before the call sends nothing. Neither is reported.
TEST_P(Bulk, CancelRollsBackAndIsNotReported) {
    bool cancel = false;
    server_->bOnBulkInsert = [&](long step, Args) {
        calls_.push_back({step, {}});
        if (step == 2) cancel = true;
    };
    EXPECT_FALSE(server_->BulkInsert("t", columnsOfT(), rowsFrom(1, 10000), cancel));
    EXPECT_EQ(count(), 0);
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[0].step, 1);
    EXPECT_EQ(calls_[1].step, 2);
    EXPECT_EQ(calls_[2].step, 0);
    calls_.clear();
    EXPECT_FALSE(server_->BulkInsert("t", columnsOfT(), rowsFrom(1, 10), cancel));
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].step, 0);
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(seen_.empty());
}

// A connection killed between two batches: the loss is reported, nothing more is sent, the
// server has rolled back, and the next statement works on a new connection.
TEST_P(Bulk, LostConnectionMidLoadIsReportedAndNothingIsKept) {
    const std::string id = std::to_string(ThreadIdOf(server_->hMysql()));
    server_->bOnBulkInsert = [&](long step, Args) {
        calls_.push_back({step, {}});
        if (step != 2 || calls_.size() != 2) return;
        raw_.exec("KILL CONNECTION " + id);
        while (raw_.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) != "0")
            std::this_thread::yield();
    };
    EXPECT_FALSE(server_->BulkInsert("t", columnsOfT(), rowsFrom(1, 10000)));
    ASSERT_FALSE(seen_.empty());
    EXPECT_TRUE(seen_[0].number == 2006 || seen_[0].number == 2013) << seen_[0].number;
    EXPECT_EQ(calls_.size(), 2u);  // no batch after the loss
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(server_->BulkInsert("t", columnsOfT(), rowsFrom(1, 3)));
    EXPECT_EQ(count(), 3);
}

// --- a private server with a small max_allowed_packet ---

class BulkSmallPacket : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { server_ = new PrivateServer("bulk", {"--server-option=--max-allowed-packet=65536"}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server_->exec("CREATE DATABASE IF NOT EXISTS vardane_bulk");
        server_->exec("DROP TABLE IF EXISTS vardane_bulk.t");
        server_->exec(kTable);
        s_ = server_->connect("vardane_bulk", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
        });
        ASSERT_FALSE(s_->lError);
        s_->lBulkArrays = GetParam();
    }
    long inserts() {
        auto q = s_->Query("SHOW SESSION STATUS LIKE 'Com_insert'");
        return static_cast<long>(Value::numberFromText(q->FieldGet(2).asText()).asInt());
    }

    static PrivateServer* server_;
    std::unique_ptr<TVardaneSrv> s_;
    std::vector<Reported> seen_;
    FailOnRaise failOnRaise_;
};

PrivateServer* BulkSmallPacket::server_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Ways, BulkSmallPacket, testing::Bool(), wayName);

// 3000 rows of over 200 bytes each do not fit in one packet of 64 KB: they go in several
// statements, each accepted, and every row arrives.
TEST_P(BulkSmallPacket, BatchesStayUnderThePacket) {
    Value rows = rowsFrom(1, 3000);
    for (Value& r : rows.asArray()) r.asArray()[2] = Value(std::string(100, '\''));  // escaped to 200 bytes
    const long before = inserts();
    ASSERT_TRUE(s_->BulkInsert("t", columnsOfT(), rows));
    const long statements = inserts() - before;
    EXPECT_GE(statements, 3000L * 200 / 65536 + 1);
    EXPECT_EQ(server_->scalar("SELECT COUNT(*) FROM vardane_bulk.t WHERE bin = REPEAT('''', 100)"), "3000");
    EXPECT_TRUE(seen_.empty());
}

// A row that cannot fit in one statement under the packet is refused with its size, and
// nothing is sent; the connection stays (the server would have hung up on such a packet).
TEST_P(BulkSmallPacket, RowLargerThanThePacketIsRefused) {
    // As text each backslash takes two bytes; as an array value one.
    const std::size_t backslashes = GetParam() ? 70000 : 40000;
    const std::string needs = GetParam() ? "row 2 needs 70" : "row 2 needs 80";
    Value big = plainRow(2);
    big.asArray()[2] = Value(std::string(backslashes, '\\'));  // 70,000 bytes as arrays, 80,000 escaped
    const long before = inserts();
    EXPECT_FALSE(s_->BulkInsert("t", columnsOfT(), ValueList{plainRow(1), big}));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kRowTooLarge);
    EXPECT_NE(seen_[0].extra.find(needs), std::string::npos) << seen_[0].extra;
    EXPECT_NE(seen_[0].extra.find("max_allowed_packet is 65536"), std::string::npos) << seen_[0].extra;
    EXPECT_EQ(inserts(), before);
    EXPECT_EQ(server_->scalar("SELECT COUNT(*) FROM vardane_bulk.t"), "0");
    // A row that fits only alone goes in a statement of its own (as text; as arrays it fits
    // beside the others).
    big.asArray()[2] = Value(std::string(30000, '\\'));  // 60,000 bytes escaped
    EXPECT_TRUE(s_->BulkInsert("t", columnsOfT(), ValueList{plainRow(1), big, plainRow(3)}));
    EXPECT_EQ(server_->scalar("SELECT COUNT(*) FROM vardane_bulk.t"), "3");
}

// Where the server takes arrays they go through one prepared INSERT, executed once per batch
// (never once per row); the texts prepare nothing.
TEST_P(BulkSmallPacket, ArraysGoThroughOnePreparedInsert) {
    const auto status = [&](const char* name) {
        auto q = s_->Query(std::string("SHOW SESSION STATUS LIKE '") + name + "'");
        return static_cast<long>(Value::numberFromText(q->FieldGet(2).asText()).asInt());
    };
    const long prepared = status("Com_stmt_prepare");
    const long executed = status("Com_stmt_execute");
    long batches = 0;
    s_->bOnBulkInsert = [&](long step, Args) { batches += step == 2; };
    ASSERT_TRUE(s_->BulkInsert("t", columnsOfT(), rowsFrom(1, 3000)));
    EXPECT_EQ(server_->scalar("SELECT COUNT(*) FROM vardane_bulk.t"), "3000");
    EXPECT_GE(batches, 3000L * 300 / 65536 + 1);
    EXPECT_EQ(status("Com_stmt_prepare") - prepared, GetParam() ? 1 : 0);
    EXPECT_LE(status("Com_stmt_execute") - executed, GetParam() ? batches : 0);
    EXPECT_TRUE(seen_.empty());
}

