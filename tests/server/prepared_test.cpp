// Prepared statements against the real private server: values bound by their type round-trip
// exactly in both quoting modes, nothing goes into SQL text, rows read with a query object's
// typing, refusals before anything is sent, and the end of a statement with its connection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "server/admin_support.h"
#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/query.h"
#include "vardane/statement.h"
#include "vardane/text.h"

using namespace vardane;
using namespace vardane::test;

namespace {

class Prepared : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_prep");
        raw_.exec("DROP TABLE IF EXISTS vardane_prep.t");
        raw_.exec("CREATE TABLE vardane_prep.t (id INT AUTO_INCREMENT PRIMARY KEY, s VARCHAR(60), b LONGBLOB,"
                  " i BIGINT, e DECIMAL(40,10), r DOUBLE, d DATE, l TINYINT(1)) ENGINE=InnoDB");
        server_ = Connect("vardane_prep", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
        });
        ASSERT_FALSE(server_->lError);
    }
    long count() { return std::stol(raw_.scalar("SELECT COUNT(*) FROM vardane_prep.t")); }
    // The single report since the last call, as (number, internal).
    std::pair<long, bool> lastReport() {
        if (seen_.empty()) return {0, false};
        const Reported r = seen_.back();
        seen_.clear();
        return {r.number, r.internal};
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

}  // namespace

TEST_F(Prepared, ValuesRoundTripExactlyInBothQuotingModes) {
    const std::string sentinel = "sentinel-9f3a";
    struct Case {
        const char* column;
        Value in;
        const char* stored;  // as the server holds it, "NULL" for SQL NULL
        Value read;          // what the prepared SELECT's FieldGet gives; nil: the value put in
    };
    const std::string quoted = "O'Brien \\ \"x\" -- '; DROP TABLE t; " + sentinel;
    const std::string binary = bytes({'a', 0, '\'', '\\', 0xC3, 0x28, 0xFF, 0, '"', 0x1A, '\n'}) + sentinel;
    const Case cases[] = {
        // A VARCHAR reads padded to its width, as a query object reads it.
        {"s", quoted, nullptr, PadRight(quoted, 60)},
        {"s", "\\' \\\\ ''", nullptr, PadRight("\\' \\\\ ''", 60)},
        {"s", "  blanks kept  ", nullptr, PadRight("  blanks kept  ", 60)},
        {"b", binary, nullptr, Value()},
        {"b", bytes({0, 0, 0}), nullptr, Value()},
        {"i", Value(std::numeric_limits<long long>::max()), "9223372036854775807", Value()},
        {"i", Value(std::numeric_limits<long long>::min()), "-9223372036854775808", Value()},
        {"i", 0, "0", Value()},
        {"e", Value::numberFromText("123456789012345678901234567890.0123456789"),
         "123456789012345678901234567890.0123456789", Value()},
        {"e", Value::numberFromText("0.1"), "0.1000000000", Value()},
        {"e", Value::number(2.5, 8, 2), "2.5000000000", Value()},
        {"e", Value::numberFromText("-0.0000000001"), "-0.0000000001", Value()},
        {"r", Value(0.1), "0.1", Value(0.1)},
        {"r", Value(1e300), "1e300", Value(1e300)},
        {"r", Value(-2.5e-300), "-2.5e-300", Value(-2.5e-300)},
        {"e", Value::number(2.675, 8, 2), "2.6750000000", Value()},
        {"d", Date(2024, 2, 29), "2024-02-29", Value()},
        {"d", Date(1000, 1, 1), "1000-01-01", Value()},
        {"d", Date(9999, 12, 31), "9999-12-31", Value()},
        {"d", Value::emptyDate(), "NULL", Value::emptyDate()},
        {"l", true, "1", Value()},
        {"l", false, "0", Value()},
        {"s", Value(), "NULL", ""},
        {"i", SqlNull(), "NULL", 0},
        {"l", Value(), "NULL", false},
    };
    for (const char* mode : {"STRICT_ALL_TABLES", "STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES"}) {
        ASSERT_TRUE(server_->Execute(std::string("SET SESSION sql_mode = '") + mode + "'"));
        raw_.exec("DELETE FROM vardane_prep.t");
        StatementLog sent(server_->hMysql());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " column " + c.column);
            const std::string col = c.column;
            auto ins = server_->Prepare("INSERT INTO t (" + col + ") VALUES (?)");
            ASSERT_TRUE(ins);
            ASSERT_EQ(ins->ParamCount(), 1u);
            ASSERT_TRUE(ins->Execute({c.in}));
            EXPECT_EQ(ins->AffectedRows(), 1);
            const std::uint64_t id = ins->InsertId();
            ASSERT_GT(id, 0u);
            const std::string expected = c.stored ? c.stored : c.in.asText();
            const auto rows = raw_.rows("SELECT " + col + " FROM vardane_prep.t WHERE id = " + std::to_string(id));
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0][0], expected);

            auto sel = server_->Prepare("SELECT " + col + " FROM t WHERE id = ?");
            ASSERT_TRUE(sel);
            ASSERT_TRUE(sel->Execute({Value(static_cast<unsigned long long>(id))}));
            EXPECT_EQ(sel->RecCount(), 1u);
            ASSERT_TRUE(sel->Fetch());
            const Value got = sel->FieldGet(1);
            EXPECT_EQ(sel->FieldIsNull(col), std::string(expected) == "NULL");
            EXPECT_EQ(got, c.read.isNil() ? c.in : c.read);
            EXPECT_FALSE(sel->Fetch());
        }
        // No value reached SQL text: only the SET and nothing else was sent as a text statement.
        for (const std::string& s : sent.fresh()) EXPECT_EQ(s.find(sentinel), std::string::npos) << s;
    }
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Prepared, AffectedRowsAndInsertIds) {
    auto ins = server_->Prepare("INSERT INTO t (s, i) VALUES (?, ?), (?, ?)");
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->AffectedRows(), -1);
    ASSERT_TRUE(ins->Execute({"a", 1, "b", 2}));
    EXPECT_EQ(ins->AffectedRows(), 2);
    const std::uint64_t first = ins->InsertId();
    ASSERT_TRUE(ins->Execute({"c", 3, "d", 4}));
    EXPECT_EQ(ins->InsertId(), first + 2);
    auto upd = server_->Prepare("UPDATE t SET i = i + ? WHERE i > ?");
    ASSERT_TRUE(upd);
    ASSERT_TRUE(upd->Execute({10, 2}));
    EXPECT_EQ(upd->AffectedRows(), 2);
    EXPECT_EQ(upd->InsertId(), 0u);
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(i ORDER BY id) FROM vardane_prep.t"), "1,2,13,14");
}

TEST_F(Prepared, SelectReadsAsAQueryObjectTypesItsFields) {
    raw_.exec("DROP TABLE IF EXISTS vardane_prep.k");
    raw_.exec("CREATE TABLE vardane_prep.k (id INT PRIMARY KEY, u BIGINT UNSIGNED, e DECIMAL(12,3), r DOUBLE,"
              " f FLOAT, d DATE, dt DATETIME, c CHAR(6), v VARCHAR(10), tx TEXT, bl BLOB, vb VARBINARY(8),"
              " t TINYINT, bt BIT(1), y YEAR, `order` INT) CHARACTER SET utf8mb4");
    raw_.exec("INSERT INTO vardane_prep.k VALUES (1, 18446744073709551615, -12.345, 1e20, 1.3, '2001-02-03',"
              " '2001-02-03 04:05:06', 'ab', 'é x ', 'long text', x'00ff', x'0000', 5, b'1', 2024, 7),"
              " (2, 0, 0, 0, 0, NULL, NULL, '', '', '', '', '', 0, b'0', NULL, NULL),"
              " (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    auto q = server_->Query("SELECT * FROM k WHERE id >= 1 ORDER BY id");
    auto s = server_->Prepare("SELECT * FROM k WHERE id >= ? ORDER BY id");
    ASSERT_TRUE(q && s);
    ASSERT_TRUE(s->Execute({1}));
    ASSERT_EQ(s->RecCount(), 3u);
    ASSERT_EQ(s->FCount(), q->FCount());
    for (std::uint64_t row = 1; row <= 3; ++row) {
        ASSERT_TRUE(s->Fetch());
        q->GoTo(static_cast<std::int64_t>(row));
        for (long i = 1; i <= q->FCount(); ++i) {
            SCOPED_TRACE("row " + std::to_string(row) + " column " + q->FieldName(i));
            EXPECT_EQ(s->aStructure()[static_cast<std::size_t>(i - 1)].letter, q->FieldType(i)[0]);
            EXPECT_EQ(s->FieldGet(i), q->FieldGet(i));
            EXPECT_EQ(s->FieldGet(q->FieldName(i)), q->FieldGet(i));
            const bool null = i > 1 && (row == 3 || (row == 2 && (i == 6 || i == 7 || i >= 15)));
            EXPECT_EQ(s->FieldIsNull(i), null);
            EXPECT_EQ(q->FieldIsNull(i), null);
        }
    }
    EXPECT_FALSE(s->Fetch());
    EXPECT_TRUE(s->FieldGet(1).isNil());  // no current row
    EXPECT_TRUE(seen_.empty());
}

// A fetched text longer than the width measured when the rows were stored is read again
// whole, whatever the width: nothing of it is cut, and every other column keeps its value.
TEST_F(Prepared, FetchReadsATextWiderThanMeasuredWhole) {
    const std::string longText(5000, 'x');
    for (const int width : {0, 1, 4999}) {
        SCOPED_TRACE("measured width " + std::to_string(width));
        const StatementHandle h =
            MYSQLSTMTPREPARE(server_->hMysql(), "SELECT 7, REPEAT('x', 5000), CAST(NULL AS CHAR), 'ab'");
        ASSERT_TRUE(h);
        ASSERT_EQ(MYSQLSTMTEXECUTE(h, Value::array()), 0) << MYSQLSTMTERROR(h);
        std::vector<FieldStructure> columns;
        {
            const StoredResult meta(MYSQLSTMTRESULTMETADATA(h));
            ASSERT_TRUE(meta);
            columns = MYSQLRESULTSTRUCTURE(meta.get(), false, server_->hMysql());
        }
        ASSERT_EQ(columns.size(), 4u);
        columns[1].maxLength = width;
        const Value row = MYSQLSTMTFETCH(h, columns);
        MYSQLSTMTCLOSE(h);
        ASSERT_TRUE(row.isArray());
        ASSERT_EQ(row.asArray().size(), 4u);
        EXPECT_EQ(row.asArray()[0], Value(7));
        EXPECT_EQ(row.asArray()[1], Value(longText));
        EXPECT_TRUE(row.asArray()[2].isNil());
        EXPECT_EQ(row.asArray()[3], Value("ab"));
    }
}

TEST_F(Prepared, RefusedBeforeAnythingIsSent) {
    auto ins = server_->Prepare("INSERT INTO t (s, r) VALUES (?, ?)");
    ASSERT_TRUE(ins);
    const struct {
        ValueList values;
        long code;
    } refused[] = {
        {{"one"}, kBadArgument},
        {{"one", 2, 3}, kBadArgument},
        {{}, kBadArgument},
        {{"x", std::nan("")}, kNoSqlLiteral},
        {{"x", std::numeric_limits<double>::infinity()}, kNoSqlLiteral},
        {{"x", Value{1, 2}}, kBadArgument},
        {{"x", Value::hash()}, kBadArgument},
    };
    const auto executions = [this] {
        auto q = server_->Query("SHOW SESSION STATUS LIKE 'Com_stmt_execute'");
        return q->FieldGet(2).asText();
    };
    const std::string before = executions();
    for (const auto& r : refused) {
        EXPECT_FALSE(ins->Execute(r.values));
        EXPECT_EQ(lastReport(), std::make_pair(r.code, true));
    }
    EXPECT_EQ(executions(), before);  // the server saw no execution
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(ins->IsValid());
    EXPECT_TRUE(ins->Execute({"x", 1.5}));
    EXPECT_EQ(count(), 1);
    // A server's refusal goes through CheckError as the server reports it.
    EXPECT_FALSE(server_->Prepare("INSERT INTO nowhere VALUES (?)"));
    EXPECT_EQ(lastReport(), std::make_pair(1146L, false));
    EXPECT_FALSE(server_->Prepare(""));
    EXPECT_EQ(lastReport(), std::make_pair(long{kEmptyStatement}, true));
    auto dup = server_->Prepare("INSERT INTO t (id) VALUES (?)");
    ASSERT_TRUE(dup);
    ASSERT_TRUE(dup->Execute({100}));
    EXPECT_FALSE(dup->Execute({100}));
    EXPECT_EQ(lastReport(), std::make_pair(1062L, false));
    EXPECT_TRUE(dup->Execute({101}));  // still valid after a server error
}

TEST_F(Prepared, AReconnectOrEndInvalidatesTheStatement) {
    auto ins = server_->Prepare("INSERT INTO t (s) VALUES (?)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->Execute({"before"}));
    ASSERT_TRUE(server_->ReConnect());
    EXPECT_FALSE(ins->IsValid());
    EXPECT_FALSE(ins->Execute({"after reconnect"}));
    EXPECT_EQ(lastReport(), std::make_pair(long{kStatementInvalid}, true));
    EXPECT_EQ(count(), 1);

    // A connection lost under the statement: the loss is reported, the statement is gone and
    // never runs on the new connection.
    auto again = server_->Prepare("INSERT INTO t (s) VALUES (?)");
    ASSERT_TRUE(again);
    raw_.exec("KILL " + std::to_string(ThreadIdOf(server_->hMysql())));
    EXPECT_FALSE(again->Execute({"lost"}));
    EXPECT_FALSE(seen_.empty());
    seen_.clear();
    EXPECT_FALSE(again->Execute({"lost again"}));
    EXPECT_EQ(lastReport(), std::make_pair(long{kStatementInvalid}, true));
    EXPECT_FALSE(again->IsValid());
    EXPECT_TRUE(server_->Execute("SELECT 1"));  // the server object goes on
    EXPECT_EQ(count(), 1);

    auto last = server_->Prepare("INSERT INTO t (s) VALUES (?)");
    ASSERT_TRUE(last);
    server_->End();
    EXPECT_FALSE(last->IsValid());
    EXPECT_FALSE(last->Execute({"after end"}));
    EXPECT_EQ(lastReport(), std::make_pair(long{kStatementInvalid}, true));
    EXPECT_EQ(count(), 1);
    // A statement may outlive its server object: it only says no.
    server_.reset();
    EXPECT_FALSE(last->Execute({"no server"}));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Prepared, ACharacterSetChangeIsFollowedOrRefused) {
    // A SET NAMES run as a prepared statement changes how the server reads text statements:
    // the connection's escaping must go with it, as it does for one sent as text.
    auto names = server_->Prepare("SET NAMES latin1");
    if (!names) {
        EXPECT_EQ(lastReport(), std::make_pair(long{kCharsetMismatch}, true));
        return;
    }
    ASSERT_TRUE(names->Execute());
    EXPECT_EQ(MYSQLCHARSET(server_->hMysql()), "latin1");
    auto q = server_->Query("SELECT @@character_set_client");
    EXPECT_EQ(q->FieldGet(1), Value("latin1"));
}
