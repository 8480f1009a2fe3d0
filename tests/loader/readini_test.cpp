// Tests of the settings-file reader: line kinds, line ends, file choice and included files.
#include "loader/readini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "vardane/error.h"

namespace vardane::loader {
namespace {

namespace fs = std::filesystem;

// Every test gets a fresh directory of its own and records the error records raised, so
// that the default handler (a message box, then the end of the process) never runs.
class ReadIniTest : public ::testing::Test {
protected:
    ReadIniTest() {
        static std::atomic<int> serial{0};
        dir_ = fs::temp_directory_path() /
               ("vardane_readini_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~ReadIniTest() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes a file byte for byte and returns its full name.
    std::string Write(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
    std::vector<ErrorRecord> raised_;
    ScopedErrorBlock guard_{[this](const ErrorRecord& rec) {
        raised_.push_back(rec);
        return Value();
    }};
};

struct ParseCase {
    const char* label;
    std::string content;
    IniMap expected;
};

// One file each, compared with the whole map it must give.
const ParseCase kParseCases[] = {
    {"empty file", "", {{"MAIN", {}}}},
    {"blank lines only", "\n  \n\t\r\n", {{"MAIN", {}}}},
    {"keys before any header land in MAIN", "host=h\n[mysql]\nuser=u\n",
     {{"MAIN", {{"host", "h"}}}, {"mysql", {{"user", "u"}}}}},
    {"empty value", "[mysql]\npsw=\nport=\n", {{"MAIN", {}}, {"mysql", {{"psw", ""}, {"port", ""}}}}},
    {"blanks around = and at both ends are removed", "[mysql]\n   dbname  =  sample db   \n",
     {{"MAIN", {}}, {"mysql", {{"dbname", "sample db"}}}}},
    {"text after a second = is dropped", "dbname=ab=cd\n", {{"MAIN", {{"dbname", "ab"}}}}},
    {"# starts a comment anywhere", "dbname=ab#cd\n", {{"MAIN", {{"dbname", "ab"}}}}},
    {"; inside a value stays", "dbname=a;b\n", {{"MAIN", {{"dbname", "a;b"}}}}},
    {"; at the start is a comment", "; dbname=x\n  ;y=1\n# z=2\n", {{"MAIN", {}}}},
    {"brackets make a header even in a key line", "dbname=a[b]c\nk=v\n", {{"MAIN", {}}, {"b", {{"k", "v"}}}}},
    {"header name between first [ and last ], trimmed", "[ a]b [c ]\nk=v\n", {{"MAIN", {}}, {"a]b [c", {{"k", "v"}}}}},
    {"] before [ is no header", "a]b[c=1\n", {{"MAIN", {{"a]b[c", "1"}}}}},
    {"empty header is ignored", "[mysql]\n[  ]\nhost=h\n", {{"MAIN", {}}, {"mysql", {{"host", "h"}}}}},
    {"line without = is ignored", "[mysql]\njust words\nhost=h\n", {{"MAIN", {}}, {"mysql", {{"host", "h"}}}}},
    {"trailing tab of a value stays", "dbname=ab\t\n", {{"MAIN", {{"dbname", "ab\t"}}}}},
    {"repeated key replaces", "k=1\nk=2\n", {{"MAIN", {{"k", "2"}}}}},
    {"second header starts the section afresh", "[mysql]\nhost=h\n[other]\nx=1\n[mysql]\nuser=u\n",
     {{"MAIN", {}}, {"mysql", {{"user", "u"}}}, {"other", {{"x", "1"}}}}},
    {"header letter case makes another section", "[MySQL]\nhost=h\n", {{"MAIN", {}}, {"MySQL", {{"host", "h"}}}}},
    {"continuation joins the next line", "dbname=sample ||\nx\n", {{"MAIN", {{"dbname", "sample x"}}}}},
    {"continuation over several lines", "k=a ||\n  b ||\nc\n", {{"MAIN", {{"k", "a b c"}}}}},
    {"continuation on the last line", "k=a ||", {{"MAIN", {{"k", "a"}}}}},
    {"|| without a space before is kept", "k=a||\nj=1\n", {{"MAIN", {{"k", "a||"}, {"j", "1"}}}}},
    {"CR only line ends", "[mysql]\rhost=h\ruser=u", {{"MAIN", {}}, {"mysql", {{"host", "h"}, {"user", "u"}}}}},
    {"LF CR line ends", "[mysql]\n\rhost=h\n\r", {{"MAIN", {}}, {"mysql", {{"host", "h"}}}}},
    // Cut at the CR LF first: "a=1\nb=2" is one line, its value runs up to the "=" of "b".
    {"one CR LF among LF ends is cut first", "a=1\nb=2\r\nc=3\n", {{"MAIN", {{"a", "1\nb"}, {"c", "3"}}}}},
    // The header line swallows the keys up to the CR LF, which are lost with it.
    {"header swallows lines up to the CR LF", "[mysql]\nhost=h\nuser=u\r\npsw=p\n",
     {{"MAIN", {}}, {"mysql", {{"psw", "p"}}}}},
    // LF is preferred to CR wherever it stands.
    {"LF is preferred to an earlier CR", "a=1\rb=2\nc=3", {{"MAIN", {{"a", "1\rb"}, {"c", "3"}}}}},
};

TEST_F(ReadIniTest, ParsesLines) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(READINI(Write("case.ini", c.content)), c.expected);
    }
    EXPECT_TRUE(raised_.empty());
}

TEST_F(ReadIniTest, ChoosesTheFirstReadableCandidate) {
    const std::string real = Write("real.ini", "k=real\n");
    const std::string other = Write("other.ini", "k=other\n");
    fs::create_directory(dir_ / "adir.ini");
    const IniMap onlyMain{{"MAIN", {}}};
    const IniMap fromReal{{"MAIN", {{"k", "real"}}}};
    const struct {
        std::string names;
        IniMap expected;
    } cases[] = {
        {"", onlyMain},
        {";", onlyMain},
        {PathOf("nosuch.ini"), onlyMain},
        {PathOf("nosuch.ini") + ";" + real, fromReal},
        {";;" + real + ";", fromReal},
        {PathOf("adir.ini") + ";" + real, fromReal},
        {real + ";" + other, fromReal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        EXPECT_EQ(READINI(c.names), c.expected);
    }
    EXPECT_TRUE(raised_.empty());
}

TEST_F(ReadIniTest, IncludeMergesIntoTheSameMap) {
    const std::string inc = Write("inc.ini", "top=1\n[other]\nk=v\n");
    const std::string main = Write("main.ini", "[mysql]\nhost=h\ninclude " + inc + "\nuser=u\n");
    const IniMap expected{
        {"MAIN", {{"top", "1"}}}, {"mysql", {{"host", "h"}, {"user", "u"}}}, {"other", {{"k", "v"}}}};
    EXPECT_EQ(READINI(main), expected);
    EXPECT_TRUE(raised_.empty());
}

TEST_F(ReadIniTest, IncludeOfAMissingFileRaisesAndParsingGoesOn) {
    const std::string main = Write("main.ini", "a=1\nx=include " + PathOf("nosuch.ini") + "\nb=2\n");
    EXPECT_EQ(READINI(main), (IniMap{{"MAIN", {{"a", "1"}, {"b", "2"}}}}));
    ASSERT_EQ(raised_.size(), 1u);
    const ErrorRecord& rec = raised_[0];
    EXPECT_EQ(rec.SubSystem, "BASE");
    EXPECT_EQ(rec.SubCode, 1111);
    EXPECT_EQ(rec.Description, "Argument error");
    EXPECT_EQ(rec.Operation, "LEN");
    EXPECT_EQ(rec.Gen, GenCode::Argument);
    EXPECT_EQ(ErrorMessage(rec), "Error BASE/1111  Argument error: LEN");
}

TEST_F(ReadIniTest, IncludeCyclesEnd) {
    // Self include under another spelling of the same path.
    const std::string self = Write("self.ini", "a=1\ninclude " + (dir_ / "." / "self.ini").string() + "\nb=2\n");
    EXPECT_EQ(READINI(self), (IniMap{{"MAIN", {{"a", "1"}, {"b", "2"}}}}));

    const std::string one = Write("one.ini", "[one]\nk=1\ninclude " + PathOf("two.ini") + "\nj=1\n");
    Write("two.ini", "[two]\nk=2\ninclude " + one + "\nj=2\n");
    EXPECT_EQ(READINI(one), (IniMap{{"MAIN", {}}, {"one", {{"k", "1"}, {"j", "1"}}}, {"two", {{"k", "2"}, {"j", "2"}}}}));
    EXPECT_TRUE(raised_.empty());
}

TEST_F(ReadIniTest, AFinishedIncludeIsReadAgain) {
    // The second include resets [mysql] again: only files still being read are skipped.
    const std::string inc = Write("inc.ini", "[mysql]\nport=1\n");
    const std::string main = Write("main.ini", "include " + inc + "\n[mysql]\nhost=h\ninclude " + inc + "\n");
    EXPECT_EQ(READINI(main), (IniMap{{"MAIN", {}}, {"mysql", {{"port", "1"}}}}));
    EXPECT_TRUE(raised_.empty());
}

}  // namespace
}  // namespace vardane::loader
