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
#include "server/dump_files.h"
#include "support/testdb.h"
#include "vardane/codes.h"

using namespace vardane;
using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

// A scratch folder of the test's own, removed afterwards.
struct Scratch : ScratchFolder {
    Scratch() : ScratchFolder("vardane-objects-") {}
};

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
    raw_.exec("SET SESSION group_concat_max_len = 2097152");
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
    WriteWholeFile(scratch / "hex.dump", "INSERT INTO b (id,lb,vb,bit5,g) VALUES (3,0x00FF27,'',0x1F,NULL)\r\n");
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
    for (const std::string& line : SplitCrLf(ReadWholeFile(file)))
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
    for (const std::string& line : SplitCrLf(ReadWholeFile(file)))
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

// --- the objects beside the tables ---

// With the structure flag, a whole-database dump holds the sequences (before the tables, with
// their state), the triggers (after their table's rows), the routines, the views (in an order
// where each follows the views it reads) and the events, each in one line, made again in
// their own sql_mode and time zone; what it leaves out (history rows) is reported.
TEST_F(Objects, ObjectsBesideTheTablesComeBack) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_objects_all");
    raw_.exec("CREATE DATABASE vardane_objects_all");
    RawConnection make("vardane_objects_all");
    make.exec("SET SESSION time_zone = '+05:00'");
    make.exec("CREATE SEQUENCE ids START WITH 100 INCREMENT BY 10 NOCACHE");
    make.exec("CREATE TABLE item (id INT PRIMARY KEY DEFAULT NEXTVAL(ids), name VARCHAR(40), seen INT DEFAULT 0)");
    make.exec("INSERT INTO item (name) VALUES ('one'), ('two'), ('three')");
    make.exec("CREATE TABLE log (id INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(200))");
    // Two triggers that fire in a set order; a body of several lines with comments that hold
    // a quote and a semicolon, and a literal with a line break.
    make.exec("CREATE TRIGGER item_b BEFORE INSERT ON item FOR EACH ROW\n"
              "BEGIN\n"
              "  -- it's the first; it counts\n"
              "  SET NEW.seen = NEW.seen + 1; # and a second comment */\n"
              "  INSERT INTO log (what) VALUES (CONCAT('first\nline ', NEW.name));\n"
              "END");
    make.exec("CREATE TRIGGER `item a` BEFORE INSERT ON item FOR EACH ROW FOLLOWS item_b "
              "INSERT INTO log (what) VALUES (CONCAT('second ', NEW.name))");
    // A function whose result depends on the sql_mode it was made in.
    make.exec("SET SESSION sql_mode = 'PIPES_AS_CONCAT'");
    make.exec("CREATE FUNCTION joined(a VARCHAR(10), b VARCHAR(10)) RETURNS VARCHAR(20) DETERMINISTIC RETURN a || b");
    make.exec("SET SESSION sql_mode = DEFAULT");
    make.exec("CREATE PROCEDURE `add item.now`(IN n VARCHAR(40))\nBEGIN\n  INSERT INTO item (name) VALUES (n);\nEND");
    // Views whose names sort before the views they read.
    // One that names its database: the dump writes it without.
    make.exec("CREATE VIEW c_view AS SELECT id, name FROM vardane_objects_all.item WHERE id > 100");
    make.exec("CREATE VIEW b_view AS SELECT name FROM c_view");
    make.exec("CREATE VIEW `a view.of``b` AS SELECT name, joined(name, '!') AS shout FROM b_view");
    make.exec("CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-02 03:04:05' DISABLE "
              "DO DELETE FROM log WHERE id < 0");
    make.exec("CREATE TABLE versioned (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING");
    make.exec("INSERT INTO versioned VALUES (1, 1)");
    make.exec("UPDATE versioned SET v = 2");

    const std::string nextBefore = raw_.scalar("SELECT next_not_cached_value FROM vardane_objects_all.ids");
    const std::string eventBefore = raw_.scalar(
        "SELECT CONCAT_WS('|', STARTS, INTERVAL_VALUE, INTERVAL_FIELD, TIME_ZONE, STATUS, EVENT_DEFINITION) "
        "FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'vardane_objects_all'");
    const std::string modesBefore = raw_.scalar(
        "SELECT GROUP_CONCAT(ROUTINE_NAME, '=', SQL_MODE ORDER BY ROUTINE_NAME) FROM information_schema.ROUTINES "
        "WHERE ROUTINE_SCHEMA = 'vardane_objects_all'");

    Scratch scratch;
    auto s = connect("vardane_objects_all");
    record(*s);
    const std::string file = (scratch / "all.dump").string();
    ASSERT_TRUE(s->Backup(Value(), file, true)) << reports();
    EXPECT_TRUE(seen_.empty()) << reports();
    const std::string text = ReadWholeFile(file);
    // Only base tables in the table lines; the history is reported as left out.
    std::vector<std::string> listed, markers;
    for (const std::string& line : SplitCrLf(text)) {
        if (line.rfind("** Table: ", 0) == 0) listed.push_back(line.substr(10));
        if (line.rfind("** ", 0) == 0 && line.rfind("** Table: ", 0) != 0) markers.push_back(line);
        EXPECT_EQ(line.rfind("DELIMITER", 0), std::string::npos);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"item", "log", "versioned"}));
    const std::vector<std::string> wantMarkers{
        "** Create database **", "** SEQUENCE ids",     "** BEGIN item",        "** TRIGGER item_b",
        "** TRIGGER item a",     "** END item",         "** BEGIN log",         "** END log",
        "** BEGIN versioned",    "** END versioned",    "** FUNCTION joined",   "** PROCEDURE add item.now",
        "** VIEW c_view",        "** VIEW b_view",      "** VIEW a view.of`b",       "** EVENT nightly"};
    EXPECT_EQ(markers, wantMarkers);
    const auto left = callsOf(7);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].args.at(0), "HISTORY");
    EXPECT_EQ(left[0].args.at(1), "versioned");
    EXPECT_NE(text.find("-- Left out: HISTORY versioned: "), std::string::npos);

    // Played back by Restore, into the database of the dump and into another one (with the
    // source gone, so that nothing can lean on it), on one connection and on several.
    struct Run {
        std::string db;
        bool other;
        unsigned connections;
    };
    for (const Run& run : {Run{"vardane_objects_all", false, 1}, Run{"vardane_objects_other", true, 1},
                           Run{"vardane_objects_other", true, 3}}) {
        const std::string& db = run.db;
        SCOPED_TRACE(db + " over " + std::to_string(run.connections));
        raw_.exec("DROP DATABASE IF EXISTS vardane_objects_all");
        raw_.exec("DROP DATABASE IF EXISTS vardane_objects_other");
        seen_.clear();
        bool cancel = false;
        ASSERT_TRUE(s->Restore(file, cancel, run.other ? Value(db) : Value(), run.connections)) << reports();
        EXPECT_TRUE(seen_.empty()) << reports();
        RawConnection back(db);
        // The sequence gives what it would have given, and the table's DEFAULT takes it.
        EXPECT_EQ(back.scalar("SELECT next_not_cached_value FROM ids"), nextBefore);
        back.exec("INSERT INTO item (name) VALUES ('four')");
        EXPECT_EQ(back.scalar("SELECT id FROM item WHERE name = 'four'"), nextBefore);
        // The triggers fire, in their order, with their bodies whole.
        EXPECT_EQ(back.scalar("SELECT seen FROM item WHERE name = 'four'"), "1");
        EXPECT_EQ(back.scalar("SELECT GROUP_CONCAT(what ORDER BY id SEPARATOR '|') FROM log"), "first\nline four|second four");
        // The routines, in their sql_mode.
        EXPECT_EQ(back.scalar("SELECT joined('a', 'b')"), "ab");
        EXPECT_EQ(back.scalar("SELECT GROUP_CONCAT(ROUTINE_NAME, '=', SQL_MODE ORDER BY ROUTINE_NAME) FROM "
                              "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '" + db + "'"),
                  modesBefore);
        back.exec("CALL `add item.now`('five')");
        EXPECT_EQ(back.scalar("SELECT GROUP_CONCAT(shout ORDER BY shout) FROM `a view.of``b`"), "five!,four!,three!,two!");
        // The views read the tables of the database they are in.
        EXPECT_EQ(back.scalar("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '" + db +
                              "' AND VIEW_DEFINITION LIKE '%vardane_objects_all%'"),
                  db == "vardane_objects_all" ? "3" : "0");
        // The event, at the same moment in its own time zone.
        EXPECT_EQ(back.scalar("SELECT CONCAT_WS('|', STARTS, INTERVAL_VALUE, INTERVAL_FIELD, TIME_ZONE, STATUS, "
                              "EVENT_DEFINITION) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = '" + db + "'"),
                  eventBefore);
        // The current rows of the versioned table.
        EXPECT_EQ(back.scalar("SELECT GROUP_CONCAT(v) FROM versioned"), "2");
    }
    raw_.exec("DROP DATABASE IF EXISTS vardane_objects_other");
}

// Definitions of several lines, one line each: comments to the end of a line become comments
// that end, literals keep their line breaks as escapes.
TEST(DumpFormat, OneLineStatement) {
    struct Case {
        std::string in;
        bool backslashes;
        std::string want;
    };
    const std::vector<Case> cases{
        {"BEGIN\n  -- it's; here */\n  SET a = 1; # x\nEND", true, "BEGIN   /* it's; here * / */   SET a = 1; /* x */ END"},
        {"SELECT 'a\nb', \"c\r\nd\", `x`", true, "SELECT 'a\\nb', \"c\\r\\nd\", `x`"},
        {"SELECT 'it''s\\'\n'", true, "SELECT 'it''s\\'\\n'"},
        {"SELECT 1--1\n", true, "SELECT 1--1"},
        {"SELECT 1 --\nFROM t", true, "SELECT 1 /*  */ FROM t"},
        {"/* a\nb */ SELECT '-- no' # '\n", true, "/* a b */ SELECT '-- no' /* ' */"},
        {"SELECT 'a\nb'", false, ""},
        {"SELECT 'a\\'", false, "SELECT 'a\\'"},
        {"SELECT `a\nb`", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(dump::OneLineStatement(c.in, c.backslashes), c.want) << c.in;
}

// The server goes away while a table streams: Backup stops with the report of the lost
// connection, and neither the dump nor a temporary file is left.
TEST_F(Objects, ServerLostWhileATableStreamsLeavesNoFile) {
    FailOnRaise guard;
    PrivateServer server("objects-lost");
    auto s = server.connect("", [this](TVardaneSrv& srv, long n, bool internal, const Value& extra) {
        seen_.push_back({n, internal, extra.isText() ? extra.asText() : srv.ErrorTxt()});
    });
    ASSERT_FALSE(s->lError);
    s->lReConnect = false;
    ASSERT_TRUE(s->Execute("CREATE DATABASE vardane_objects_lost"));
    ASSERT_TRUE(s->SelectDB("vardane_objects_lost"));
    ASSERT_TRUE(s->Execute("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(200))"));
    // Some 40 MB: far more than the sockets hold between the two sides.
    ASSERT_TRUE(s->Execute("INSERT INTO t SELECT seq, REPEAT('x', 200) FROM seq_1_to_200000"));
    bool killed = false;
    s->bOnBackUp = [&](long step, Args) {
        if (step == 5 && !killed) {
            killed = true;
            server.kill();
        }
    };
    // A folder of its own: the private server lives in "vardane-objects-lost-PID".
    const fs::path dir = fs::temp_directory_path() / ("vardane-objects-lost-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_FALSE(s->Backup(Value{"t"}, (dir / "lost.dump").string(), true, false, 100));
    EXPECT_TRUE(killed);
    ASSERT_FALSE(seen_.empty());
    EXPECT_TRUE(seen_[0].number == 2013 || seen_[0].number == 2006 || seen_[0].number == 2026) << seen_[0].number << " " << seen_[0].internal << " " << seen_[0].extra;
    EXPECT_TRUE(fs::is_empty(dir)) << "no dump and no temporary file";
    fs::remove_all(dir);
}

// A cancel while a table streams: the run stops at that page, no file is left, and the
// connection takes the next statement (the rest of the stream is read away).
TEST_F(Objects, CancelWhileATableStreamsLeavesTheConnectionUsable) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_objects_cancel");
    raw_.exec("CREATE DATABASE vardane_objects_cancel");
    raw_.exec("CREATE TABLE vardane_objects_cancel.t (id INT PRIMARY KEY, v VARCHAR(20))");
    raw_.exec("INSERT INTO vardane_objects_cancel.t SELECT seq, CONCAT('v', seq) FROM vardane_objects_cancel.seq_1_to_50000");
    auto s = connect("vardane_objects_cancel");
    bool cancel = false;
    std::vector<long> steps;
    s->bOnBackUp = [&](long step, Args more) {
        steps.push_back(step);
        if (step == 5 && more.size() >= 2 && more[1].asInt() == 30) cancel = true;
    };
    Scratch scratch;
    const fs::path file = scratch / "cancel.dump";
    EXPECT_FALSE(s->Backup(Value{"t"}, file.string(), true, false, 10, Value(), Value(), cancel));
    EXPECT_EQ(steps, (std::vector<long>{1, 2, 5, 5, 5, 0}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(s->GetRowsFromTable("t"), Value::numberFromText("50000"));
    EXPECT_TRUE(seen_.empty()) << reports();
}

// A 40 MB LONGBLOB on a server that takes 64 MB statements: its line (once in hex, twice its
// size) fits, and the row comes back byte for byte.
TEST_F(Objects, AFortyMegabyteBlobComesBackThroughA64MegabytePacket) {
    FailOnRaise guard;
    PrivateServer server("objects-blob", {"--server-option=--max-allowed-packet=64M"});
    auto s = server.connect("", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
        seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string()});
    });
    ASSERT_FALSE(s->lError);
    ASSERT_TRUE(s->Execute("CREATE DATABASE vardane_objects_blob"));
    ASSERT_TRUE(s->SelectDB("vardane_objects_blob"));
    ASSERT_TRUE(s->Execute("CREATE TABLE b (id INT PRIMARY KEY, lb LONGBLOB)"));
    ASSERT_TRUE(s->Execute("SET SESSION group_concat_max_len = 67108864"));
    // 40 MB of pseudo-random bytes.
    ASSERT_TRUE(s->Execute("INSERT INTO b SELECT 1, (SELECT GROUP_CONCAT(UNHEX(SHA2(seq, 256)) SEPARATOR '') FROM "
                           "vardane_objects_blob.seq_1_to_1310720)"));
    const std::string sum = [&] {
        if (!s->SqlQuery("SELECT CONCAT(LENGTH(lb), ' ', MD5(lb)) FROM b")) return std::string("<failed>");
        const StoredResult r(MYSQLSTORERESULT(s->hMysql()));
        RowCursor row(r.get());
        return row.seek(1) ? std::string(row.value(0)) : std::string("<none>");
    }();
    ASSERT_EQ(sum.substr(0, 9), "41943040 ") << sum;
    Scratch scratch;
    const std::string file = (scratch / "blob.dump").string();
    ASSERT_TRUE(s->Backup(Value{"b"}, file, true)) << (seen_.empty() ? "" : seen_[0].extra);
    EXPECT_LT(fs::file_size(file), 41943040u * 21 / 20);
    ASSERT_TRUE(s->Execute("DROP TABLE b"));
    ASSERT_TRUE(s->Restore(file)) << (seen_.empty() ? "" : seen_[0].extra);
    ASSERT_TRUE(s->SqlQuery("SELECT CONCAT(LENGTH(lb), ' ', MD5(lb)) FROM b"));
    const StoredResult r(MYSQLSTORERESULT(s->hMysql()));
    RowCursor row(r.get());
    ASSERT_TRUE(row.seek(1));
    EXPECT_EQ(std::string(row.value(0)), sum);
    EXPECT_TRUE(seen_.empty()) << seen_.size();
}
