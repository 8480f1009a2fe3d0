// Value, Hash, emptiness, the number text form, trimming and the process date format.
#include <gtest/gtest.h>

#include "vardane/text.h"
#include "vardane/value.h"

using namespace vardane;

TEST(Value, TypeCodesOfConstructedValues) {
    struct Case {
        Value v;
        char letter;
    };
    const Case cases[] = {
        {Value(), 'U'},
        {Value("text"), 'C'},
        {Value(std::string("a\0b", 3)), 'C'},
        {Value::memo("long"), 'M'},
        {Value(42), 'N'},
        {Value(2.5), 'N'},
        {Value(true), 'L'},
        {Value(Date(2008, 9, 3)), 'D'},
        {Value::emptyDate(), 'D'},
        {Value{1, "two"}, 'A'},
        {Value::hash(), 'H'},
        {Value([](Args) { return Value(1); }), 'B'},
    };
    for (const Case& c : cases) EXPECT_EQ(c.v.letter(), c.letter);
    EXPECT_EQ(Value(std::string("a\0b", 3)).asText().size(), 3u);
    EXPECT_THROW((void)Value(5).asText(), BadValueAccess);
}

TEST(Value, ArraysAreNumberedFromOneAndSharedByReference) {
    Value a{"x", 2, true};
    Value b = a;
    b[2] = "changed";
    EXPECT_EQ(a[2], Value("changed"));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_THROW((void)a[0], std::out_of_range);
    EXPECT_THROW((void)a[4], std::out_of_range);
    EXPECT_TRUE(a == b);                       // identity
    EXPECT_FALSE((a == Value{"x", "changed", true}));  // another array with the same content
}

TEST(Value, HashMatchesKeysWithOrWithoutLetterCase) {
    Value exact = Value::hash(false);
    exact.asHash().set("Name", 1);
    EXPECT_EQ(exact.asHash().find("name"), nullptr);
    Value ci = Value::hash(true);
    ci.asHash().set("Name", 1);
    ci.asHash().set("NAME", 2);
    ASSERT_NE(ci.asHash().find("name"), nullptr);
    EXPECT_EQ(*ci.asHash().find("name"), Value(2));
    EXPECT_EQ(ci.asHash().size(), 1u);
    exact.asHash().set("NAME", 3);
    exact.asHash().setCaseInsensitive(true);  // the colliding keys keep the later value
    EXPECT_EQ(exact.asHash().size(), 1u);
    EXPECT_EQ(*exact.asHash().find("name"), Value(3));
}

TEST(Value, CallbacksTakePositionalArguments) {
    Value add([](Args a) { return Value(a[0].asInt() + a[1].asInt()); });
    EXPECT_EQ(add({2, 3}), Value(5));
    int seen = 0;
    Value noResult([&seen](Args a) { seen = static_cast<int>(a.size()); });
    EXPECT_TRUE(noResult({1, 2, 3}).isNil());
    EXPECT_EQ(seen, 3);
}

TEST(Value, Emptiness) {
    const std::pair<Value, bool> cases[] = {
        {Value(), true},           {Value(0), true},          {Value(0.0), true},     {Value(false), true},
        {Value::emptyDate(), true}, {Value::array(), true},    {Value::hash(), true},  {Value(" \t\r\n"), true},
        {Value(""), true},         {Value(1), false},         {Value(true), false},   {Value("x"), false},
        {Value(Date(2008, 9, 3)), false}, {Value::array(1), false}, {Value([](Args) {}), false},
    };
    for (const auto& [v, empty] : cases) EXPECT_EQ(IsEmpty(v), empty) << v.letter();
}

TEST(Number, ReadFromTextKeepsDigitsWidthAndDecimals) {
    struct Case {
        const char* text;
        const char* plain;
        int width, decimals;
    };
    const Case cases[] = {
        {"42", "42", 2, 0},
        {"  -3", "-3", 2, 0},
        {"12.50", "12.50", 5, 2},
        {"+7x", "7", 2, 0},
        {"", "0", 1, 0},
        {"abc", "0", 1, 0},
        {"3306", "3306", 4, 0},
        {"1.2.3", "1.2", 3, 1},
        {"00012", "12", 5, 0},
        {"18446744073709551615", "18446744073709551615", 20, 0},          // BIGINT UNSIGNED maximum
        {"-9223372036854775808", "-9223372036854775808", 20, 0},
        {"12345678901234567890.0123456789", "12345678901234567890.0123456789", 31, 10},  // DECIMAL(30,10)
        {".5", "0.5", 2, 1},
    };
    for (const Case& c : cases) {
        const Value n = Value::numberFromText(c.text);
        EXPECT_EQ(NumberPlainText(n), c.plain) << c.text;
        EXPECT_EQ(n.width(), c.width) << c.text;
        EXPECT_EQ(n.decimals(), c.decimals) << c.text;
    }
    EXPECT_DOUBLE_EQ(Value::numberFromText("12.50").asDouble(), 12.5);
    EXPECT_EQ(Value::numberFromText("12.50"), Value(12.5));
}

TEST(Number, TextFormIsRightAlignedAndStarsOnOverflow) {
    struct Case {
        Value n;
        const char* text;
    };
    const Case cases[] = {
        {Value(42), "        42"},
        {Value(-3), "        -3"},
        {Value::number(12.5, 8, 2), "   12.50"},
        {Value::number(-0.5, 5, 1), " -0.5"},
        {Value::number(12345.0, 3, 0), "***"},
        {Value::integer(123456, 4), "****"},
        {Value(2.25), "         2.25"},  // ten integer places, then the decimals
        {Value::numberFromText("12.50"), "12.50"},
        {Value(static_cast<unsigned long long>(18446744073709551615ull)), "18446744073709551615"},
    };
    for (const Case& c : cases) EXPECT_EQ(NumberText(c.n), c.text);
    EXPECT_EQ(NumberPlainText(Value::number(12345.0, 3, 0)), "12345");  // SQL text never gets stars
}

TEST(Text, TrimRemovesLeadingWhitespaceAndTrailingSpacesOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"  name  ", "name"}, {"\t\r\nx", "x"}, {"x\t", "x\t"}, {"x \t ", "x \t"}, {"   ", ""}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Trim(in), out) << in;
    EXPECT_TRUE(IsBlank(" \t\r\n"));
    EXPECT_FALSE(IsBlank(" x "));
}

TEST(Dates, ReadAndWrittenInTheProcessFormat) {
    struct Case {
        const char* text;
        Date date;
    };
    const Case cases[] = {
        {"09-03-2008", Date(2008, 9, 3)}, {"10/01/2008", Date(2008, 10, 1)}, {"09/03/08", Date(1908, 9, 3)},
        {"2-29-2008", Date(2008, 2, 29)}, {"2-29-2007", Date()},           {"13-01-2008", Date()},
        {"", Date()},                     {"09-03", Date()},                {"09--03..2008", Date(2008, 9, 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(CTOD(c.text), c.date) << c.text;
    EXPECT_EQ(DTOC(Date(2008, 9, 3)), "09/03/08");
    EXPECT_EQ(DTOC(Date()), "  /  /  ");
    EXPECT_EQ(DateFormat(), "mm/dd/yy");
}
