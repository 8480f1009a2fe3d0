// Tests of the settings-file reader: line kinds, line ends, file choice and included files.
#include "loader/readini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "vardane/error.h"
#include "core/nowarn.h"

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

// The line rule as written: every line searches the whole remaining text for each kind in
// turn. Quadratic, and the measure the cutter is held to.
std::vector<std::string> ReferenceLines(std::string_view rest) {
    std::vector<std::string> lines;
    while (!rest.empty()) {
        bool cut = false;
        for (std::string_view term : {"\r\n", "\n\r", "\n", "\r"}) {
            const std::size_t at = rest.find(term);
            if (at == std::string_view::npos) continue;
            lines.emplace_back(rest.substr(0, at));
            rest.remove_prefix(at + term.size());
            cut = true;
            break;
        }
        if (!cut) {
            lines.emplace_back(rest);
            rest = {};
        }
    }
    return lines;
}

std::vector<std::string> CutterLines(std::string_view text) {
    std::vector<std::string> lines;
    IniLineCutter cutter(text);
    while (!cutter.done()) lines.emplace_back(cutter.next());
    return lines;
}

TEST(IniLineCutter, CutsExactlyAsTheLineRuleSays) {
    const char* fixed[] = {"", "a", "\r\n", "\n\r", "\r\r\n\n", "\n\r\n", "\r\n\r", "a\nb\r\nc\nd\re\n\rf",
                           "\n\n\r\r", "a\rb\r\n\r\nc\n", "x\n\ry\nz\r\n"};
    for (const char* text : fixed) EXPECT_EQ(CutterLines(text), ReferenceLines(text)) << testing::PrintToString(text);
    // Random texts over the bytes that matter, with every mix of terminators.
    std::mt19937 random(20240611);
    const char alphabet[] = {'\r', '\n', 'a', ' '};
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 40, ' ');
        const unsigned mix = random() % 4 + 1;  // how many kinds of byte this text uses
        for (char& c : text) c = alphabet[random() % mix];
        ASSERT_EQ(CutterLines(text), ReferenceLines(text)) << testing::PrintToString(text);
    }
}

TEST_F(ReadIniTest, LargeFilesWithSingleByteLineEndsAreReadWhole) {
    // 1 MB of LF-only lines once took 24 s (every line searched the rest for CR LF and LF CR),
    // 8 MB would have taken half an hour; the cost is linear now (bench/readini_read measures
    // it: 50 MB in about half a second in an optimised build).
    for (const char* end : {"\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(end));
        std::string content = "[big]\n";
        std::size_t lines = 0;
        while (content.size() < 8u * 1024 * 1024) {
            content += "key" + std::to_string(lines % 1000) + " = value " + std::to_string(lines) + end;
            ++lines;
        }
        content += "last=done";
        const IniMap map = READINI(Write("big.ini", content));
        ASSERT_EQ(map.count("big"), 1u);
        const IniSection& big = map.at("big");
        EXPECT_EQ(big.size(), 1001u);
        EXPECT_EQ(big.at("key0"), "value " + std::to_string((lines - 1) / 1000 * 1000));
        EXPECT_EQ(big.at("key" + std::to_string((lines - 1) % 1000)), "value " + std::to_string(lines - 1));
        EXPECT_EQ(big.at("last"), "done");
    }
}

TEST_F(ReadIniTest, OnlyRegularFilesAreRead) {
    // A FIFO once blocked the reader forever; now it counts as missing, like a directory or a
    // device.
    ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "adir");
    const std::string names[] = {PathOf("fifo"), PathOf("adir"), "/dev/null", "/dev/zero"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        raised_.clear();
        EXPECT_EQ(READINI(name), (IniMap{{"MAIN", {}}}));
        EXPECT_EQ(READINI(name + ";" + Write("real.ini", "k=v\n")), (IniMap{{"MAIN", {{"k", "v"}}}}));
        EXPECT_TRUE(raised_.empty());
        const std::string main = Write("main.ini", "a=1\ninclude " + name + "\nb=2\n");
        EXPECT_EQ(READINI(main), (IniMap{{"MAIN", {{"a", "1"}, {"b", "2"}}}}));
        ASSERT_EQ(raised_.size(), 1u);
        EXPECT_EQ(ErrorMessage(raised_[0]), "Error BASE/1111  Argument error: LEN");
    }
}

TEST_F(ReadIniTest, IncludeDepthIsBounded) {
    // Each file n opens its section and includes file n + 1. 8,000 levels once overflowed the
    // stack; only kMaxIncludeDepth includes below the first file are followed.
    auto chain = [this](int files) {
        for (int n = 0; n < files; ++n) {
            std::string content = "[f" + std::to_string(n) + "]\nk=" + std::to_string(n) + "\n";
            if (n + 1 < files) content += "include " + PathOf("f" + std::to_string(n + 1) + ".ini") + "\n";
            content += "after=" + std::to_string(n) + "\n";
            VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
            Write("f" + std::to_string(n) + ".ini", content);
            VARDANE_RESTRICT_FALSE_POSITIVE_END
        }
        return PathOf("f0.ini");
    };
    const IniMap full = READINI(chain(kMaxIncludeDepth + 1));
    EXPECT_TRUE(raised_.empty());
    EXPECT_EQ(full.size(), static_cast<std::size_t>(kMaxIncludeDepth) + 2);  // MAIN and every file
    EXPECT_EQ(full.at("f" + std::to_string(kMaxIncludeDepth)).at("k"), std::to_string(kMaxIncludeDepth));

    const IniMap cut = READINI(chain(8000));
    ASSERT_EQ(raised_.size(), 1u);
    EXPECT_EQ(ErrorMessage(raised_[0]), "Error BASE/1111  Argument error: include nested deeper than 64 files: " +
                                            PathOf("f" + std::to_string(kMaxIncludeDepth + 1) + ".ini"));
    EXPECT_EQ(cut.size(), static_cast<std::size_t>(kMaxIncludeDepth) + 2);
    EXPECT_EQ(cut.count("f" + std::to_string(kMaxIncludeDepth + 1)), 0u);
    // Parsing goes on after the refused include, in every file.
    const std::string deepest = "f" + std::to_string(kMaxIncludeDepth);
    EXPECT_EQ(cut.at(deepest).at("after"), std::to_string(kMaxIncludeDepth));
    EXPECT_EQ(cut.at("f0").at("after"), "0");
}

}  // namespace
}  // namespace vardane::loader
