// Backup of whole databases against the real private server: every table read in one pass,
// binary values about their own size, a row longer than the server's packet reported, names
// that need quoting, and the objects beside the tables (sequences, views, triggers, routines,
// events) written so that Restore brings them back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "server/dumpformat.h"
#include "server/private_server.h"
#include "support/testdb.h"
#include "vardane/codes.h"

using namespace vardane;
using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

void writeAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find("\r\n", at)) != std::string::npos; at = nl + 2) lines.push_back(text.substr(at, nl - at));
    lines.push_back(text.substr(at));
    return lines;
}

// A scratch folder of the test's own, removed afterwards.
class Scratch {
public:
    Scratch()
        : dir_(fs::temp_directory_path() / ("vardane-objects-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~Scratch() { fs::remove_all(dir_); }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

private:
    static inline int n_ = 0;
    fs::path dir_;
};

// The first value of a statement's first row on a server object's connection.
std::string scalarOn(TVardaneSrv& s, const std::string& sql) {
    if (!s.SqlQuery(sql)) return "<failed>";
    const StoredResult rows(MYSQLSTORERESULT(s.hMysql()));
    RowCursor row(rows.get());
    if (!row.seek(1)) return "<no row>";
    return row.isNull(0) ? "NULL" : std::string(row.value(0));
}

// A call of bOnBackUp: its step and its arguments as texts.
struct Call {
    long step;
    std::vector<std::string> args;
};

class Objects : public testing::Test {
protected:
    std::unique_ptr<TVardaneSrv> connect(const std::string& db) {
        auto s = Connect(db, [this](TVardaneSrv& srv, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
            if (!internal) lastServerText_ = srv.ErrorTxt();
        });
        EXPECT_FALSE(s->lError);
        return s;
    }
    void record(TVardaneSrv& s) {
        s.bOnBackUp = [this](long step, Args more) {
            Call c{step, {}};
            for (const Value& v : more)
                c.args.push_back(v.isText() ? v.asText() : v.isNumber() ? std::to_string(v.asInt()) : "?");
            calls_.push_back(c);
        };
    }
    std::string reports() const {
        std::string out;
        for (const auto& r : seen_) out += std::to_string(r.number) + " " + r.extra + "; ";
        return out + lastServerText_;
    }
    std::vector<Call> callsOf(long step) const {
        std::vector<Call> out;
        for (const Call& c : calls_)
            if (c.step == step) out.push_back(c);
        return out;
    }
    RawConnection raw_;
    std::vector<Reported> seen_;
    std::vector<Call> calls_;
    std::string lastServerText_;
};

std::string checksum(RawConnection& raw, const std::string& qualified) {
    const auto rows = raw.rows("CHECKSUM TABLE " + qualified);
    return rows.empty() ? "?" : rows[0][1];
}

}  // namespace

// --- every table in one pass ---

// However many rows a table has, Backup sends the same statements for it: one SELECT reads
// all its rows (a table without a key used to be read page by page with LIMIT offset, a cost
// that grew with the square of its rows). The progress calls still come per page of rows.
TEST_F(Objects, EveryTableIsReadInOnePass) {
    struct Shape {
        const char* name;
        const char* definition;
        const char* value = "CONCAT('v', seq)";  // of the column v, row seq
    };
    const std::vector<Shape> shapes{
        {"keyed", "(id INT PRIMARY KEY, v VARCHAR(20))"},
        {"nokey", "(id INT, v VARCHAR(20))"},
        {"nullable_unique", "(id INT NULL, v VARCHAR(20), UNIQUE KEY (id))"},
        {"text_key", "(id INT, v VARCHAR(20) NOT NULL, PRIMARY KEY (v)) DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci"},
        {"float_key", "(id INT, v FLOAT NOT NULL, UNIQUE KEY (v))", "seq / 8"},
    };
    Scratch scratch;
    std::map<long, long> selects;  // rows per table -> SELECTs sent for the dump
    for (const long rows : {20L, 2000L}) {
        raw_.exec("DROP DATABASE IF EXISTS vardane_objects_pass");
        raw_.exec("CREATE DATABASE vardane_objects_pass");
        for (const Shape& t : shapes) {
            raw_.exec(std::string("CREATE TABLE vardane_objects_pass.") + t.name + " " + t.definition);
            raw_.exec(std::string("INSERT INTO vardane_objects_pass.") + t.name + " SELECT seq, " + t.value +
                      " FROM vardane_objects_pass.seq_1_to_" + std::to_string(rows));
        }
        // Rows that are the same, and a NULL in the unique key.
        raw_.exec("INSERT INTO vardane_objects_pass.nokey VALUES (1, 'v1'), (1, 'v1'), (NULL, NULL)");
        raw_.exec("INSERT INTO vardane_objects_pass.nullable_unique VALUES (NULL, 'a'), (NULL, 'b')");
        std::map<std::string, long> extra{{"nokey", 3}, {"nullable_unique", 2}};
        std::map<std::string, std::string> before;
        for (const Shape& t : shapes) before[t.name] = checksum(raw_, std::string("vardane_objects_pass.") + t.name);

        auto s = connect("vardane_objects_pass");
        calls_.clear();
        record(*s);
        const auto comSelect = [&] {
            if (!s->SqlQuery("SHOW SESSION STATUS LIKE 'Com_select'")) return -1L;
            const StoredResult r(MYSQLSTORERESULT(s->hMysql()));
            RowCursor row(r.get());
            return row.seek(1) ? std::stol(std::string(row.value(1))) : -1L;
        };
        const long start = comSelect();
        const std::string file = (scratch / "pass.dump").string();
        Value list = Value::array();
        for (const Shape& t : shapes) list.asArray().push_back(Value(t.name));
        ASSERT_TRUE(s->Backup(list, file, true, true, 7)) << reports();
        selects[rows] = comSelect() - start - 1;  // less the SHOW itself
        EXPECT_TRUE(seen_.empty()) << reports();
        // Step 5 after every 7 rows and after the last: the rows read so far.
        for (const Shape& t : shapes) {
            const long total = rows + extra[t.name];
            std::vector<std::string> done;
            for (const Call& c : callsOf(5))
                if (c.args.at(0) == t.name) done.push_back(c.args.at(1));
            std::vector<std::string> want;
            for (long k = 7; k < total; k += 7) want.push_back(std::to_string(k));
            want.push_back(std::to_string(total));
            EXPECT_EQ(done, want) << t.name;
        }
        raw_.exec("DROP DATABASE vardane_objects_pass");
        ASSERT_TRUE(s->Restore(file)) << reports();
        for (const Shape& t : shapes)
            EXPECT_EQ(checksum(raw_, std::string("vardane_objects_pass.") + t.name), before[t.name]) << t.name;
    }
    EXPECT_EQ(selects[2000], selects[20]) << "the statements do not grow with the rows";
    EXPECT_LE(selects[20], 4 + 3 * static_cast<long>(shapes.size()));
}

// --- binary values ---

// A binary value takes about its own size in the dump (an escaped binary string, not hex,
// which doubled it), and comes back byte for byte; dumps with hex literals still restore.
TEST_F(Objects, BinaryValuesTakeAboutTheirOwnSize) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_objects_bin");
    raw_.exec("CREATE DATABASE vardane_objects_bin");
    raw_.exec("CREATE TABLE vardane_objects_bin.b (id INT PRIMARY KEY, lb LONGBLOB, vb VARBINARY(20), bit5 BIT(5), "
              "g GEOMETRY)");
    // A megabyte of pseudo-random bytes (every byte value, the ones that are escaped among them).
    raw_.exec("SET SESSION max_recursive_iterations = 1000000");
    raw_.exec("INSERT INTO vardane_objects_bin.b SELECT 1, (SELECT GROUP_CONCAT(UNHEX(SHA2(seq, 256)) SEPARATOR '') "
              "FROM vardane_objects_bin.seq_1_to_32768), 0x00275C0D0A1A22FF80C3, b'10110', ST_GeomFromText('POINT(1 2)')");
    raw_.exec("INSERT INTO vardane_objects_bin.b VALUES (2, '', '', b'0', NULL)");
    const std::string sum = checksum(raw_, "vardane_objects_bin.b");
    ASSERT_EQ(raw_.scalar("SELECT LENGTH(lb) FROM vardane_objects_bin.b WHERE id = 1"), "1048576");
    Scratch scratch;
    auto s = connect("vardane_objects_bin");
    const std::string file = (scratch / "bin.dump").string();
    ASSERT_TRUE(s->Backup(Value{"b"}, file, true)) << reports();
    const auto bytes = fs::file_size(file);
    EXPECT_LT(bytes, 1048576u * 11 / 10) << "hex would take twice the value";
    EXPECT_NE(ReadWholeFile(file).find(",_binary'\\0\\'\\\\\\r\\n\\Z\\\"\xFF\x80\xC3',"), std::string::npos);
    raw_.exec("DROP DATABASE vardane_objects_bin");
    ASSERT_TRUE(s->Restore(file)) << reports();
    EXPECT_EQ(checksum(raw_, "vardane_objects_bin.b"), sum);

    // The hex form of earlier dumps.
    writeAll(scratch / "hex.dump", "INSERT INTO b (id,lb,vb,bit5,g) VALUES (3,0x00FF27,'',0x1F,NULL)\r\n");
    ASSERT_TRUE(s->Restore((scratch / "hex.dump").string())) << reports();
    EXPECT_EQ(raw_.scalar("SELECT CONCAT(HEX(lb), '|', bit5 + 0) FROM vardane_objects_bin.b WHERE id = 3"), "00FF27|31");
    EXPECT_TRUE(seen_.empty()) << reports();
}

// The dump's escaping (the backslash form Restore's session reads) is the escaping of a
// utf8mb4 connection, byte for byte, for every byte and for text in UTF-8.
TEST_F(Objects, DumpEscapingIsTheConnectionsForUtf8mb4) {
    auto s = connect("");
    ASSERT_TRUE(s->SetCharset("utf8mb4"));
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    for (const std::string& text : {every, std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 'q' \"d\" \\ \r\n"), std::string()}) {
        std::string appended;
        VAL2ESCAPEAPPEND(appended, text);
        EXPECT_EQ(appended, MYSQLESCAPE(Value(text), s->hMysql()));
    }
}

// A row whose INSERT line will be longer than the server's max_allowed_packet: Backup writes
// it all the same (the dump stays whole and restores where the packet is larger), reports it
// through a progress call and the server's packet error, and returns false.
TEST_F(Objects, ARowLongerThanThePacketIsReported) {
    FailOnRaise guard;
    PrivateServer server("objects-packet", {"--server-option=--max-allowed-packet=1M"});
    auto s = server.connect("", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
        seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string()});
    });
    ASSERT_FALSE(s->lError);
    ASSERT_TRUE(s->Execute("CREATE DATABASE vardane_objects_packet"));
    ASSERT_TRUE(s->SelectDB("vardane_objects_packet"));
    ASSERT_TRUE(s->Execute("CREATE TABLE big (id INT PRIMARY KEY, b MEDIUMBLOB)"));
    // 700 KB of zero bytes: under the packet as stored, 1.4 MB once escaped.
    ASSERT_TRUE(s->Execute("INSERT INTO big VALUES (1, 'small'), (2, REPEAT(CHAR(0), 700000)), (3, 'small')"));
    record(*s);
    Scratch scratch;
    const std::string file = (scratch / "packet.dump").string();
    EXPECT_FALSE(s->Backup(Value{"big"}, file, true));
    const auto long6 = callsOf(6);
    ASSERT_EQ(long6.size(), 1u);
    EXPECT_EQ(long6[0].args.at(0), "big");
    EXPECT_EQ(long6[0].args.at(1), "2");
    EXPECT_GT(std::stol(long6[0].args.at(2)), 1400000);
    EXPECT_EQ(long6[0].args.at(3), "1048576");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1153);
    EXPECT_NE(seen_[0].extra.find("row 2 of big"), std::string::npos) << seen_[0].extra;
    // The file is whole: every row is in it, and the call for the end of the run came.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(callsOf(3).size(), 1u);
    std::size_t groups = 0;
    for (const std::string& line : linesOf(ReadWholeFile(file)))
        if (line.rfind("INSERT INTO big ", 0) == 0) groups += static_cast<std::size_t>(std::count(line.begin(), line.end(), '(')) - 1;
    EXPECT_EQ(groups, 3u);
}

// --- names ---

// Names that need quoting are the catalogue's names, not caller input: a whole-database
// Backup (no table list) dumps every table the server has, and a list may name them too.
TEST_F(Objects, EveryTableOfTheCatalogueIsDumped) {
    const std::vector<std::string> names{"dot.name", "table with space", "order", "we`ird", "Case", "case", "1st"};
    auto quoted = [](const std::string& n) { return dump::SqlName(n); };
    raw_.exec("DROP DATABASE IF EXISTS vardane_objects_names");
    raw_.exec("CREATE DATABASE vardane_objects_names");
    for (const std::string& n : names) {
        raw_.exec("CREATE TABLE vardane_objects_names." + quoted(n) + " (id INT PRIMARY KEY, `select` VARCHAR(20))");
        raw_.exec("INSERT INTO vardane_objects_names." + quoted(n) + " VALUES (1, 'x'), (2, " +
                  "'" + std::to_string(n.size()) + "')");
    }
    std::map<std::string, std::string> before;
    for (const std::string& n : names) before[n] = checksum(raw_, "vardane_objects_names." + quoted(n));
    Scratch scratch;
    auto s = connect("vardane_objects_names");
    const std::string file = (scratch / "names.dump").string();
    ASSERT_TRUE(s->Backup(Value(), file, true)) << reports();
    std::vector<std::string> listed;
    for (const std::string& line : linesOf(ReadWholeFile(file)))
        if (line.rfind("** Table: ", 0) == 0) listed.push_back(line.substr(10));
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listed, sorted);
    raw_.exec("DROP DATABASE vardane_objects_names");
    ASSERT_TRUE(s->Restore(file)) << reports();
    for (const std::string& n : names) EXPECT_EQ(checksum(raw_, "vardane_objects_names." + quoted(n)), before[n]) << n;

    // A list naming them; a name the catalogue does not have is still refused.
    ASSERT_TRUE(s->SelectDB("vardane_objects_names"));
    ASSERT_TRUE(s->Backup(Value{"dot.name", "table with space"}, file, true, true)) << reports();
    EXPECT_NE(ReadWholeFile(file).find("INSERT INTO `dot.name` (id,`select`) VALUES (1,'x'),(2,'8')"), std::string::npos);
    EXPECT_TRUE(seen_.empty()) << reports();
    EXPECT_FALSE(s->Backup(Value{"no.such"}, file, true, true));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kNotAnIdentifier);
}
