// Value, Hash, emptiness, the number text form, trimming, the process date format, and values
// made one after another with reused storage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "vardane/text.h"
#include "vardane/value.h"

using namespace vardane;

// Checks a value type that carries its own kind, and the text, number and date helpers around it,
// mostly by running tables of inputs against expected results. Numbers read from text get a kind,
// a width and a decimal count; the padded text form obeys the width, while the plain form ignores
// it. Copies of an array value share one list, so a write through one copy shows in the other. The
// reuse cases check the opposite promise for text and exact digits: storage is written again only
// when no value holds it. Each case builds its own values and needs no order among the tests.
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
    // The length is passed explicitly because a string built from the bare literal would stop at
    // the zero byte and hold one character instead of three.
    EXPECT_EQ(Value(std::string("a\0b", 3)).asText().size(), 3u);
    EXPECT_THROW((void)Value(5).asText(), BadValueAccess);
}

// Accessors hand out references into a Value that outlives them, copies from a temporary.
template <class T>
constexpr bool kCopy = !std::is_reference_v<T>;
static_assert(std::is_same_v<decltype(std::declval<const Value&>().asText()), const std::string&>);
// A const temporary counts too: it cannot bind to a plain rvalue overload, so without one of its
// own it would fall back to the reference and dangle.
static_assert(kCopy<decltype(std::declval<Value>().asText())> && kCopy<decltype(std::declval<const Value>().asText())>);
static_assert(kCopy<decltype(std::declval<Value>().exactDigits())>);
static_assert(kCopy<decltype(std::declval<Value>().asArray())> && kCopy<decltype(std::declval<Value>().asHash())>);
static_assert(kCopy<decltype(std::declval<Value>().asBlock())> && kCopy<decltype(std::declval<Value>().asObject())>);
static_assert(kCopy<decltype(std::declval<Value>()[1])>);
// Indexing a named value must stay a reference, or an assignment such as b[2] = x would change
// only a copy.
static_assert(std::is_lvalue_reference_v<decltype(std::declval<Value&>()[1])>);

TEST(Value, ATemporarysAccessorsGiveCopiesThatOutliveIt) {
    const auto make = [] { return Value{Value("first"), Value::numberFromText("123456789012345678901.50")}; };
    // The reference binds to a returned copy and so extends its life. If the accessor gave out a
    // reference instead, it would dangle as soon as the value from make() dies at the semicolon.
    const std::string& text = make()[1].asText();
    const std::string& digits = make()[2].exactDigits();
    const ArrayData list = make().asArray();
    EXPECT_EQ(text, "first");
    EXPECT_EQ(digits, "123456789012345678901.50");
    EXPECT_EQ(list.size(), 2u);
    // A Value that is held still hands out its shared list.
    const Value held = make();
    // Const covers the value, not the list it shares: the push goes into the same list, so the
    // size grows from 2 to 3.
    held.asArray().push_back(Value(3));
    EXPECT_EQ(held.size(), 3u);
}

TEST(Value, ArraysAreNumberedFromOneAndSharedByReference) {
    Value a{"x", 2, true};
    // This copies the handle, not the elements, so the write through b below is visible in a.
    Value b = a;
    b[2] = "changed";
    EXPECT_EQ(a[2], Value("changed"));
    EXPECT_EQ(a.size(), 3u);
    // Valid positions for three elements are 1 to 3, so 0 and 4 are the nearest ones outside on
    // each side.
    EXPECT_THROW((void)a[0], std::out_of_range);
    EXPECT_THROW((void)a[4], std::out_of_range);
    EXPECT_TRUE(a == b);                       // identity
    // The extra parentheses keep the macro from taking the commas inside the braces as argument
    // separators.
    EXPECT_FALSE((a == Value{"x", "changed", true}));  // another array with the same content
}

TEST(Value, HashMatchesKeysWithOrWithoutLetterCase) {
    Value exact = Value::hash(false);
    exact.asHash().set("Name", 1);
    EXPECT_EQ(exact.asHash().find("name"), nullptr);
    Value ci = Value::hash(true);
    ci.asHash().set("Name", 1);
    ci.asHash().set("NAME", 2);
    // This must be an ASSERT: the next line dereferences the result, and a missing key gives a
    // null pointer.
    ASSERT_NE(ci.asHash().find("name"), nullptr);
    EXPECT_EQ(*ci.asHash().find("name"), Value(2));
    EXPECT_EQ(ci.asHash().size(), 1u);
    // The hash still tells case apart here, so it now holds Name = 1 and NAME = 3. Turning case
    // off must merge the two into one entry with 3.
    exact.asHash().set("NAME", 3);
    exact.asHash().setCaseInsensitive(true);  // the colliding keys keep the later value
    EXPECT_EQ(exact.asHash().size(), 1u);
    EXPECT_EQ(*exact.asHash().find("name"), Value(3));
}

TEST(Value, CallbacksTakePositionalArguments) {
    // Callback arguments count from 0, unlike the elements of an array value, which count from 1.
    Value add([](Args a) { return Value(a[0].asInt() + a[1].asInt()); });
    EXPECT_EQ(add({2, 3}), Value(5));
    int seen = 0;
    // A callable that returns nothing is accepted as well, and calling it yields a nil value.
    Value noResult([&seen](Args a) { seen = static_cast<int>(a.size()); });
    EXPECT_TRUE(noResult({1, 2, 3}).isNil());
    EXPECT_EQ(seen, 3);
}

TEST(Value, Emptiness) {
    // Zero, false and text of nothing but whitespace count as empty, but a callback never does,
    // and an array counts by its length: array(1) is not empty though no element was assigned.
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
    // Reading stops at the first character that cannot continue the number, so "1.2.3" gives 1.2
    // and "abc" gives 0. Leading blanks do not count towards the width, but a sign and leading
    // zeros do: "00012" has width 5 although its plain form is "12". With a leading point the
    // width is that of the plain form, so "+.25" gives 4, for "0.25".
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
        // A text that starts with "." is read with the "0" its plain form gets.
        {".5", "0.5", 3, 1},
        {"-.5", "-0.5", 4, 1},
        {"+.25", "0.25", 4, 2},
        {"-.0", "0.0", 3, 1},
        {".12345678901234567", "0.12345678901234567", 19, 17},  // exact digits
    };
    for (const Case& c : cases) {
        const Value n = Value::numberFromText(c.text);
        EXPECT_EQ(NumberPlainText(n), c.plain) << c.text;
        EXPECT_EQ(n.width(), c.width) << c.text;
        EXPECT_EQ(n.decimals(), c.decimals) << c.text;
    }
    // The added "0" must be part of the width. If ".5" had width 2, its three-character form "0.5"
    // would not fit and would turn into stars.
    for (const char* text : {".5", "-.5", " .5", ".12345678901234567"})
        EXPECT_EQ(NumberText(Value::numberFromText(text)).find('*'), std::string::npos) << text;
    EXPECT_EQ(NumberText(Value::numberFromText(".5")), "0.5");
    EXPECT_DOUBLE_EQ(Value::numberFromText("12.50").asDouble(), 12.5);
    // Equality goes by the number, not by its stored width or decimals.
    EXPECT_EQ(Value::numberFromText("12.50"), Value(12.5));
}

TEST(Number, TextFormIsRightAlignedAndStarsOnOverflow) {
    struct Case {
        Value n;
        const char* text;
    };
    // The text fills the width from the right: 12.5 with width 8 and 2 decimals is three spaces
    // and "12.50". A plain 42 gets ten places. 2.25 gets thirteen: ten, the point and two
    // decimals. A number that does not fit becomes stars for the whole width and is not cut.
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
    // The two ends differ: on the right only spaces go, and a tab stops the trimming. "x \t "
    // therefore loses just its last space.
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
    // The month comes first, and any run of separators counts as one. Leading zeros do no harm
    // however many there are, while a part that is too large, or a day that does not exist such as
    // 2-29-2007, gives the empty date.
    const Case cases[] = {
        {"09-03-2008", Date(2008, 9, 3)}, {"10/01/2008", Date(2008, 10, 1)}, {"09/03/08", Date(1908, 9, 3)},
        {"2-29-2008", Date(2008, 2, 29)}, {"2-29-2007", Date()},           {"13-01-2008", Date()},
        {"", Date()},                     {"09-03", Date()},                {"09--03..2008", Date(2008, 9, 3)},
        // Only a year of one or two digits counts from 1900; four digits are four digits.
        {"09/03/99", Date(1999, 9, 3)},   {"09/03/9", Date(1909, 9, 3)},    {"09/03/0099", Date(99, 9, 3)},
        {"09/03/099", Date(99, 9, 3)},    {"09/03/0008", Date(8, 9, 3)},    {"09/03/10000", Date()},
        {"09/03/0000000002008", Date(2008, 9, 3)},                          {"09/03/20080000000000", Date()},
        {"0000000009/0003/2008", Date(2008, 9, 3)},                         {"99999999999/03/2008", Date()},
    };
    for (const Case& c : cases) EXPECT_EQ(CTOD(c.text), c.date) << c.text;
    EXPECT_EQ(DTOC(Date(2008, 9, 3)), "09/03/08");
    // Two digits are written for a negative year too: -1 counts as the last year of its century,
    // so it gives 99 and no sign.
    EXPECT_EQ(DTOC(Date(-1, 9, 3)), "09/03/99");
    // Parts beyond what the calendar types hold never wrap into another date.
    EXPECT_EQ(Date(2008, 9 + 256, 3), Date());
    // Cut to eight bits, 259 would become 3 and give a valid but wrong date. In the same way 2008
    // + 65536 cut to sixteen bits would be 2008 again.
    EXPECT_EQ(Date(2008, 9, 3 + 256), Date());
    EXPECT_EQ(Date(2008 + 65536, 9, 3), Date());
    using std::chrono::days;
    using std::chrono::sys_days;
    EXPECT_EQ(Date::fromDays(sys_days{days{-1120204539}}), Date());  // found by fuzzing: read as a year of 0 to 9999
    EXPECT_EQ(Date::fromDays(sys_days{days{INT32_MAX}}), Date());
    // The first and last supported days must survive the round trip through a day count; the day
    // before the first one must not.
    EXPECT_EQ(Date::fromDays(Date(32767, 12, 31).days()), Date(32767, 12, 31));
    EXPECT_EQ(Date::fromDays(Date(-32767, 1, 1).days()), Date(-32767, 1, 1));
    EXPECT_EQ(Date::fromDays(Date(-32767, 1, 1).days() - days{1}), Date());
    // An empty date keeps its separators and has blanks for the digits, so it is as long as any
    // other date in this format.
    EXPECT_EQ(DTOC(Date()), "  /  /  ");
    EXPECT_EQ(DateFormat(), "mm/dd/yy");
}

TEST(Number, AsIntOfANumberOutOfRangeThrowsOutOfRange) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        Value n;
        std::optional<long long> expected;  // nothing: out of range
    };
    // 2^63 is one more than the largest 64-bit integer, but that integer turned into a double
    // rounds up to exactly 2^63, so a careless range check would let it through. Doubles just
    // below 2^63 are 1024 apart, which makes 2^63 - 1024 the largest one that fits. Numbers from
    // text are judged by their digits, so there the limit is exact to the last unit.
    const Case cases[] = {
        {"2^63 as a double", Value(0x1p63), std::nullopt},
        {"-2^63 as a double", Value(-0x1p63), INT64_MIN},
        {"the double below 2^63", Value(0x1p63 - 1024), 9223372036854774784LL},
        {"a fraction is dropped", Value(-2.75), -2},
        {"1e300", Value::number(1e300, 10, 0), std::nullopt},
        {"NaN", Value(nan), std::nullopt},
        {"infinity", Value(-inf), std::nullopt},
        {"text 9223372036854775807", Value::numberFromText("9223372036854775807"), INT64_MAX},
        {"text 9223372036854775808", Value::numberFromText("9223372036854775808"), std::nullopt},
        {"text -9223372036854775808", Value::numberFromText("-9223372036854775808"), INT64_MIN},
        {"text -9223372036854775809", Value::numberFromText("-9223372036854775809"), std::nullopt},
        {"text with 25 digits", Value::numberFromText("1234567890123456789012345"), std::nullopt},
        {"exact decimal", Value::numberFromText("-12345678901234567.89"), -12345678901234567LL},
        {"BIGINT UNSIGNED maximum", Value(18446744073709551615ull), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.n.tryInt(), c.expected);
        if (c.expected) {
            EXPECT_EQ(c.n.asInt(), *c.expected);
        } else {
            EXPECT_THROW((void)c.n.asInt(), std::out_of_range);
        }
    }
    // Text is not converted, even when it looks like a number. asInt reports it as a wrong type,
    // not as a range error, so callers can tell the two apart.
    EXPECT_EQ(Value("5").tryInt(), std::nullopt);
    EXPECT_THROW((void)Value("5").asInt(), BadValueAccess);
}

TEST(Number, EveryWidthAndDecimalCountGivesADefinedText) {
    // 400 decimals once read 400 bytes of an unfilled buffer.
    EXPECT_EQ(NumberPlainText(Value::number(1.0, 10, 400)), "1." + std::string(400, '0'));
    // The full text needs 402 characters, so a width of 10 gives ten stars.
    EXPECT_EQ(NumberText(Value::number(1.0, 10, 400)), std::string(10, '*'));
    // "-1.5" and 399 zeros are 403 characters, which leaves seven spaces to fill the width of 410.
    EXPECT_EQ(NumberText(Value::number(-1.5, 410, 400)), "       -1.5" + std::string(399, '0'));
    const std::string largest = NumberPlainText(Value::number(-1.7976931348623157e308, 0, Value::kMaxDecimals));
    // The sizes are the sign, 309 integer digits, the point and the decimals.
    EXPECT_EQ(largest.size(), 1 + 309 + 1 + static_cast<std::size_t>(Value::kMaxDecimals));
    EXPECT_EQ(largest.substr(0, 8), "-1797693");
    // The smallest double is about 4.940656e-324, so its first nonzero digit is decimal 324.
    // Position 320 of the text is decimal 319, because "0." takes two places, and five zeros come
    // before the 4.
    EXPECT_EQ(NumberPlainText(Value::number(5e-324, 0, 330)).substr(320), "000004940656");  // exactly rounded

    // Counts outside the limits are clamped; a width of 0 means none.
    struct Case {
        int width, decimals;
        int storedWidth, storedDecimals;
    };
    const Case cases[] = {
        {-5, -3, 0, 0},
        {0, 0, 0, 0},
        {Value::kMaxWidth, Value::kMaxDecimals, Value::kMaxWidth, Value::kMaxDecimals},
        {Value::kMaxWidth + 1, Value::kMaxDecimals + 1, Value::kMaxWidth, Value::kMaxDecimals},
        {INT32_MAX, INT32_MAX, Value::kMaxWidth, Value::kMaxDecimals},
        {INT32_MIN, INT32_MIN, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "/" + std::to_string(c.decimals));
        const Value n = Value::number(2.5, c.width, c.decimals);
        EXPECT_EQ(n.width(), c.storedWidth);
        EXPECT_EQ(n.decimals(), c.storedDecimals);
        const std::string plain = NumberPlainText(n);
        // With no decimals 2.5 is written as "2", not "3". Otherwise the 5 takes the first decimal
        // and zeros fill the rest.
        EXPECT_EQ(plain, c.storedDecimals == 0 ? "2" : "2.5" + std::string(static_cast<std::size_t>(c.storedDecimals - 1), '0'));
        const std::string text = NumberText(n);
        // A set width fixes the length whether the number is padded or replaced by stars; only
        // width 0 lets the text be as long as the number needs.
        EXPECT_EQ(text.size(), c.storedWidth == 0 ? plain.size() : static_cast<std::size_t>(c.storedWidth));
        EXPECT_EQ(Value::integer(7, c.width).width(), c.storedWidth);
    }
    EXPECT_EQ(NumberText(Value::integer(-42, 0)), "-42");
}

TEST(Number, ReadFromTextKeepsEveryDecimal) {
    // 70,000 decimals once came back as 4,464 (a 16-bit count).
    for (std::size_t decimals : {65534u, 65535u, 65536u, 70000u}) {
        SCOPED_TRACE(decimals);
        // The only nonzero decimal is the very last one, so losing even a single digit shows in
        // the comparisons below.
        const std::string text = "-3." + std::string(decimals - 1, '0') + "7";
        const Value n = Value::numberFromText(text);
        EXPECT_EQ(n.decimals(), static_cast<int>(decimals));
        EXPECT_EQ(n.width(), static_cast<int>(text.size()));
        EXPECT_EQ(NumberPlainText(n), text);
        EXPECT_EQ(NumberText(n), text);
        EXPECT_EQ(n.asInt(), -3);
        // The final 7 is far too small to change a double, so it survives only in the kept digits.
        EXPECT_DOUBLE_EQ(n.asDouble(), -3.0);
    }
}

TEST(Number, ReadFromTextAtTheEdgesOfItsFastWays) {
    // Plain integers and decimals are read eight digits at a time; every other text the whole
    // way. Each reads as the same number.
    using K = Value::NumKind;
    struct Case {
        const char* text;
        K kind;
        const char* plain;
        int width, decimals;
    };
    // Up to 18 digits an integer is Int; 19 digits are kept as Exact even when they would fit in
    // 64 bits. Leading zeros of an integer do not count, so 25 digits that end in 12 are still
    // Int. With decimals, 15 digits give Real and 16 give Exact. An exponent is not read:
    // "1.5e300" is 1.5.
    const Case cases[] = {
        {"7", K::Int, "7", 1, 0},
        {"1234567", K::Int, "1234567", 7, 0},
        {"12345678", K::Int, "12345678", 8, 0},
        {"-1234567", K::Int, "-1234567", 8, 0},
        {"123456789012345678", K::Int, "123456789012345678", 18, 0},
        {"-123456789012345678", K::Int, "-123456789012345678", 19, 0},
        {"1234567890123456789", K::Exact, "1234567890123456789", 19, 0},
        {"000000001234", K::Int, "1234", 12, 0},
        {"-0000000000000000000000012", K::Int, "-12", 26, 0},
        {"-0", K::Int, "0", 2, 0},
        {"  42", K::Int, "42", 2, 0},
        {"42  ", K::Int, "42", 2, 0},
        {"+12345678", K::Int, "12345678", 9, 0},
        {"12345678.", K::Int, "12345678", 9, 0},
        {"12345678e5", K::Int, "12345678", 8, 0},
        {"1.5e300", K::Real, "1.5", 3, 1},
        {"1234567.8", K::Real, "1234567.8", 9, 1},
        {"123456789012.345", K::Real, "123456789012.345", 16, 3},
        {"-99999999.9999999", K::Real, "-99999999.9999999", 17, 7},
        {"12345678.90123456", K::Exact, "12345678.90123456", 17, 8},
        {"99999999.999999999", K::Exact, "99999999.999999999", 18, 9},
        {".00000001", K::Real, "0.00000001", 10, 8},
        {"0.000000000000000001", K::Exact, "0.000000000000000001", 20, 18},
        {"-0.0000000000000000000", K::Exact, "0.0000000000000000000", 22, 19},
        {"142857.14285714286", K::Exact, "142857.14285714286", 18, 11},
        {"-68719476736000", K::Int, "-68719476736000", 15, 0},
        {"1e5", K::Int, "1", 1, 0},
        {"--5", K::Int, "0", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Value n = Value::numberFromText(c.text);
        EXPECT_EQ(n.numKind(), c.kind);
        EXPECT_EQ(NumberPlainText(n), c.plain);
        EXPECT_EQ(n.width(), c.width);
        EXPECT_EQ(n.decimals(), c.decimals);
        // The double is the one nearest to the digits read.
        EXPECT_EQ(n.asDouble(), std::strtod(c.plain, nullptr));
    }
}

TEST(ValueReuse, ValuesHandedOutNeverChange) {
    ValueReuse reuse;
    std::vector<std::pair<Value, std::string>> held;  // a value kept, and what it held when made
    for (int i = 0; i < 60; ++i) {
        // Lengths run from 0 to 30 in steps of 5, so storage is filled with shorter and longer
        // texts in turn. Round 8 gives five times "i" and then two spaces.
        const std::string text(static_cast<std::size_t>(i % 7) * 5, static_cast<char>('a' + i % 26));
        const Value t = reuse.text(text, static_cast<std::size_t>(i % 3));
        EXPECT_EQ(t.asText(), text + std::string(static_cast<std::size_t>(i % 3), ' '));
        // Only some values are kept, so later rounds meet both storage that is free and storage
        // that is still held.
        if (i % 4 == 0) held.emplace_back(t, t.asText());
        // Numbers that keep their exact digits share the same kind of storage.
        const Value n = reuse.numberFromText("-12345678901234567." + std::to_string(i));
        EXPECT_EQ(n.exactDigits(), "-12345678901234567." + std::to_string(i));
        if (i % 5 == 0) held.emplace_back(n, n.exactDigits());
        // A number that keeps no digits leaves the storage alone.
        EXPECT_EQ(reuse.numberFromText("12.5"), Value(12.5));
    }
    ArrayData copies;
    for (const auto& [v, was] : held) {
        // The string beside each value was copied when the value was made, so it shows any later
        // overwrite of the shared storage.
        EXPECT_EQ(v.isText() ? v.asText() : v.exactDigits(), was);
        copies.push_back(v);
    }
    // Copies held elsewhere count as well.
    const Value again = reuse.text("next");
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(copies[i], held[i].first);
    EXPECT_EQ(again.asText(), "next");
}

TEST(ValueReuse, StorageNobodyHoldsIsWrittenAgain) {
    ValueReuse reuse;
    // The storage of a value (a temporary's accessors hand out copies, not their storage).
    const auto storage = [](const Value& v) { return &v.asText(); };
    // Each value below is gone at the end of its statement: the next one takes its storage.
    const std::string* first = storage(reuse.text("first value, long enough for its own storage"));
    const std::string* second = storage(reuse.text("second", 30));
    EXPECT_EQ(first, second);
    // The temporary is already gone, so this read relies on the reuse object keeping the string
    // alive.
    EXPECT_EQ(*second, "second" + std::string(30, ' '));
    // Twenty digits are too many for a double, so this number keeps its digits and needs storage,
    // the same one the texts used.
    const std::string* digits = [](const Value& v) { return &v.exactDigits(); }(reuse.numberFromText("1234567890.1234567890"));
    EXPECT_EQ(digits, first);
    // A value still held keeps its storage; the next one gets new storage.
    const Value kept = reuse.text("kept");
    const Value next = reuse.text("next");
    EXPECT_NE(&kept.asText(), &next.asText());
    EXPECT_EQ(kept.asText(), "kept");
    // After one huge value, small ones do not keep its storage.
    const std::string* huge = storage(reuse.text(std::string(1 << 20, 'x')));
    const Value small = reuse.text("small");
    EXPECT_NE(&small.asText(), huge);
    // A string that is assigned a shorter text usually keeps its capacity, so writing "small" over
    // the megabyte would show here.
    EXPECT_LT(small.asText().capacity(), std::size_t{1} << 20);
}

TEST(ValueReuse, TellsWhereTheNumberEnds) {
    ValueReuse reuse;
    struct Case {
        const char* text;
        std::size_t stop;
    };
    // The stop is an index into the whole text, leading blanks included: "  -7x" gives 4. A point
    // after digits belongs to the number, an exponent does not, and text without any digit gives
    // npos.
    const Case cases[] = {
        {"12", 2}, {"12.5e3", 4}, {"  -7x", 4}, {"-1234567890.5E-3", 13}, {"abc", std::string_view::npos},
        {"", std::string_view::npos}, {"-", std::string_view::npos}, {".", std::string_view::npos}, {"5.", 2},
    };
    for (const Case& c : cases) {
        // No case expects 0, so a call that leaves stop unwritten fails.
        std::size_t stop = 0;
        EXPECT_EQ(reuse.numberFromText(c.text, &stop), Value::numberFromText(c.text)) << c.text;
        EXPECT_EQ(stop, c.stop) << c.text;
    }
}

TEST(Dates, EveryDayOfTheCalendarIsTheChronoDay) {
    // Dates from numbers are counted without the calendar types; every day, and every day that
    // does not exist, reads as they read it.
    using namespace std::chrono;
    // The years cover both ends of the chrono range, the years around zero and 1970, and the
    // century rule: 2000 is a leap year, 1900 and 2100 are not.
    for (int y : {-32767, -401, -400, -1, 0, 1, 1899, 1900, 1969, 1970, 2000, 2008, 2024, 2100, 9999, 32767}) {
        for (unsigned m = 0; m <= 13; ++m) {
            for (unsigned d = 0; d <= 32; ++d) {
                const year_month_day ymd{year{y}, month{m}, day{d}};
                const Date got(y, m, d);
                // ASSERT ends the test at the first mismatch; otherwise one wrong rule could
                // report thousands of the 7392 combinations.
                ASSERT_EQ(got.empty(), !ymd.ok()) << y << "-" << m << "-" << d;
                // Only an existing date is compared by its day count, since the conversion of
                // other dates is not something to rely on.
                if (ymd.ok()) {
                    ASSERT_EQ(got.days(), sys_days(ymd)) << y << "-" << m << "-" << d;
                }
            }
        }
    }
    EXPECT_TRUE(Date(-32768, 1, 1).empty());
    EXPECT_TRUE(Date(32768, 1, 1).empty());
    // This is the largest 32-bit unsigned number, which would read as -1 if the day were handled
    // as signed.
    EXPECT_TRUE(Date(2008, 2, 4294967295u).empty());
}
