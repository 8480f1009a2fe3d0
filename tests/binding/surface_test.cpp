// The C++ surface, without a server: what must not compile (a character or a pointer as a
// Value, one handle kind for the other, writing the state the objects rely on), and every
// binding call taking the handle 0 with its failure value instead of a crash.
#include <gtest/gtest.h>

#include <type_traits>

#include "vardane/binding.h"
#include "vardane/query.h"
#include "vardane/server.h"

using namespace vardane;

// A character or a pointer passed where a Value is expected does not compile.
static_assert(!std::is_convertible_v<char, Value>);
static_assert(!std::is_constructible_v<Value, char>);
static_assert(!std::is_convertible_v<wchar_t, Value>);
static_assert(!std::is_convertible_v<int*, Value>);
static_assert(!std::is_convertible_v<const Value*, Value>);
static_assert(!std::is_convertible_v<TVardaneSrv*, Value>);
static_assert(std::is_convertible_v<const char*, Value>);
static_assert(std::is_convertible_v<std::nullptr_t, Value>);
static_assert(std::is_convertible_v<int, Value> && std::is_convertible_v<bool, Value>);

// Connection and result handles are distinct; no plain number becomes one without saying so.
static_assert(!std::is_convertible_v<ResultHandle, ConnectionHandle>);
static_assert(!std::is_convertible_v<ConnectionHandle, ResultHandle>);
static_assert(!std::is_convertible_v<long, ConnectionHandle>);
static_assert(!std::is_invocable_v<decltype(&MYSQLNUMROWS), ConnectionHandle>);
static_assert(!std::is_invocable_v<decltype(&MYSQLQUERY), ResultHandle, std::string_view>);

// The state the objects rely on is read-only for callers; row views are not copyable.
template <class Q>
concept CountWritable = requires(Q& q) { q.nFCount = 5; };
template <class Q>
concept RecNoWritable = requires(Q& q) { q.nRecNo = 5; };
template <class Q>
concept ServerWritable = requires(Q& q) { q.oServer = nullptr; };
template <class S>
concept RegistryWritable = requires(S& s) { s.aQueries().clear(); };
template <class S>
concept InternalWritable = requires(S& s) { s.nInternalError = 0; };
static_assert(!CountWritable<TVardaneQry> && !RecNoWritable<TVardaneQry> && !ServerWritable<TVardaneQry>);
static_assert(!RegistryWritable<TVardaneSrv> && !InternalWritable<TVardaneSrv>);
static_assert(!std::is_copy_constructible_v<RowCopy> && !std::is_copy_assignable_v<RowCopy>);
static_assert(!std::is_copy_constructible_v<Transaction> && !std::is_copy_assignable_v<Transaction>);

TEST(Binding, EveryCallTakesTheHandleZero) {
    EXPECT_EQ(MYSQLNUMROWS(0), 0u);
    EXPECT_EQ(MYSQLFETCHROW(0).size(), 0u);
    EXPECT_EQ(MYSQLFETCHROW(0, 2).size(), 2u);
    EXPECT_TRUE(MYSQLFETCHROW(0, 2)[1].isNil());
    MYSQLDATASEEK(0, 3);
    MYSQLFREERESULT(0);
    MYSQLCLOSE(0);
    MYSQLDISCARDRESULTS(0);
    EXPECT_TRUE(MYSQLRESULTSTRUCTURE(0).empty());
    EXPECT_EQ(MYSEEK(0, 1, "x"), 0u);
    EXPECT_FALSE(MYSQLSTORERESULT(0));
    EXPECT_EQ(MYSQLFIELDCOUNT(0), 0u);
    EXPECT_NE(MYSQLQUERY(0, "DO 1"), 0);
    EXPECT_NE(MYSQLSENDQUERY(0, "DO 1"), 0);
    EXPECT_NE(MYSQLREADQUERYRESULT(0), 0);
    EXPECT_NE(MYSQLSELECTDB(0, "x"), 0);
    EXPECT_NE(MYSQLSKIPNOROWRESULTS(0), 0);
    EXPECT_EQ(MYSQLCOMMIT(0), 1);
    EXPECT_EQ(MYSQLROLLBACK(0), 1);
    EXPECT_EQ(MYSQLPING(0), 1);
    EXPECT_NE(MYSQLGETERRNO(0), 0u);
    EXPECT_FALSE(MYSQLERROR(0).empty());
    EXPECT_EQ(MYSQLESCAPE("a'b", 0), VAL2ESCAPE("a'b"));
    EXPECT_TRUE(MYSQLLISTDBS(0).asArray().empty());
    EXPECT_TRUE(MYSQLLISTTBLS(0, "x%").asArray().empty());
    EXPECT_FALSE(MYSQLLISTFIELDS(0, "t"));
    RowCursor none(0);
    EXPECT_FALSE(none.seek(1));
    EXPECT_TRUE(none.isNull(0));
}

// The one quoted literal: the escaped text between single quotes, whole; an empty or non-text
// input is the empty literal, never a bare pair of nothing.
TEST(Surface, QuotedLiteralIsTheEscapedTextBetweenQuotes) {
    struct Case {
        Value text;
        std::string literal;
    };
    const Case cases[] = {
        {"", "''"},
        {Value(), "''"},
        {Value(5), "''"},
        {"plain", "'plain'"},
        {"it's", "'it\\'s'"},
        {"  blanks kept ", "'  blanks kept '"},
        {std::string("a\0b\\c\n", 6), "'a\\0b\\\\c\\n'"},
    };
    for (const Case& c : cases) EXPECT_EQ(MYSQLQUOTE(c.text, 0), c.literal) << c.literal;
}

// A brace list of one Value is a list of one element wherever a list is taken: lists are taken
// as ValueList (by value or const ValueList&), so the braces make a new list and are not read
// as the Value itself (as a const Value& would bind them).
TEST(Surface, OneValueInBracesIsAListOfOne) {
    const Value five(5);
    EXPECT_EQ(BUILDINSERT("t", {"id"}, {five}), "INSERT INTO t SET id = 5");
    EXPECT_EQ(BUILDINSERT("t", {Value("id")}, {Value{1, 2}}), "INSERT INTO t SET id = ''");  // a list is no value
    EXPECT_EQ(SQLSTRINGFROMARRAY({Value("a")}), "a");
    EXPECT_EQ(BUILDQUERY({Value("a")}, {Value("t")}), "SELECT a FROM t");
    // A Value that is already a list stands for itself; {} is no list at all.
    const Value list{"a", "b"};
    EXPECT_EQ(SQLSTRINGFROMARRAY(list), "a, b");
    EXPECT_TRUE(ValueList{}.isNil());
    EXPECT_EQ(ValueList{five}.asArray().size(), 1u);
    EXPECT_EQ((ValueList{Value{1, 2}}.asArray().size()), 1u);
    // Nothing that a Value refuses (a char, a pointer) becomes a list element silently.
    static_assert(!std::is_convertible_v<char, ValueList>);
    static_assert(!std::is_convertible_v<const int*, ValueList>);
}
