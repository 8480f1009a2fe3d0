// The query object against the real private server, on the school database that the loading
// script fills and on small tables of its own: loading, navigation, typing, field access,
// editing with write-back, messages, reconnection and ownership.
#include <gtest/gtest.h>

#include <cmath>

#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/text.h"
#include "core/nowarn.h"

using namespace vardane;
using namespace vardane::test;

namespace {

// Gives each test its own library connection to the school database and a raw connection beside
// it, through which tables are made and checked without the code under test. The suites of the
// derived fixtures inherit SetUpTestSuite, so the school data is loaded again for them.
class Query : public testing::Test {
protected:
    static void SetUpTestSuite() { LoadSchoolDatabase(); }

    // The callback stores the reports in seen_ in the order they arrive. Tests compare that list
    // to show which errors a call reported, or that it reported none. An extra value that is not
    // text is stored as an empty string.
    void SetUp() override {
        server_ = vardane::test::Connect("school", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : ""});
        });
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_q");
    }

    // Reduces the reports to their numbers, in order, so that a comparison pins the sequence and
    // the count as well as the codes.
    std::vector<long> codes() const {
        std::vector<long> c;
        for (auto& r : seen_) c.push_back(r.number);
        return c;
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
std::string textOf(const Value& v) { return v.isText() ? v.asText() : "<" + std::string(1, v.letter()) + ">"; }
VARDANE_RESTRICT_FALSE_POSITIVE_END

}  // namespace

// A fresh query stands on row 1 with neither end flag set. Names are found without regard to
// letter case or outer blanks, so " Student_ID " works. The row store has its own keys, the lower
// case name behind an underscore, and the server lists the query among its open ones.
TEST_F(Query, LoadsStudentsWithRowOneCurrent) {
    auto q = server_->Query("SELECT * FROM student ORDER BY student_id");
    EXPECT_EQ(q->nRecCount(), 31u);
    EXPECT_EQ(q->RecNo(), 1u);
    EXPECT_FALSE(q->Bof());
    EXPECT_FALSE(q->Eof());
    EXPECT_EQ(q->FCount(), 3);
    EXPECT_EQ(Trim(textOf(q->FieldGet("name"))), "Megan");
    EXPECT_EQ(q->FieldGet("NAME"), q->FieldGet(1));
    EXPECT_EQ(q->FieldGet(" Student_ID "), Value(1));
    EXPECT_TRUE(q->hRow.contains("_name"));
    EXPECT_EQ(std::find(server_->aQueries().begin(), server_->aQueries().end(), q.get()) != server_->aQueries().end(), true);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Query, NavigationFlagsAndCallbacks) {
    auto q = server_->Query("SELECT student_id FROM student WHERE student_id <= 5 ORDER BY student_id");
    ASSERT_EQ(q->nRecCount(), 5u);
    // The callbacks note the row number at the time they run, which shows that the row has already
    // been clamped to an end by then: "eof5" on five rows.
    std::vector<std::string> calls;
    q->bEof = [&](TVardaneQry& self) { calls.push_back("eof" + std::to_string(self.RecNo())); };
    q->bBof = [&](TVardaneQry& self) { calls.push_back("bof" + std::to_string(self.RecNo())); };
    auto id = [&] { return q->FieldGet(1).asInt(); };

    // The value moved differs by method: Skip returns the signed number of rows really passed,
    // while GoTo, GoTop and GoBottom return the row they land on.
    struct Step {
        std::function<std::int64_t()> move;
        std::int64_t moved;
        std::uint64_t recNo;
        bool bof, eof;
    };
    // The steps run in order on one query, so each starts where the one before ended. Skip(5) from
    // row 3 of 5 passes 2 rows, stays on row 5 and sets Eof; a further Skip() passes 0. GoTo(0)
    // and GoTo(99) clamp to an end and set its flag but run no callback, while GoTop and GoBottom
    // set no flag.
    const Step steps[] = {
        {[&] { return q->Skip(-1); }, 0, 1, true, false},
        {[&] { return q->Skip(0); }, 0, 1, false, false},
        {[&] { return q->Skip(2); }, 2, 3, false, false},
        {[&] { return q->Skip(5); }, 2, 5, false, true},
        {[&] { return q->Skip(); }, 0, 5, false, true},
        {[&] { return q->Skip(-1); }, -1, 4, false, false},
        {[&] { return static_cast<std::int64_t>(q->GoTo(0)); }, 1, 1, true, false},
        {[&] { return static_cast<std::int64_t>(q->GoTo(-7)); }, 1, 1, true, false},
        {[&] { return static_cast<std::int64_t>(q->GoTo(99)); }, 5, 5, false, true},
        {[&] { return static_cast<std::int64_t>(q->GoTop()); }, 1, 1, false, false},
        {[&] { return static_cast<std::int64_t>(q->GoBottom()); }, 5, 5, false, false},
        {[&] { return static_cast<std::int64_t>(q->GoTo(3)); }, 3, 3, false, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(steps[i].move(), steps[i].moved) << "step " << i;
        EXPECT_EQ(q->RecNo(), steps[i].recNo) << "step " << i;
        EXPECT_EQ(q->Bof(), steps[i].bof) << "step " << i;
        EXPECT_EQ(q->Eof(), steps[i].eof) << "step " << i;
        // The ids run from 1 to 5 in row order, so the id read must equal the row number. This
        // shows that the row's values moved along with RecNo.
        EXPECT_EQ(id(), static_cast<long long>(steps[i].recNo)) << "step " << i;
    }
    // Skip(-1) on row 1 ran bBof; the two moves past the end ran bEof; Skip(0) ran nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"bof1", "eof5", "eof5"}));
}

// An empty result still counts as standing on row 1, with both end flags set. The row store keeps
// its keys with nil values, while FieldGet turns nil into the blank of the column's type: "" for
// the name and 0 for the id. Skip passes nothing and runs bEof before bBof.
TEST_F(Query, EmptyResultKeepsKeysWithNilAndRunsBothCallbacks) {
    auto q = server_->Query("SELECT name, student_id FROM student WHERE student_id = 0");
    EXPECT_EQ(q->nRecCount(), 0u);
    EXPECT_EQ(q->RecNo(), 1u);
    EXPECT_TRUE(q->Bof());
    EXPECT_TRUE(q->Eof());
    EXPECT_TRUE(q->hRow.contains("_name"));
    EXPECT_TRUE(q->hRow.get("_name").isNil());
    EXPECT_EQ(q->FieldGet("name"), Value(""));
    EXPECT_EQ(q->FieldGet("student_id"), Value(0));
    std::vector<std::string> calls;
    q->bEof = [&](TVardaneQry&) { calls.push_back("eof"); };
    q->bBof = [&](TVardaneQry&) { calls.push_back("bof"); };
    EXPECT_EQ(q->Skip(), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"eof", "bof"}));
    EXPECT_EQ(q->GoBottom(), 1u);
    EXPECT_TRUE(q->FillArray().asArray().empty());
}

TEST_F(Query, ValuesAreTypedByColumn) {
    raw_.exec("DROP TABLE IF EXISTS vardane_q.types");
    // The columns cover the type letters and the values a plain number would spoil: an unsigned
    // 64-bit maximum and a decimal of 30 digits. Row 2 holds mostly NULLs, and row 3 empty texts.
    raw_.exec("CREATE TABLE vardane_q.types (id INT PRIMARY KEY, t TINYINT, d DECIMAL(10,2), dd DATE NULL,"
              " v VARCHAR(10) CHARACTER SET latin1, dt DATETIME, m TEXT, big BIGINT UNSIGNED, wide DECIMAL(30,10),"
              " ts TIMESTAMP NULL, b BIT(1), lt LONGTEXT)");
    raw_.exec("INSERT INTO vardane_q.types VALUES (1, 0, 12.50, '2008-09-03', 'abc', '2008-09-03 10:11:12', 'memo',"
              " 18446744073709551615, 12345678901234567890.0123456789, '2008-09-03 10:11:12', b'1', 'x'),"
              " (2, 5, -3.00, NULL, NULL, NULL, NULL, 0, 0, NULL, b'0', NULL), (3, 1, 0, NULL, '', NULL, '', 1, 1, NULL,"
              " b'0', '')");
    auto q = server_->Query("SELECT * FROM vardane_q.types ORDER BY id");
    ASSERT_EQ(q->nRecCount(), 3u);
    struct Case {
        const char* column;
        char letter;
        Value row1, row2;
    };
    // A TINYINT reads as a logical, so the 5 in row 2 is true. Text is padded to the column's
    // width, "abc" to ten characters. A NULL reads as the blank of its type: an empty date, or ""
    // for the texts and the timestamp.
    const Case cases[] = {
        {"t", 'L', false, true},
        {"d", 'N', Value::numberFromText("12.50"), Value::numberFromText("-3.00")},
        {"dd", 'D', Date(2008, 9, 3), Value::emptyDate()},
        {"v", 'C', "abc       ", ""},
        {"dt", 'C', "2008-09-03 10:11:12", ""},
        {"m", 'M', "memo", ""},
        {"big", 'N', Value::numberFromText("18446744073709551615"), 0},
        {"ts", 'T', "2008-09-03 10:11:12", ""},
        {"b", 'L', true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(q->FieldType(c.column), std::string(1, c.letter)) << c.column;
        EXPECT_EQ(q->FieldGet(c.column), c.row1) << c.column << ": " << textOf(q->FieldGet(c.column));
    }
    EXPECT_EQ(q->FieldGet("d").decimals(), 2);
    // Both numbers have more digits than a double can hold, so writing them out unchanged shows
    // that they were not taken through one.
    EXPECT_EQ(CLIPVALUE2SQL(q->FieldGet("wide")), "12345678901234567890.0123456789");
    EXPECT_EQ(CLIPVALUE2SQL(q->FieldGet("big")), "18446744073709551615");
    EXPECT_EQ(q->FieldMySqlType("dd"), Value(kTypeDate));
    EXPECT_EQ(q->FieldLen("lt"), -1);
    EXPECT_EQ(q->FieldDec("d"), 2);
    // The second pass goes over the same columns on row 2, where most values are NULL. The check
    // for reports at the end shows that reading them is no error.
    q->Skip();
    for (const Case& c : cases) EXPECT_EQ(q->FieldGet(c.column), c.row2) << c.column;
    q->Skip();
    EXPECT_EQ(q->FieldGet("t"), Value(true));
    EXPECT_TRUE(seen_.empty());
}

// Pins which calls report and how often. FieldGet reports twice: first that the name or position
// is unknown, then that there is no value. FieldPos, FieldName and FieldMySqlType report once.
// FieldType reports an unknown name but not position 0, and FieldLen(99) quietly gives 0.
TEST_F(Query, FieldErrorsAreRaisedWhereTheyArise) {
    auto q = server_->Query("SELECT name, sex FROM student");
    struct Case {
        std::function<Value()> call;
        Value result;
        std::vector<long> codes;
    };
    const Case cases[] = {
        {[&] { return q->FieldGet("nosuch"); }, Value(), {kFieldName, kNoFieldValue}},
        {[&] { return q->FieldGet(0); }, Value(), {kFieldPosition, kNoFieldValue}},
        {[&] { return q->FieldGet(3); }, Value(), {kFieldPosition, kNoFieldValue}},
        {[&] { return Value(q->FieldPos("")); }, 0, {kFieldName}},
        {[&] { return Value(q->FieldName(9)); }, "", {kFieldPosition}},
        {[&] { return Value(q->FieldType("nosuch")); }, "U", {kFieldName}},
        {[&] { return Value(q->FieldType(0)); }, "U", {}},
        {[&] { return q->FieldMySqlType("nosuch"); }, "U", {kFieldName}},
        {[&] { return Value(q->FieldLen(99)); }, 0, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        seen_.clear();
        EXPECT_EQ(cases[i].call(), cases[i].result) << "case " << i;
        EXPECT_EQ(codes(), cases[i].codes) << "case " << i;
        // These errors arise in the library, not in the server, so each must carry the internal
        // mark.
        for (auto& r : seen_) EXPECT_TRUE(r.internal);
    }
    seen_.clear();
    // A join has no single table to write to. A blank row, a save and a delete are each refused
    // with a code of their own, so the report tells which call was made. WHERE 1 = 0 keeps the
    // result empty, as the rows do not matter here.
    auto join = server_->Query("SELECT * FROM student, score WHERE 1 = 0");
    EXPECT_EQ(join->GetBlankRow(), nullptr);
    join->Save();
    EXPECT_FALSE(join->Delete());
    EXPECT_EQ(codes(), (std::vector<long>{kBlankRowNotOneTable, kSaveNotOneTable, kDeleteNotOneTable}));

    seen_.clear();
    // A nil query text gives a query object without a result. Making it reports nothing; the first
    // attempt to read a row does.
    auto empty = server_->Query(Value());
    EXPECT_EQ(empty->GetRow(), 0u);
    EXPECT_EQ(codes(), (std::vector<long>{kNoResult}));
}

// The copy starts at the current row: from row 3 of 5 it holds three rows, and rows[1][1], counted
// from 1, is id 3. It leaves the query at the end with Eof set, so a second call copies nothing
// until the query is moved back.
TEST_F(Query, FillArrayCopiesFromTheCurrentRowToTheLast) {
    auto q = server_->Query("SELECT student_id FROM student WHERE student_id <= 5 ORDER BY student_id");
    q->GoTo(3);
    int calls = 0;
    Value rows = q->FillArray([&](const Value& row) {
        ++calls;
        EXPECT_EQ(row.size(), 1u);
    });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(rows[1][1], Value(3));
    EXPECT_EQ(rows[3][1], Value(5));
    EXPECT_TRUE(q->Eof());
    EXPECT_EQ(q->FillArray().size(), 0u);
}

// Builds its two tables afresh before each test, so tests may change and delete rows freely. The
// table people has a primary key; nokey has none and holds two rows that are alike, which
// separates writing by key from writing by old values.
class Editing : public Query {
protected:
    void SetUp() override {
        Query::SetUp();
        raw_.exec("DROP TABLE IF EXISTS vardane_q.people");
        raw_.exec("CREATE TABLE vardane_q.people (id INT PRIMARY KEY, name CHAR(10) CHARACTER SET latin1, nick VARCHAR(10)"
                  " CHARACTER SET latin1, born DATE NULL, tall TINYINT, score DECIMAL(6,2))");
        raw_.exec("INSERT INTO vardane_q.people VALUES (7, 'Ann', NULL, '2001-02-03', 1, 1.50), (8, 'Bob', 'b', NULL,"
                  " 0, 2.00)");
        raw_.exec("DROP TABLE IF EXISTS vardane_q.nokey");
        raw_.exec("CREATE TABLE vardane_q.nokey (name VARCHAR(10), sex CHAR(1), note VARCHAR(10) NULL)");
        raw_.exec("INSERT INTO vardane_q.nokey VALUES ('Ann', 'F', NULL), ('Ann', 'F', NULL), ('Bob', 'M', 'x')");
        // The queries name their tables without a database, so the library's session has to switch
        // to it first. The raw connection does not, and writes the database name out.
        ASSERT_TRUE(server_->SqlQuery("USE vardane_q"));
    }
    // Reads the stored rows as one string, each value followed by a bar. IFNULL makes a NULL show
    // as the word, so it differs from an empty text: row 8 reads "8|Bob|b|NULL|0|2.00|".
    std::string people(const std::string& where) {
        auto r = raw_.rows("SELECT id, name, IFNULL(nick, 'NULL'), IFNULL(born, 'NULL'), tall, score FROM "
                           "vardane_q.people WHERE " + where);
        std::string s;
        for (auto& row : r)
            for (auto& v : row) s += v + "|";
        return s;
    }
};

// The descending order puts id 7 on row 2, away from where the reload lands. After the Save the
// query stands on row 1, which is id 8, so a test that went on reading without moving would see
// another row.
TEST_F(Editing, SaveWritesChangedColumnsByKeyAndReloads) {
    auto q = server_->Query("SELECT * FROM people ORDER BY id DESC");
    ASSERT_EQ(q->FieldGet("id"), Value(8));
    q->Skip();
    ASSERT_EQ(q->FieldGet("id"), Value(7));
    EXPECT_EQ(q->MakePrimaryKeyWhere(), "id=7");
    EXPECT_EQ(q->FieldPut("name", 5), Value());  // a number into a text column is refused
    // FieldPut trims a text and returns what it stored, while FieldGet pads it again: seven
    // characters and three blanks for a width of 10. The quote in the name has to be escaped in
    // the statement that Save builds.
    EXPECT_EQ(q->FieldPut("name", "  O'Brien  "), Value("O'Brien"));
    EXPECT_EQ(q->FieldGet("name"), Value("O'Brien   "));
    // IsEqual compares the current copy with the values as they were read. It is false after the
    // put and true again once Save has reloaded the row.
    EXPECT_FALSE(q->IsEqual("name"));
    EXPECT_EQ(q->FieldPut("nick", "new"), Value("new"));  // written although the old value was empty
    q->Save();
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(people("id = 7"), "7|O'Brien|new|2001-02-03|1|1.50|");
    EXPECT_EQ(people("id = 8"), "8|Bob|b|NULL|0|2.00|");
    EXPECT_EQ(q->RecNo(), 1u);  // reloaded, row 1 current
    EXPECT_EQ(q->FieldGet("id"), Value(8));
    EXPECT_TRUE(q->IsEqual("name"));
    EXPECT_EQ(textOf(q->cOrder), "id DESC");  // a second parse does not repeat the direction

    q->Save();  // nothing changed
    EXPECT_EQ(codes(), (std::vector<long>{kNothingToSave}));
}

// Going to the row the query already stands on reads it again. The number stays the same, yet the
// edit is dropped and the name counts as unchanged.
TEST_F(Editing, ChangesAreLostByAnyMove) {
    auto q = server_->Query("SELECT * FROM people ORDER BY id");
    q->FieldPut("name", "Zed");
    q->GoTo(static_cast<std::int64_t>(q->RecNo()));
    EXPECT_EQ(Trim(textOf(q->FieldGet("name"))), "Ann");
    EXPECT_TRUE(q->IsEqual("name"));
}

// GetBlankRow turns the query itself into an insert: it returns the same object and sets lAppend,
// and the next Save writes a new row. Columns that were not put are written with their blanks, so
// nick is stored as an empty text and not as NULL, while the empty date is stored as NULL.
TEST_F(Editing, BlankRowIsInsertedWithEveryColumn) {
    auto q = server_->Query("SELECT * FROM people ORDER BY id");
    ASSERT_EQ(q->GetBlankRow(), q.get());
    EXPECT_TRUE(q->lAppend());
    EXPECT_EQ(q->hRow.get("_name"), Value("          "));
    EXPECT_EQ(q->FieldGet("name"), Value(""));  // a blank text reads as the column's default
    EXPECT_EQ(q->FieldGet("born"), Value::emptyDate());
    EXPECT_EQ(q->FieldGet("id"), Value(0));
    EXPECT_EQ(q->FieldGet("tall"), Value(false));
    q->FieldPut("id", 9);
    q->FieldPut("name", "Cy");
    q->Save();
    EXPECT_TRUE(seen_.empty());
    // Save ends the append state and reloads, so the new row is counted and a later Save would
    // update again.
    EXPECT_FALSE(q->lAppend());
    EXPECT_EQ(people("id = 9"), "9|Cy||NULL|0|0.00|");
    EXPECT_EQ(q->nRecCount(), 3u);
}

// Without a key, the row is found by the values it was read with. The two Ann rows are alike, and
// still just one of them may go: the count falls from 3 to 2 and one Ann is left.
TEST_F(Editing, DeleteByOldValuesRemovesExactlyTheRowRead) {
    auto q = server_->Query("SELECT * FROM nokey ORDER BY name");
    EXPECT_EQ(q->MakePrimaryKeyWhere(), "");
    // Texts by the collation (so that an index serves) and by their bytes.
    EXPECT_EQ(q->BuildDataWhere(),
              "name = 'Ann' AND CAST(CONVERT(name USING utf8mb4) AS BINARY) = CAST(CONVERT('Ann' USING utf8mb4) AS BINARY)"
              " AND sex = 'F' AND CAST(CONVERT(sex USING utf8mb4) AS BINARY) = CAST(CONVERT('F' USING utf8mb4) AS BINARY)"
              " AND note IS NULL");
    EXPECT_TRUE(q->Delete());
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_q.nokey"), "2");
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_q.nokey WHERE name = 'Ann'"), "1");
    EXPECT_EQ(q->nRecCount(), 2u);
    EXPECT_TRUE(seen_.empty());

    // With a primary key the delete works by the key alone, and the other row of people stays as
    // it was.
    auto k = server_->Query("SELECT * FROM people WHERE id = 8");
    EXPECT_TRUE(k->Delete());
    EXPECT_EQ(people("1 = 1"), "7|Ann|NULL|2001-02-03|1|1.50|");
}

// Zap works on the table, not on the rows selected: the query reads one row, yet all three are
// gone afterwards. The reload then shows an empty result.
TEST_F(Editing, ZapEmptiesTheTableWhateverTheWhere) {
    auto q = server_->Query("SELECT * FROM nokey WHERE name = 'Bob'");
    EXPECT_TRUE(q->Zap());
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_q.nokey"), "0");
    EXPECT_EQ(q->nRecCount(), 0u);
}

// A message names a column in either letter case, and a leading underscore is accepted for the
// assignment. The value put goes into the row store unpadded, "Zoe", while the text read from the
// server came padded to its width.
TEST_F(Editing, MessagesReadAndWriteColumnsByName) {
    auto q = server_->Query("SELECT * FROM people ORDER BY id");
    EXPECT_EQ(q->Message("ID"), Value(7));
    EXPECT_EQ(q->Message("name"), Value("Ann       "));
    EXPECT_EQ(q->Message("_NAME", "Zoe"), Value("Zoe"));
    EXPECT_EQ(q->hRow.get("_name"), Value("Zoe"));
    EXPECT_EQ(q->Message("NAME", Value()), Value("Zoe"));  // an assignment of nil reads

    std::vector<ErrorRecord> raised;
    // An unknown message goes to the error block, not to the server's callback. The block collects
    // the records and returns nil, which lets the test go on to the second call and compare the
    // two codes, one for reading and one for assigning.
    ScopedErrorBlock h([&](const ErrorRecord& r) {
        raised.push_back(r);
        return Value();
    });
    EXPECT_TRUE(q->Message("NOSUCH").isNil());
    EXPECT_TRUE(q->Message("NOSUCH", 1).isNil());
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(*raised[0].SubCode, 1004);
    EXPECT_EQ(raised[0].Operation, "TVARDANEQRY: _nosuch");
    EXPECT_EQ(*raised[0].Description, "Message not found");
    EXPECT_EQ(*raised[1].SubCode, 1005);
}

// A lost connection has to renew the results of the queries that are still open. Both get their
// rows back, but the position is not kept: the first query stood on row 4 and is on row 1
// afterwards. Its ids run from 21 to 31, which makes the 11 rows.
TEST_F(Query, ReconnectRefreshesEveryOpenQuery) {
    auto a = server_->Query("SELECT * FROM student WHERE student_id > 20 ORDER BY student_id");
    auto b = server_->Query("SELECT * FROM score WHERE event_id = 2");
    a->GoTo(4);
    const std::uint64_t rowsB = b->nRecCount();
    RawConnection other;
    // The session is ended from a second connection, so the library learns of it when it next
    // sends a statement. That statement fails and is not repeated; the one after it runs on the
    // new connection.
    other.exec("KILL " + std::to_string(ThreadIdOf(server_->hMysql())));
    EXPECT_FALSE(server_->SqlQuery("DO 1"));  // lost during the query: reported, then reconnect and refresh
    EXPECT_TRUE(server_->SqlQuery("DO 1"));
    EXPECT_EQ(codes(), (std::vector<long>{2013}));
    EXPECT_EQ(a->nRecCount(), 11u);
    EXPECT_EQ(a->RecNo(), 1u);
    EXPECT_EQ(a->FieldGet("student_id"), Value(21));
    EXPECT_EQ(b->nRecCount(), rowsB);
    a->GoBottom();
    EXPECT_EQ(a->FieldGet("student_id"), Value(31));
}

// Takes a query through the ways it can lose its result: dropped, ended twice, its server ended,
// and its server destroyed. An ended or dropped query leaves the server's list, and a second End
// changes nothing.
TEST_F(Query, QueriesOutlivingEndOrTheirServerAreSafe) {
    auto q = server_->Query("SELECT * FROM student");
    auto dropped = server_->Query("SELECT 1");
    dropped.reset();
    EXPECT_EQ(server_->aQueries().size(), 1u);
    q->End();
    q->End();
    EXPECT_TRUE(server_->aQueries().empty());
    EXPECT_EQ(q->GetRow(), 0u);
    EXPECT_EQ(codes(), (std::vector<long>{kNoResult}));

    auto r = server_->Query("SELECT * FROM student");
    const Value name = r->FieldGet("name");
    // Ending the server releases the result of its open query but not the row already read, so
    // FieldGet still gives the name. Moving needs the result and is reported.
    server_->End();
    EXPECT_FALSE(r->hResult());
    EXPECT_EQ(r->FieldGet("name"), name);  // the row store keeps the row it held
    seen_.clear();
    EXPECT_EQ(r->Skip(), 0);
    EXPECT_EQ(codes(), (std::vector<long>{kNoResult}));
    // With the server object gone its callback is gone too, so the reports go to the error block.
    // It has to be in place before the next calls; both GetRow and LoadQuery must raise there and
    // return.
    server_.reset();
    std::vector<ErrorRecord> raised;
    ScopedErrorBlock h([&](const ErrorRecord& e) {
        raised.push_back(e);
        return Value();
    });
    EXPECT_EQ(r->GetRow(), 0u);
    r->LoadQuery();
    EXPECT_EQ(raised.size(), 2u);
    EXPECT_EQ(ErrorMessage(raised[0]), "Error TVARDANE/9014  Internal Error ");
}

// The calls count differently: MYSQLDATASEEK counts rows from 0, so 2 is the third row, while the
// elements of a fetched row and the rows MYSEEK returns count from 1, with 0 for not found.
TEST_F(Query, ResultCallsOfTheBinding) {
    auto q = server_->Query("SELECT name, NULL AS nothing, sex FROM student ORDER BY student_id");
    const ResultHandle h = q->hResult();
    MYSQLDATASEEK(h, 2);
    Value row = MYSQLFETCHROW(h);
    EXPECT_EQ(row[1], Value("Kyle"));
    EXPECT_EQ(row[2], Value(""));
    // The 31 rows stand at 0 to 30, so 31 is just past the last one. The fetch then gives nil
    // elements, while the NULL column of a real row reads as an empty text.
    MYSQLDATASEEK(h, 31);
    EXPECT_TRUE(MYSQLFETCHROW(h)[1].isNil());
    MYSQLDATASEEK(h, -1);
    EXPECT_EQ(MYSQLFETCHROW(h).size(), 3u);
    MYSQLDATASEEK(h, 0);
    // The second argument limits how many columns are fetched: two of the three.
    EXPECT_EQ(MYSQLFETCHROW(h, 2).size(), 2u);
    // The last argument allows a match on the leading part, so "ka" finds Katie; without it the
    // whole text must be equal. The fourth argument is the row to start from: Megan is on row 1
    // and is not found from row 2 on.
    EXPECT_EQ(MYSEEK(h, 1, "ka", 0, 0, true), 4u);       // Katie
    EXPECT_EQ(MYSEEK(h, 1, "KYLE"), 3u);                 // equal, letter case aside
    EXPECT_EQ(MYSEEK(h, 1, "Kylemore"), 0u);             // no longer a leading part match
    EXPECT_EQ(MYSEEK(h, 1, "", 3, 0, true), 3u);
    EXPECT_EQ(MYSEEK(h, 1, "megan", 2), 0u);
    EXPECT_EQ(MYSEEK(h, 2, ""), 1u);                     // NULL matches only the empty text
    EXPECT_EQ(MYSEEK(h, 2, "x"), 0u);
    EXPECT_EQ(MYSEEK(h, 9, "x"), 0u);
    // A bitwise and: 514 is 512 + 2, so it has the bit 2 but not the bit 8. In -1 every bit is
    // set, so 8 comes back.
    EXPECT_EQ(MYAND(514, 2), 2);
    EXPECT_EQ(MYAND(514, 8), 0);
    EXPECT_EQ(MYAND(-1, 8), 8);
    EXPECT_EQ(MYSQLTYPELETTER(8), 'N');
    EXPECT_EQ(MYSQLTYPELETTER(247), 'U');
    EXPECT_EQ(MYSQLTYPELETTER(7), 'T');
    EXPECT_EQ(Trim(textOf(q->FieldGet(1))), "Megan");  // the cursor calls did not move the row
}

// The structure list of a result read again gives the same list, and the row cursor stays
// where the fetches left it: before the first row, after some rows, past the last.
TEST_F(Query, ASecondStructureOfAResultIsTheSameAndLeavesTheRowCursor) {
    // The three counts put the cursor before the first row, between rows and past the last one.
    // Each round runs the statement anew, as the fetches use up the result.
    for (const int fetched : {0, 2, 3}) {
        SCOPED_TRACE(std::to_string(fetched) + " rows fetched");
        ASSERT_EQ(MYSQLQUERY(server_->hMysql(), "SELECT 'a' AS word, 1 AS n UNION ALL SELECT 'bb', 22 "
                                                "UNION ALL SELECT 'ccc', 333"),
                  0);
        // The handle is owned here and released at the end of each round, before the next
        // statement is sent.
        const StoredResult result(MYSQLSTORERESULT(server_->hMysql()));
        ASSERT_TRUE(result);
        const std::vector<FieldStructure> first = MYSQLRESULTSTRUCTURE(result.get(), false, server_->hMysql());
        ASSERT_EQ(first.size(), 2u);
        // The longest word is "ccc", so the structure tells the longest value actually present in
        // the data.
        EXPECT_EQ(first[0].maxLength, 3);
        for (int i = 0; i < fetched; ++i) (void)MYSQLFETCHROW(result.get());
        const std::vector<FieldStructure> second = MYSQLRESULTSTRUCTURE(result.get(), false, server_->hMysql());
        ASSERT_EQ(second.size(), first.size());
        // Gathers the fields into one tuple, so that a difference in any of them fails the
        // comparison.
        const auto key = [](const FieldStructure& f) {
            return std::tuple(f.name, f.table, f.def, f.type, f.length, f.maxLength, f.flags, f.decimals, f.letter,
                              f.charBytes, f.charsetNr);
        };
        for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(key(second[i]), key(first[i]));
        // The next fetch shows where the cursor stands: after two fetched rows it must give "ccc",
        // and after three there is no row left, so the element is nil.
        const Value next = MYSQLFETCHROW(result.get());
        const char* const words[] = {"a", "bb", "ccc"};
        if (fetched < 3)
            EXPECT_EQ(next[1], Value(words[fetched]));
        else
            EXPECT_TRUE(next[1].isNil());
    }
}

// --- faults found against a real server ---

TEST_F(Query, RealsInExponentFormAreReadWhole) {
    // The server writes very large and very small reals with an exponent. Reading that stops at
    // the "e" would turn 1e20 into 1, so the rows mix such values with plain ones.
    raw_.exec("DROP TABLE IF EXISTS vardane_q.reals");
    raw_.exec("CREATE TABLE vardane_q.reals (seq INT, d DOUBLE, f FLOAT)");
    raw_.exec("INSERT INTO vardane_q.reals VALUES (1, 1e20, 1e30), (2, 1.5e300, 3.4e38), (3, -2.5e-300, -1e-40),"
              " (4, 0.1e0 + 0.2e0, 1.1), (5, 12.5, 1234567.1)");
    const auto raw = raw_.rows("SELECT d, f FROM vardane_q.reals ORDER BY seq");
    auto q = server_->Query("SELECT d, f FROM vardane_q.reals ORDER BY seq");
    ASSERT_EQ(q->nRecCount(), raw.size());
    // The comparison is exact. 0.1e0 + 0.2e0 gives 0.30000000000000004 as a double, so a digit
    // lost on the way would show.
    const double d[] = {1e20, 1.5e300, -2.5e-300, 0.30000000000000004, 12.5};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        q->GoTo(static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(q->FieldGet("d").asDouble(), d[i]) << raw[i][0];
        // The FLOAT is compared with the text the server sends, not with the number inserted,
        // because a FLOAT keeps fewer digits than were written.
        EXPECT_EQ(q->FieldGet("f").asDouble(), std::strtod(raw[i][1].c_str(), nullptr)) << raw[i][1];
    }
    q->GoTop();
    // The plain text form writes the number out without an exponent: 1e20 is a 1 with twenty
    // zeros.
    EXPECT_EQ(NumberPlainText(q->FieldGet("d")), "100000000000000000000");
    q->GoBottom();
    EXPECT_EQ(NumberPlainText(q->FieldGet("d")), "12.5");
    EXPECT_TRUE(seen_.empty());
}

// Adding the largest 64-bit count to row 3 would overflow, and the smallest has no positive
// counterpart to negate to. Both must be clamped before the sum: from row 3 of 5 the skip passes 2
// rows, and from row 5 back to the first it passes -4.
TEST_F(Query, HugeSkipCountsLandOnTheEnds) {
    auto q = server_->Query("SELECT student_id FROM student WHERE student_id <= 5 ORDER BY student_id");
    ASSERT_EQ(q->nRecCount(), 5u);
    int eof = 0, bof = 0;
    q->bEof = [&](TVardaneQry&) { ++eof; };
    q->bBof = [&](TVardaneQry&) { ++bof; };
    q->GoTo(3);
    EXPECT_EQ(q->Skip(INT64_MAX), 2);
    EXPECT_EQ(q->RecNo(), 5u);
    EXPECT_TRUE(q->Eof());
    EXPECT_EQ(q->Skip(INT64_MAX), 0);
    EXPECT_EQ(q->Skip(INT64_MIN), -4);
    EXPECT_EQ(q->RecNo(), 1u);
    EXPECT_TRUE(q->Bof());
    EXPECT_EQ(q->Skip(INT64_MIN + 1), 0);
    EXPECT_EQ(q->FieldGet(1), Value(1));
    // Each end was reached by two skips, one that moved and one that did not, and the callback
    // runs for both. The counts are checked before the GetRow calls below.
    EXPECT_EQ(eof, 2);
    EXPECT_EQ(bof, 2);
    // Numbers beyond the 64-bit range as positions land on the ends too, and as a column
    // reference find no column: nothing throws.
    EXPECT_EQ(q->GetRow(Value(1e300)), 5u);
    EXPECT_TRUE(q->Eof());
    EXPECT_EQ(q->GetRow(Value(-1e300)), 1u);
    EXPECT_TRUE(q->Bof());
    EXPECT_TRUE(q->FieldGet(Value(1e300)).isNil());
    EXPECT_EQ(q->FieldType(Value(std::nan(""))), "U");
}

TEST_F(Query, LongerTextsThanTheirWidthComeBackWhole) {
    // The server reports widths that its own values exceed («CREATE USER» in a column of 10).
    const auto raw = raw_.rows("SHOW PRIVILEGES");
    // The raw connection gives the texts unpadded. The values of the query are therefore trimmed
    // on the right before they are compared, and a text cut at its reported width would differ.
    auto q = server_->Query("SHOW PRIVILEGES");
    ASSERT_EQ(q->nRecCount(), raw.size());
    bool longer = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        q->GoTo(static_cast<std::int64_t>(i + 1));
        for (long c = 1; c <= q->FCount(); ++c) {
            const std::string v = textOf(q->FieldGet(c));
            EXPECT_EQ(std::string(TrimRight(v)), raw[i][static_cast<std::size_t>(c - 1)]) << "row " << i + 1;
            // A character may take up to four bytes, so the size is multiplied by four before it
            // is compared with the field length. With a reported length of 40, a text of 11
            // letters counts 44 and is longer.
            longer = longer || raw[i][static_cast<std::size_t>(c - 1)].size() * 4 > static_cast<std::size_t>(q->FieldLen(c));
        }
    }
    EXPECT_TRUE(longer);  // the case this test is about did occur
    // Shorter texts are still padded to the width.
    auto p = server_->Query("SELECT CAST('ab' AS CHAR(5)) AS x");
    EXPECT_EQ(p->FieldGet("x"), Value("ab   "));
}

class Writing : public Editing {
protected:
    // Counts through the raw connection, so the check does not depend on the code under test.
    // Without a condition it counts the whole table.
    std::string count(const std::string& table, const std::string& where = "1 = 1") {
        return raw_.scalar("SELECT COUNT(*) FROM vardane_q." + table + " WHERE " + where);
    }
};

// MakePrimaryKeyWhere may give a condition just when it fits a single row; otherwise it gives an
// empty text, and Delete and Save look for the row by its old values. The cases check the
// condition, and that exactly one row goes in either way.
TEST_F(Writing, OnlyAWholePrimaryKeyOrAUniqueValueIdentifiesTheRow) {
    // Rebuilds the five tables. It runs before each case because the case before has deleted a
    // row.
    auto fill = [&] {
        raw_.exec("DROP TABLE IF EXISTS vardane_q.idx2, vardane_q.pk2, vardane_q.uq, vardane_q.uq2, vardane_q.nn");
        raw_.exec("CREATE TABLE vardane_q.idx2 (name VARCHAR(10), age INT, KEY(name))");
        raw_.exec("INSERT INTO vardane_q.idx2 VALUES ('Ann', 1), ('Ann', 2), ('Bob', 3)");
        raw_.exec("CREATE TABLE vardane_q.pk2 (a INT, b INT, c INT, PRIMARY KEY (a, b))");
        raw_.exec("INSERT INTO vardane_q.pk2 VALUES (1, 1, 1), (1, 2, 1), (2, 1, 1)");
        raw_.exec("CREATE TABLE vardane_q.uq (u INT NULL UNIQUE, v INT)");
        raw_.exec("INSERT INTO vardane_q.uq VALUES (NULL, 1), (NULL, 1), (5, 1)");
        raw_.exec("CREATE TABLE vardane_q.uq2 (c INT NULL, d INT NULL, UNIQUE (c, d))");
        raw_.exec("INSERT INTO vardane_q.uq2 VALUES (1, NULL), (1, NULL), (2, 2)");
        raw_.exec("CREATE TABLE vardane_q.nn (x INT NOT NULL UNIQUE, y INT)");  // taken as the primary key
        raw_.exec("INSERT INTO vardane_q.nn VALUES (1, 1), (2, 1)");
    };
    struct Case {
        const char* select;
        std::int64_t row;
        const char* key;
        const char* table;
        const char* goneRow;  // the row that must be gone after Delete ("" when rows look alike)
    };
    // The index of idx2 is not unique and Ann stands there twice, so it gives no condition. A key
    // of two columns needs both in the result, and the condition follows the order of the selected
    // columns: "b=2 AND a=1". A unique column serves for the value 5 but not for NULL, which a
    // unique index lets repeat.
    const Case cases[] = {
        {"SELECT * FROM idx2 ORDER BY age", 1, "", "idx2", "name = 'Ann' AND age = 1"},
        {"SELECT * FROM pk2 ORDER BY a, b", 2, "a=1 AND b=2", "pk2", "a = 1 AND b = 2"},
        {"SELECT c, b, a FROM pk2 ORDER BY a, b", 2, "b=2 AND a=1", "pk2", "a = 1 AND b = 2"},
        {"SELECT b, c FROM pk2 ORDER BY a, b", 2, "", "pk2", "a = 1 AND b = 2"},  // part of the key
        {"SELECT * FROM uq ORDER BY u", 1, "", "uq", ""},                         // NULL may repeat
        {"SELECT * FROM uq ORDER BY u", 3, "u=5", "uq", "u = 5"},
        {"SELECT * FROM uq2 ORDER BY c", 1, "", "uq2", ""},
        {"SELECT * FROM nn ORDER BY x", 2, "x=2", "nn", "x = 2"},
    };
    for (const Case& c : cases) {
        fill();
        auto q = server_->Query(c.select);
        q->GoTo(c.row);
        EXPECT_EQ(q->MakePrimaryKeyWhere(), c.key) << c.select;
        const std::string before = count(c.table);
        EXPECT_TRUE(q->Delete()) << c.select;
        // One row less, whichever way it was found. This also holds where the rows look alike and
        // it cannot be told which one went.
        EXPECT_EQ(std::stoi(count(c.table)), std::stoi(before) - 1) << c.select;
        if (*c.goneRow) {
            EXPECT_EQ(count(c.table, c.goneRow), "0") << c.select;
        }
    }
    // Save finds the row alike: only the row read changes.
    fill();
    // Row 1 is Ann with age 1. The other Ann must keep her age 2, which a search by the indexed
    // name alone would not ensure.
    auto q = server_->Query("SELECT * FROM idx2 ORDER BY age");
    q->FieldPut("age", 9);
    EXPECT_TRUE(q->Save());
    EXPECT_EQ(count("idx2", "name = 'Ann' AND age = 2"), "1");
    EXPECT_EQ(count("idx2", "age = 9"), "1");
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Writing, EveryColumnTypeIsFoundAgainByItsOldValues) {
    raw_.exec("DROP TABLE IF EXISTS vardane_q.alltypes");
    raw_.exec("CREATE TABLE vardane_q.alltypes (seq INT, tag INT, ti TINYINT NULL, si SMALLINT NULL, mi MEDIUMINT NULL,"
              " i INT NULL, bi BIGINT NULL, ub BIGINT UNSIGNED NULL, de DECIMAL(30,10) NULL, f FLOAT NULL,"
              " f2 FLOAT(7,2) NULL, fz FLOAT(8,2) UNSIGNED ZEROFILL NULL, d DOUBLE NULL, b4 BIT(4) NULL, b64 BIT(64) NULL,"
              " dt DATE NULL, dtm DATETIME(6) NULL, tm TIME NULL, ts TIMESTAMP NULL, y YEAR NULL, c CHAR(5) NULL,"
              " v VARCHAR(20) NULL, tx TEXT NULL, bl BLOB NULL, bn BINARY(4) NULL, vb VARBINARY(8) NULL,"
              " e ENUM('a','b') NULL, st SET('x','y') NULL, j JSON NULL, g GEOMETRY NULL, ip INET6 NULL, uu UUID NULL)");
    // Each entry fills one column of a row and leaves the others NULL, so the row has to be found
    // again by that value as it was read. The values are ones that are easily altered on the way:
    // limits of the number types, floats, zero bytes, leading and trailing blanks, quotes and
    // backslashes.
    const std::pair<const char*, const char*> cases[] = {
        {"i", "NULL"},  // every column but seq and tag NULL
        {"ti", "5"},
        {"ti", "-128"},
        {"si", "-32768"},
        {"mi", "8388607"},
        {"i", "-2147483648"},
        {"bi", "-9223372036854775808"},
        {"ub", "18446744073709551615"},
        {"de", "12345678901234567890.0123456789"},
        {"de", "-0.5"},
        {"f", "1.1"},
        {"f", "1234567.1"},
        {"f", "1e-40"},
        {"f", "3.4e38"},
        {"f2", "12345.67"},
        {"fz", "3.14159"},
        {"d", "1e20"},
        {"d", "0.1e0 + 0.2e0"},
        {"d", "-2.5e-300"},
        {"b4", "b'0101'"},
        {"b4", "b'0000'"},
        {"b64", "18446744073709551615"},
        {"dt", "'2008-09-03'"},
        {"dt", "'0000-00-00'"},
        {"dtm", "'2008-09-03 10:11:12.123456'"},
        {"tm", "'-838:59:59'"},
        {"ts", "'2008-09-03 10:11:12'"},
        {"y", "2008"},
        {"c", "' Ann'"},
        {"v", "'\\tBob'"},
        {"v", "'Ann '"},
        {"v", "'   '"},
        {"v", "''"},
        {"v", "'O''Brien \\\\ \\n é'"},
        {"tx", "' memo\\n'"},
        {"bl", "' x\\t'"},
        {"bl", "X'00FF20'"},
        {"bn", "'a'"},
        {"vb", "'ab '"},
        {"vb", "''"},
        {"e", "'b'"},
        {"st", "'x,y'"},
        {"j", "'{\"a\": 1}'"},
        {"g", "ST_GeomFromText('POINT(1 2)')"},
        {"ip", "'::1'"},
        {"uu", "'123e4567-e89b-12d3-a456-426655440000'"},
    };
    const std::size_t n = std::size(cases);
    // The entry's index becomes seq, and tag starts at 0 for the rounds below to change. The table
    // has no key, so the old values are all there is to find a row by.
    for (std::size_t k = 0; k < n; ++k)
        raw_.exec("INSERT INTO vardane_q.alltypes (seq, tag, " + std::string(cases[k].first) + ") VALUES (" +
                  std::to_string(k) + ", 0, " + cases[k].second + ")");
    ASSERT_EQ(count("alltypes"), std::to_string(n));

    // Under NO_BACKSLASH_ESCAPES a backslash in a quoted text is an ordinary character, so the
    // same value must be written differently in the two modes. The setting belongs to the
    // library's session; the raw connection keeps its own.
    const char* modes[] = {"NO_ENGINE_SUBSTITUTION", "STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES"};
    int round = 0;
    for (const char* mode : modes) {
        ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = '" + std::string(mode) + "'"));
        // The rounds write 1 and then 2, so tag differs from its old value each time and Save has
        // something to write.
        ++round;
        auto q = server_->Query("SELECT * FROM alltypes ORDER BY seq");
        ASSERT_EQ(q->nRecCount(), n);
        EXPECT_EQ(q->MakePrimaryKeyWhere(), "");
        for (std::size_t k = 0; k < n; ++k) {
            // Save reloads the result and goes back to row 1, so the position is set anew for each
            // row. Row k + 1 holds seq k because of the order.
            q->GoTo(static_cast<std::int64_t>(k + 1));
            ASSERT_EQ(q->FieldGet("seq"), Value(static_cast<long>(k)));
            EXPECT_EQ(q->FieldPut("tag", round), Value(round));
            EXPECT_TRUE(q->Save()) << mode << ": " << cases[k].first << " = " << cases[k].second;
            // The count by seq and tag shows that the new tag reached the row it was meant for,
            // not one that looks similar.
            EXPECT_EQ(count("alltypes", "seq = " + std::to_string(k) + " AND tag = " + std::to_string(round)), "1")
                << mode << ": " << cases[k].first << " = " << cases[k].second;
        }
    }
    // Each row is found for its deletion, and only it goes.
    auto q = server_->Query("SELECT * FROM alltypes ORDER BY seq");
    // No move is needed here: a Delete reloads with row 1 current, and the next seq is then the
    // first one left. After the row k, n - k - 1 rows must remain.
    for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(q->FieldGet("seq"), Value(static_cast<long>(k)));
        EXPECT_TRUE(q->Delete()) << cases[k].first << " = " << cases[k].second;
        EXPECT_EQ(count("alltypes"), std::to_string(n - k - 1)) << cases[k].first << " = " << cases[k].second;
    }
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Writing, OldValuesAreTakenExactlyAndAMissingRowIsReported) {
    raw_.exec("DROP TABLE IF EXISTS vardane_q.blanks");
    raw_.exec("CREATE TABLE vardane_q.blanks (name VARCHAR(10), note VARCHAR(10))");
    // The names differ just in blanks and a tab: " Ann" and "Ann", "\tBob" and "Bob". A trimmed
    // old value would match the wrong row or none.
    raw_.exec("INSERT INTO vardane_q.blanks VALUES (' Ann', 'a'), ('\\tBob', 'b'), ('   ', 'c'), ('Ann', 'd'),"
              " ('Bob', 'e')");
    auto q = server_->Query("SELECT * FROM blanks ORDER BY note");
    // The order by note makes the rows move. Row "a" becomes "x" and goes to the end, so the list
    // is b, c, d, e, x and row 2 is "c". The notes come back padded to their width, so just the
    // first letter is compared.
    q->FieldPut("note", "x");
    EXPECT_TRUE(q->Save());
    EXPECT_EQ(count("blanks", "name = ' Ann' AND note = 'x'"), "1");
    EXPECT_EQ(count("blanks", "note = 'x'"), "1");
    q->GoTo(2);  // "\tBob", ordered by note: a row that was changed is reloaded as "x"
    ASSERT_EQ(textOf(q->FieldGet("note")).substr(0, 1), "c");
    EXPECT_TRUE(q->Delete());  // the blank name
    EXPECT_EQ(count("blanks", "name = '   '"), "0");
    q->GoTop();
    ASSERT_EQ(textOf(q->FieldGet("note")).substr(0, 1), "b");
    EXPECT_TRUE(q->Delete());
    EXPECT_EQ(count("blanks", "name = '\\tBob'"), "0");
    EXPECT_EQ(count("blanks"), "3");
    EXPECT_TRUE(seen_.empty());

    // The row read was deleted beside the query: nothing is written, and that is reported.
    q->GoTop();  // Ann, d
    // Deleting the row through the other connection leaves the query with old values that fit
    // nothing. Save and Delete must then return false and report it, and the count of 2 shows that
    // neither touched "e" or "x".
    raw_.exec("DELETE FROM vardane_q.blanks WHERE note = 'd'");
    q->FieldPut("note", "y");
    EXPECT_FALSE(q->Save());
    EXPECT_EQ(codes(), (std::vector<long>{kRowNotFound}));
    EXPECT_EQ(count("blanks", "note = 'y'"), "0");
    EXPECT_EQ(textOf(q->FieldGet("note")).substr(0, 1), "y");  // the change stays in the current copy
    seen_.clear();
    EXPECT_FALSE(q->Delete());
    EXPECT_EQ(codes(), (std::vector<long>{kRowNotFound}));
    EXPECT_EQ(count("blanks"), "2");

    // By key alike; and a row that already holds the values written was found: no failure.
    seen_.clear();
    auto k = server_->Query("SELECT * FROM people ORDER BY id");
    // The row already holds the new name when Save runs, so the update changes nothing. A success
    // judged by the number of changed rows would fail here; finding the row is what counts.
    raw_.exec("UPDATE vardane_q.people SET name = 'Zed' WHERE id = 7");
    k->FieldPut("name", "Zed");
    EXPECT_TRUE(k->Save());
    EXPECT_TRUE(seen_.empty());
    // The same loss of a row, now for a search by primary key. Save and Delete each report it
    // once.
    k->GoTo(2);
    raw_.exec("DELETE FROM vardane_q.people WHERE id = 8");
    k->FieldPut("name", "Bo");
    EXPECT_FALSE(k->Save());
    EXPECT_FALSE(k->Delete());
    EXPECT_EQ(codes(), (std::vector<long>{kRowNotFound, kRowNotFound}));
}

// Moving to a stored row must clear the append state, or the next Save would insert what was meant
// as an update. Here the Delete after GoTo(2) removes row 8 itself.
TEST_F(Writing, MovingToAStoredRowEndsTheBlankRow) {
    auto q = server_->Query("SELECT * FROM people ORDER BY id");
    ASSERT_EQ(q->GetBlankRow(), q.get());
    q->GoTo(2);
    EXPECT_FALSE(q->lAppend());
    ASSERT_EQ(q->FieldGet("id"), Value(8));
    EXPECT_TRUE(q->Delete());
    EXPECT_EQ(people("1 = 1"), "7|Ann|NULL|2001-02-03|1|1.50|");

    // A Save after the move updates the row read.
    q->GetBlankRow();
    q->GoTop();
    q->FieldPut("name", "Zoe");
    EXPECT_TRUE(q->Save());
    EXPECT_EQ(people("1 = 1"), "7|Zoe|NULL|2001-02-03|1|1.50|");
    EXPECT_TRUE(seen_.empty());
}

// FieldPut still works on the row store after End, so a changed value alone is no sign that it can
// be written. Save and Delete must look for the result first, refuse and report.
TEST_F(Writing, WithoutServerObjectOrResultNothingIsWritten) {
    auto closed = server_->Query("SELECT * FROM people ORDER BY id");
    closed->End();
    closed->FieldPut("name", "Zed");
    EXPECT_FALSE(closed->Save());
    EXPECT_FALSE(closed->Delete());
    EXPECT_EQ(codes(), (std::vector<long>{kNoResult, kNoResult}));

    auto q = server_->Query("SELECT * FROM people ORDER BY id");
    q->FieldPut("name", "Zed");
    server_.reset();
    std::vector<long> raised;
    ScopedErrorBlock h([&](const ErrorRecord& e) {
        // SubCode may be absent, so it is tested before it is read; 0 then stands in the list and
        // fails the comparison.
        raised.push_back(e.SubCode ? *e.SubCode : 0);
        return Value();
    });
    EXPECT_FALSE(q->Save());
    EXPECT_FALSE(q->Delete());
    EXPECT_FALSE(q->Zap());
    EXPECT_EQ(raised, (std::vector<long>{kNoResult, kNoResult, kNoResult}));
    // The raw connection does not depend on the destroyed server object and shows both rows as the
    // fixture made them.
    EXPECT_EQ(people("1 = 1"), "7|Ann|NULL|2001-02-03|1|1.50|8|Bob|b|NULL|0|2.00|");
}

// Blanks, tabs and zero bytes are data in a binary column, so there is neither trimming on a put
// nor padding on a get. The text column beside them still trims "  text  " to "text".
TEST_F(Writing, BinaryColumnsKeepEveryByte) {
    raw_.exec("DROP TABLE IF EXISTS vardane_q.bin");
    raw_.exec("CREATE TABLE vardane_q.bin (id INT PRIMARY KEY, bl BLOB, bn BINARY(4), vb VARBINARY(8), t VARCHAR(8))");
    raw_.exec("INSERT INTO vardane_q.bin VALUES (1, ' x\\t', 'ab', 'c ', ' t ')");
    auto q = server_->Query("SELECT * FROM bin");
    EXPECT_EQ(q->FieldGet("bl"), Value(" x\t"));
    // The server fills BINARY(4) with zero bytes. The expected string needs its explicit length,
    // as it would otherwise end at the first of them.
    EXPECT_EQ(q->FieldGet("bn"), Value(std::string("ab\0\0", 4)));
    EXPECT_EQ(q->FieldGet("vb"), Value("c "));  // bytes are not padded to the width
    EXPECT_EQ(q->FieldPut("bl", "\tnew "), Value("\tnew "));
    EXPECT_EQ(q->FieldPut("vb", "   "), Value("   "));
    EXPECT_EQ(q->FieldPut("t", "  text  "), Value("text"));  // a text column still trims
    EXPECT_TRUE(q->Save());
    // HEX shows the bytes that blanks would hide: 09 is the tab, 6E6577 is "new" and 20 the blank
    // at the end.
    EXPECT_EQ(raw_.scalar("SELECT CONCAT(HEX(bl), '|', HEX(bn), '|', HEX(vb), '|', t) FROM vardane_q.bin WHERE id = 1"),
              "096E657720|61620000|202020|text");

    // In a blank row the binary columns start empty. The column bn is not put, and the server
    // stores it as four zero bytes; the value of bl has a zero byte in its middle and must arrive
    // whole.
    q->GetBlankRow();
    EXPECT_EQ(q->FieldGet("vb"), Value(""));
    q->FieldPut("id", 2);
    q->FieldPut("bl", std::string(" \0 ", 3));
    EXPECT_TRUE(q->Save());
    EXPECT_EQ(raw_.scalar("SELECT CONCAT(HEX(bl), '|', HEX(bn), '|', HEX(vb)) FROM vardane_q.bin WHERE id = 2"),
              "200020|00000000|");
    EXPECT_TRUE(seen_.empty());
}

// The statement is built again from its clauses after a Save and on a Refresh. The table has two
// rows, so a limit lost on the way would show as a second row.
TEST_F(Writing, ALimitOfOneOrAFirstPageIsKept) {
    auto q = server_->Query("SELECT * FROM people ORDER BY id LIMIT 1");
    EXPECT_EQ(q->nRecCount(), 1u);
    EXPECT_EQ(textOf(q->cLimit), "1");
    q->FieldPut("name", "Zed");
    EXPECT_TRUE(q->Save());
    EXPECT_EQ(q->nRecCount(), 1u);
    EXPECT_NE(q->Refresh().find("LIMIT 1"), std::string::npos);
    EXPECT_EQ(q->nRecCount(), 1u);

    // A limit with an offset of 0 must come back as written too, not be dropped as if it were
    // empty.
    auto page = server_->Query("SELECT * FROM people ORDER BY id LIMIT 0,1");
    EXPECT_EQ(page->Refresh(), "SELECT * FROM people ORDER BY id LIMIT 0,1");
    EXPECT_EQ(page->nRecCount(), 1u);
    EXPECT_TRUE(seen_.empty());
}

// --- the row walk: values, lengths, names and the call chain as before ---

TEST_F(Query, ValuesHeldStayAsTheyWereWhileTheWalkGoesOn) {
    // Row after row a column's text storage is written again once nobody holds the last value:
    // a value a caller holds must never change.
    raw_.exec("DROP TABLE IF EXISTS vardane_q.walk");
    raw_.exec("CREATE TABLE vardane_q.walk (id INT PRIMARY KEY, v VARCHAR(12), t TEXT, x DECIMAL(30,10), d DOUBLE)");
    std::string rows;
    // The data makes the lengths change from row to row. The column v has i % 12 letters and is
    // NULL at each ninth row: row 11 has 11 letters, row 12 none. The text t has i * 37 % 300
    // characters, so a short value often follows a long one and leftovers would show.
    for (int i = 1; i <= 40; ++i) {
        if (i > 1) rows += ", ";
        VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
        rows += "(" + std::to_string(i) + ", " + (i % 9 == 0 ? std::string("NULL") : "REPEAT('v', " + std::to_string(i % 12) + ")") +
                ", REPEAT(CHAR(97 + " + std::to_string(i % 26) + "), " + std::to_string((i * 37) % 300) + "), " +
                std::to_string(i) + "123456789.0123456789, " + std::to_string(i) + " / 7e0)";
        VARDANE_RESTRICT_FALSE_POSITIVE_END
    }
    raw_.exec("INSERT INTO vardane_q.walk VALUES " + rows);
    const auto raw = raw_.rows("SELECT id, v, t, x, d FROM vardane_q.walk ORDER BY id");
    auto q = server_->Query("SELECT id, v, t, x, d FROM vardane_q.walk ORDER BY id");
    ASSERT_EQ(q->nRecCount(), raw.size());
    // Keeps copies of a row's values together with the index of the raw row they must still equal
    // later.
    struct Held {
        std::size_t row;
        Value v, t, x, d;
    };
    std::vector<Held> held;
    // Compares the held values with what the raw connection read. It is used right after reading
    // and again after the walk, the way back and the release of the rows.
    auto check = [&](const Held& h) {
        const auto& r = raw[h.row];
        SCOPED_TRACE("row " + r[0]);
        // Blank (and NULL) texts read as the column's default, "".
        EXPECT_EQ(h.v.asText(), r[1] == "NULL" || r[1].empty() ? "" : r[1] + std::string(12 - r[1].size(), ' '));
        EXPECT_EQ(h.t.asText(), r[2]);
        EXPECT_EQ(NumberPlainText(h.x), r[3]);
        EXPECT_EQ(h.d.asDouble(), std::strtod(r[4].c_str(), nullptr));
    };
    std::size_t row = 0;
    // Skip returns 1 as long as it moves, so the loop ends on the last row after handling it.
    // Holding every third row mixes columns whose last value is still in use with ones whose
    // storage may be written again.
    do {
        Held h{row, q->FieldGet("v"), q->FieldGet(3), q->FieldGet("x"), q->FieldGet(5)};
        check(h);
        if (row % 3 == 0) held.push_back(std::move(h));  // the others go at once
        ++row;
    } while (q->Skip() == 1);
    EXPECT_EQ(row, raw.size());
    for (const Held& h : held) check(h);
    // Moving back and reading again, and the copies FillArray makes, are the same values.
    q->GoTop();
    const Value all = q->FillArray();
    ASSERT_EQ(all.size(), raw.size());
    // FillArray began at row 1 because of the GoTop. Its rows and columns count from 1, and v is
    // column 2 behind the id.
    for (std::size_t i = 0; i < raw.size(); ++i) check(Held{i, all[i + 1][2], all[i + 1][3], all[i + 1][4], all[i + 1][5]});
    for (const Held& h : held) check(h);
    // Releasing the rows keeps the row store's values and the ones held.
    q->End();
    // FillArray left the query on the last row, so the row store keeps that id, which equals the
    // number of rows.
    EXPECT_EQ(q->FieldGet("id"), Value(static_cast<long long>(raw.size())));
    for (const Held& h : held) check(h);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Query, StoredValuesAreReadWithTheirExactLengths) {
    // NULLs first, last and in runs, empty values, zero bytes and long values: each value is
    // exactly the bytes the server sent.
    raw_.exec("DROP TABLE IF EXISTS vardane_q.cells");
    raw_.exec("CREATE TABLE vardane_q.cells (id INT PRIMARY KEY, a VARBINARY(20), b LONGBLOB, c VARBINARY(5))");
    raw_.exec("INSERT INTO vardane_q.cells VALUES (1, NULL, UNHEX('780079'), NULL), (2, '', '', ''), (3, 'abc', NULL,"
              " 'z'), (4, NULL, NULL, NULL), (5, UNHEX('00'), REPEAT('b', 70000), UNHEX('0000')), (6, 'a', NULL, NULL)");
    const auto raw = raw_.rows("SELECT a, b, c FROM vardane_q.cells ORDER BY id");
    auto q = server_->Query("SELECT a, b, c FROM vardane_q.cells ORDER BY id");
    ASSERT_EQ(q->nRecCount(), raw.size());
    // Reads the stored result directly, without the padding and typing of the query object, so the
    // bytes and the NULL marks can be compared as they are.
    RowCursor cursor(q->hResult());
    // Rows count from 1 for the cursor and from 0 in the raw list. A NULL is expected as an empty
    // view with isNull set, which tells it apart from an empty value such as those in row 2.
    auto same = [&](std::uint64_t n) {
        ASSERT_TRUE(cursor.seek(n));
        for (unsigned c = 0; c < 3; ++c) {
            const std::string& want = raw[n - 1][c];
            SCOPED_TRACE("row " + std::to_string(n) + " column " + std::to_string(c));
            EXPECT_EQ(cursor.isNull(c), want == "NULL");
            EXPECT_EQ(cursor.value(c), want == "NULL" ? std::string_view() : std::string_view(want));
        }
    };
    for (std::uint64_t n = 1; n <= raw.size(); ++n) same(n);  // the walk
    // The jumps go forwards, backwards and to the same row twice, so a value's position must not
    // depend on having read the row before it.
    for (std::uint64_t n : {3u, 3u, 1u, 6u, 2u, 5u, 4u}) same(n);  // jumps, and the same row again
    // There are six rows. A failed seek leaves the cursor without a row, and reading a value then
    // gives an empty view and not the last row's bytes.
    EXPECT_FALSE(cursor.seek(7));
    EXPECT_FALSE(cursor.hasRow());
    EXPECT_EQ(cursor.value(0), std::string_view());
    // Through the query object the binary values come back as they are.
    q->GoTo(5);
    // 70000 bytes are more than a 16-bit length can tell, so a cut at that limit would show here.
    EXPECT_EQ(q->FieldGet("b").asText(), std::string(70000, 'b'));
    EXPECT_EQ(q->FieldGet("c").asText(), std::string("\0\0", 2));
    // The result's own cursor stands after the row the query object read last, as before.
    EXPECT_EQ(MYSQLFETCHROW(q->hResult())[1], Value(std::string_view("a")));  // row 6
    // From row 2 the Skip reads row 3, so the fetches that follow give rows 4 and 5.
    q->GoTo(2);
    q->Skip();
    EXPECT_EQ(MYSQLFETCHROW(q->hResult())[1], Value(""));  // row 4: NULLs
    EXPECT_EQ(MYSQLFETCHROW(q->hResult())[3], Value(std::string_view("\0\0", 2)));  // row 5
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Query, NamesAreFoundInTheCaseModeOfEachCall) {
    // Restores the case mode when the test ends, including when a failed assertion leaves it
    // early. Called without an argument, the function just tells the current mode.
    struct Mode {
        bool before = V_SETCASESENSITIVE();
        ~Mode() { V_SETCASESENSITIVE(Value(before)); }
    } restore;
    V_SETCASESENSITIVE(Value(false));
    auto q = server_->Query("SELECT student_id, name FROM student ORDER BY student_id");
    const Value upper("NAME"), lower("name");
    // The same name value is looked up repeatedly, and again after each change of mode below: a
    // position found once may be used again only while the mode and the result are the same.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Trim(textOf(q->FieldGet(upper))), "Megan");
    EXPECT_EQ(q->FieldPos(upper), 2);
    // Names folded at the load stay lower case; a case-sensitive call folds nothing.
    V_SETCASESENSITIVE(Value(true));
    // In the sensitive mode "NAME" is looked up as written and does not match the stored "name".
    // The lower case name goes on working in both modes.
    EXPECT_TRUE(q->FieldGet(upper).isNil());
    EXPECT_EQ(codes(), (std::vector<long>{kFieldName, kNoFieldValue}));
    EXPECT_EQ(Trim(textOf(q->FieldGet(lower))), "Megan");
    V_SETCASESENSITIVE(Value(false));
    EXPECT_EQ(Trim(textOf(q->FieldGet(upper))), "Megan");
    // Names of an earlier result find nothing in a new one, and its own names their columns.
    q->cQuery = "SELECT name AS other, student_id FROM student ORDER BY student_id";
    // The new result has its columns in another order, and "name" is now called "other". A
    // position remembered from the old result would give a value here where nil is expected.
    q->LoadQuery();
    seen_.clear();
    EXPECT_TRUE(q->FieldGet(upper).isNil());
    EXPECT_EQ(codes(), (std::vector<long>{kFieldName, kNoFieldValue}));
    EXPECT_EQ(q->FieldGet(Value("STUDENT_ID")), Value(1));
    EXPECT_EQ(q->FieldGet("Other"), q->FieldGet(1));
}

TEST_F(Query, ErrorReportsShowTheChainOfRunningMethods) {
    // The report of an error names the methods running when it was raised, innermost first.
    std::vector<std::vector<std::string>> chains;
    // Copies the names out of the call chain while the methods are still running; afterwards their
    // entries are gone.
    auto chain = [] {
        std::vector<std::string> names;
        for (const TraceFrame& f : CallChain()) names.emplace_back(f.name);
        return names;
    };
    // A connection of its own, because its callback records the chain and not the codes. It runs
    // while the reporting method is still active, so the first name is the check that reported and
    // the next the method that called it.
    auto s = vardane::test::Connect("school", [&](TVardaneSrv&, long, bool, const Value&) { chains.push_back(chain()); });
    auto q = s->Query("SELECT name FROM student WHERE student_id <= 2 ORDER BY student_id");
    using Chain = std::vector<std::string>;
    const Chain fieldGet{"TVARDANESRV:CHECKERROR", "TVARDANEQRY:FIELDGET"};
    struct Case {
        std::function<void()> call;
        std::vector<Chain> chains;
    };
    // An unknown name or position reports twice, hence two equal chains. A nil column reports
    // once, and calls that succeed report nothing.
    const Case cases[] = {
        {[&] { (void)q->FieldGet("nosuch"); }, {fieldGet, fieldGet}},
        {[&] { (void)q->FieldGet(0); }, {fieldGet, fieldGet}},
        {[&] { (void)q->FieldGet(Value()); }, {fieldGet}},
        {[&] { (void)q->FieldGet(1); }, {}},
        {[&] { (void)q->Skip(); }, {}},
        {[&] { (void)q->GetRow(Value(2)); }, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        chains.clear();
        cases[i].call();
        EXPECT_EQ(chains, cases[i].chains) << "case " << i;
        // Each method must take its entry off the chain again, whether or not it reported an
        // error; a leftover would appear in the reports of later calls.
        EXPECT_TRUE(CallChain().empty()) << "case " << i;
    }
    // Callbacks run inside Skip.
    std::vector<Chain> seenByCallbacks;
    q->bEof = [&](TVardaneQry&) { seenByCallbacks.push_back(chain()); };
    q->bBof = [&](TVardaneQry&) { seenByCallbacks.push_back(chain()); };
    // The cases above left the query on row 2 of 2, so this Skip meets the end and Skip(-5) the
    // beginning. Each runs one callback, with just Skip on the chain.
    q->Skip();
    q->Skip(-5);
    EXPECT_EQ(seenByCallbacks, (std::vector<Chain>{{"TVARDANEQRY:SKIP"}, {"TVARDANEQRY:SKIP"}}));
    // Without a result: GetRow reports, inside Skip when Skip called it.
    q->End();
    chains.clear();
    EXPECT_EQ(q->GetRow(), 0u);
    EXPECT_EQ(q->Skip(), 0);
    // Skip without a result goes through GetRow, so its report has one more name than a direct
    // call of GetRow.
    EXPECT_EQ(chains, (std::vector<Chain>{{"TVARDANESRV:CHECKERROR", "TVARDANEQRY:GETROW"},
                                          {"TVARDANESRV:CHECKERROR", "TVARDANEQRY:GETROW", "TVARDANEQRY:SKIP"}}));
    EXPECT_TRUE(CallChain().empty());
}
