// Database and table administration against the real private server: the exact statements
// of the worked examples, tables from every type letter, exact-name tests, listing patterns,
// refused names, engines and optimising, table creation checks and indexes.
#include <gtest/gtest.h>

#include <functional>

#include "server/admin_support.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/text.h"

using namespace vardane;
using namespace vardane::test;

namespace {

// Fixture that gives each test a new database vardane_adm and two separate connections. The raw_
// connection prepares tables and reads results back, server_ is the object under test, and what it
// reports lands in seen_. Keeping the two apart means a check neither shows up in the statements
// logged for server_ nor depends on the methods being tested.
class Admin : public testing::Test {
protected:
    // Clears leftovers first, because CREATE DATABASE here has no IF NOT EXISTS and would fail on
    // a database left by a run that stopped halfway. The assertion is fatal, so a test body does
    // not run on a connection that failed to open.
    void SetUp() override {
        dropAll();
        raw_.exec("CREATE DATABASE vardane_adm");
        server_ = Connect("vardane_adm", RecordInto(seen_));
        ASSERT_FALSE(server_->lError);
    }
    // The library's connection goes first. Its callback writes into seen_ through a reference, and
    // seen_ is declared after server_, so plain member destruction would destroy the vector while
    // the connection still existed.
    void TearDown() override {
        server_.reset();
        dropAll();
    }
    // Drops each database whose name starts with vardane_adm, which covers the extra ones the
    // tests create, such as vardane_adm_new, vardane_admxexact and vardane_adm_CaseDB. A new test
    // must keep to this prefix or its database outlives the run.
    void dropAll() {
        // The doubled backslash reaches the server as \_ and so stands for a plain underscore,
        // while the final % is a wildcard. The backquotes let the listed name go back exactly as
        // the server gave it.
        for (auto& row : raw_.rows("SHOW DATABASES LIKE 'vardane\\_adm%'")) raw_.exec("DROP DATABASE `" + row[0] + "`");
    }
    // The engine of a table of vardane_adm.
    std::string engine(const std::string& table) {
        // The name is compared as a text value, not written as an identifier, so a table such as
        // b-2 can be asked for without quoting. A name holding an apostrophe would break the
        // statement.
        return raw_.scalar("SELECT engine FROM information_schema.tables WHERE table_schema = 'vardane_adm' AND "
                           "table_name = '" + table + "'");
    }

    // Opened without naming a database, which is why the statements sent through it spell out
    // vardane_adm before each table.
    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    // Reports in the order they came. Tests clear it before a step and then check its exact size,
    // so a report nobody expected fails the test as surely as a missing one.
    std::vector<Reported> seen_;
};

// Two column entries: an auto-increment key and a text with a default.
Value idAndName() { return Value{Value{"id", "N", 10, 0, true, Value()}, Value{"name", "C", 30, 0, Value(), "x"}}; }

}  // namespace

// The cases share one database and run as a sequence, each working on what the earlier ones left.
// Table t is created, gets index ix2, loses it, and is then optimised and read while still empty.
// That is why its count is 0, its next auto-increment value is 1 and LastDownData gives back the
// fallback 7. Moving or removing a case can change what later ones find.
TEST_F(Admin, WorkedExamplesGiveExactlyTheirTexts) {
    raw_.exec("CREATE TABLE vardane_adm.t1 (a INT, b INT)");
    raw_.exec("CREATE TABLE vardane_adm.score (event_id INT, score INT)");
    raw_.exec("INSERT INTO vardane_adm.score VALUES (3, 10), (4, 20)");
    raw_.exec("CREATE TABLE vardane_adm.pk_t (a INT PRIMARY KEY)");
    StatementLog log(server_->hMysql());
    TVardaneSrv& s = *server_;
    // A call, which must return true, and the statement it must end with. Reads are turned into a
    // bool by comparing their result inside the lambda.
    struct Case {
        std::function<bool()> call;
        std::string text;
    };
    // The texts are compared character for character, including doubled blanks, the blank left at
    // the end where an index has no method clause, and the semicolon that closes CREATE TABLE.
    // Names given as "T1" or " Vardane_Adm_New " show folding and trimming on the way.
    const Case cases[] = {
        {[&] { return s.CreateTable("t", idAndName(), "id", Value(), "id"); },
         "CREATE TABLE  IF NOT EXISTS t (id int(10) NOT NULL  auto_increment,name char(30) DEFAULT 'x', PRIMARY KEY (id));"},
        {[&] { return s.CreateTable("t2", idAndName(), "id", Value(), "id", Value(), false); },
         "CREATE TABLE t2 (id int(10) NOT NULL  auto_increment,name char(30) DEFAULT 'x', PRIMARY KEY (id));"},
        {[&] { return s.CreateIndex("ix", "T1", Value{"a", Value{"b", 2}}, 1, 0); }, "ALTER TABLE t1 ADD UNIQUE ix (a,b DESC) "},
        {[&] { return s.CreateIndex("ix2", "t", Value{"name"}, 0, 1); }, "ALTER TABLE t ADD INDEX ix2 (name) USING BTREE"},
        {[&] { return s.DeleteIndex("ix2", "t"); }, "DROP INDEX ix2 ON t"},
        {[&] { return s.DeleteIndex("", "pk_t", true); }, "ALTER TABLE pk_t DROP PRIMARY KEY"},
        {[&] { return s.Update("score", Value{"score"}, Value(ArrayData{Value{5, true}}), "event_id = 3"); },
         "UPDATE score SET score = score + 5 WHERE event_id = 3"},
        {[&] { return s.DBCreate(" Vardane_Adm_New "); }, "CREATE DATABASE IF NOT EXISTS vardane_adm_new"},
        {[&] { return s.DBCreate("vardane_adm_new2", false, "utf8mb4", "utf8mb4_bin"); },
         "CREATE DATABASE vardane_adm_new2 CHARACTER SET utf8mb4 COLLATE  utf8mb4_bin"},
        {[&] { return s.DeleteDB("Vardane_Adm_New", true); }, "DROP DATABASE  IF EXISTS vardane_adm_new"},
        {[&] { return s.DeleteDB("vardane_adm_new2"); }, "DROP DATABASE vardane_adm_new2"},
        {[&] { return s.ChangeEngine("T2", "Aria"); }, "ALTER TABLE t2 ENGINE = aria"},
        {[&] {
             // Nothing is taken from Compact itself, so the lambda returns true and the case rests
             // on the statement alone.
             s.Compact("T");
             return true;
         },
         "OPTIMIZE TABLE t"},
        {[&] { return s.LastDownData("t", "id", 7) == Value(7); }, "SELECT id FROM t ORDER BY id DESC LIMIT 1"},
        {[&] { return s.GetRowsFromTable("T") == Value(0); }, "SELECT COUNT(*) FROM t"},
        {[&] { return s.GetAutoIncrement("t") == Value(1); },
         "SELECT auto_increment FROM tables WHERE table_schema = 'vardane_adm' AND table_name = 't'"},
        {[&] { return s.DeleteTables(Value{"t1", "T2"}, true); }, "DROP TABLE  IF EXISTS t1, t2"},
        {[&] { return s.DeleteTables("pk_t"); }, "DROP TABLE pk_t"},
    };
    log.fresh();
    // Only the last statement is compared, because a call may send others first: a name that
    // folding changes, such as "T1", is looked up before the real statement goes out.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.call()) << c.text;
        const std::vector<std::string> sent = log.fresh();
        ASSERT_FALSE(sent.empty()) << c.text;
        EXPECT_EQ(sent.back(), c.text);
    }
    EXPECT_TRUE(seen_.empty());
    // The pair {5, true} asks for an addition, so 10 becomes 10 + 5 = 15 in the row with event_id
    // 3. The row with event_id 4 keeps 20, which shows that the condition was applied.
    EXPECT_EQ(raw_.scalar("SELECT score FROM vardane_adm.score WHERE event_id = 3"), "15");
    EXPECT_EQ(raw_.scalar("SELECT score FROM vardane_adm.score WHERE event_id = 4"), "20");
    // GetAutoIncrement reads from "tables" with no database in front, which resolves only while
    // information_schema is current. This checks that the object's record of the database is the
    // original one again afterwards.
    EXPECT_EQ(server_->cDBName, Value("vardane_adm"));
}

// Creates one table holding every kind of column entry and reads it back in three ways: through
// TableStructure, through SHOW CREATE TABLE and through inserted rows. A change to how widths or
// letters map to types shows up here first.
TEST_F(Admin, TableFromEveryTypeLetterReadsBack) {
    // Each entry is name, type letter, width, decimals, not-null flag and default. For N the width
    // picks the type: 4 gives smallint, 6 mediumint, 9 int, 10 to 18 bigint and 19 decimal, while
    // any decimals, as in nd, also give decimal. The entry id has width 10 too but becomes int,
    // because it is the auto-increment column. The unknown letter X and the lower-case c both end
    // as char.
    const Value structure{
        Value{"id", "N", 10, 0, Value(), Value()},       Value{"n4", "N", 4, 0, Value(), 1},
        Value{"n6", "N", 6, 0, Value(), Value()},        Value{"n9", "N", 9, 0, Value(), Value()},
        Value{"n10", "N", 10, 0, Value(), Value()},      Value{"n12", "N", 12, 0, Value(), Value()},
        Value{"n18", "N", 18, 0, Value(), Value()},      Value{"n19", "N", 19, 0, Value(), Value()},
        Value{"nd", "N", 10, 2, Value(), Value()},       Value{"c", "C", 20, 0, Value(), "it's"},
        Value{"m", "M", 0, 0, Value(), "never"},         Value{"d", "D", 0, 0, Value(), Date(2020, 1, 2)},
        Value{"l", "L", 1, 0, Value(), true},            Value{"b", "B", 0, 0, Value(), Value()},
        Value{"i", "I", 0, 0, Value(), Value()},         Value{"ts", "T", 0, 0, Value(), Value()},
        Value{"x", "X", 5, 0, Value(), Value()},         Value{"lc", "c", 5, 0, Value(), Value()},
        Value{"code", "C", 10, 0, true, Value()},
    };
    // After the structure come the primary key, the unique key and the auto-increment column, in
    // that order. Here id is both first and last of these, and code is the unique one.
    ASSERT_TRUE(server_->CreateTable("t", structure, "id", "code", "id"));
    ASSERT_TRUE(seen_.empty());

    // What a column must read back as: its name, the server's type number and the letter the
    // library derives from it. The rows stand in the same order as the structure, since the two
    // are matched by position.
    struct Expect {
        const char* name;
        int type;
        char letter;
    };
    // The way back is not one to one. Column b was declared with letter B but reads as M, since it
    // shares its type number with the text column m, and i and n6 both read as the same three-byte
    // integer.
    const Expect expected[] = {
        {"id", kTypeLong, 'N'},      {"n4", kTypeShort, 'N'},     {"n6", kTypeInt24, 'N'},
        {"n9", kTypeLong, 'N'},      {"n10", kTypeLongLong, 'N'}, {"n12", kTypeLongLong, 'N'},
        {"n18", kTypeLongLong, 'N'}, {"n19", kTypeNewDecimal, 'N'}, {"nd", kTypeNewDecimal, 'N'},
        {"c", kTypeString, 'C'},     {"m", kTypeBlob, 'M'},       {"d", kTypeDate, 'D'},
        {"l", kTypeTiny, 'L'},       {"b", kTypeBlob, 'M'}, {"i", kTypeInt24, 'N'},
        {"ts", kTypeTimestamp, 'T'}, {"x", kTypeString, 'C'},     {"lc", kTypeString, 'C'},
        {"code", kTypeString, 'C'},
    };
    const std::vector<FieldStructure> fields = server_->TableStructure("t");
    // Fatal, because the loop below uses one index for both lists and would read past the end of
    // expected if the server returned more columns.
    ASSERT_EQ(fields.size(), std::size(expected));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(fields[i].name, expected[i].name);
        EXPECT_EQ(fields[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(fields[i].letter, expected[i].letter) << expected[i].name;
        // Only the first column, id, may answer true. This calls the method once per column, so a
        // test that merely found some auto-increment column in the table would fail on the second.
        EXPECT_EQ(server_->IsAutoIncrement(expected[i].name, "t"), i == 0) << expected[i].name;
    }
    EXPECT_EQ(fields[7].length, 20);  // decimal(19,0): 19 digits and a sign
    EXPECT_EQ(fields[8].decimals, 2);
    // Index 13 is b. The number is 2^24 - 1, the limit of a mediumblob.
    EXPECT_EQ(fields[13].length, 16777215);  // a field list gives every blob type 252; the width tells them apart
    // The second value of the single row is the CREATE TABLE text. It shows what the field list
    // above does not: how defaults were written. The apostrophe in it's comes back doubled, the
    // date is quoted, and a logical true has become 1.
    const std::string created = raw_.rows("SHOW CREATE TABLE vardane_adm.t")[0][1];
    for (const char* part : {"`c` char(20) DEFAULT 'it''s'", "`d` date DEFAULT '2020-01-02'", "`l` tinyint(1) DEFAULT 1",
                             "`n4` smallint(4) DEFAULT 1", "`m` text", "`n19` decimal(19,0)", "`nd` decimal(10,2)"})
        EXPECT_NE(created.find(part), std::string::npos) << part << " in " << created;
    EXPECT_FALSE(server_->IsAutoIncrement("nosuch", "t"));  // a missing column is not auto-increment

    // Keys: the primary key on id, a unique key on code.
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(column_name) FROM information_schema.statistics WHERE table_schema = "
                          "'vardane_adm' AND table_name = 't' AND index_name = 'PRIMARY'"),
              "id");
    EXPECT_EQ(raw_.scalar("SELECT non_unique FROM information_schema.statistics WHERE table_schema = 'vardane_adm' AND "
                          "table_name = 't' AND index_name = 'code'"),
              "0");

    // Both inserts name only code, so the server fills id with 1 and 2 and d with its default. The
    // checks that follow rest on this: the next value is 3, the highest id is 2, and the latest d
    // is 2 January 2020.
    ASSERT_TRUE(server_->Insert("t", Value{"code"}, Value{"a"}));
    ASSERT_TRUE(server_->Insert("t", Value{"code"}, Value{"b"}));
    EXPECT_EQ(server_->GetAutoIncrement("t"), Value(3));
    // The object's own record and the server's answer are checked separately. GetAutoIncrement has
    // to leave the original database current in both, or later statements with unqualified table
    // names would go to the wrong place.
    EXPECT_EQ(server_->cDBName, Value("vardane_adm"));
    EXPECT_EQ(ScalarOn(server_->hMysql(), "SELECT DATABASE()"), "vardane_adm");
    // A missing table gives 0 and no report, as the empty seen_ at the end confirms.
    EXPECT_EQ(server_->GetAutoIncrement("nosuch"), Value(0));
    EXPECT_EQ(server_->LastDownData("t", "id"), Value(2));
    EXPECT_EQ(server_->LastDownData("t", "d"), Value(Date(2020, 1, 2)));
    EXPECT_EQ(server_->GetRowsFromTable("t"), Value(2));
    EXPECT_TRUE(seen_.empty());
}

// Width decides between int and bigint for an auto-increment column: 12 digits need bigint, 10
// stay int. The danger is silent, since an int would accept the insert below and store a smaller
// number.
TEST_F(Admin, LongAutoIncrementColumnIsBigint) {
    // In a session without strict mode an int column would silently store 2147483647.
    ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = ''"));
    // ArrayData makes plain that this is a list holding one entry, so the entry's own six elements
    // are not taken for six entries.
    ASSERT_TRUE(server_->CreateTable("big", Value(ArrayData{Value{"id", "N", 12, 0, Value(), Value()}}), "id", Value(), "id"));
    ASSERT_TRUE(server_->CreateTable("small", Value(ArrayData{Value{"id", "N", 10, 0, Value(), Value()}}), "id", Value(), "id"));
    EXPECT_EQ(raw_.scalar("SELECT data_type FROM information_schema.columns WHERE table_schema = 'vardane_adm' AND "
                          "table_name = 'big'"),
              "bigint");
    EXPECT_EQ(raw_.scalar("SELECT data_type FROM information_schema.columns WHERE table_schema = 'vardane_adm' AND "
                          "table_name = 'small'"),
              "int");
    // 5000000000 is above 2147483647, the largest int, so reading it back whole proves the column
    // is wide enough and that the library sent all ten digits.
    ASSERT_TRUE(server_->Insert("big", Value{"id"}, Value{5000000000LL}));
    EXPECT_EQ(raw_.scalar("SELECT id FROM vardane_adm.big"), "5000000000");
    // Both names are given in capitals while the table holds them in small letters, so this also
    // checks that column and table names are folded.
    EXPECT_TRUE(server_->IsAutoIncrement("ID", "BIG"));
    EXPECT_TRUE(seen_.empty());
}

// In a LIKE pattern an underscore matches any one character, so a lookup that passed the name on
// as a pattern would take vardane_admxexact for vardane_adm_exact. Each object here is named to
// set that trap.
TEST_F(Admin, ExistenceTestsAnswerForTheExactName) {
    raw_.exec("CREATE DATABASE vardane_admxexact");
    raw_.exec("CREATE TABLE vardane_adm.gradexevent (a INT)");
    // Read as a pattern, a_b also matches a1b, the auto-increment column that stands first. An
    // inexact lookup would therefore answer true for a_b.
    raw_.exec("CREATE TABLE vardane_adm.cols (a1b INT AUTO_INCREMENT PRIMARY KEY, a_b INT)");
    EXPECT_FALSE(server_->DBExist("vardane_adm_exact"));
    EXPECT_TRUE(server_->DBExist("vardane_admxexact"));
    EXPECT_FALSE(server_->TableExist("grade_event"));
    EXPECT_TRUE(server_->TableExist("gradexevent"));
    EXPECT_TRUE(server_->TableExist(" GradeXEvent "));  // folded in the case-insensitive mode
    EXPECT_FALSE(server_->IsAutoIncrement("a_b", "cols"));
    EXPECT_TRUE(server_->IsAutoIncrement("a1b", "cols"));
    // An empty name, or one that is only blanks, is answered with false and brings no report.
    EXPECT_FALSE(server_->DBExist(""));
    EXPECT_FALSE(server_->TableExist("  "));
    // The listing calls keep their patterns.
    const Value listed = server_->ListTables("grade_event");
    // Fatal because the next line reads an element. Positions in a Value list count from 1, so
    // listed[1] is the first name.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[1], Value("gradexevent"));
    // The first underscore is escaped and must match itself; the last is a wildcard standing for
    // the final t of vardane_admxexact.
    EXPECT_EQ(server_->ListDBs("vardane\\_admxexac_").size(), 1u);
    // With both tables present the exact name is found, so the false answer above came from the
    // table being absent and not from the underscore.
    raw_.exec("CREATE TABLE vardane_adm.grade_event (a INT)");
    EXPECT_TRUE(server_->TableExist("grade_event"));
    EXPECT_TRUE(seen_.empty());
}

// Patterns holding quotes and whole statements must arrive as text to match. The connection is
// opened with CLIENT_MULTI_STATEMENTS on purpose: without it the server would reject a second
// statement anyway, and the test could pass even if a quote ended the literal early.
TEST_F(Admin, ListingPatternsAreValuesNotSql) {
    const ServerAddress& a = Address();
    auto multi = TVardaneSrv::New(a.host, a.user, a.password, a.port, CLIENT_MULTI_STATEMENTS, "vardane_adm",
                                  RecordInto(seen_));
    ASSERT_FALSE(multi->lError);
    // An apostrophe alone would be a syntax error if it were not escaped. The expected outcome is
    // an empty list with nothing reported.
    EXPECT_EQ(multi->ListDBs("it's").size(), 0u);
    EXPECT_EQ(multi->ListDBs("x'; CREATE DATABASE vardane_adm_p; -- ").size(), 0u);
    EXPECT_EQ(multi->ListTables("x'; CREATE TABLE vardane_adm.pw (a INT); -- ").size(), 0u);
    EXPECT_FALSE(multi->DBExist("it's"));
    EXPECT_TRUE(multi->Execute("DO 1"));  // the connection is in step
    EXPECT_TRUE(seen_.empty());
    // Asked over the other connection, so the proof that neither the database nor the table was
    // created does not depend on the listing calls being tested.
    EXPECT_EQ(raw_.scalar("SHOW DATABASES LIKE 'vardane\\_adm\\_p'"), "");
    EXPECT_EQ(raw_.scalar("SHOW TABLES FROM vardane_adm LIKE 'pw'"), "");
}

// The field list's pattern goes to the server as the command's own argument, not escaped:
// "%" and "_" are wildcards, a backslash makes the next character plain, a quote is a quote.
TEST_F(Admin, FieldListPatternIsTheCommandsOwnArgument) {
    // The columns are chosen to tell the readings of a pattern apart: a_c and abc both fit a_c as
    // a wildcard, only the first fits the escaped form, and it's holds a quote that must be passed
    // on unchanged.
    raw_.exec("CREATE TABLE vardane_adm.fl (a_c INT, abc INT, `it's` INT, other INT)");
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a_c", {"a_c", "abc"}},
        {"a\\_c", {"a_c"}},
        {"it's", {"it's"}},
        {"%", {"a_c", "abc", "it's", "other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // StoredResult owns the result and releases it at the end of each round, also when the
        // fatal check below leaves the test.
        const StoredResult fields(MYSQLLISTFIELDS(server_->hMysql(), "fl", c.pattern));
        ASSERT_TRUE(fields);
        std::vector<std::string> names;
        for (const FieldStructure& f : MYSQLRESULTSTRUCTURE(fields.get(), true, server_->hMysql())) names.push_back(f.name);
        EXPECT_EQ(names, c.names);
    }
    EXPECT_TRUE(server_->Execute("DO 1"));  // the connection is in step
    EXPECT_TRUE(seen_.empty());
}

// Each method that writes a name into a statement is given one that is no plain identifier. Three
// things must then hold: the call returns its failure value, nothing reaches the server, and
// exactly one internal report is made. A method added to the class that writes a name belongs in
// this list.
TEST_F(Admin, NamesThatAreNotPlainIdentifiersAreRefusedAndNothingIsSent) {
    const ServerAddress& a = Address();
    // The target of the DROP hidden in one of the names below. It has to exist, or its survival at
    // the end would prove nothing.
    raw_.exec("CREATE DATABASE vardane_adm_pq");
    raw_.exec("CREATE TABLE vardane_adm.t (a INT)");
    auto multi = TVardaneSrv::New(a.host, a.user, a.password, a.port, CLIENT_MULTI_STATEMENTS, "vardane_adm",
                                  RecordInto(seen_));
    ASSERT_FALSE(multi->lError);
    TVardaneSrv& s = *multi;
    // A label for messages and a call that checks its own return value, since failure looks
    // different from method to method: false, 0, nil, an empty list or the given fallback.
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"DBCreate a; b", [&] { EXPECT_FALSE(s.DBCreate("a; b")); }},
        {"DBCreate pq2; drop", [&] { EXPECT_FALSE(s.DBCreate("vardane_adm_pq2; drop database vardane_adm_pq")); }},
        {"DBCreate charset", [&] { EXPECT_FALSE(s.DBCreate("vardane_adm_c", true, "utf8mb4; DROP DATABASE x")); }},
        {"DBCreate collation", [&] { EXPECT_FALSE(s.DBCreate("vardane_adm_c", true, "utf8mb4", "x y")); }},
        {"DeleteDB", [&] { EXPECT_FALSE(s.DeleteDB("vardane_adm_pq; x")); }},
        {"DeleteTables text", [&] { EXPECT_FALSE(s.DeleteTables("t1, t2")); }},
        {"DeleteTables list", [&] { EXPECT_FALSE(s.DeleteTables(Value{"t", "t2 x"})); }},
        {"DeleteTables number", [&] { EXPECT_FALSE(s.DeleteTables(Value(5))); }},
        {"ChangeEngine engine", [&] { EXPECT_FALSE(s.ChangeEngine("t", "InnoDB; DROP TABLE t")); }},
        {"ChangeEngine table", [&] { EXPECT_FALSE(s.ChangeEngine("t x", "InnoDB")); }},
        {"ChangeEngineAll", [&] { s.ChangeEngineAll("InnoDB, x"); }},
        {"Compact", [&] { s.Compact("t; DROP TABLE t"); }},
        {"GetAutoIncrement", [&] { EXPECT_EQ(s.GetAutoIncrement("t'"), Value(0)); }},
        {"IsAutoIncrement", [&] { EXPECT_FALSE(s.IsAutoIncrement("a", "t;")); }},
        {"TableStructure", [&] { EXPECT_TRUE(s.TableStructure("t*").empty()); }},
        {"GetRowsFromTable", [&] { EXPECT_TRUE(s.GetRowsFromTable("t WHERE 1").isNil()); }},
        {"LastDownData", [&] { EXPECT_EQ(s.LastDownData("t", "a, (SELECT 1)", 9), Value(9)); }},
        {"CreateTable table", [&] { EXPECT_FALSE(s.CreateTable("t9; x", idAndName())); }},
        {"CreateTable column",
         [&] { EXPECT_FALSE(s.CreateTable("t9", Value(ArrayData{Value{"a b", "C", 5, 0, Value(), Value()}}))); }},
        {"CreateTable key", [&] { EXPECT_FALSE(s.CreateTable("t9", idAndName(), "id)")); }},
        {"CreateIndex column", [&] { EXPECT_FALSE(s.CreateIndex("ix", "t", Value{"a)"})); }},
        {"CreateIndex name", [&] { EXPECT_FALSE(s.CreateIndex("i x", "t", Value{"a"})); }},
        {"DeleteIndex", [&] { EXPECT_FALSE(s.DeleteIndex("ix ON t; x", "t")); }},
        {"Update table", [&] { EXPECT_FALSE(s.Update("t x", Value{"a"}, Value{1})); }},
        {"Update column", [&] { EXPECT_FALSE(s.Update("t", Value{"a = 1, a"}, Value{1})); }},
        // (A grant's database is written quoted: a backslash is what no such name can hold.)
        {"AddUser database", [&] { EXPECT_FALSE(s.AddUser("localhost", "u", "p", "db\\`; x")); }},
        {"RevokePrivileges database", [&] { EXPECT_FALSE(s.RevokePrivileges("localhost", "u", "a\\ b")); }},
    };
    for (const Case& c : cases) {
        seen_.clear();
        // Reading the counter is a statement as well and counts itself. If the first reading gives
        // 12, the second gives 13 when the call sent nothing and 14 or more when it sent
        // something.
        const long before = Questions(s.hMysql());
        c.call();
        EXPECT_EQ(Questions(s.hMysql()), before + 1) << c.what;  // only the reading itself
        ASSERT_EQ(seen_.size(), 1u) << c.what;
        EXPECT_EQ(seen_[0].number, kNotAnIdentifier) << c.what;
        EXPECT_TRUE(seen_[0].internal) << c.what;
        // The recorder writes "<nil>" when a report carries no text, so this demands that the
        // report comes with a text.
        EXPECT_NE(seen_[0].extra, "<nil>") << c.what;
    }
    EXPECT_EQ(raw_.scalar("SHOW DATABASES LIKE 'vardane\\_adm\\_pq'"), "vardane_adm_pq");
    EXPECT_EQ(raw_.scalar("SHOW TABLES FROM vardane_adm LIKE 't'"), "t");
}

// OPTIMIZE TABLE succeeds as a statement even when a table cannot be handled, and puts the error
// in a row of its result. Compact has to read those rows to notice, and reports them under the
// library's own number, marked internal.
TEST_F(Admin, CompactReportsTheServersErrorRows) {
    raw_.exec("CREATE TABLE vardane_adm.t (a INT)");
    raw_.exec("CREATE VIEW vardane_adm.v AS SELECT a FROM vardane_adm.t");
    server_->Compact("nosuch");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kServerRefusedRow);
    EXPECT_TRUE(seen_[0].internal);
    // The row's message must be passed on in the extra value, since the shared number alone does
    // not say which table failed or why.
    EXPECT_NE(seen_[0].extra.find("nosuch"), std::string::npos) << seen_[0].extra;
    EXPECT_NE(seen_[0].extra.find("doesn't exist"), std::string::npos) << seen_[0].extra;
    seen_.clear();
    server_->Compact("v");  // a view named on its own is the server's to judge
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kServerRefusedRow);
    seen_.clear();
    server_->Compact("t");
    EXPECT_TRUE(seen_.empty());
    // A further statement works only if Compact has read its whole result; rows left on the
    // connection would put it out of step.
    EXPECT_TRUE(server_->Execute("DO 1"));
}

// The failing table t2 stands between two good ones, so work on t3 shows that the run went on
// after the failure. The view v must not appear among the statements, although it is listed in the
// same database.
TEST_F(Admin, EnginesAndOptimisingTakeBaseTablesOnlyAndGoOnAfterAFailure) {
    raw_.exec("CREATE TABLE vardane_adm.t1 (a INT) ENGINE = InnoDB");
    // A table that refers to itself by a foreign key cannot leave InnoDB.
    raw_.exec("CREATE TABLE vardane_adm.t2 (id INT PRIMARY KEY, parent INT, FOREIGN KEY (parent) REFERENCES "
              "vardane_adm.t2 (id)) ENGINE = InnoDB");
    raw_.exec("CREATE TABLE vardane_adm.t3 (a INT) ENGINE = InnoDB");
    raw_.exec("CREATE VIEW vardane_adm.v AS SELECT a FROM vardane_adm.t1");
    StatementLog log(server_->hMysql());
    log.fresh();

    server_->ChangeEngineAll("Aria");
    EXPECT_EQ(engine("t1"), "Aria");
    EXPECT_EQ(engine("t2"), "InnoDB");
    EXPECT_EQ(engine("t3"), "Aria");
    // One failure gives one report, and it is the server's own error rather than an internal one,
    // because here the ALTER statement itself fails.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_FALSE(seen_[0].internal);
    // The log also holds whatever was sent to list the tables, so only the ALTER statements are
    // picked out. Their order is checked as well as their number.
    std::vector<std::string> alters;
    for (const std::string& s : log.fresh())
        if (s.rfind("ALTER", 0) == 0) alters.push_back(s);
    EXPECT_EQ(alters, (std::vector<std::string>{"ALTER TABLE t1 ENGINE = aria", "ALTER TABLE t2 ENGINE = aria",
                                                "ALTER TABLE t3 ENGINE = aria"}));

    // Optimising: a table locked by another connection fails (lock wait), the others go on.
    seen_.clear();
    // A second connection is needed because a lock does not hinder the session that owns it.
    // Naming the database here lets LOCK TABLES use the bare name t2.
    RawConnection locker("vardane_adm");
    locker.exec("LOCK TABLES t2 WRITE");
    // Limits the wait for t2 to one second. The server's default is far longer and would leave the
    // test hanging.
    ASSERT_TRUE(server_->Execute("SET SESSION lock_wait_timeout = 1"));
    server_->Compact();
    locker.exec("UNLOCK TABLES");
    std::vector<std::string> optimized;
    for (const std::string& s : log.fresh())
        if (s.rfind("OPTIMIZE", 0) == 0) optimized.push_back(s);
    // The statement for t2 is in the log although it failed, since it was sent and then timed out.
    EXPECT_EQ(optimized, (std::vector<std::string>{"OPTIMIZE TABLE t1", "OPTIMIZE TABLE t2", "OPTIMIZE TABLE t3"}));
    EXPECT_EQ(seen_.size(), 1u);

    // With the lock gone the same call is silent. Table t2 is still InnoDB, for which the server
    // answers OPTIMIZE with a note, so this also shows that rows which are no errors are not
    // reported.
    seen_.clear();
    server_->Compact();
    EXPECT_TRUE(seen_.empty());
}

// A listed name gets the same identifier check as one passed in by a caller. The table b-2 is
// reported under its name and left alone, while the tables on either side of it are still changed.
TEST_F(Admin, ListedNamesThatAreNotPlainAreReportedAndSkipped) {
    raw_.exec("CREATE TABLE vardane_adm.a1 (a INT) ENGINE = InnoDB");
    raw_.exec("CREATE TABLE vardane_adm.`b-2` (a INT) ENGINE = InnoDB");
    raw_.exec("CREATE TABLE vardane_adm.c3 (a INT) ENGINE = InnoDB");
    server_->ChangeEngineAll("Aria");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kNotAnIdentifier);
    EXPECT_EQ(seen_[0].extra, "b-2");
    EXPECT_EQ(engine("a1"), "Aria");
    EXPECT_EQ(engine("b-2"), "InnoDB");
    EXPECT_EQ(engine("c3"), "Aria");
    seen_.clear();
    // Compact follows the same rule: one report for b-2, and none for the two plain tables.
    server_->Compact();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kNotAnIdentifier);
}

// Finding out that there are no tables takes a statement, so the log need not be empty. What must
// be absent is an ALTER or OPTIMIZE with no table to name.
TEST_F(Admin, EnginesAndOptimisingOnAnEmptyDatabaseSendNothing) {
    StatementLog log(server_->hMysql());
    log.fresh();
    server_->ChangeEngineAll("Aria");
    server_->Compact();
    for (const std::string& s : log.fresh()) {
        EXPECT_NE(s.rfind("ALTER", 0), 0u) << s;
        EXPECT_NE(s.rfind("OPTIMIZE", 0), 0u) << s;
    }
    EXPECT_TRUE(seen_.empty());
}

// Structure faults are caught before anything is sent, each with its own number. Faults in the
// entries count as ordinary reports, while a key that names no column is marked internal.
TEST_F(Admin, CreateTableChecksTheStructureFirst) {
    // The three names are passed on as primary key, unique key and auto-increment column. An empty
    // Value leaves that one out.
    struct Case {
        const char* what;
        Value structure, primary, unique, autoInc;
        long number;
        bool internal;
    };
    const Value good = idAndName();
    // The second case has two faults, an entry with only two elements and a key that is no column.
    // Expecting kStructureRowShort fixes the order: entries are checked before keys.
    const Case cases[] = {
        {"short entry", Value(ArrayData{Value{"id", "N", 10, 0, true}}), "id", Value(), Value(), kStructureRowShort, false},
        {"short entry first, before a bad key",
         Value{Value{"id", "N", 10, 0, true, Value()}, Value{"x", "C"}}, "nosuch", Value(), Value(),
         kStructureRowShort, false},
        {"not-null not logical", Value(ArrayData{Value{"id", "N", 10, 0, "yes", Value()}}), Value(), Value(), Value(),
         kStructureNotNull, false},
        {"primary key", good, "nosuch", Value(), Value(), kPrimaryKeyNotField, true},
        {"unique key", good, "id", "nosuch", Value(), kUniqueKeyNotField, true},
        {"auto-increment", good, "id", Value(), "nosuch", kAutoIncrementNotField, true},
    };
    for (const Case& c : cases) {
        seen_.clear();
        const long before = Questions(server_->hMysql());
        EXPECT_FALSE(server_->CreateTable("t", c.structure, c.primary, c.unique, c.autoInc)) << c.what;
        EXPECT_EQ(Questions(server_->hMysql()), before + 1) << c.what;
        ASSERT_EQ(seen_.size(), 1u) << c.what;
        EXPECT_EQ(seen_[0].number, c.number) << c.what;
        EXPECT_EQ(seen_[0].internal, c.internal) << c.what;
    }
    // None of the refused calls may have left a table behind.
    EXPECT_FALSE(server_->TableExist("t"));

    // Without the check the server judges: a key that is no column is refused by it.
    seen_.clear();
    // The last argument switches the check off and the one before it keeps IF NOT EXISTS. The same
    // bad key now gets as far as the server, so the report is no longer internal.
    EXPECT_FALSE(server_->CreateTable("t", good, "nosuch", Value(), Value(), Value(), true, false));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_FALSE(seen_[0].internal);
    // Short entries without the check: the missing elements are nil.
    seen_.clear();
    // With the check off, three elements or even two are enough: a has no default or flag, and b
    // has no width either, which a date does not need.
    EXPECT_TRUE(server_->CreateTable("short", Value{Value{"a", "C", 10}, Value{"b", "D"}}, Value(), Value(), Value(),
                                     Value(), true, false));
    EXPECT_FALSE(server_->CreateTable("empty_entry", Value(ArrayData{Value::array()}), Value(), Value(), Value(), Value(), true,
                                      false));
    ASSERT_EQ(seen_.size(), 1u);  // an entry without a name has no plain identifier
    EXPECT_EQ(seen_[0].number, kNotAnIdentifier);
}

// An error from an earlier call must not influence how the next table is built. The empty
// statement leaves one behind, and the CREATE TABLE after it still has to carry its unique key.
TEST_F(Admin, CreateTableKeepsItsUniqueKeyAfterAnEarlierError) {
    EXPECT_FALSE(server_->SqlQuery(""));  // internal error 9006, reported
    ASSERT_EQ(seen_.size(), 1u);
    const Value structure{Value{"id", "N", 6, 0, false, Value()}, Value{"code", "C", 8, 0, Value(), Value()},
                          Value{"note", "M", 0, 0, Value(), "dropped"}};
    // Table and key names come in mixed case and are matched to the lower-case columns after
    // folding. The blanks round the options are harmless.
    EXPECT_TRUE(server_->CreateTable("Codes", structure, "ID", "Code", Value(), " ENGINE = Aria "));
    // Still the one report from the empty statement, so the creation added none.
    EXPECT_EQ(seen_.size(), 1u);
    EXPECT_EQ(raw_.scalar("SELECT non_unique FROM information_schema.statistics WHERE table_schema = 'vardane_adm' AND "
                          "table_name = 'codes' AND index_name = 'code'"),
              "0");
    EXPECT_EQ(engine("codes"), "Aria");
    // The primary key column is NOT NULL although its entry says false; a text gets no default.
    EXPECT_EQ(raw_.scalar("SELECT is_nullable FROM information_schema.columns WHERE table_schema = 'vardane_adm' AND "
                          "table_name = 'codes' AND column_name = 'id'"),
              "NO");
    EXPECT_EQ(raw_.scalar("SELECT column_default FROM information_schema.columns WHERE table_schema = 'vardane_adm' "
                          "AND table_name = 'codes' AND column_name = 'note'"),
              "NULL");

    // No column entries: the options text carries the definition.
    StatementLog log(server_->hMysql());
    log.fresh();
    // With an empty structure no column list in parentheses is written and the options follow the
    // table name directly. They are folded like names, so Codes becomes codes and finds the table
    // created above.
    EXPECT_TRUE(server_->CreateTable("copy", Value::array(), Value(), Value(), Value(), "LIKE Codes"));
    EXPECT_EQ(log.fresh().back(), "CREATE TABLE  IF NOT EXISTS copy like codes;");
    EXPECT_TRUE(server_->TableExist("copy"));
}

// After name, table and columns come the kind and the method. Kind 0 is a plain index, 1 unique, 2
// fulltext, 3 spatial and 4 the primary key; method 0 writes no clause. The refused values 5, -1
// and 4 lie just outside these ranges.
TEST_F(Admin, CreateIndexRefusesWhatItCannotWrite) {
    raw_.exec("CREATE TABLE vardane_adm.t (a INT, b VARCHAR(10))");
    struct Case {
        const char* what;
        Value columns;
        long kind, method;
    };
    // A column may be given as a pair with its sort order, where 2 stands for DESC, so 3 is
    // refused. A bare text is refused as well: even one column has to come in a list.
    const Case cases[] = {
        {"no columns", Value::array(), 0, 0}, {"not a list", Value("a"), 0, 0},
        {"kind", Value{"a"}, 5, 0},            {"negative kind", Value{"a"}, -1, 0},
        {"method", Value{"a"}, 0, 4},          {"sort order", Value(ArrayData{Value{"a", 3}}), 0, 0},
    };
    for (const Case& c : cases) {
        seen_.clear();
        const long before = Questions(server_->hMysql());
        EXPECT_FALSE(server_->CreateIndex("ix", "t", c.columns, c.kind, c.method)) << c.what;
        EXPECT_EQ(Questions(server_->hMysql()), before + 1) << c.what;
        ASSERT_EQ(seen_.size(), 1u) << c.what;
        EXPECT_EQ(seen_[0].number, kBadArgument) << c.what;
    }
    seen_.clear();
    // These build on each other: ip is made as the primary key, so it is dropped through the flag,
    // with no name given, and ih is dropped by its name. Dropping ih a second time then fails at
    // the server, which is why that report is not internal.
    EXPECT_TRUE(server_->CreateIndex("ih", "t", Value{"b"}, 0, 2));
    EXPECT_TRUE(server_->CreateIndex("ip", "t", Value{"a"}, 4));
    EXPECT_TRUE(server_->DeleteIndex(Value(), "t", true));
    EXPECT_TRUE(server_->DeleteIndex("ih", "T"));
    EXPECT_FALSE(server_->DeleteIndex("ih", "t"));  // gone: the server says so
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_FALSE(seen_[0].internal);
}

// The lookup needs both a table name and a current database. An empty table name simply gives 0,
// whereas a missing database also brings an internal report.
TEST_F(Admin, AutoIncrementValueNeedsATableAndADatabase) {
    EXPECT_EQ(server_->GetAutoIncrement(""), Value(0));
    EXPECT_TRUE(seen_.empty());
    // An empty database name connects without choosing one, which is the state both following
    // calls need.
    auto none = Connect("", RecordInto(seen_));
    EXPECT_EQ(none->GetAutoIncrement("t"), Value(0));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kNoDatabase);
    EXPECT_TRUE(seen_[0].internal);
    seen_.clear();
    // Without a current database a table list is refused by the server, and reported.
    EXPECT_EQ(none->ListTables().size(), 0u);
    ASSERT_EQ(seen_.size(), 1u);
    // 1046 is the server's own error for no database selected. ListTables leaves this judgement to
    // the server, while GetAutoIncrement above decides it before asking.
    EXPECT_EQ(seen_[0].number, 1046);
}

// The two failures differ in what they leave behind. An empty name is refused at once and cDBName
// stays as it was; a name the server rejects clears cDBName. A later successful call sets it
// again.
TEST_F(Admin, SelectDatabase) {
    EXPECT_FALSE(server_->SelectDB(""));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kEmptyDatabaseName);
    EXPECT_EQ(server_->cDBName, Value("vardane_adm"));
    EXPECT_FALSE(server_->SelectDB("vardane_adm_nosuch"));
    EXPECT_EQ(server_->cDBName, Value(""));
    EXPECT_TRUE(server_->SelectDB("vardane_adm"));
    EXPECT_EQ(server_->cDBName, Value("vardane_adm"));
    EXPECT_EQ(seen_.size(), 2u);
}

// LastDownData returns the greatest value of a column, or the fallback if there is no row. Without
// a fallback, and with an empty table name, the answer is nil and nothing is reported.
TEST_F(Admin, LastDownDataOfAnEmptyTableIsTheFallback) {
    raw_.exec("CREATE TABLE vardane_adm.t (a INT, s VARCHAR(10))");
    EXPECT_EQ(server_->LastDownData("t", "a", "none"), Value("none"));
    EXPECT_TRUE(server_->LastDownData("", "a").isNil());
    // The row of NULLs is there because NULL sorts last in descending order and so must not be
    // taken for the greatest value. The other two rows have their maxima in different places:
    // 2147483647 in the first, zz in the second.
    raw_.exec("INSERT INTO vardane_adm.t VALUES (2147483647, 'b'), (3, 'zz'), (NULL, NULL)");
    EXPECT_EQ(server_->LastDownData("t", "a"), Value(2147483647));
    EXPECT_EQ(server_->LastDownData("T", "S"), Value("zz"));
    EXPECT_TRUE(seen_.empty());
}

// With case-sensitive names switched on, DBCreate, DBExist and DeleteDB write the letters as given
// and only trim the blanks. Compact is the exception and still lowers its table name.
TEST_F(Admin, CaseSensitiveModeKeepsTheCaseOfNamesButCompactLowersIt) {
    // The mode is set through a free function and not on server_, so a new fixture would not reset
    // it. A destructor puts it back even when a fatal assertion leaves the test early.
    struct Restore {
        ~Restore() { V_SETCASESENSITIVE(Value(false)); }
    } restore;
    // The call returns the mode that was in force before, so this also confirms that the test
    // began in the case-insensitive mode.
    ASSERT_FALSE(V_SETCASESENSITIVE(Value(true)));
    StatementLog log(server_->hMysql());
    EXPECT_TRUE(server_->DBCreate(" Vardane_Adm_Case "));
    EXPECT_EQ(log.fresh().back(), "CREATE DATABASE IF NOT EXISTS Vardane_Adm_Case");
    EXPECT_TRUE(server_->DBExist("Vardane_Adm_Case"));
    EXPECT_TRUE(server_->DeleteDB("Vardane_Adm_Case", true));
    EXPECT_EQ(log.fresh().back(), "DROP DATABASE  IF EXISTS Vardane_Adm_Case");
    // The table is created in small letters because that is the name Compact will write for
    // "MixedT".
    raw_.exec("CREATE TABLE vardane_adm.mixedt (a INT)");
    server_->Compact("MixedT");
    EXPECT_EQ(log.fresh().back(), "OPTIMIZE TABLE mixedt");
    EXPECT_TRUE(seen_.empty());
}

// Calls that change the session's sql_mode for one statement put it back however they are
// left: a handler that abandons the step, or an error callback that throws. A strict session
// then still refuses a value that does not fit.
TEST_F(Admin, SessionModeComesBackWhenAReportLeavesTheCall) {
    // Two characters wide, so that inserting abc is refused in strict mode but would be cut short
    // and accepted without it.
    raw_.exec("CREATE TABLE vardane_adm.narrow (c CHAR(2))");
    // A type of its own for the exception, so the handler below catches what the callback threw
    // and nothing else.
    struct Left {};
    struct Call {
        const char* name;
        std::function<void(TVardaneSrv&)> run;
    };
    // Both calls change sql_mode for a statement of their own and then run into an error while the
    // change is in force, which is the moment the test is about.
    const Call calls[] = {
        {"CreateInfo of a missing table", [](TVardaneSrv& s) { (void)s.CreateInfo("no_such"); }},
        {"AddUser without a password, for a missing account",
         [](TVardaneSrv& s) { (void)s.AddUser(Address().host, "vardane_adm_nobody"); }},
    };
    for (const Call& call : calls) {
        // The two ways out are tried for each call, on a new connection each time, so a mode left
        // wrong by one round cannot affect the next.
        for (const bool byCallback : {false, true}) {
            SCOPED_TRACE(std::string(call.name) + (byCallback ? ", a callback that throws" : ", an abandoning handler"));
            // Stays empty for the round with the abandoning handler, where AbandonOnError takes
            // care of the error instead of a callback.
            TVardaneSrv::ErrorCallback leave;
            if (byCallback) leave = [](TVardaneSrv&, long, bool, const Value&) { throw Left{}; };
            auto s = Connect("vardane_adm", leave);
            ASSERT_FALSE(s->lError);
            // A known mode that differs from an empty one, so the comparison afterwards can tell
            // whether it was put back.
            ASSERT_TRUE(s->Execute("SET SESSION sql_mode = 'STRICT_ALL_TABLES'"));
            bool left = false;
            if (byCallback) {
                try {
                    call.run(*s);
                } catch (const Left&) {
                    left = true;
                }
            } else {
                // A value in the result means that the step was abandoned; without an error there
                // would be none.
                left = AbandonOnError([&] { call.run(*s); }).has_value();
            }
            // Guards the meaning of the test: had the call finished normally, a correct mode
            // afterwards would say nothing about leaving halfway.
            ASSERT_TRUE(left);
            EXPECT_EQ(ScalarOn(s->hMysql(), "SELECT @@SESSION.sql_mode"), "STRICT_ALL_TABLES");
            std::vector<Reported> seen;
            // Replaces the callback that throws, so the refusal expected next is recorded and does
            // not leave the test as an exception.
            s->bOnError = RecordInto(seen);
            EXPECT_FALSE(s->Execute("INSERT INTO narrow VALUES ('abc')"));
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].number, 1406);  // data too long
            EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_adm.narrow"), "0");
        }
    }
}

// A callback may be made from a function that takes the step and further values, or from one that
// takes the step alone. The caller passes the same arguments either way, and for the second form
// the extra ones are dropped.
TEST(ProgressCallback, CarriesAStepAndFurtherValues) {
    std::vector<std::string> calls;
    ProgressCallback full([&](long step, Args more) {
        std::string c = std::to_string(step);
        // Texts are added as they are and numbers in plain form, so the step 2 with member, 40 and
        // 3 becomes "2,member,40,3".
        for (const Value& v : more) c += "," + (v.isText() ? v.asText() : NumberPlainText(v));
        calls.push_back(c);
    });
    full(2, {"member", 40, 3});
    full(3, {"score", 120, 7});
    ProgressCallback stepOnly([&](long step) { calls.push_back("only " + std::to_string(step)); });
    stepOnly(2, {"member", 40, 3});
    stepOnly(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"2,member,40,3", "3,score,120,7", "only 2", "only 1"}));
    // A callback made from nothing tests as false, so code can ask whether there is one before
    // calling it.
    EXPECT_FALSE(ProgressCallback());
}

// Tables and databases whose names differ only in letter case (the server keeps them apart):
// in the case-insensitive mode a name that folding changes reaches the object of exactly that
// name where there is one, never the folded one beside it; a name with no object of its own
// is folded as before.
class CaseNames : public Admin {
protected:
    // The base set-up has to run first, since it creates vardane_adm. The twins then get different
    // contents, so a call that reaches the wrong one shows: T has an auto-increment key and t has
    // none, T holds 10 and 20 where t holds 1, 2 and 3, and the two databases hold 7 and 8.
    void SetUp() override {
        Admin::SetUp();
        raw_.exec("CREATE TABLE vardane_adm.T (id INT AUTO_INCREMENT PRIMARY KEY, n INT) ENGINE = InnoDB");
        raw_.exec("CREATE TABLE vardane_adm.t (id INT PRIMARY KEY, n INT) ENGINE = InnoDB");
        raw_.exec("INSERT INTO vardane_adm.T VALUES (1, 10), (2, 20)");
        raw_.exec("INSERT INTO vardane_adm.t VALUES (1, 1), (2, 2), (3, 3)");
        raw_.exec("CREATE TABLE vardane_adm.Only (a INT)");  // no table `only` beside it
        raw_.exec("CREATE DATABASE vardane_adm_CaseDB");
        raw_.exec("CREATE DATABASE vardane_adm_casedb");
        raw_.exec("CREATE TABLE vardane_adm_CaseDB.T (id INT PRIMARY KEY, n INT)");
        raw_.exec("CREATE TABLE vardane_adm_casedb.t (id INT PRIMARY KEY, n INT)");
        raw_.exec("INSERT INTO vardane_adm_CaseDB.T VALUES (1, 7)");
        raw_.exec("INSERT INTO vardane_adm_casedb.t VALUES (1, 8)");
    }
    // The rows of the lower-case table, which no call below may change.
    std::vector<std::vector<std::string>> lower() { return raw_.rows("SELECT id, n FROM vardane_adm.t ORDER BY id"); }
    std::string upper(const std::string& sql) { return raw_.scalar(sql); }
};

// Runs one method after another on the upper-case object and looks at the lower-case twin after
// each, so a failure names the call that strayed. The order matters: the inserted row 5 makes the
// count 3 and the greatest id 5, DeleteTables comes after the last use of T, and the database is
// deleted only once AddUser has used it.
TEST_F(CaseNames, EachMethodReachesTheObjectOfTheNameAsGiven) {
    ASSERT_FALSE(V_SETCASESENSITIVE());  // names are folded
    TVardaneSrv& s = *server_;
    StatementLog log(s.hMysql());
    // Taken before the first call and compared after each, so a change to the twin is noticed at
    // the call that made it.
    const auto untouched = lower();
    struct Case {
        const char* what;
        std::function<bool()> call;
        std::string sent;                  // the last statement sent ("": not looked at)
        std::function<bool()> check;       // what the call did to the upper-case object
    };
    // Where a statement is given, it must name the object in the letters passed in. The adding
    // Update turns 20 into 21 in T; had it gone to t, row 2 there would have become 3.
    const Case cases[] = {
        {"Update", [&] { return s.Update("T", Value{"n"}, Value{99}, "id = 1"); }, "UPDATE T SET n = 99 WHERE id = 1",
         [&] { return upper("SELECT n FROM vardane_adm.T WHERE id = 1") == "99"; }},
        {"Update with an add flag", [&] { return s.Update("T", Value{"n"}, Value(ArrayData{Value{1, true}}), "id = 2"); },
         "UPDATE T SET n = n + 1 WHERE id = 2", [&] { return upper("SELECT n FROM vardane_adm.T WHERE id = 2") == "21"; }},
        {"Insert", [&] { return s.Insert("T", Value{"id", "n"}, Value{5, 50}); }, "INSERT INTO T SET id = 5,n = 50",
         [&] { return upper("SELECT n FROM vardane_adm.T WHERE id = 5") == "50"; }},
        {"GetRowsFromTable", [&] { return s.GetRowsFromTable("T") == Value(3); }, "SELECT COUNT(*) FROM T", [] { return true; }},
        {"LastDownData", [&] { return s.LastDownData("T", "id") == Value(5); }, "SELECT id FROM T ORDER BY id DESC LIMIT 1",
         [] { return true; }},
        {"IsAutoIncrement", [&] { return s.IsAutoIncrement("id", "T"); }, "", [] { return true; }},
        {"TableExist of a table without a folded twin", [&] { return s.TableExist("Only"); }, "", [] { return true; }},
        {"CreateIndex", [&] { return s.CreateIndex("ixn", "T", Value{"n"}); }, "ALTER TABLE T ADD INDEX ixn (n) ",
         [&] { return upper("SHOW INDEX FROM vardane_adm.T WHERE Key_name = 'ixn'") == "T"; }},
        {"DeleteIndex", [&] { return s.DeleteIndex("ixn", "T"); }, "DROP INDEX ixn ON T",
         [&] { return upper("SHOW INDEX FROM vardane_adm.T WHERE Key_name = 'ixn'").empty(); }},
        {"ChangeEngine", [&] { return s.ChangeEngine("T", "Aria"); }, "ALTER TABLE T ENGINE = aria",
         [&] { return engine("T") == "Aria"; }},
        {"Compact",
         [&] {
             s.Compact("T");
             return true;
         },
         "OPTIMIZE TABLE T", [] { return true; }},
        {"CreateTable of an existing name", [&] {
             // Only exists, so IF NOT EXISTS makes this do nothing. With the name folded to only,
             // the server would have created a second table, and the check below looks for just
             // that.
             return s.CreateTable("Only", Value(ArrayData{Value{"a", "N", 5, 0, Value(), Value()}}));
         },
         "CREATE TABLE  IF NOT EXISTS Only (a mediumint(5));",
         [&] { return upper("SHOW TABLES FROM vardane_adm LIKE 'only'").empty(); }},
        {"Update in a database named with its letters",
         [&] { return s.Update("vardane_adm_CaseDB.T", Value{"n"}, Value{70}, "id = 1"); },
         "UPDATE vardane_adm_CaseDB.T SET n = 70 WHERE id = 1",
         [&] { return upper("SELECT n FROM vardane_adm_CaseDB.T") == "70" && upper("SELECT n FROM vardane_adm_casedb.t") == "8"; }},
        {"DBExist", [&] { return s.DBExist("vardane_adm_CaseDB"); }, "", [] { return true; }},
        {"DBCreate of an existing name", [&] { return s.DBCreate("vardane_adm_CaseDB"); },
         "CREATE DATABASE IF NOT EXISTS vardane_adm_CaseDB", [] { return true; }},
        {"DeleteTables", [&] { return s.DeleteTables(Value{"Only", "T"}); }, "DROP TABLE Only, T",
         [&] { return upper("SHOW TABLES FROM vardane_adm LIKE 'T'").empty(); }},
        {"AddUser with the create flag",
         [&] { return s.AddUser("localhost", "vardane_adm_caseu", "pw1", "vardane_adm_CaseDB", true, {"SELECT"}); }, "",
         [&] {
             // In a grant the database name is a pattern, so its underscores are stored escaped.
             // The letters of CaseDB must be kept, or the rights would apply to the other
             // database.
             return upper("SELECT GROUP_CONCAT(Db) FROM mysql.db WHERE User = 'vardane_adm_caseu'") ==
                    "vardane\\_adm\\_CaseDB";
         }},
        {"DeleteDB", [&] { return s.DeleteDB("vardane_adm_CaseDB"); }, "DROP DATABASE vardane_adm_CaseDB",
         [&] { return upper("SHOW DATABASES LIKE 'vardane\\_adm\\_CaseDB'").empty(); }},
    };
    // Accounts belong to the server and not to a database, so the fixture's clean-up does not
    // remove this one. It is dropped here in case an earlier run stopped, and again at the end.
    raw_.exec("DROP USER IF EXISTS 'vardane_adm_caseu'@'localhost'");
    for (const Case& c : cases) {
        log.fresh();
        EXPECT_TRUE(c.call()) << c.what;
        const std::vector<std::string> sent = log.fresh();
        // Cases with no expected text are judged by their result and their check alone.
        if (!c.sent.empty()) {
            ASSERT_FALSE(sent.empty()) << c.what;
            EXPECT_EQ(sent.back(), c.sent) << c.what;
        }
        EXPECT_TRUE(c.check()) << c.what;
        EXPECT_EQ(lower(), untouched) << c.what;
        EXPECT_EQ(engine("t"), "InnoDB") << c.what;
    }
    // The databases are compared at the end only: the twin of the deleted one must still exist
    // with its 8 unchanged.
    EXPECT_EQ(raw_.scalar("SHOW DATABASES LIKE 'vardane\\_adm\\_casedb'"), "vardane_adm_casedb");
    EXPECT_EQ(raw_.scalar("SELECT n FROM vardane_adm_casedb.t"), "8");
    EXPECT_EQ(raw_.scalar("SHOW TABLES FROM vardane_adm LIKE 'only'"), "");
    EXPECT_TRUE(seen_.empty());
    raw_.exec("DROP USER IF EXISTS 'vardane_adm_caseu'@'localhost'");
}

// Three situations are told apart: a name that folding changes and that has no object of its own,
// a name already in small letters, and the case-sensitive mode.
TEST_F(CaseNames, ANameWithoutAnObjectOfItsOwnIsFoldedAndNoLookupIsMadeForAFoldedName) {
    StatementLog log(server_->hMysql());
    // Only `t` answers to "Low" folded: the case-insensitive mode reaches it.
    raw_.exec("CREATE TABLE vardane_adm.low (id INT PRIMARY KEY, n INT)");
    raw_.exec("INSERT INTO vardane_adm.low VALUES (1, 1)");
    EXPECT_TRUE(server_->Update("LOW", Value{"n"}, Value{4}, "id = 1"));
    // Only the last statement is checked here, because LOW differs from its folded form and so is
    // looked up first.
    EXPECT_EQ(log.fresh().back(), "UPDATE low SET n = 4 WHERE id = 1");
    EXPECT_EQ(raw_.scalar("SELECT n FROM vardane_adm.low"), "4");
    // A name that folding leaves as it is costs no lookup.
    EXPECT_TRUE(server_->Update("low", Value{"n"}, Value{5}, "id = 1"));
    const std::vector<std::string> sent = log.fresh();
    // Exactly one statement, the UPDATE itself. An extra lookup for names that are already folded
    // would make this 2.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "UPDATE low SET n = 5 WHERE id = 1");
    // In the case-sensitive mode nothing is folded and nothing is looked up.
    struct Restore {
        // Puts the mode back however the test ends, so later tests start with folded names again.
        ~Restore() { V_SETCASESENSITIVE(Value(false)); }
    } restore;
    V_SETCASESENSITIVE(Value(true));
    EXPECT_FALSE(server_->Update("LOW", Value{"n"}, Value{6}, "id = 1"));  // no table LOW
    ASSERT_EQ(seen_.size(), 1u);
    // 1146 is the server's error for a table that does not exist. LOW went out unchanged, although
    // a table low is there to be found.
    EXPECT_EQ(seen_[0].number, 1146);
    EXPECT_TRUE(server_->Update("T", Value{"n"}, Value{6}, "id = 1"));
    EXPECT_EQ(log.fresh().back(), "UPDATE T SET n = 6 WHERE id = 1");
    EXPECT_EQ(raw_.scalar("SELECT n FROM vardane_adm.t WHERE id = 1"), "1");
}

// Fulltext and spatial indexes have a structure of their own, so a method that contradicts it is
// refused before anything is sent. The one exception is a spatial index asked for with method 3,
// which is what it is anyway.
TEST_F(Admin, FulltextAndSpatialIndexesTakeNoMethodClause) {
    // One column for each kind of index. The point is NOT NULL because the server requires that of
    // a column with a spatial index.
    raw_.exec("CREATE TABLE vardane_adm.g (a INT, p POINT NOT NULL, tx TEXT) ENGINE = InnoDB");
    StatementLog log(server_->hMysql());
    struct Refused {
        long kind, method;
    };
    // Kind 2 is refused with each of the methods 1 to 3, kind 3 only with 1 and 2. The column is
    // chosen to suit the kind, so the method is the only thing wrong.
    for (const Refused r : {Refused{2, 1}, Refused{2, 2}, Refused{2, 3}, Refused{3, 1}, Refused{3, 2}}) {
        seen_.clear();
        log.fresh();
        EXPECT_FALSE(server_->CreateIndex("ix", "g", Value{r.kind == 2 ? "tx" : "p"}, r.kind, r.method))
            << r.kind << "/" << r.method;
        EXPECT_TRUE(log.fresh().empty()) << r.kind << "/" << r.method;
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_[0].number, kBadArgument);
        EXPECT_TRUE(seen_[0].internal);
    }
    seen_.clear();
    // A spatial index is an R-tree: asked for with RTREE, it is made as the server makes it.
    EXPECT_TRUE(server_->CreateIndex("sp", "g", Value{"p"}, 3, 3));
    // The accepted method 3 leaves no USING clause in the text, only the blank before the place
    // where it would stand.
    EXPECT_EQ(log.fresh().back(), "ALTER TABLE g ADD SPATIAL sp (p) ");
    EXPECT_TRUE(server_->CreateIndex("ft", "g", Value{"tx"}, 2, 0));
    EXPECT_EQ(log.fresh().back(), "ALTER TABLE g ADD FULLTEXT ft (tx) ");
    EXPECT_TRUE(server_->CreateIndex("bt", "g", Value{"a"}, 1, 1));
    EXPECT_EQ(log.fresh().back(), "ALTER TABLE g ADD UNIQUE bt (a) USING BTREE");
    // Asks the server what it really built. Sorting by name gives the joined text a fixed order.
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(CONCAT(index_name, ':', index_type) ORDER BY index_name) FROM "
                          "information_schema.statistics WHERE table_schema = 'vardane_adm' AND table_name = 'g'"),
              "bt:BTREE,ft:FULLTEXT,sp:SPATIAL");
    EXPECT_TRUE(seen_.empty());
}

// Options are folded to small letters outside quotes and kept as they are inside. The scan
// therefore has to know where a literal ends, including with a backslash before a quote, a doubled
// quote, and one kind of quote inside the other.
TEST_F(Admin, TableOptionsKeepTheLettersOfTheirLiterals) {
    StatementLog log(server_->hMysql());
    struct Case {
        const char* table;
        const char* options;
        const char* sent;     // the options as they go into the statement
        const char* comment;  // as the server stores it
    };
    // In o3, a scan that took the escaped quote for the end would treat "s ONE" as plain text and
    // send "s one". The doubled quote in o4 tests the same risk for the other way of writing it.
    const Case cases[] = {
        {"o1", " ENGINE=Aria COMMENT='Mixed Case' ", "engine=aria comment='Mixed Case'", "Mixed Case"},
        {"o2", "COMMENT=\"Dq 'In' Case\"", "comment=\"Dq 'In' Case\"", "Dq 'In' Case"},
        {"o3", "COMMENT='It\\'s ONE' ENGINE=InnoDB", "comment='It\\'s ONE' engine=innodb", "It's ONE"},
        {"o4", "COMMENT='Two '' Quotes' ENGINE=InnoDB", "comment='Two '' Quotes' engine=innodb", "Two ' Quotes"},
    };
    for (const Case& c : cases) {
        log.fresh();
        EXPECT_TRUE(server_->CreateTable(c.table, Value(ArrayData{Value{"a", "N", 5, 0, Value(), Value()}}), Value(),
                                         Value(), Value(), c.options))
            << c.options;
        // The options follow the closing parenthesis with no blank between, and the blanks round
        // those of o1 are trimmed.
        EXPECT_EQ(log.fresh().back(), std::string("CREATE TABLE  IF NOT EXISTS ") + c.table + " (a mediumint(5))" +
                                          c.sent + ";");
        EXPECT_EQ(raw_.scalar(std::string("SELECT table_comment FROM information_schema.tables WHERE table_schema = "
                                          "'vardane_adm' AND table_name = '") + c.table + "'"),
                  c.comment);
    }
    EXPECT_EQ(engine("o1"), "Aria");
    EXPECT_TRUE(seen_.empty());
}

// A server without NO_ENGINE_SUBSTITUTION keeps the table's engine and only warns about an
// engine it does not know: the call reports that as the server's error and returns false, the
// same as on a server with the mode.
TEST_F(Admin, ChangeEngineToAnUnknownEngineIsRefusedInEveryMode) {
    raw_.exec("CREATE TABLE vardane_adm.e1 (a INT) ENGINE = InnoDB");
    raw_.exec("CREATE TABLE vardane_adm.e2 (a INT) ENGINE = InnoDB");
    // With the empty mode the server accepts the statement and gives only a warning, so
    // ChangeEngine cannot rely on the statement failing. The other two modes check that the caller
    // sees the same result whatever the setting.
    for (const char* mode : {"", "NO_ENGINE_SUBSTITUTION", "STRICT_ALL_TABLES"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(server_->Execute(std::string("SET SESSION sql_mode = '") + mode + "'"));
        seen_.clear();
        EXPECT_FALSE(server_->ChangeEngine("e1", "NoSuchEngine"));
        ASSERT_EQ(seen_.size(), 1u);
        // 1286 is the server's number for an unknown storage engine. It must arrive as a server
        // error, not an internal one, even where the server merely warned.
        EXPECT_EQ(seen_[0].number, 1286);
        EXPECT_FALSE(seen_[0].internal);
        EXPECT_EQ(engine("e1"), "InnoDB");
        seen_.clear();
        server_->ChangeEngineAll("NoSuchEngine");  // each table's refusal is reported
        // One report for each of the two tables, so the first refusal did not end the run.
        ASSERT_EQ(seen_.size(), 2u);
        EXPECT_EQ(seen_[0].number, 1286);
        EXPECT_EQ(seen_[1].number, 1286);
        EXPECT_EQ(engine("e2"), "InnoDB");
        seen_.clear();
        // A valid engine still works in each mode. Going back to InnoDB afterwards matters for the
        // next round, which expects e1 to start from it.
        EXPECT_TRUE(server_->ChangeEngine("e1", "Aria"));
        EXPECT_EQ(engine("e1"), "Aria");
        EXPECT_TRUE(server_->ChangeEngine("e1", "InnoDB"));
        EXPECT_TRUE(seen_.empty());
    }
}

// A pattern cut off at some fixed length would match the wrong names without any error, so these
// are longer than 255 bytes and are built so that a cut would change the answer.
TEST_F(Admin, ListingPatternsOfAnyLengthAreSentWhole) {
    raw_.exec("CREATE TABLE vardane_adm.listed (a INT)");
    // Over 255 bytes, and so long again once escaped.
    const std::string many(300, '%');
    // Each quote takes two bytes once escaped, so these 200 grow to 400. This reaches a length
    // limit that applies after escaping as well as one before it.
    const std::string quotes(200, '\'');
    struct Case {
        const char* what;
        std::function<Value()> list;
        std::size_t found;
    };
    // The last case shows a cut most clearly: 300 wildcards followed by x match no table here, but
    // without the x at the end they would match listed and give 1.
    const Case cases[] = {
        {"databases", [&] { return server_->ListDBs("vardane\\_adm" + many); }, 1},
        {"tables", [&] { return server_->ListTables("list" + many + "ed"); }, 1},
        {"quotes", [&] { return server_->ListDBs(quotes + "vardane%"); }, 0},
        {"no match", [&] { return server_->ListTables(many + "x"); }, 0},
    };
    for (const Case& c : cases) {
        seen_.clear();
        const Value names = c.list();
        EXPECT_EQ(names.size(), c.found) << c.what;
        EXPECT_TRUE(seen_.empty()) << c.what << ": " << (seen_.empty() ? "" : seen_[0].extra);
    }
    // The number of matches alone would not show which database was found, so the name is compared
    // too.
    EXPECT_EQ(server_->ListDBs("vardane\\_adm" + many)[1], Value("vardane_adm"));
    EXPECT_TRUE(server_->Execute("DO 1"));
}

// Column, key and index names that are SQL words are still names: each statement the server
// object writes quotes them, and plain names stay as they are.
TEST_F(Admin, ColumnsNamedLikeSqlWordsAreWrittenAsNames) {
    // Three of the four columns are reserved words, and between them they serve as the
    // auto-increment primary key, the unique key and an index column. The fourth, plain, is an
    // ordinary name beside them.
    const Value structure{Value{"order", "N", 10, 0, true, Value()}, Value{"desc", "C", 20, 0, Value(), "d"},
                          Value{"group", "N", 6, 0, Value(), Value()}, Value{"plain", "C", 10, 0, Value(), Value()}};
    StatementLog log(server_->hMysql());
    // The report's text is read only if the assertion fails. In that case there should be a report
    // to read, and at() would complain if there were none.
    ASSERT_TRUE(server_->CreateTable("w", structure, "order", "desc", "order")) << seen_.at(0).extra;
    EXPECT_NE(log.fresh().back().find("`order`"), std::string::npos);
    ASSERT_TRUE(server_->Insert("w", Value{"desc", "group", "plain"}, Value{"a", 1, "p"}));
    // The condition is the caller's own SQL, so the test quotes order in it itself. The pair {5,
    // true} adds to the stored 1 and gives the 6 expected below.
    ASSERT_TRUE(server_->Update("w", Value{"group", "desc"}, Value{Value{5, true}, "b"}, "`order` = 1"));
    // In an addition the column's name appears twice, and it has to be quoted on both sides of the
    // equals sign.
    EXPECT_NE(log.fresh().back().find("`group` = `group` + 5"), std::string::npos);
    ASSERT_TRUE(server_->CreateIndex("select", "w", Value{"group", "plain"}));
    ASSERT_TRUE(server_->DeleteIndex("select", "w"));
    EXPECT_EQ(raw_.rows("SELECT `order`, `desc`, `group`, plain FROM vardane_adm.w"),
              (std::vector<std::vector<std::string>>{{"1", "b", "6", "p"}}));
    // Index select was made and dropped again, so only the unique key desc and the primary key
    // remain.
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(index_name ORDER BY index_name) FROM information_schema.statistics "
                          "WHERE table_schema = 'vardane_adm' AND table_name = 'w'"),
              "desc,PRIMARY");
    EXPECT_TRUE(seen_.empty()) << seen_[0].number << " " << seen_[0].extra;

    // A table named like a word, plain and qualified, through every method that writes its name.
    const Value two{Value{"id", "N", 6, 0, false, Value()}, Value{"key", "C", 10, 0, Value(), Value()}};
    ASSERT_TRUE(server_->CreateTable("select", two, "id", Value(), Value()));
    // In a qualified name only the part after the dot is a reserved word, and the name still has
    // to be taken apart there to be quoted properly.
    ASSERT_TRUE(server_->Insert("vardane_adm.select", Value{"id", "key"}, Value{1, "k"}));
    ASSERT_TRUE(server_->Update("select", Value{"id"}, {Value{1, true}}));
    // No index name is given here, so the server chooses one.
    ASSERT_TRUE(server_->CreateIndex(Value(), "select", Value{"key"}));
    EXPECT_TRUE(server_->TableExist("select"));
    EXPECT_EQ(server_->LastDownData("select", "key", "none"), Value("k"));
    EXPECT_TRUE(server_->ChangeEngine("select", "Aria"));
    server_->Compact("select");
    // The id was 1 when inserted and the Update added 1, so 2 shows that both statements reached
    // this table.
    EXPECT_EQ(raw_.rows("SELECT id, `key` FROM vardane_adm.`select`"), (std::vector<std::vector<std::string>>{{"2", "k"}}));
    EXPECT_TRUE(server_->DeleteTables("select"));
    EXPECT_FALSE(server_->TableExist("select"));
    EXPECT_TRUE(seen_.empty()) << seen_[0].number << " " << seen_[0].extra;
}
