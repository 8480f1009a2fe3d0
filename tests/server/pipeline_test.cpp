// The backup's writing thread on its own, without a server: what it writes and in which order,
// how it stops with work still queued, and how it behaves once the file cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/pipeline.h"

using namespace vardane;
using namespace vardane::dump;
namespace fs = std::filesystem;

namespace {

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vardane-pipeline-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        target_ = (fs::path(dir_) / "out.dump").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    [[nodiscard]] std::string written() const {
        std::ifstream in(target_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_, target_;
};

// A chunk of rows given as texts ("" for NULL).
std::unique_ptr<RowChunk> rowsOf(const std::vector<std::vector<const char*>>& rows, std::uint64_t first = 1) {
    auto chunk = std::make_unique<RowChunk>();
    chunk->clear(static_cast<unsigned>(rows.empty() ? 0 : rows[0].size()), first);
    for (const auto& r : rows) {
        std::vector<unsigned long> lengths;
        for (const char* v : r) lengths.push_back(v ? std::string_view(v).size() : 0);
        RowView view{r.data(), lengths.data(), static_cast<unsigned>(r.size())};
        chunk->add(view);
    }
    return chunk;
}

std::shared_ptr<TableShape> shapeOf(const std::string& table, std::vector<ValueForm> forms) {
    auto shape = std::make_shared<TableShape>();
    shape->table = table;
    shape->prefix = "INSERT INTO `" + table + "` VALUES ";
    shape->forms = std::move(forms);
    return shape;
}

TEST_F(PipelineTest, WritesTextsAndRowsInTheOrderGiven) {
    DumpWriter out;
    ASSERT_TRUE(out.open(target_)) << out.error();
    {
        Pipeline pipe(out, 1024, 1u << 20);
        const auto a = shapeOf("a", {ValueForm::Number, ValueForm::Quoted});
        const auto b = shapeOf("b", {ValueForm::Number});
        pipe.text("head\r\n");
        pipe.chunk(rowsOf({{"1", "x"}, {"2", nullptr}}), a);
        // A second chunk of the same table goes on the same INSERT line.
        pipe.chunk(rowsOf({{"3", "it's"}}, 3), a);
        pipe.endRows();
        pipe.text("between\r\n");
        pipe.chunk(rowsOf({{"7"}}), b);
        pipe.endRows();
        pipe.endRows();  // no line open: nothing written
        pipe.text("tail\r\n");
        pipe.drain();
        EXPECT_FALSE(pipe.failed());
        EXPECT_TRUE(pipe.longRows().empty());
    }
    ASSERT_TRUE(out.commit()) << out.error();
    EXPECT_EQ(written(),
              "head\r\n"
              "INSERT INTO `a` VALUES (1,'x'),(2,NULL),(3,'it\\'s')\r\n"
              "between\r\n"
              "INSERT INTO `b` VALUES (7)\r\n"
              "tail\r\n");
}

TEST_F(PipelineTest, StartsANewLineAtTheLengthLimitAndReportsRowsOverThePacket) {
    struct Case {
        std::size_t maxLine, packet;
        const char* text;
        std::vector<std::uint64_t> longRows;
    };
    // The prefix is 23 bytes long and each group 3 ("(1)"): a line of one row is 26 bytes, of
    // two 30; a row is reported when its line and the statement's end pass the packet.
    const std::vector<Case> cases = {
        {100, 100, "INSERT INTO `t` VALUES (1),(2),(3)\r\n", {}},
        {30, 100, "INSERT INTO `t` VALUES (1),(2)\r\nINSERT INTO `t` VALUES (3)\r\n", {}},
        {10, 100, "INSERT INTO `t` VALUES (1)\r\nINSERT INTO `t` VALUES (2)\r\nINSERT INTO `t` VALUES (3)\r\n", {}},
        {100, 27, "INSERT INTO `t` VALUES (1),(2),(3)\r\n", {}},
        {100, 26, "INSERT INTO `t` VALUES (1),(2),(3)\r\n", {5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "maxLine " << c.maxLine << " packet " << c.packet);
        DumpWriter out;
        ASSERT_TRUE(out.open(target_)) << out.error();
        std::vector<LongRow> reported;
        {
            Pipeline pipe(out, c.maxLine, c.packet);
            pipe.chunk(rowsOf({{"1"}, {"2"}, {"3"}}, 5), shapeOf("t", {ValueForm::Number}));
            pipe.endRows();
            pipe.drain();
            reported = pipe.longRows();
            EXPECT_TRUE(pipe.longRows().empty());  // taken once
        }
        ASSERT_TRUE(out.commit()) << out.error();
        EXPECT_EQ(written(), c.text);
        std::vector<std::uint64_t> rows;
        for (const LongRow& r : reported) {
            EXPECT_EQ(r.table, "t");
            EXPECT_EQ(r.bytes, 26u);
            rows.push_back(r.row);
        }
        EXPECT_EQ(rows, c.longRows);
    }
}

TEST_F(PipelineTest, StoppingWithWorkQueuedWritesAllOfItInOrder) {
    DumpWriter out;
    ASSERT_TRUE(out.open(target_)) << out.error();
    std::string expected;
    {
        Pipeline pipe(out, 1u << 20, 1u << 20);
        const auto t = shapeOf("t", {ValueForm::Number});
        // More chunks than are held at once: the later ones wait for the writer to take some.
        for (int i = 0; i < 3 * kChunksAhead; ++i) {
            const std::string n = std::to_string(i);
            pipe.text("-- " + n + "\r\n");
            pipe.chunk(rowsOf({{n.c_str()}}), t);
            pipe.endRows();
            expected += "-- " + n + "\r\nINSERT INTO `t` VALUES (" + n + ")\r\n";
        }
        // No drain: the destructor stops the thread with items still queued.
    }
    ASSERT_TRUE(out.commit()) << out.error();
    EXPECT_EQ(written(), expected);
}

TEST_F(PipelineTest, AFailedWriteStopsTheWriterAndNothingWaitsForIt) {
    // The writer's file descriptor is the lowest one free when it opens the file: put a full
    // device in its place, so that every write fails with ENOSPC.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    DumpWriter out;
    ASSERT_TRUE(out.open(target_)) << out.error();
    ASSERT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(probe)), fs::path(out.tempName()));
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    ASSERT_EQ(::dup2(full, probe), probe);
    ::close(full);
    {
        Pipeline pipe(out, 1u << 20, 1u << 20);
        const auto t = shapeOf("t", {ValueForm::Number});
        // A text of 2 MiB goes to the file at once, past the writer's buffer.
        pipe.text(std::string(2u << 20, 'x'));
        pipe.drain();
        EXPECT_TRUE(pipe.failed());
        // Once failed, more chunks than are held at once are taken without waiting.
        for (int i = 0; i < 3 * kChunksAhead; ++i) {
            pipe.chunk(rowsOf({{"1"}}), t);
            pipe.text("more\r\n");
        }
        pipe.drain();
        EXPECT_TRUE(pipe.failed());
        // And the destructor stops with these still queued.
    }
    EXPECT_TRUE(out.failed());
    EXPECT_NE(out.error().find("cannot write"), std::string::npos) << out.error();
    EXPECT_FALSE(out.commit());
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_TRUE(fs::is_empty(dir_));  // the temporary file is gone too
}

}  // namespace
