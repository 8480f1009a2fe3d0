// Cutting SELECT texts into clauses and building them again; no server is needed.
#include <gtest/gtest.h>

#include "support/testdb.h"
#include "vardane/query.h"
#include "core/nowarn.h"

using namespace vardane;

namespace {

// Turns a list value into plain strings so that a whole clause compares in one EXPECT_EQ. An
// element that is not text shows as its type letter in angle brackets, so it cannot pass for an
// expected name. A value that is not an array gives an empty list, the same as an empty array
// does.
std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
    if (list.isArray())
        for (const Value& v : list.asArray()) out.push_back(v.isText() ? v.asText() : "<" + std::string(1, v.letter()) + ">");
    VARDANE_RESTRICT_FALSE_POSITIVE_END
    return out;
}

// A clause that was left nil shows as "<nil>" and so differs from an empty clause, which the cases
// below expect as "".
std::string text(const Value& v) { return v.isText() ? v.asText() : "<nil>"; }

class Parse : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use q_ without
    // checking it.
    void SetUp() override {
        q_ = TVardaneQry::Detached();  // parsing and building need no connection
        ASSERT_NE(q_, nullptr);
    }
    std::unique_ptr<TVardaneQry> q_;
};

}  // namespace

TEST_F(Parse, CutsTextsIntoClauses) {
    struct Case {
        const char* sql;
        std::vector<std::string> columns, tables;
        const char *where, *group, *having, *order, *limit, *ext;
    };
    // The expected values pin the exact cut. Columns are cut at the comma and keep their blanks,
    // so "name, sex" gives "name" and " sex". A SELECT standing between blanks starts the column
    // list anew, so "IN ( SELECT b" leaves the columns as "b". Glued to the bracket it stays part
    // of the where text, which then runs on to the next FROM.
    const Case cases[] = {
        {"SELECT name, sex FROM student WHERE sex = 'F' ORDER BY name LIMIT 10", {"name", " sex"}, {"student"},
         "sex = 'F'", "", "", "name", "10", ""},
        {"select * from student where id > 5", {"*"}, {"student"}, "id > 5", "", "", "", "", ""},
        {"SELECT a FROM t ORDER BY name DESC LIMIT 5", {"a"}, {"t"}, "", "", "", "name DESC", "5", ""},
        // A limit is kept as written, whatever number it begins with.
        {"SELECT a FROM t LIMIT 1", {"a"}, {"t"}, "", "", "", "", "1", ""},
        {"SELECT a FROM t LIMIT 0,10", {"a"}, {"t"}, "", "", "", "", "0,10", ""},
        {"SELECT a FROM t LIMIT 0, 100", {"a"}, {"t"}, "", "", "", "", "0, 100", ""},
        {"SELECT a FROM t LIMIT 0", {"a"}, {"t"}, "", "", "", "", "0", ""},
        {"SELECT a FROM t ORDER BY a LIMIT 1 OFFSET 2", {"a"}, {"t"}, "", "", "", "a", "1 OFFSET 2", ""},
        {"SELECT a FROM t LIMIT 200,100", {"a"}, {"t"}, "", "", "", "", "200,100", ""},
        {"SELECT a FROM t ORDER   BY name", {"a"}, {"t"}, "", "", "", "Y name", "", ""},
        {"SELECT a FROM t ORDER  BY name", {"a"}, {"t"}, "", "", "", "name", "", ""},
        {"SELECT sex, COUNT(*) FROM student GROUP BY sex HAVING COUNT(*) > 1", {"sex", " COUNT(*)"}, {"student"}, "",
         "sex", "COUNT(*) > 1", "", "", ""},
        {"SELECT a FROM t WHERE a IN ( SELECT b FROM c )", {"b"}, {"t"}, "a IN (", "", "", "", "", ""},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM c)", {"a"}, {"t"}, "a IN (SELECT b", "", "", "", "", ""},
        {"EXPLAIN SELECT * FROM t", {"*"}, {"t"}, "", "", "", "", "", "EXPLAIN "},
        {"SELECT NOW()", {"NOW()"}, {}, "", "", "", "", "", ""},
        {"  SELECT a FROM t1, t2 ", {"a"}, {"t1", " t2"}, "", "", "", "", "", ""},
        // A bare keyword at the end keeps the column list and the direction.
        {"SELECT name, sex FROM student ORDER BY name DESC", {"name", " sex"}, {"student"}, "", "", "", "name DESC", "",
         ""},
        {"SELECT name FROM student ORDER BY name ASC", {"name"}, {"student"}, "", "", "", "name ASC", "", ""},
        // Not a SELECT: nothing is taken as one.
        {"SHOW TABLES", {}, {}, "", "", "", "", "", "SHOW TABLES"},
        {"DESCRIBE student", {}, {}, "", "", "", "", "", "DESCRIBE student"},
        // A "|" in the text is an ordinary character.
        {"SELECT a FROM t WHERE b = 'x|y'", {"a"}, {"t"}, "b = 'x|y'", "", "", "", "", ""},
    };
    // One query object serves all the cases, so BuildDatas must also drop what the case before
    // left behind: SHOW TABLES expects no columns, although the SELECT parsed just before it had
    // one.
    for (const Case& c : cases) {
        q_->BuildDatas(c.sql);
        EXPECT_EQ(texts(q_->aColumns), c.columns) << c.sql;
        EXPECT_EQ(texts(q_->aTables), c.tables) << c.sql;
        EXPECT_EQ(text(q_->cWhere), c.where) << c.sql;
        EXPECT_EQ(text(q_->cGroup), c.group) << c.sql;
        EXPECT_EQ(text(q_->cHaving), c.having) << c.sql;
        EXPECT_EQ(text(q_->cOrder), c.order) << c.sql;
        EXPECT_EQ(text(q_->cLimit), c.limit) << c.sql;
        EXPECT_EQ(text(q_->cExt), c.ext) << c.sql;
    }
}

// A second parse must replace the clauses, not add to them: the order has to stay "name DESC" with
// its direction once. Building from the parsed clauses then gives back the text that went in.
TEST_F(Parse, ParsingTheSameTextAgainGivesTheSameClauses) {
    const char* sql = "SELECT name FROM student WHERE sex = 'F' ORDER BY name DESC LIMIT 5";
    q_->BuildDatas(sql);
    q_->BuildDatas(sql);
    EXPECT_EQ(text(q_->cOrder), "name DESC");
    EXPECT_EQ(BUILDQUERY(q_->aColumns, q_->aTables, q_->cWhere, q_->cGroup, q_->cHaving, q_->cOrder, q_->cLimit,
                         q_->cExt),
              "SELECT name FROM student WHERE sex = 'F' ORDER BY name DESC LIMIT 5");
}

TEST(BUILDQUERY, BuildsFromClauseValues) {
    // The case mode is shared state outside the query objects. The call returns the mode that was
    // set, which the end of the test puts back for the tests after it.
    const bool before = V_SETCASESENSITIVE(Value(false));
    EXPECT_EQ(BUILDQUERY(), "SELECT *");
    EXPECT_EQ(BUILDQUERY(Value{""}), "SELECT *");
    // With case sensitivity off, column and table names are folded to lower case, while the where
    // text is taken as it is: 'F' keeps its capital.
    EXPECT_EQ(BUILDQUERY(Value{"Name", "COUNT(*)"}, Value{"Student"}, "sex = 'F'", "name", Value(), "name", "0,100"),
              "SELECT name, count(*) FROM student WHERE sex = 'F' GROUP BY name ORDER BY name LIMIT 0,100");
    // The last argument asks for a rollup. It takes effect with a group clause, and without one,
    // as in the next check, it adds nothing.
    EXPECT_NE(BUILDQUERY(Value(), Value{"t"}, Value(), "sex", Value(), Value(), Value(), Value(), true)
                  .find("GROUP BY sex WITH ROLLUP"),
              std::string::npos);
    EXPECT_EQ(BUILDQUERY(Value{"a"}, Value{"t"}, Value(), Value(), Value(), Value(), Value(), Value(), true),
              "SELECT a FROM t");
    EXPECT_EQ(BUILDQUERY(Value{"*"}, Value{"t"}, Value(), Value(), Value(), Value(), Value(), " FOR UPDATE"),
              "SELECT * FROM t FOR UPDATE");
    V_SETCASESENSITIVE(Value(before));
}

// The cut knows no brackets: "CONCAT(a,b)" becomes two elements, and joining them with ", " brings
// the call back with a blank after the comma. An empty text gives one empty element, not an empty
// list.
TEST(ARRAYFROMSQLSTRING, CutsAtEveryComma) {
    EXPECT_EQ(texts(ARRAYFROMSQLSTRING("a, b")), (std::vector<std::string>{"a", " b"}));
    EXPECT_EQ(texts(ARRAYFROMSQLSTRING("")), (std::vector<std::string>{""}));
    EXPECT_EQ(texts(ARRAYFROMSQLSTRING("CONCAT(a,b)")), (std::vector<std::string>{"CONCAT(a", "b)"}));
    const bool before = V_SETCASESENSITIVE(Value(false));
    EXPECT_EQ(SQLSTRINGFROMARRAY(ARRAYFROMSQLSTRING("CONCAT(a,b)")), "concat(a, b)");
    V_SETCASESENSITIVE(Value(before));
}

// A JOIN counts when it stands as a word of the table part, not inside backticks or a quoted text.
// A query without a table is a command.
TEST_F(Parse, SingleTableAndCommand) {
    struct Case {
        const char* sql;
        bool single, command;
    };
    const Case cases[] = {
        {"SELECT NOW()", false, true},
        {"SELECT * FROM t", true, false},
        {"SELECT * FROM student, score", false, false},
        {"SELECT * FROM t1 JOIN t2 ON t1.a = t2.a", false, false},
        {"SELECT * FROM t AS `join`", true, false},
        {"SELECT * FROM t WHERE a = 'x JOIN y'", true, false},
    };
    for (const Case& c : cases) {
        q_->BuildDatas(c.sql);
        EXPECT_EQ(q_->IsSingleTable(), c.single) << c.sql;
        EXPECT_EQ(q_->IsCommand(), c.command) << c.sql;
    }
    // An empty column list makes the query a command, even though a table is given.
    q_->BuildQuery(Value::array(), Value{"t"});
    EXPECT_TRUE(q_->IsCommand());
}
