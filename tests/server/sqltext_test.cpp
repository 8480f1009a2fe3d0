// SQL literal rendering, the server's date text, name lists, the case mode and INSERT texts.
#include <gtest/gtest.h>

#include <limits>

#include "vardane/error.h"
#include "vardane/server.h"

using namespace vardane;

namespace {

// Runs with the given case mode and restores the previous one.
struct CaseMode {
    // V_SETCASESENSITIVE hands back the mode in force before the call, so one call both switches
    // the mode and saves the old one for the destructor.
    bool before;
    explicit CaseMode(bool sensitive) : before(V_SETCASESENSITIVE(Value(sensitive))) {}
    ~CaseMode() { V_SETCASESENSITIVE(Value(before)); }
};

}  // namespace

// An empty letter lets the kind of the value choose the rendering, and an empty quote leaves
// quoting on; false turns quoting off. With quoting off, nil becomes an empty text, yet an empty
// date is still NULL.
TEST(CLIPVALUE2SQL, RendersEachLetter) {
    struct Case {
        Value value;
        Value letter;
        Value quote;
        const char* sql;
    };
    // Without a letter, leading tabs and blanks go but a trailing tab stays: "\tname\t" gives
    // 'name\t'. Numbers made from text keep their digits, so 12.50 does not shrink to 12.5. Under
    // "T" a negative number gives NULL while 0 stays 0. Under "B" the function escapes the text
    // itself and trims nothing.
    const Case cases[] = {
        {42, {}, {}, "42"},
        {-3, {}, {}, "-3"},
        {Value::numberFromText("12.50"), {}, {}, "12.50"},
        {Value::numberFromText("12345678901234567890.0123456789"), {}, {}, "12345678901234567890.0123456789"},
        {Value::numberFromText("18446744073709551615"), {}, {}, "18446744073709551615"},
        {7, "I", {}, "7"},
        {true, {}, {}, "1"},
        {false, {}, false, "0"},
        {Value(), {}, {}, "''"},
        {Value(), {}, false, ""},
        {Date(2008, 9, 3), {}, {}, "'2008-09-03'"},
        {Date(2008, 9, 3), {}, false, "2008-09-03"},
        {Value::emptyDate(), {}, {}, "NULL"},
        {Value::emptyDate(), {}, false, "NULL"},
        {Value(), "D", {}, "NULL"},
        {"  name  ", {}, {}, "'name'"},
        {"\tname\t", {}, {}, "'name\t'"},
        {"O'Brien", {}, {}, "'O'Brien'"},  // not escaped here: the caller escapes first
        {Value::memo(" memo "), {}, {}, "'memo'"},
        {Value{1, 2}, {}, {}, "''"},
        {Value::hash(), {}, {}, "''"},
        {-1, "T", {}, "NULL"},
        {0, "T", {}, "0"},
        {"   ", "B", {}, "''"},
        {" a ", "B", {}, "' a '"},
        {"it's", "B", {}, "'it\\'s'"},
        {Value([](Args) {}), {}, {}, "''"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLIPVALUE2SQL(c.value, c.letter, c.quote), c.sql) << c.sql;
}

TEST(ESCAPEDVALUE2SQL, RawBytesStayWhole) {
    // Under "B" a text is bytes: blanks at either end and a blank text are kept, and escaped.
    struct Case {
        Value value;
        const char* sql;
    };
    // The explicit length 3 is needed, since a plain C string would end at the NUL. The NUL comes
    // out as two characters, a backslash and a zero. A number under "B" gives an empty literal,
    // not an argument error.
    const Case cases[] = {
        {"   ", "'   '"},
        {"\tx ", "'\tx '"},
        {std::string("a\0'", 3), "'a\\0\\''"},
        {"", "''"},
        {5, "''"},
    };
    for (const Case& c : cases) EXPECT_EQ(ESCAPEDVALUE2SQL(c.value, {}, "B"), c.sql) << c.sql;
    // Other letters keep their rendering: text trimmed after escaping.
    EXPECT_EQ(ESCAPEDVALUE2SQL("  it's "), "'it\\'s'");
}

TEST(CLIPVALUE2SQL, WrongKindForTheLetterIsAnArgumentError) {
    std::vector<ErrorRecord> raised;
    // The handler returns nil, so the failing call carries on and returns an empty text, and the
    // next mismatch can be tested in the same body.
    ScopedErrorBlock h([&](const ErrorRecord& r) {
        raised.push_back(r);
        return Value();
    });
    EXPECT_EQ(CLIPVALUE2SQL("x", "N"), "");
    EXPECT_EQ(CLIPVALUE2SQL(5, "C"), "");
    EXPECT_EQ(CLIPVALUE2SQL(5, "D"), "");
    ASSERT_EQ(raised.size(), 3u);
    EXPECT_EQ(*raised[0].Description, "Argument error");
}

TEST(SQLDATE2CLIP, ReadsValidDatesOnly) {
    // Texts that are no real date give the empty Date(), as the zero date does. The month needs
    // two digits, so 2008-9-03 is refused. 1900 is no leap year because it divides by 100 but not
    // by 400; 2000 divides by both.
    const std::pair<const char*, Date> cases[] = {
        {"2008-09-03", Date(2008, 9, 3)}, {"0000-00-00", Date()}, {"2008-02-30", Date()},
        {"2007-02-29", Date()},           {"2008-02-29", Date(2008, 2, 29)}, {"", Date()},
        {"2008-9-03", Date()},  {"1900-02-29", Date()}, {"2000-02-29", Date(2000, 2, 29)},
    };
    for (const auto& [text, date] : cases) EXPECT_EQ(SQLDATE2CLIP(text), date) << text;
}

TEST(CaseMode, FoldsNamesOnlyInTheCaseInsensitiveMode) {
    {
        // The inner block ends this mode before the next one is set. Names are trimmed as well as
        // folded, then joined with a comma and a blank.
        CaseMode m(false);
        EXPECT_EQ(V_LOWERCASE(" MixedCase "), "mixedcase");
        EXPECT_EQ(SQLSTRINGFROMARRAY(Value{"Name", " COUNT(*)"}), "name, count(*)");
    }
    {
        CaseMode m(true);
        EXPECT_EQ(V_LOWERCASE(" MixedCase "), "MixedCase");
        EXPECT_EQ(SQLSTRINGFROMARRAY(Value{"Name"}), "Name");
    }
    EXPECT_EQ(SQLSTRINGFROMARRAY(Value::array()), "");
    // A call without an argument only reads the mode. The second read below shows that the refused
    // text "yes" left it as it was.
    const bool now = V_SETCASESENSITIVE();
    EXPECT_EQ(V_SETCASESENSITIVE(Value("yes")), now);  // not a logical: nothing changes
    EXPECT_EQ(V_SETCASESENSITIVE(), now);
}

TEST(BUILDINSERT, AssignmentsJoinedByCommas) {
    // Fixes the case mode, so the expected texts do not depend on the mode in force when the test
    // starts.
    CaseMode m(true);
    EXPECT_EQ(BUILDINSERT("grade_event", Value{"date", "category", "event_id"}, Value{Date(2008, 9, 3), "Q", Value()}),
              "INSERT INTO grade_event SET date = '2008-09-03',category = 'Q',event_id = ''");
    EXPECT_EQ(BUILDINSERT("absence", Value{"student_id", "date"}, Value{3, Date(2008, 9, 3)}),
              "INSERT INTO absence SET student_id = 3,date = '2008-09-03'");
    // BUILDINSERT escapes text on its own, unlike CLIPVALUE2SQL without a letter: the quote and
    // the backslash each gain a backslash.
    EXPECT_EQ(BUILDINSERT("t", Value{"name"}, Value{"O'Brien\\"}), "INSERT INTO t SET name = 'O\\'Brien\\\\'");
    // An empty date becomes an unquoted NULL, whereas nil in the first case becomes ''.
    EXPECT_EQ(BUILDINSERT("t", Value{"d"}, {Value::emptyDate()}), "INSERT INTO t SET d = NULL");
}

TEST(CLIPVALUE2SQL, NonFiniteNumbersHaveNoLiteral) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value value;
        Value letter;
        const char* bare;  // with quoting off: the bare text form that Seek compares
    };
    // -Inf under "T" gives NULL even with quoting off, by the same rule that turns -1 into NULL;
    // +Inf keeps its bare form.
    const Case cases[] = {
        {nan, {}, "NaN"}, {inf, {}, "Inf"}, {-inf, {}, "-Inf"}, {nan, "I", "NaN"}, {-inf, "T", "NULL"}, {inf, "T", "Inf"},
    };
    for (const Case& c : cases) {
        // With quoting on, an empty result means that the number has no SQL form. BUILDINSERT then
        // returns an empty text for the whole row, even if its other values are fine.
        EXPECT_EQ(CLIPVALUE2SQL(c.value, c.letter), "");
        EXPECT_EQ(ESCAPEDVALUE2SQL(c.value, {}, c.letter), "");
        EXPECT_EQ(CLIPVALUE2SQL(c.value, c.letter, false), c.bare);
    }
    // An INSERT text with such a value is no statement.
    EXPECT_EQ(BUILDINSERT("t", Value{"n", "f"}, Value{1, nan}), "");
    EXPECT_EQ(BUILDINSERT("t", Value{"f"}, Value{1.5}), "INSERT INTO t SET f = 1.5");
}
