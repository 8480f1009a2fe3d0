// Backup and Restore against the real private server: the file format byte for byte, a round
// trip of every column type in awkward sessions, progress and cancel, a consistent dump while
// another connection writes, a table larger than max_allowed_packet, the command-line tool,
// and the pieces of the format that need no server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "server/dumpformat.h"
#include "server/dump_files.h"
#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/error.h"

using namespace vardane;
using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

// A scratch folder of the test's own, removed afterwards.
struct Scratch : ScratchFolder {
    Scratch() : ScratchFolder("vardane-backup-") {}
};

// Shared fixture. raw_ sets up the data and checks it on a connection apart from the one under
// test, so the settings and locks of that session do not colour the checks. seen_ collects the
// reports in the order they came. Tests clear it before a step whose reports they want to look at
// alone.
class Backup : public testing::Test {
protected:
    // The handler captures this, so the returned object must not outlive the fixture. It returns
    // normally after recording, so a failed call comes back to the test as false instead of
    // unwinding. An extra value that is not text is kept as "<nil>", and the server's own text is
    // read just for reports not marked internal.
    std::unique_ptr<TVardaneSrv> connect(const std::string& db) {
        auto s = Connect(db, [this](TVardaneSrv& srv, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string("<nil>")});
            if (!internal) lastServerText_ = srv.ErrorTxt();
        });
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot stand
        // in a function that returns one. A test therefore goes on after a failed connection.
        EXPECT_FALSE(s->lError);
        return s;
    }
    // Text for failure messages, such as "1146 name; " followed by the last server text.
    // lastServerText_ is not emptied by seen_.clear(), so the tail can belong to a report from an
    // earlier step.
    std::string reports() const {
        std::string out;
        for (const auto& r : seen_) out += std::to_string(r.number) + " " + r.extra + "; ";
        return out + lastServerText_;
    }
    RawConnection raw_;
    std::vector<Reported> seen_;
    std::string lastServerText_;
};

// The first value of a statement's first row on a server object's connection, read through the
// binding.
std::string scalarOn(TVardaneSrv& s, const std::string& sql) {
    // A failed statement, a result without rows and an SQL NULL each give a different text, so a
    // failed comparison shows which of them happened. Rows are counted from 1 in seek, columns
    // from 0 in isNull and value.
    if (!s.SqlQuery(sql)) return "<failed>";
    const StoredResult rows(MYSQLSTORERESULT(s.hMysql()));
    RowCursor row(rows.get());
    if (!row.seek(1)) return "<no row>";
    return row.isNull(0) ? "NULL" : std::string(row.value(0));
}

// The checksum and definition of every table of a database, to compare a round trip with.
std::map<std::string, std::pair<std::string, std::string>> fingerprint(RawConnection& raw, const std::string& db,
                                                                       const std::vector<std::string>& tables) {
    // Both statements answer with the table name in column 0 and the wanted value in column 1. The
    // checksum covers the rows and the definition covers columns, keys, comments and options, so a
    // difference in either shows up under the table's own name.
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& t : tables) {
        auto sum = raw.rows("CHECKSUM TABLE " + db + "." + t);
        auto def = raw.rows("SHOW CREATE TABLE " + db + "." + t);
        out[t] = {sum.empty() ? "?" : sum[0][1], def.empty() ? "?" : def[0][1]};
    }
    return out;
}

}  // namespace

// --- the file format, byte for byte ---

TEST_F(Backup, FormatIsByteExact) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_backup_fmt");
    // Character set and collation are spelled out because they can appear in the table definitions
    // of the dump. Left to the server's defaults, the fixture would match on some servers and not
    // on others.
    raw_.exec("CREATE DATABASE vardane_backup_fmt CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    raw_.exec("CREATE TABLE vardane_backup_fmt.person (id INT NOT NULL, name VARCHAR(20), born DATE, "
              "paid DECIMAL(8,2), active TINYINT, PRIMARY KEY (id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
    // The rows put the awkward cases into few bytes: a trailing blank, a quote, a backslash, a CR
    // LF, NULLs, a zero date and a negative fraction. The literal passes two rounds of escapes:
    // four backslashes here are two in the SQL and one in the stored name.
    raw_.exec("INSERT INTO vardane_backup_fmt.person VALUES (1,'Ann ','2001-02-03',12.50,5),"
              "(2,'O''Brien\\\\x',NULL,NULL,NULL),(3,'line\\r\\nbreak','0000-00-00',-0.01,0)");
    raw_.exec("CREATE TABLE vardane_backup_fmt.nothing (id INT NOT NULL PRIMARY KEY) ENGINE=InnoDB");
    Scratch scratch;
    auto s = connect("vardane_backup_fmt");
    const fs::path file = scratch / "format.dump";
    // Page size 2 spreads the three rows of person over two pages, so the fixture also fixes how
    // pages are joined. The list says Person while the table was created as person, and nothing
    // has no rows, which pins the block of an empty table.
    ASSERT_TRUE(s->Backup(Value{"Person", "nothing"}, file.string(), true, false, 2, Value(), "-- end of dump\r\n"))
        << reports();
    const std::string got = ReadWholeFile(file);
    const fs::path fixture = fs::path(VARDANE_SOURCE_FIXTURES) / "backup_format.dump";
    // With the variable set, the fixture is overwritten with this run's output and the comparison
    // below then holds it against itself. Such a run proves nothing about the format: look through
    // the changed fixture before keeping it, then run again without the variable.
    if (std::getenv("VARDANE_WRITE_FIXTURES")) WriteWholeFile(fixture, got);
    EXPECT_EQ(got, ReadWholeFile(fixture));
    EXPECT_TRUE(seen_.empty()) << reports();
}

// --- a round trip of every column type ---

namespace {

struct SessionCase {
    // Becomes part of the test's name, so it may hold letters, digits and underscores alone and
    // must differ from the other cases.
    const char* name;
    const char* setup;  // run on the library's connection before Backup and Restore
};

class RoundTrip : public Backup, public testing::WithParamInterface<SessionCase> {};

void createEveryType(RawConnection& raw) {
    raw.exec("DROP DATABASE IF EXISTS vardane_backup_rt");
    raw.exec("CREATE DATABASE vardane_backup_rt CHARACTER SET utf8mb4");
    // Without NO_AUTO_VALUE_ON_ZERO the server would replace the id 0 in the inserts below with
    // the next free number. This mode list also leaves out the strict and zero-date modes, which
    // the zero dates need. The UTC zone keeps the TIMESTAMP values, which lie at the ends of the
    // 32-bit range, inside that range.
    raw.exec("SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO', time_zone = '+00:00'");
    // The statements below carry UTF-8 bytes, among them four-byte characters, so the connection
    // has to announce a character set that can hold them.
    raw.exec("SET NAMES utf8mb4");
    // The child comes first in the dump's table list: its foreign key names a table that the
    // restore creates only afterwards.
    raw.exec("CREATE TABLE vardane_backup_rt.parent (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20)) ENGINE=InnoDB");
    raw.exec("CREATE TABLE vardane_backup_rt.child (id INT PRIMARY KEY, parent_id INT NOT NULL, "
             "FOREIGN KEY (parent_id) REFERENCES vardane_backup_rt.parent (id)) ENGINE=InnoDB");
    // Parent 0 is referenced by child 10. If a restore numbered that row anew, the child would
    // point at a missing parent and the checksum of parent would change.
    raw.exec("INSERT INTO vardane_backup_rt.parent VALUES (0, 'zero'), (1, 'one'), (2, 'two')");
    raw.exec("INSERT INTO vardane_backup_rt.child VALUES (10, 0), (11, 2)");
    // The names order and key are reserved words, and the comments and a default hold backticks
    // and line breaks, so quoting and the one-line definition are both put to the test. gen_v and
    // gen_s are computed by the server and are left out of the inserts here. hidden is invisible,
    // which means a plain SELECT * does not return it.
    raw.exec(
        "CREATE TABLE vardane_backup_rt.every (\n"
        "  id INT NOT NULL AUTO_INCREMENT,\n"
        "  `order` INT COMMENT 'a comment with a ` backtick\\nand a line break',\n"
        "  `key` VARCHAR(10) DEFAULT 'it''s `q`\\n',\n"
        "  ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT, bi BIGINT, bu BIGINT UNSIGNED,\n"
        "  de DECIMAL(65,30), fl FLOAT, db DOUBLE, b1 BIT(1), b64 BIT(64), bo BOOLEAN,\n"
        "  d DATE, t TIME(6), dt DATETIME(6), ts TIMESTAMP(6) NULL DEFAULT NULL, y YEAR,\n"
        "  c CHAR(10), vc VARCHAR(50), bin BINARY(4), vb VARBINARY(300),\n"
        "  tt TINYTEXT, tx TEXT, mt MEDIUMTEXT, lt LONGTEXT, tb TINYBLOB, bl BLOB, mb MEDIUMBLOB, lb LONGBLOB,\n"
        "  en ENUM('a','b c','d''e'), st SET('x','y','z'), js JSON,\n"
        "  g GEOMETRY, pt POINT, ls LINESTRING, pg POLYGON, mp MULTIPOINT, ml MULTILINESTRING, mpg MULTIPOLYGON,\n"
        "  gc GEOMETRYCOLLECTION, i4 INET4, i6 INET6, u UUID,\n"
        "  l1 VARCHAR(20) CHARACTER SET latin1,\n"
        "  gen_v INT AS (i + 1) VIRTUAL, gen_s VARCHAR(60) AS (CONCAT(vc, '!')) PERSISTENT,\n"
        "  hidden INT INVISIBLE,\n"
        "  PRIMARY KEY (id)\n"
        ") ENGINE=InnoDB COMMENT='table `comment`\\nsecond line'");
    // A row of NULLs in every nullable column, and rows of awkward values.
    raw.exec("INSERT INTO vardane_backup_rt.every (id) VALUES (0)");
    // Numbers sit at the ends of their types: bu is the largest unsigned 64-bit value and de uses
    // all 65 digits, which a double could not carry. i is at its minimum, so gen_v = i + 1 still
    // fits an INT; at the maximum it would not. The last letter of l1 is two bytes in this
    // statement and one byte in its latin1 column, so it is converted on the way in and out.
    raw.exec(
        "INSERT INTO vardane_backup_rt.every (id, `order`, `key`, ti, tu, si, mi, i, bi, bu, de, fl, db, b1, b64, bo, d, t, "
        "dt, ts, y, c, vc, bin, vb, tt, tx, mt, lt, tb, bl, mb, lb, en, st, js, g, pt, ls, pg, mp, ml, mpg, gc, i4, i6, u, "
        "l1, hidden) VALUES (1, -7, 'k', 5, 255, -32768, 8388607, -2147483648, -9223372036854775808, "
        "18446744073709551615, '12345678901234567890123456789012345.123456789012345678901234567890', 1.5, "
        "-2.25e100, b'1', b'1111111111111111111111111111111111111111111111111111111111111111', TRUE, "
        "'2024-02-29', '-838:59:59.000001', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.499999', 2155, "
        "'ab', 'trailing blanks   ', 0x00FF0A0D, '', 'it''s', 'back\\\\slash \"dq\"', CONCAT('cr', CHAR(13), 'lf', "
        "CHAR(10), 'nul', CHAR(0), 'end'), 'four-byte \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E', "
        "UNHEX('00'), 0x00, 0x0D0A, 0x27225C, 'b c', 'x,z', '{\"k\": [1, \"two\"]}', "
        "ST_GeomFromText('POINT(1 2)'), ST_GeomFromText('POINT(-1.5 2.25)'), "
        "ST_GeomFromText('LINESTRING(0 0,1 1,2 0)'), ST_GeomFromText('POLYGON((0 0,4 0,4 4,0 4,0 0))'), "
        "ST_GeomFromText('MULTIPOINT(1 1,2 2)'), ST_GeomFromText('MULTILINESTRING((0 0,1 1),(2 2,3 3))'), "
        "ST_GeomFromText('MULTIPOLYGON(((0 0,1 0,1 1,0 0)))'), "
        "ST_GeomFromText('GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,1 1))'), '10.0.0.1', '2001:db8::ff00:42:8329', "
        "'123e4567-e89b-12d3-a456-426655440000', 'caf\xC3\xA9', 42)");
    // The opposite row: zero dates, year 0, numbers of zero and empty strings. Set against the row
    // of NULLs it shows whether empty and NULL, or zero and NULL, are kept apart in the file.
    raw.exec("INSERT INTO vardane_backup_rt.every (id, d, dt, ts, y, ti, de, vc, lb) VALUES "
             "(2, '0000-00-00', '0000-00-00 00:00:00', '1970-01-01 00:00:01', 0, 0, 0, '', '')");
    // Every byte 0-255 in a BLOB, and every byte in a text (the bytes that are valid alone).
    raw.exec("UPDATE vardane_backup_rt.every SET mb = UNHEX(CONCAT(" +
             [] {
                 // Builds a quoted literal of 512 hex digits, 00 to FF, which UNHEX turns into 256
                 // bytes. The UPDATE replaces the short values that mb and tx received from the
                 // INSERT of row 1.
                 std::string hex;
                 char buf[4];
                 for (int b = 0; b < 256; ++b) {
                     std::snprintf(buf, sizeof buf, "%02X", b);
                     hex += buf;
                 }
                 return "'" + hex + "'";
             }() +
             ")), tx = CONCAT('all ascii: ', UNHEX('000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F'), "
             "' !\"#$%&''()*+,-./0123456789:;<=>?@[\\\\]^_`{|}~', CHAR(127)) WHERE id = 1");
    // There is no key to page by, and (1,'a') occurs twice. With the page size of 2 used below,
    // the five rows take three pages and equal rows can fall on both sides of a boundary; losing
    // or repeating one changes the checksum.
    raw.exec("CREATE TABLE vardane_backup_rt.nokey (a INT, b VARCHAR(10)) ENGINE=InnoDB");
    raw.exec("INSERT INTO vardane_backup_rt.nokey VALUES (1,'a'),(1,'a'),(NULL,NULL),(2,'A'),(2,'a')");
    raw.exec("CREATE TABLE vardane_backup_rt.empty_one (id INT PRIMARY KEY) ENGINE=InnoDB");
    // raw_ goes on to take the fingerprints before and after the restore, so it has to read both
    // under the same settings.
    raw.exec("SET SESSION sql_mode = DEFAULT, time_zone = DEFAULT");
}

}  // namespace

TEST_P(RoundTrip, EveryTypeComesBackEqual) {
    createEveryType(raw_);
    const std::vector<std::string> tables{"child", "parent", "every", "nokey", "empty_one"};
    const auto before = fingerprint(raw_, "vardane_backup_rt", tables);
    Scratch scratch;
    const fs::path file = scratch / "rt.dump";
    auto s = connect("vardane_backup_rt");
    // The setup runs after connecting and before the Backup, so both Backup and Restore start from
    // a session of the caller's making. The fingerprints come from raw_ and are not touched by it.
    ASSERT_TRUE(s->Execute(GetParam().setup));
    // Must name the same tables as the vector above, which drives the fingerprints. The order
    // counts: child stands before parent so that the restore meets the foreign key first.
    Value tableList{"child", "parent", "every", "nokey", "empty_one"};
    ASSERT_TRUE(s->Backup(tableList, file.string(), true, false, 2)) << reports();
    ASSERT_TRUE(seen_.empty()) << reports();
    // Dropping the whole database, which is also the one selected on s, leaves the restore nothing
    // to lean on: it has to create the database, select it and then build the tables. The check on
    // cDBName covers the selecting.
    raw_.exec("DROP DATABASE vardane_backup_rt");
    ASSERT_TRUE(s->Restore(file.string())) << reports();
    EXPECT_TRUE(seen_.empty()) << reports();
    EXPECT_EQ(s->cDBName, Value("vardane_backup_rt"));
    const auto after = fingerprint(raw_, "vardane_backup_rt", tables);
    for (const auto& t : tables) {
        EXPECT_EQ(after.at(t).first, before.at(t).first) << "checksum of " << t;
        EXPECT_EQ(after.at(t).second, before.at(t).second) << "definition of " << t;
    }
    // The invisible column and the auto-increment row 0 came back too.
    EXPECT_EQ(raw_.scalar("SELECT hidden FROM vardane_backup_rt.every WHERE id = 1"), "42");
    EXPECT_EQ(raw_.scalar("SELECT name FROM vardane_backup_rt.parent WHERE id = 0"), "zero");
}

// The second session is set against what a dump needs. NO_BACKSLASH_ESCAPES makes a backslash an
// ordinary character, the strict and zero-date modes refuse '0000-00-00', latin1 cannot carry the
// four-byte characters, +05:30 shifts TIMESTAMP values, and foreign_key_checks refuses child
// before parent. Backup and Restore pass just when they work under settings of their own.
INSTANTIATE_TEST_SUITE_P(
    Sessions, RoundTrip,
    testing::Values(SessionCase{"plain", "SET SESSION sql_mode = DEFAULT"},
                    SessionCase{"strict_no_backslash_latin1",
                                "SET NAMES latin1, SESSION sql_mode = 'STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES,"
                                "ANSI_QUOTES,NO_ZERO_DATE,NO_ZERO_IN_DATE', time_zone = '+05:30', "
                                "foreign_key_checks = 1, unique_checks = 1, tx_isolation = 'READ-COMMITTED'"}),
    [](const testing::TestParamInfo<SessionCase>& i) { return std::string(i.param.name); });

// The session comes back as the caller had it, after a Backup and after a Restore.
TEST_F(Backup, SessionIsPutBack) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_backup_sess");
    raw_.exec("CREATE DATABASE vardane_backup_sess");
    raw_.exec("CREATE TABLE vardane_backup_sess.t (id INT PRIMARY KEY, ts TIMESTAMP NULL)");
    // FROM_UNIXTIME fixes the instant whatever zone raw_ is in: 1591012800 is 2020-06-01 12:00:00
    // in UTC. The session under test, at +05:00, would show it as 17:00:00, so the text found in
    // the file tells which zone the dump was read in.
    raw_.exec("INSERT INTO vardane_backup_sess.t VALUES (1, FROM_UNIXTIME(1591012800))");
    Scratch scratch;
    auto s = connect("vardane_backup_sess");
    ASSERT_TRUE(s->Execute("SET NAMES latin1, SESSION sql_mode = 'NO_BACKSLASH_ESCAPES,ANSI_QUOTES', "
                           "time_zone = '+05:00', tx_isolation = 'READ-COMMITTED', foreign_key_checks = 1"));
    RawConnection peek;
    // The settings are joined into one string, so one comparison covers them all. max_sort_length
    // and net_write_timeout are watched although the test does not set them, which catches a run
    // that changes them and leaves them changed. in_transaction shows whether the snapshot's
    // transaction was ended.
    auto sessionOf = [&] {
        return scalarOn(*s, "SELECT CONCAT_WS('|', @@sql_mode, @@time_zone, @@character_set_client, "
                            "@@character_set_results, @@collation_connection, @@foreign_key_checks, @@unique_checks, "
                            "@@tx_isolation, @@max_sort_length, @@net_write_timeout, @@in_transaction)");
    };
    const std::string before = sessionOf();
    ASSERT_TRUE(s->Backup(Value{"t"}, (scratch / "s.dump").string(), true)) << reports();
    EXPECT_EQ(sessionOf(), before);
    ASSERT_TRUE(s->Restore((scratch / "s.dump").string())) << reports();
    EXPECT_EQ(sessionOf(), before);
    // The TIMESTAMP went through the file in UTC and is the same instant.
    EXPECT_NE(ReadWholeFile(scratch / "s.dump").find("(1,'2020-06-01 12:00:00')"), std::string::npos);
    EXPECT_EQ(peek.scalar("SELECT UNIX_TIMESTAMP(ts) FROM vardane_backup_sess.t"), "1591012800");
    EXPECT_TRUE(seen_.empty()) << reports();
}

// --- progress and cancel ---

namespace {

struct Call {
    long step;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
};

// Lets the test framework print a Call in readable form when two lists differ. It stands in the
// same namespace as Call because the framework finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    os << "(" << c.step;
    for (const auto& a : c.args) os << ", " << a;
    return os << ")";
}

// Records the calls; Backup's row estimate (the last value of steps 2 and 5) is left out, as
// the server's estimate may differ from the count.
ProgressCallback recorder(std::vector<Call>& calls, std::function<void(const Call&)> then = {}, bool backup = false) {
    // The callback holds calls by reference, so the vector has to be alive for as long as a run
    // can use it. Arguments are stored as text, numbers included: a call of step 5 with table a, 2
    // rows and some estimate is kept as {5, {"a", "2"}} when backup is set.
    return [&calls, then, backup](long step, Args more) {
        Call c{step, {}};
        for (const Value& v : more) c.args.push_back(v.isText() ? v.asText() : v.isNumber() ? std::to_string(v.asInt()) : "?");
        if (backup && (step == 2 || step == 5) && !c.args.empty()) c.args.pop_back();
        calls.push_back(c);
        // Runs after the call has been stored, so a test that sets its cancel flag here still
        // finds the triggering call in the list, followed by the final step 0.
        if (then) then(c);
    };
}

void createThreeTables(RawConnection& raw) {
    raw.exec("DROP DATABASE IF EXISTS vardane_backup_prog");
    raw.exec("CREATE DATABASE vardane_backup_prog");
    // Three tables alike with three rows each: at page size 2 each gives a full page and a short
    // one, and at a large page size a single page.
    for (const char* t : {"a", "b", "c"}) {
        raw.exec(std::string("CREATE TABLE vardane_backup_prog.") + t + " (id INT PRIMARY KEY, v VARCHAR(10))");
        raw.exec(std::string("INSERT INTO vardane_backup_prog.") + t + " VALUES (1,'x'),(2,'y'),(3,'z')");
    }
}

}  // namespace

TEST_F(Backup, ProgressCallsComeInOrderWithTheirArguments) {
    createThreeTables(raw_);
    Scratch scratch;
    auto s = connect("vardane_backup_prog");
    std::vector<Call> calls;
    s->bOnBackUp = recorder(calls, {}, true);
    const std::string file = (scratch / "p.dump").string();
    ASSERT_TRUE(s->Backup(Value{"A", "b", "c"}, file, true, false, 2)) << reports();
    // Three rows at page size 2 are read as 2 and then 1, and step 5 carries the running total,
    // hence 2 and then 3 for each table. The last value of step 2 is the table's place in the
    // list. The list was given with a capital A, and the calls carry a.
    const std::vector<Call> want{{1, {}},
                                 {2, {"a", "3", "1"}}, {5, {"a", "2"}}, {5, {"a", "3"}},
                                 {2, {"b", "3", "2"}}, {5, {"b", "2"}}, {5, {"b", "3"}},
                                 {2, {"c", "3", "3"}}, {5, {"c", "2"}}, {5, {"c", "3"}},
                                 {3, {file}}};
    EXPECT_EQ(calls, want);

    // Restore: (1), then (3, current table, lines, k) before each line, then (4); the line that
    // opens a table's block still carries the previous table's name.
    calls.clear();
    s->bOnRestore = recorder(calls);
    ASSERT_TRUE(s->Restore(file)) << reports();
    const auto lines = SplitCrLf(ReadWholeFile(file));
    // One call per line, plus the opening 1 and the closing 4. The test relies on SplitCrLf
    // cutting the file into the same lines that Restore counts, including an empty one after the
    // last line end.
    ASSERT_EQ(calls.size(), lines.size() + 2);
    EXPECT_EQ(calls.front(), (Call{1, {}}));
    EXPECT_EQ(calls.back(), (Call{4, {}}));
    std::string table;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(calls[k + 1], (Call{3, {table, std::to_string(lines.size()), std::to_string(k + 1)}}));
        // Updated after the check and not before it, because the call precedes the line it
        // announces. For "** BEGIN a" the call still carries the old name, and the next line is
        // the first to carry a. The marker with its blank is 9 characters long, so substr(9)
        // leaves the name.
        if (lines[k].rfind("** BEGIN ", 0) == 0) table = lines[k].substr(9);
    }
}

TEST_F(Backup, CancelAtTheSecondTableLeavesNoFile) {
    createThreeTables(raw_);
    Scratch scratch;
    auto s = connect("vardane_backup_prog");
    std::vector<Call> calls;
    bool cancel = false;
    s->bOnBackUp = recorder(
        calls,
        [&](const Call& c) {
            if (c.step == 2 && c.args[2] == "2") cancel = true;
        },
        true);
    const std::string file = (scratch / "c.dump").string();
    // The flag is passed by reference and read while the Backup runs, which is how the callback
    // can stop it from inside. Page size 500 takes a's three rows in one page, so the expected
    // list has a single step 5, and no page of b follows its step 2.
    EXPECT_FALSE(s->Backup(Value{"a", "b", "c"}, file, true, false, 500, Value(), Value(), cancel));
    EXPECT_TRUE(scratch.entries().empty()) << "no file and no temporary file";
    const std::vector<Call> want{{1, {}}, {2, {"a", "3", "1"}}, {5, {"a", "3"}}, {2, {"b", "3", "2"}}, {0, {}}};
    EXPECT_EQ(calls, want);
    EXPECT_TRUE(seen_.empty()) << reports();
    // The session is usable and out of the snapshot: a row written now is seen.
    raw_.exec("INSERT INTO vardane_backup_prog.a VALUES (4,'w')");
    // Three rows from the setup and the one just added. A transaction still open on its old
    // snapshot would go on answering 3.
    EXPECT_EQ(s->GetRowsFromTable("a"), Value::numberFromText("4"));

    // Already cancelled: 1 then 0, nothing read, no file.
    calls.clear();
    cancel = true;
    EXPECT_FALSE(s->Backup(Value{"a"}, file, true, false, 500, Value(), Value(), cancel));
    EXPECT_EQ(calls, (std::vector<Call>{{1, {}}, {0, {}}}));
    EXPECT_TRUE(scratch.entries().empty());
}

TEST_F(Backup, CancelDuringRestoreStopsAtThatLineAndUnlocks) {
    createThreeTables(raw_);
    Scratch scratch;
    auto s = connect("vardane_backup_prog");
    const std::string file = (scratch / "r.dump").string();
    ASSERT_TRUE(s->Backup(Value{"a", "b"}, file, true)) << reports();
    // With the database gone, whatever the checks find afterwards was made by the cancelled
    // restore: table a exists and is empty, and b was not reached.
    raw_.exec("DROP DATABASE vardane_backup_prog");
    const auto lines = SplitCrLf(ReadWholeFile(file));
    // Stop at the INSERT line of table a: it runs no more, and a's LOCK TABLES is undone.
    std::size_t insertLine = 0;
    // insertLine counts from 1, like the line number in the step 3 call, so 0 can mean not found
    // yet and also ends the loop at the first match.
    for (std::size_t k = 0; k < lines.size() && !insertLine; ++k)
        if (lines[k].rfind("INSERT INTO a ", 0) == 0) insertLine = k + 1;
    ASSERT_GT(insertLine, 0u);
    std::vector<Call> calls;
    bool cancel = false;
    s->bOnRestore = recorder(calls, [&](const Call& c) {
        if (c.step == 3 && c.args[2] == std::to_string(insertLine)) cancel = true;
    });
    // The step 3 call comes before its line is sent, so setting the flag there keeps the INSERT
    // itself from running. By then a's LOCK TABLES line has been run and its UNLOCK TABLES line
    // has not, which leaves the unlocking to Restore.
    EXPECT_FALSE(s->Restore(file, cancel));
    EXPECT_EQ(calls.back(), (Call{0, {}}));
    EXPECT_EQ(calls[calls.size() - 2], (Call{3, {"a", std::to_string(lines.size()), std::to_string(insertLine)}}));
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_backup_prog.a"), "0");
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'vardane_backup_prog' "
                          "AND TABLE_NAME = 'b'"),
              "0");
    // No lock is left: the session reads a table it had not locked.
    EXPECT_TRUE(s->Execute("SELECT COUNT(*) FROM information_schema.TABLES"));
    EXPECT_EQ(s->GetRowsFromTable("a"), Value::numberFromText("0"));
    EXPECT_TRUE(seen_.empty()) << reports();
}

// --- one consistent snapshot while another connection writes ---

TEST_F(Backup, DumpHoldsExactlyTheRowsOfOneMoment) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_backup_conc");
    raw_.exec("CREATE DATABASE vardane_backup_conc");
    raw_.exec("CREATE TABLE vardane_backup_conc.t (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB");
    // The server ends a recursive query at this number of rounds, and the query below needs one
    // round for each of its 200000 rows.
    raw_.exec("SET SESSION max_recursive_iterations = 1000000");
    raw_.exec("INSERT INTO vardane_backup_conc.t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
              "WHERE i < 200000) SELECT i, CONCAT('row ', i) FROM n");
    Scratch scratch;
    auto s = connect("vardane_backup_conc");
    std::atomic<bool> stop{false};
    // Goes up by two for each finished step. It is raised after the statement has returned, so it
    // can lag behind the committed writes by one but does not run ahead of them.
    std::atomic<long> ops{0};
    // Step j: insert 1000000 + j, then delete j; each statement commits on its own.
    std::thread writer([&] {
        // The writer has a connection of its own, since one client connection cannot serve two
        // threads at once. The bound on j keeps row 200000 in the table, so the old rows cannot
        // run out however long the backup takes.
        RawConnection w("vardane_backup_conc");
        for (long j = 1; !stop && j < 200000; ++j) {
            w.exec("INSERT INTO t VALUES (" + std::to_string(1000000 + j) + ", 'new')");
            ops++;
            w.exec("DELETE FROM t WHERE id = " + std::to_string(j));
            ops++;
        }
    });
    // The count of the backup's own snapshot: read on its connection, inside its transaction.
    Value counted;
    // Called from inside Backup on the same connection, so the count at step 2 sees the snapshot
    // and not the writer's later rows. Counting through raw_ would give the number of some other
    // moment.
    s->bOnBackUp = [&](long step, Args) {
        if (step == 2) counted = s->GetRowsFromTable("t");
        // Let the writer go on between the pages.
        if (step == 5) std::this_thread::yield();
    };
    // Give the writer a head start, so that it writes before, while and after the snapshot.
    while (ops < 200) std::this_thread::yield();
    const std::string file = (scratch / "conc.dump").string();
    // Pages of 1000 rows mean about 200 pages, which gives the writer many chances to commit
    // between them. Pages read outside one snapshot would mix several moments and fail the
    // arithmetic below.
    const bool ok = s->Backup(Value{"t"}, file, false, false, 1000);
    const long during = ops;
    // Stopping and joining come before the first ASSERT. A failed ASSERT returns from the test,
    // and destroying a thread that has not been joined ends the whole program.
    stop = true;
    writer.join();
    ASSERT_TRUE(ok) << reports();
    EXPECT_GT(ops.load(), during - 1);
    std::vector<long> ids;
    for (const auto& line : SplitCrLf(ReadWholeFile(file))) {
        if (line.rfind("INSERT INTO t (id,v) VALUES (", 0) != 0) continue;
        // Adding 8 to the start of " VALUES (" lands on the opening bracket, and one step more on
        // the first digit. Later rounds start at ",(" and so skip 2. strtol stops at the comma
        // after the id. This works because the values of v, such as 'row 7' and 'new', do not
        // contain ",(".
        for (std::size_t at = line.find(" VALUES (") + 8; at != std::string::npos; at = line.find(",(", at)) {
            at += line[at] == '(' ? 1 : 2;
            ids.push_back(std::strtol(line.c_str() + at, nullptr, 10));
        }
    }
    std::set<long> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size()) << "no row twice";
    ASSERT_TRUE(counted.isNumber());
    EXPECT_EQ(static_cast<long long>(ids.size()), counted.asInt()) << "the dump holds the count of its own snapshot";
    // The rows of one moment: 1..200000 less the first d deleted, plus the first a inserted,
    // with a = d or a = d + 1.
    long deleted = 0, inserted = 0;
    while (deleted < 200000 && !unique.count(deleted + 1)) ++deleted;
    for (long id : unique)
        if (id > 1000000) ++inserted;
    // Example: a snapshot taken after step 150 is complete and the INSERT of step 151 is done has
    // 150 deleted and 151 inserted, and holds 200000 - 150 + 151 = 200001 rows. Any other relation
    // between the two numbers would mean that rows of different moments were mixed.
    EXPECT_TRUE(inserted == deleted || inserted == deleted + 1) << inserted << " " << deleted;
    // deleted was measured at the first id still present, so a hole further up would not show in
    // it. The total shows such a hole, and the highest id below does the same for the inserted
    // rows.
    EXPECT_EQ(static_cast<long>(unique.size()), 200000 - deleted + inserted);
    EXPECT_EQ(*unique.begin(), deleted + 1);
    if (inserted > 0) {
        EXPECT_EQ(*unique.rbegin(), 1000000 + inserted);
    }
    EXPECT_GT(deleted, 0) << "the writer wrote before the snapshot";
    EXPECT_LT(static_cast<long>(deleted * 2), ops.load()) << "and after it";
}

// --- a table larger than the server's max_allowed_packet ---

TEST_F(Backup, TableLargerThanThePacketComesBackWhole) {
    const char* serverSh = std::getenv("VARDANE_SERVER_SH");
    ASSERT_NE(serverSh, nullptr) << "VARDANE_SERVER_SH names the script that starts a private server";
    Scratch scratch;
    const fs::path serverDir = fs::current_path() / "backup-packet-server";
    ASSERT_EQ(std::system(("bash '" + std::string(serverSh) + "' start '" + serverDir.string() +
                           "' --server-option=--max-allowed-packet=16M >/dev/null 2>&1 </dev/null")
                              .c_str()),
              0);
    // The destructor stops the server however the test ends, a failed ASSERT included. It is
    // declared after the start succeeded and before the connections, so these are destroyed first
    // and close while the server is still running.
    struct Stop {
        std::string cmd;
        ~Stop() { (void)std::system(cmd.c_str()); }
    } stop{"bash '" + std::string(serverSh) + "' stop '" + serverDir.string() + "' >/dev/null 2>&1"};
    std::map<std::string, std::string> env;
    std::istringstream envLines(ReadWholeFile(serverDir / "env"));
    for (std::string line; std::getline(envLines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    // Connects by hand because the address comes from the env file of the server just started. The
    // handler fills seen_ and lastServerText_ just as the one in connect does.
    auto s = TVardaneSrv::New("127.0.0.1", env["VARDANE_USER"], env["VARDANE_PASSWORD"], std::stol(env["VARDANE_PORT"]),
                              0, "", [this](TVardaneSrv& srv, long n, bool internal, const Value& extra) {
                                  seen_.push_back({n, internal, extra.isText() ? extra.asText() : std::string()});
                                  if (!internal) lastServerText_ = srv.ErrorTxt();
                              });
    ASSERT_FALSE(s->lError) << reports();
    ASSERT_TRUE(s->Execute("DROP DATABASE IF EXISTS vardane_backup_big"));
    ASSERT_TRUE(s->Execute("CREATE DATABASE vardane_backup_big"));
    ASSERT_TRUE(s->SelectDB("vardane_backup_big"));
    ASSERT_TRUE(s->Execute("CREATE TABLE big (id INT PRIMARY KEY, data VARCHAR(1100), b BLOB) ENGINE=InnoDB"));
    // 40,000 rows of about 1 KB of text and binary: some 40 MB (more once escaped and in hex).
    ASSERT_TRUE(s->Execute("SET SESSION max_recursive_iterations = 1000000"));
    ASSERT_TRUE(s->Execute("INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                           "40000) SELECT i, REPEAT(CONCAT('r', i, '\\'q'), 100), UNHEX(REPEAT('00FF27', 40)) FROM n"));
    const std::string file = (scratch / "big.dump").string();
    // A sum does not depend on the order in which rows are read, so the text compares the content
    // before and after without sorting. HEX keeps the binary column out of character set trouble
    // inside CONCAT.
    const std::string sumText = "SELECT CONCAT(COUNT(*), ' ', SUM(CRC32(CONCAT(id, data, HEX(b))))) FROM big";
    const std::string before = scalarOn(*s, sumText);
    ASSERT_TRUE(s->Backup(Value{"big"}, file, true)) << reports();
    std::size_t inserts = 0, longest = 0;
    for (const auto& line : SplitCrLf(ReadWholeFile(file))) {
        if (line.rfind("INSERT INTO big ", 0) != 0) continue;
        ++inserts;
        longest = std::max(longest, line.size());
    }
    // For i = 40000 the text is 800 characters plus 100 escaping backslashes, and the 120 binary
    // bytes become 200 once written. Over all the rows that is about 44 million bytes, which
    // cannot fit into two lines of 16777216.
    EXPECT_GE(inserts, 3u);
    EXPECT_LT(longest, 16u * 1024 * 1024);
    ASSERT_TRUE(s->Execute("DROP TABLE big"));
    ASSERT_TRUE(s->Restore(file)) << reports();
    EXPECT_EQ(scalarOn(*s, sumText), before);
    // Shows that the sum was really read. Had both readings failed, they would have been the same
    // "<failed>" text and the comparison above would have passed.
    EXPECT_EQ(before.substr(0, 6), "40000 ");
    EXPECT_TRUE(seen_.empty()) << reports();

    // With a smaller max_allowed_packet the lines are shorter still, and the table comes back.
    ASSERT_TRUE(s->Execute("SET GLOBAL max_allowed_packet = 262144"));
    // A global max_allowed_packet reaches new connections alone; s keeps the 16 MB it started
    // with. Hence a second object, which shares the error handler of s so that its reports also
    // land in seen_.
    auto small = TVardaneSrv::New("127.0.0.1", env["VARDANE_USER"], env["VARDANE_PASSWORD"],
                                  std::stol(env["VARDANE_PORT"]), 0, "vardane_backup_big", s->bOnError);
    ASSERT_FALSE(small->lError) << reports();
    ASSERT_TRUE(small->Backup(Value{"big"}, file, true, true)) << reports();
    inserts = longest = 0;
    for (const auto& line : SplitCrLf(ReadWholeFile(file))) {
        if (line.rfind("INSERT INTO big ", 0) != 0) continue;
        ++inserts;
        longest = std::max(longest, line.size());
    }
    // The same 44 million bytes or so, divided by 262144, give somewhat more than 160 lines.
    EXPECT_GE(inserts, 160u);
    EXPECT_LT(longest, 262144u);
    ASSERT_TRUE(small->Execute("DROP TABLE big"));
    ASSERT_TRUE(small->Restore(file)) << reports();
    EXPECT_EQ(scalarOn(*small, sumText), before);
    EXPECT_TRUE(seen_.empty()) << reports();
}

// --- markers, line ends, results and reports ---

TEST_F(Backup, MarkersCountOnlyAtTheStartOfALine) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_backup_mark");
    // A zz left behind by another run would make the later check for its absence fail for no
    // reason.
    raw_.exec("DROP DATABASE IF EXISTS zz");
    raw_.exec("CREATE DATABASE vardane_backup_mark");
    raw_.exec("CREATE TABLE vardane_backup_mark.t (id INT PRIMARY KEY, v TEXT)");
    // Each value holds text that means something to Restore when it starts a line: in the middle
    // of a value, after a CR LF, at the very start, and as a list of statements. The CR LF of row
    // 2 must be written as escapes, or its second half would become a line of its own and create
    // zz.
    raw_.exec("INSERT INTO vardane_backup_mark.t VALUES (1, 'x CREATE DATABASE IF NOT EXISTS zz'), "
              "(2, CONCAT('a', CHAR(13), CHAR(10), 'CREATE DATABASE IF NOT EXISTS zz')), (3, '** BEGIN other'), "
              "(4, 'UNLOCK TABLES; DROP TABLE IF EXISTS t')");
    Scratch scratch;
    auto s = connect("vardane_backup_mark");
    const std::string file = (scratch / "m.dump").string();
    ASSERT_TRUE(s->Backup(Value{"t"}, file, true)) << reports();
    const std::string before = raw_.scalar("SELECT GROUP_CONCAT(v ORDER BY id SEPARATOR '|') FROM vardane_backup_mark.t");
    raw_.exec("DROP DATABASE vardane_backup_mark");
    std::vector<Call> calls;
    s->bOnRestore = recorder(calls);
    ASSERT_TRUE(s->Restore(file)) << reports();
    EXPECT_EQ(s->cDBName, Value("vardane_backup_mark"));
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'zz'"), "0");
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(v ORDER BY id SEPARATOR '|') FROM vardane_backup_mark.t"), before);
    for (const Call& c : calls) {
        if (c.step == 3) {
            // Had row 3 been taken for a marker, the calls after it would carry other as the
            // current table.
            EXPECT_NE(c.args[0], "other");
        }
    }

    // The same dump with its line ends turned into LF alone restores the same.
    raw_.exec("DROP DATABASE vardane_backup_mark");
    std::string lf = ReadWholeFile(file);
    // Takes out the CR of each pair and leaves the LF. Line breaks inside values stand in the file
    // as a backslash and a letter, so they are not touched and the data stays the same.
    for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    WriteWholeFile(scratch / "lf.dump", lf);
    ASSERT_TRUE(s->Restore((scratch / "lf.dump").string())) << reports();
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(v ORDER BY id SEPARATOR '|') FROM vardane_backup_mark.t"), before);
    EXPECT_TRUE(seen_.empty()) << reports();
}

TEST_F(Backup, RefusalsAndFailuresAreReported) {
    createThreeTables(raw_);
    Scratch scratch;
    auto s = connect("vardane_backup_prog");
    const std::string file = (scratch / "f.dump").string();
    struct Case {
        const char* what;
        Value tables;
        std::string file;
        Value pageSize;
        long code;
    };
    const std::vector<Case> cases{
        {"page size 0", Value{"a"}, file, 0, kBadArgument},
        {"page size -1", Value{"a"}, file, -1, kBadArgument},
        {"page size 2.5", Value{"a"}, file, 2.5, kBadArgument},
        {"page size as text", Value{"a"}, file, "10", kBadArgument},
        {"empty table list", Value::array(), file, Value(), kEmptyTableList},
        {"a name that is not one", Value{"a; DROP TABLE b"}, file, Value(), kNotAnIdentifier},
        {"a table of another database", Value{"mysql.user"}, file, Value(), kNotAnIdentifier},
        {"a folder that does not exist", Value{"a"}, (scratch / "no" / "such" / "f.dump").string(), Value(), kFileFailed},
        {"a folder in place of the file", Value{"a"}, scratch.dir().string(), Value(), kBackupFile},
    };
    for (const Case& c : cases) {
        seen_.clear();
        EXPECT_FALSE(s->Backup(c.tables, c.file, true, false, c.pageSize)) << c.what;
        ASSERT_FALSE(seen_.empty()) << c.what;
        // The last report is the one compared, so a case may produce others before it. The file
        // name is the same in most cases, and no case creates it, so one refusal does not cause
        // the next.
        EXPECT_EQ(seen_.back().number, c.code) << c.what << ": " << reports();
    }
    seen_.clear();
    // The same folder gave kBackupFile above, where without the overwrite flag it counted as
    // something already there. With the flag the refusal has to come from what the path is, and
    // there must be exactly one report.
    EXPECT_FALSE(s->Backup(Value{"a"}, scratch.dir().string(), true, true)) << "a folder, overwrite on";
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, kFileFailed);
    // A table that does not exist: the server's report, and no file.
    seen_.clear();
    // Table a exists and comes first, so the failure on the second name must also do away with
    // anything already written for the first.
    EXPECT_FALSE(s->Backup(Value{"a", "no_such"}, file, true));
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_[0].number, 1146);
    EXPECT_TRUE(scratch.entries().empty());
    // An existing file is kept without the overwrite flag, replaced with it.
    WriteWholeFile(file, "old");
    seen_.clear();
    EXPECT_FALSE(s->Backup(Value{"a"}, file, true));
    EXPECT_EQ(seen_.at(0).number, kBackupFile);
    EXPECT_EQ(ReadWholeFile(file), "old");
    seen_.clear();
    EXPECT_TRUE(s->Backup(Value{"a"}, file, true, true)) << reports();
    EXPECT_NE(ReadWholeFile(file).find("** BEGIN a"), std::string::npos);
    // Something that is not a regular file is not replaced.
    const fs::path fifo = scratch / "fifo";
    // Opening a FIFO for writing waits until somebody reads from it, and nobody does here. The
    // refusal therefore has to come before any such open, or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    seen_.clear();
    EXPECT_FALSE(s->Backup(Value{"a"}, fifo.string(), true, true));
    EXPECT_EQ(seen_.at(0).number, kFileFailed);
    EXPECT_TRUE(fs::is_fifo(fifo));
    fs::remove(fifo);
    // A link to a dump: the dump is replaced, the link stays.
    fs::create_symlink(file, scratch / "link");
    seen_.clear();
    EXPECT_TRUE(s->Backup(Value{"b"}, (scratch / "link").string(), true, true)) << reports();
    EXPECT_TRUE(fs::is_symlink(scratch / "link"));
    // Read through the real path and not through the link: the file that held table a a moment ago
    // now holds b, so the write went to the link's target.
    EXPECT_NE(ReadWholeFile(file).find("** BEGIN b"), std::string::npos);
    fs::remove(scratch / "link");
    // No database selected.
    auto none = connect("");
    seen_.clear();
    EXPECT_FALSE(none->Backup(Value{"a"}, file, true, true));
    EXPECT_EQ(seen_.at(0).number, kNoDatabase);

    // Restore: a missing file, a folder, a refused statement (reported, the run goes on).
    seen_.clear();
    EXPECT_FALSE(s->Restore((scratch / "missing.dump").string()));
    EXPECT_EQ(seen_.at(0).number, kBackupFile);
    seen_.clear();
    EXPECT_FALSE(s->Restore(scratch.dir().string()));
    EXPECT_EQ(seen_.at(0).number, kFileFailed);
    // The file has no database line, so both statements go to the database selected on s. The
    // first fails with the server's 1146, and the second must still run: the result false means
    // that something failed, not that nothing was restored.
    WriteWholeFile(scratch / "bad.dump", "INSERT INTO no_such_table VALUES (1)\r\nINSERT INTO a VALUES (9,'nine')\r\n");
    seen_.clear();
    EXPECT_FALSE(s->Restore((scratch / "bad.dump").string()));
    EXPECT_EQ(seen_.at(0).number, 1146);
    EXPECT_EQ(raw_.scalar("SELECT v FROM vardane_backup_prog.a WHERE id = 9"), "nine");
    // An empty file is one empty line: nothing sent, true.
    WriteWholeFile(scratch / "empty.dump", "");
    std::vector<Call> calls;
    s->bOnRestore = recorder(calls);
    seen_.clear();
    EXPECT_TRUE(s->Restore((scratch / "empty.dump").string()));
    EXPECT_EQ(calls, (std::vector<Call>{{1, {}}, {3, {"", "1", "1"}}, {4, {}}}));
    EXPECT_TRUE(seen_.empty()) << reports();
}

TEST_F(Backup, CreateInfoIsOneLineAndRecreatesTheTable) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_backup_ci");
    raw_.exec("CREATE DATABASE vardane_backup_ci");
    raw_.exec("CREATE TABLE vardane_backup_ci.plain (id INT NOT NULL, name VARCHAR(20) DEFAULT 'x', PRIMARY KEY (id))"
              " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci");
    raw_.exec("CREATE TABLE vardane_backup_ci.odd (`order` INT, `key` INT, `my col` INT, `1st` INT, "
              "c VARCHAR(5) DEFAULT 'a`b' COMMENT 'two\\nlines `x`', KEY `index` (`order`)) ENGINE=InnoDB");
    auto s = connect("vardane_backup_ci");
    // The line breaks after the opening bracket and after the commas go, while the two blanks of
    // indent behind them stay, which explains the double blanks. The names need no quotes, so
    // their backticks go as well.
    EXPECT_EQ(s->CreateInfo("plain"),
              "CREATE TABLE plain (  id int(11) NOT NULL,  name varchar(20) DEFAULT 'x',  PRIMARY KEY (id)) "
              "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci");
    const std::string odd = s->CreateInfo("odd");
    // Restore sends a dump line by line, so a definition with a line break in it would arrive as
    // broken statements.
    EXPECT_EQ(odd.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(odd.find("`order` int(11)"), std::string::npos) << odd;
    EXPECT_NE(odd.find("`my col`"), std::string::npos) << odd;
    EXPECT_NE(odd.find("`1st`"), std::string::npos) << odd;
    EXPECT_NE(odd.find("KEY `index` (`order`)"), std::string::npos) << odd;
    // Taken before the table is dropped. Running the one-line text must give a table that the
    // server describes in exactly these words, with the line break in the comment and the backtick
    // in the default intact.
    const std::string definition = raw_.rows("SHOW CREATE TABLE vardane_backup_ci.odd")[0][1];
    raw_.exec("DROP TABLE vardane_backup_ci.odd");
    ASSERT_TRUE(s->Execute(odd)) << reports();
    EXPECT_EQ(raw_.rows("SHOW CREATE TABLE vardane_backup_ci.odd")[0][1], definition);
    // Under ANSI_QUOTES the definition is the same (and the session keeps its mode).
    ASSERT_TRUE(s->Execute("SET SESSION sql_mode = 'ANSI_QUOTES,NO_TABLE_OPTIONS'"));
    // ANSI_QUOTES makes the server put names in double quotes and NO_TABLE_OPTIONS makes it leave
    // out the engine and character set. An unchanged result means the definition was not read
    // under the caller's mode, and the check below shows that this mode is in force again.
    EXPECT_EQ(s->CreateInfo("odd"), odd);
    EXPECT_EQ(scalarOn(*s, "SELECT @@SESSION.sql_mode"), "ANSI_QUOTES,NO_TABLE_OPTIONS");
    EXPECT_TRUE(seen_.empty()) << reports();
    // A table that does not exist: "" and the server's report.
    EXPECT_EQ(s->CreateInfo("no_such"), "");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1146);
}

// --- the pieces of the format, without a server ---

TEST(DumpFormat, NamesAreBareWhereTheyCanBe) {
    // A name stays bare unless the server could misread it. Reserved words are matched in any
    // case, as Key shows, while date is a keyword that may stand bare. A leading digit, a blank or
    // a dot calls for backticks, and a backtick inside is doubled. Characters up to U+FFFF may
    // stand bare, four-byte ones may not.
    EXPECT_EQ(dump::SqlName("student"), "student");
    EXPECT_EQ(dump::SqlName("date"), "date");
    EXPECT_EQ(dump::SqlName("order"), "`order`");
    EXPECT_EQ(dump::SqlName("Key"), "`Key`");
    EXPECT_EQ(dump::SqlName("a b"), "`a b`");
    EXPECT_EQ(dump::SqlName("a.b"), "`a.b`");
    EXPECT_EQ(dump::SqlName("1e5"), "`1e5`");
    EXPECT_EQ(dump::SqlName("we`ird"), "`we``ird`");
    EXPECT_EQ(dump::SqlName("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(dump::SqlName("\xF0\x9F\x98\x80"), "`\xF0\x9F\x98\x80`");
}

TEST(DumpFormat, ValuesAsLiterals) {
    using dump::ValueForm;
    struct Case {
        ValueForm form;
        std::string raw, want;
    };
    // Strings holding a zero byte are built with an explicit length, 11 and 7 here, because a
    // plain literal would end at that byte. Numbers pass through as the text the server sent, so
    // no digit is lost in a conversion. In the binary form the byte FF stands as it is, and just
    // the special characters are escaped.
    const std::vector<Case> cases{
        {ValueForm::Number, "18446744073709551615", "18446744073709551615"},
        {ValueForm::Number, "-1.5e-300", "-1.5e-300"},
        {ValueForm::Number, "12345678901234567890123456789012345.123456789012345678901234567890",
         "12345678901234567890123456789012345.123456789012345678901234567890"},
        {ValueForm::Quoted, "trailing  ", "'trailing  '"},
        {ValueForm::Quoted, std::string("a'b\\c\r\nd\0e\x1A", 11), "'a\\'b\\\\c\\r\\nd\\0e\\Z'"},
        {ValueForm::Binary, std::string("\x00\xFF\x27\\\r\n\x1A", 7), "_binary'\\0\xFF\\'\\\\\\r\\n\\Z'"},
        {ValueForm::Binary, "", "_binary''"},
        {ValueForm::Null, "", "NULL"},
    };
    for (const Case& c : cases) {
        std::string out;
        dump::AppendValue(out, c.form, c.raw);
        EXPECT_EQ(out, c.want);
    }
    // TEXT and BLOB columns share one type code, and the character set tells them apart. For dates
    // and decimals the binary character set has no such meaning: the type alone decides, giving
    // quotes for the one and a bare number for the other.
    EXPECT_EQ(dump::FormOf(kTypeBlob, kBinaryCharset), ValueForm::Binary);
    EXPECT_EQ(dump::FormOf(kTypeBlob, 45), ValueForm::Quoted);
    EXPECT_EQ(dump::FormOf(kTypeString, 8), ValueForm::Quoted);  // INET6 and UUID: text with the binary flag
    EXPECT_EQ(dump::FormOf(kTypeBit, kBinaryCharset), ValueForm::Binary);
    EXPECT_EQ(dump::FormOf(kTypeTimestamp, kBinaryCharset), ValueForm::Quoted);
    EXPECT_EQ(dump::FormOf(kTypeNewDecimal, kBinaryCharset), ValueForm::Number);
}

TEST(DumpFormat, OneLineDefinition) {
    // The first input has a real line break and a backtick inside a literal. The break becomes an
    // escape and the backtick stays, whereas the backticks around id are removed and those around
    // order are kept.
    EXPECT_EQ(dump::OneLineDefinition("CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `order` int DEFAULT 'a`b\n',\n"
                                      "  PRIMARY KEY (`id`)\n) ENGINE=InnoDB COMMENT='x\\ny'"),
              "CREATE TABLE t (  id int(11) NOT NULL,  `order` int DEFAULT 'a`b\\n',  PRIMARY KEY (id)) ENGINE=InnoDB "
              "COMMENT='x\\ny'");
    EXPECT_EQ(dump::OneLineDefinition("PARTITION BY HASH (`id`)\nPARTITIONS 4"), "PARTITION BY HASH (id)PARTITIONS 4");
    // A break between two words must leave a blank, or the words would run together. After a
    // closing bracket, as in the case above, none is needed.
    EXPECT_EQ(dump::OneLineDefinition("a\nb"), "a b");
    // Within a backticked name there is no escape for a line break, so such a definition cannot be
    // put on one line. The empty string says so.
    EXPECT_EQ(dump::OneLineDefinition("CREATE TABLE `a\nb` (x int)"), "");
    // A backslash before a raw line break in a literal: the break is written escaped, as the
    // character it stands for (found by the dump reader's fuzz target).
    EXPECT_EQ(dump::OneLineDefinition("x DEFAULT 'a\\\nb\\\r\nc'"), "x DEFAULT 'a\\nb\\r\\nc'");
}

TEST(DumpFormat, LinesEndAtLfWithoutTheirCr) {
    Scratch scratch;
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // An empty text is one empty line, and a final line end opens a last empty line. Just the CR
    // directly before an LF belongs to the line end, so "a\rb\r\r\n" keeps two of its three. The
    // line of 3 MB must come back in one piece.
    const std::vector<Case> cases{
        {"", {""}},
        {"a\r\nb\r\n", {"a", "b", ""}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r\r\n\n", {"a\rb\r", "", ""}},
        {std::string(3u << 20, 'x') + "\r\ny", {std::string(3u << 20, 'x'), "y"}},
    };
    for (const Case& c : cases) {
        const std::string path = (scratch / "l.txt").string();
        WriteWholeFile(path, c.text);
        dump::LineReader reader;
        ASSERT_TRUE(reader.open(path));
        std::vector<std::string> got;
        for (std::string line; reader.next(line);) got.push_back(line);
        EXPECT_EQ(got, c.lines);
        std::uint64_t n = 0;
        std::string error;
        // CountLines and the reader must agree on each text: a restore reports a total along with
        // the number of the current line, and a different count would leave the last line short of
        // the total or beyond it.
        ASSERT_TRUE(dump::CountLines(path, n, error));
        EXPECT_EQ(n, c.lines.size());
    }
}

// A table whose rows are gone between the start of its block and its pages (MyISAM has no
// snapshot) gets the block of an empty table, not half an INSERT line.
TEST_F(Backup, RowsGoneBeforeTheirPagesLeaveAnEmptyBlock) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_backup_gone");
    raw_.exec("CREATE DATABASE vardane_backup_gone");
    raw_.exec("CREATE TABLE vardane_backup_gone.m (id INT PRIMARY KEY) ENGINE=MyISAM");
    raw_.exec("INSERT INTO vardane_backup_gone.m VALUES (1),(2)");
    Scratch scratch;
    auto s = connect("vardane_backup_gone");
    s->bOnBackUp = [&](long step, Args) {
        // The rows vanish after step 2 has announced the table and before its first page is read.
        // This also needs s to hold no lock on the table at that point, or the DELETE would wait
        // for s while s waits for this callback.
        if (step == 2) raw_.exec("DELETE FROM vardane_backup_gone.m");
    };
    const std::string file = (scratch / "g.dump").string();
    ASSERT_TRUE(s->Backup(Value{"m"}, file, false, false, Value(), Value(), "-- end\r\n")) << reports();
    // The block keeps its opening and closing lines with nothing between them but the unlock. The
    // text given as the last argument follows after the block.
    EXPECT_NE(ReadWholeFile(file).find("** BEGIN m\r\n\r\nUNLOCK TABLES\r\n\r\n** END m\r\n\r\n\r\n-- end\r\n"),
              std::string::npos)
        << ReadWholeFile(file);
    EXPECT_EQ(ReadWholeFile(file).find("INSERT"), std::string::npos);
}

// A dump in the form the earlier writer made (unquoted one-line definition, dates without
// hyphens, every row in one line) is read by Restore.
TEST_F(Backup, RestoresADumpOfTheEarlierWriter) {
    raw_.exec("DROP DATABASE IF EXISTS vardane_backup_old");
    Scratch scratch;
    // The forms to be accepted include a LOCK TABLES line that ends in a semicolon, a date without
    // hyphens and a date of eight blanks. Headings beginning with -- or ** stand among the
    // statements and must not be reported as failed ones.
    const std::string old =
        "-- CLASS TVardane, for [x]Brisvale\r\n---------------------------------\r\n\r\n"
        "** Table: Student\r\n\r\n\r\n** Create database **\r\nCREATE DATABASE IF NOT EXISTS vardane_backup_old\r\n\r\n"
        "** BEGIN student\r\nDROP TABLE IF EXISTS student\r\n"
        "CREATE TABLE student (  name varchar(20) NOT NULL,  born date DEFAULT NULL,  student_id int(10) unsigned "
        "NOT NULL AUTO_INCREMENT,  PRIMARY KEY (student_id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4\r\n"
        "\r\n\r\n--\r\n-- Dumping data for table student\r\n--\r\n\r\n\r\nLOCK TABLES student WRITE;\r\n"
        "INSERT INTO student (name,born,student_id) VALUES ('Ann','20010203',1),('Bob','        ',2)\r\n"
        "\r\nUNLOCK TABLES\r\n\r\n** END student\r\n\r\n\r\n-- Dump completed on 01/02/24 10:11:12\r\n";
    WriteWholeFile(scratch / "old.dump", old);
    auto s = connect("");
    // The connection starts without a database, so the CREATE DATABASE line has to select it as
    // well as create it. Otherwise the statements for student would have nowhere to go.
    ASSERT_TRUE(s->Restore((scratch / "old.dump").string())) << reports();
    EXPECT_EQ(s->cDBName, Value("vardane_backup_old"));
    // The blank date is stored as the zero date, which a strict session would refuse. IFNULL keeps
    // the two outcomes apart: a NULL would read as none.
    EXPECT_EQ(raw_.rows("SELECT name, IFNULL(born, 'none'), student_id FROM vardane_backup_old.student ORDER BY 3"),
              (std::vector<std::vector<std::string>>{{"Ann", "2001-02-03", "1"}, {"Bob", "0000-00-00", "2"}}));
}

// A report that abandons the run between LOCK TABLES and UNLOCK TABLES (no error callback, a
// handler that unwinds): the tables are unlocked and the session is put back all the same.
TEST_F(Backup, RestoreAbandonedByAReportUnlocksAndPutsTheSessionBack) {
    createThreeTables(raw_);
    Scratch scratch;
    // The third line fails on an unknown column, and the UNLOCK TABLES line after it is not
    // reached. The tables can therefore be unlocked only by the cleanup that runs while Restore is
    // being left. Row 7 was inserted before the failure and is expected to stay.
    WriteWholeFile(scratch / "x.dump", "LOCK TABLES a WRITE;\r\nINSERT INTO a (id,v) VALUES (7,'seven')\r\n"
                                 "INSERT INTO a (no_such_column) VALUES (1)\r\nUNLOCK TABLES\r\n");
    auto s = TVardaneSrv::New(Address().host, Address().user, Address().password, Address().port, 0,
                              "vardane_backup_prog");
    ASSERT_FALSE(s->lError);
    ASSERT_TRUE(s->Execute("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES', foreign_key_checks = 1, time_zone = '+03:00'"));
    const std::string session = "SELECT CONCAT_WS('|', @@sql_mode, @@foreign_key_checks, @@unique_checks, @@time_zone, "
                                "@@character_set_client)";
    const std::string before = scalarOn(*s, session);
    // No error handler was given to this object, so the report leaves Restore by unwinding. The
    // helper catches it and hands back the error, whose SubCode is the server's own number, 1054
    // for an unknown column.
    const auto abandoned = AbandonOnError([&] { (void)s->Restore((scratch / "x.dump").string()); });
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(*abandoned->SubCode, 1054);
    EXPECT_EQ(scalarOn(*s, session), before);
    // Not locked: a table outside the LOCK TABLES list can be read.
    EXPECT_EQ(scalarOn(*s, "SELECT COUNT(*) FROM b"), "3");
    EXPECT_EQ(scalarOn(*s, "SELECT v FROM a WHERE id = 7"), "seven");
}

// The same for a Backup: no temporary file stays, the snapshot ends, the session is back.
TEST_F(Backup, BackupAbandonedByAReportLeavesNoFileAndPutsTheSessionBack) {
    createThreeTables(raw_);
    Scratch scratch;
    auto s = TVardaneSrv::New(Address().host, Address().user, Address().password, Address().port, 0,
                              "vardane_backup_prog");
    ASSERT_FALSE(s->lError);
    ASSERT_TRUE(s->Execute("SET SESSION sql_mode = 'ANSI_QUOTES', time_zone = '+03:00', tx_isolation = 'READ-COMMITTED'"));
    // in_transaction is part of the text, so a snapshot left open by the abandoned Backup shows up
    // as a difference, as does a changed isolation level or result character set.
    const std::string session = "SELECT CONCAT_WS('|', @@sql_mode, @@time_zone, @@tx_isolation, @@character_set_results, "
                                "@@in_transaction)";
    const std::string before = scalarOn(*s, session);
    // Table a can be dumped and no_such cannot, so the unwinding starts in the middle of a run
    // that has work behind it. The folder must be empty afterwards, temporary file included.
    const auto abandoned =
        AbandonOnError([&] { (void)s->Backup(Value{"a", "no_such"}, (scratch / "x.dump").string(), true); });
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(*abandoned->SubCode, 1146);
    EXPECT_TRUE(scratch.entries().empty());
    EXPECT_EQ(scalarOn(*s, session), before);
}
