// The loader program end to end against the real private server: its output, exit codes and
// the tables it leaves, for a full run and for each way it can fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "server/private_server.h"
#include "support/testdb.h"

using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

// What one run of the loader left behind: its exit code, or -1 when the shell did not exit
// normally, and the whole of both output streams.
struct Outcome {
    int code;
    std::string out, err;
};

// Filled by position as host, user, password, port, so the order of the members matters. An
// initialiser that stops after the port leaves dbname at "school".
struct Settings {
    std::string host, user, password;
    long port;
    std::string dbname = "school";
};

Settings defaultSettings() {
    const ServerAddress& a = Address();
    return {a.host, a.user, a.password, a.port};
}

// Gives every test its own working directory with copies of the insert files. A test writes
// connect.ini there, calls run() and compares the Outcome with the expected text, while raw_ looks
// at the tables without going through the loader.
class Loader : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes that run side by side out
        // of each other's directories.
        dir_ = fs::temp_directory_path() / ("vardane-loader-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would bring its old connect.ini
        // along, so it is removed first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        createSchema(raw_);
        // The loader runs on copies, so a test may delete or overwrite an insert file without
        // touching the samples.
        for (const char* f : {"insert_member.txt", "insert_president.txt"})
            fs::copy_file(fs::path(VARDANE_SAMPLE_DIR) / f, dir_ / f);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void createSchema(RawConnection& raw) { raw.exec(ReadWholeFile(fs::path(VARDANE_SAMPLE_DIR) / "schema.sql")); }

    // Written readable by its owner only, as a file that holds a password should be.
    void writeIni(const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the mode changes and before the loader starts.
        std::ofstream(dir_ / "connect.ini") << text;
        // With wider read rights the loader would print its password warning, and the tests that
        // expect an empty error stream would fail.
        fs::permissions(dir_ / "connect.ini", fs::perms::owner_read | fs::perms::owner_write);
    }
    void writeIni(const Settings& s) {
        // The flags key has to be there even when it is 0: a section without it ends in the bound
        // error.
        writeIni("; test settings\n[mysql]\nhost = " + s.host + "\nuser = " + s.user + "\npsw = " + s.password +
                 "\nport = " + std::to_string(s.port) + "\ndbname = " + s.dbname + "\nflags = 0\n");
    }

    Outcome run() {
        // The redirections belong to the command after the cd, so both output files land in the
        // test's directory. Input comes from /dev/null so that the run can't wait for a terminal.
        const std::string cmd = "cd '" + dir_.string() + "' && '" VARDANE_LOADER_PATH "' </dev/null >out.txt 2>err.txt";
        const int status = std::system(cmd.c_str());
        // The status is that of the shell, so a loader killed by a signal may show as 128 plus the
        // signal number instead of -1. Neither matches the 0 or 1 the tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadWholeFile(dir_ / "out.txt"), ReadWholeFile(dir_ / "err.txt")};
    }

    // Numbers are padded to two digits, so step 9 gives "Query 09 OK" and step 10 gives "Query 10
    // OK". The line end stands before each step, and only the closing message has one after it.
    static std::string fullOutput() {
        std::string s;
        for (int i = 1; i <= 12; ++i) s += (i < 10 ? "\nQuery 0" : "\nQuery ") + std::to_string(i) + " OK";
        return s + "\nall tables was created successful\n";
    }

    // The output of a run that stops at step upTo + 1: progress(7) ends in "Query 07 OK" with no
    // line end, because the eighth step never reported.
    static std::string progress(int upTo) {
        std::string s;
        for (int i = 1; i <= upTo; ++i) s += (i < 10 ? "\nQuery 0" : "\nQuery ") + std::to_string(i) + " OK";
        return s;
    }

    // Whole table contents, for comparing two runs.
    std::string dump(RawConnection& raw) {
        // Sorting by the first two columns makes the text independent of the order the server
        // returns rows in. One column would not be enough for a table like absence, where student
        // 10 and the date 2008-09-03 both occur twice.
        std::string s;
        for (const char* t : {"student", "grade_event", "score", "absence", "member", "president"})
            for (auto& row : raw.rows(std::string("SELECT * FROM school.") + t + " ORDER BY 1, 2"))
                for (auto& v : row) s += v + "|";
        return s;
    }

    fs::path dir_;
    RawConnection raw_;
};

}  // namespace

TEST_F(Loader, FullRunFillsTheSixTablesAndASecondRunGivesTheSame) {
    writeIni(defaultSettings());
    raw_.exec("INSERT INTO school.student (name, sex) VALUES ('Old', 'M')");  // data from before goes
    Outcome r = run();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fullOutput());
    EXPECT_EQ(r.err, "");

    auto students = raw_.rows("SELECT student_id, name, sex FROM school.student ORDER BY student_id");
    // Stops the test on a wrong count, since the checks below index rows 0 and 30 directly.
    ASSERT_EQ(students.size(), 31u);
    // Megan must hold id 1 although 'Old' was inserted before the run, so the ids may not carry on
    // from earlier rows.
    EXPECT_EQ(students[0], (std::vector<std::string>{"1", "Megan", "F"}));
    EXPECT_EQ(students[30], (std::vector<std::string>{"31", "Emily", "F"}));
    auto events = raw_.rows("SELECT event_id, date, category FROM school.grade_event ORDER BY event_id");
    const std::vector<std::vector<std::string>> expectedEvents{
        {"1", "2008-09-03", "Q"}, {"2", "2008-09-06", "Q"}, {"3", "2008-09-09", "T"},
        {"4", "2008-09-16", "Q"}, {"5", "2008-09-23", "Q"}, {"6", "2008-10-01", "T"}};
    EXPECT_EQ(events, expectedEvents);
    EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM school.score"), "173");
    EXPECT_EQ(raw_.scalar("SELECT CONCAT(student_id, ',', event_id, ',', score) FROM school.score "
                          "WHERE student_id = 30 AND event_id = 6"),
              "30,6,68");
    auto absences = raw_.rows("SELECT student_id, date FROM school.absence ORDER BY date, student_id");
    const std::vector<std::vector<std::string>> expectedAbsences{{"3", "2008-09-03"}, {"5", "2008-09-03"},
                                                                 {"10", "2008-09-06"}, {"17", "2008-09-07"},
                                                                 {"20", "2008-09-07"}, {"10", "2008-09-09"}};
    EXPECT_EQ(absences, expectedAbsences);
    EXPECT_NE(raw_.scalar("SELECT COUNT(*) FROM school.member"), "0");
    EXPECT_NE(raw_.scalar("SELECT COUNT(*) FROM school.president"), "0");

    // The second run starts from full tables, so an equal dump shows that the rows were replaced
    // and not added a second time.
    const std::string first = dump(raw_);
    Outcome again = run();
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, fullOutput());
    EXPECT_EQ(dump(raw_), first);
}

TEST_F(Loader, MissingSettingsReportTheBoundErrorAndExit1) {
    const std::string cases[] = {
        "",                                                               // no connect.ini at all
        "[MySQL]\nhost=x\nuser=x\npsw=\nport=1\ndbname=x\nflags=0\n",     // the section in another case
        "[mysql]\nhost=x\nuser=x\npsw=\nport=1\ndbname=x\n",              // no flags key
        "host=x\nuser=x\npsw=\nport=1\ndbname=x\nflags=0\n[mysql]\n",     // keys before the header
    };
    // The four files fail alike because section and key names are looked up exactly: the section
    // is absent, has another name, lacks one key, or is empty because its keys came before the
    // header.
    for (const std::string& ini : cases) {
        // Clears the file of the previous round, so that the empty case really runs without a
        // connect.ini.
        fs::remove(dir_ / "connect.ini");
        if (!ini.empty()) writeIni(ini);
        Outcome r = run();
        EXPECT_EQ(r.code, 1) << ini;
        EXPECT_EQ(r.out, "") << ini;
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // "starts with" and anything else is npos. The later tests check their reports the same
        // way.
        EXPECT_EQ(r.err.rfind("\nError BASE/1132  Bound error: array access\nCalled from ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Called from CONNECTTO("), std::string::npos);
        EXPECT_NE(r.err.find("Called from MAIN("), std::string::npos);
        EXPECT_NE(r.err.back(), '\n');
    }
}

// A connection that fails is not an error to the loader: it exits with 0 just as a full load does.
// Only the missing progress output tells the two apart.
TEST_F(Loader, RefusedOrUnreachableServerEndsSilently) {
    Settings wrongPassword = defaultSettings();
    // Adding to the real password makes it wrong whatever it is, even when it is empty.
    wrongPassword.password += "-wrong";
    Settings unreachable = defaultSettings();
    unreachable.port = 1;
    Settings unknownDb = defaultSettings();
    unknownDb.dbname = "no_such_database";
    for (const Settings& s : {wrongPassword, unreachable, unknownDb}) {
        writeIni(s);
        Outcome r = run();
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Loader, AnOptionalSocketKeyReachesALocalServerThroughItsSocket) {
    const ServerAddress& a = Address();
    ASSERT_FALSE(a.socket.empty()) << "the private server names no socket (VARDANE_SOCKET)";
    struct Case {
        std::string socketLine;
        std::string out;
    };
    // Port 1 is no server's: only the socket leads to it (the default socket is not this one).
    const Case cases[] = {{"socket = " + a.socket + "\n", fullOutput()}, {"", ""}, {"socket = " + a.socket + ".missing\n", ""}};
    // The first case must load everything through the socket. The other two, with no socket key
    // and with a path that does not exist, must end as silently as a refused connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socketLine);
        // The host has to be "localhost", because the MySQL client library uses a socket file for
        // that name and TCP for an address such as 127.0.0.1.
        writeIni("[mysql]\nhost = localhost\nuser = " + a.user + "\npsw = " + a.password + "\nport = 1\ndbname = school\n" +
                 "flags = 0\n" + c.socketLine);
        Outcome r = run();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Loader, PasswordInAFileOthersCanReadIsWarnedAboutAndTheRunGoesOn) {
    // The server is unreachable, so the run itself ends silently: only the warning is printed.
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    // In octal, groupRead is 0640, allRead is 0644 and allWrite is 0622.
    const fs::perms groupRead = owner | fs::perms::group_read;
    const fs::perms allRead = groupRead | fs::perms::others_read;
    const fs::perms allWrite = owner | fs::perms::group_write | fs::perms::others_write;
    struct Case {
        const char* what;
        std::string password;
        fs::perms main, included;  // the password is in the included file when `included` is set
        // When true, connect.ini is a single include line and the section with the password is
        // read from secret.ini. When false, secret.ini is written but nothing refers to it.
        bool passwordIncluded;
        std::string warnedFile;     // "" when no warning is expected
    };
    // A warning needs both a password that is not empty and read permission for group or others on
    // the very file that holds it. Write permission alone, or a readable file that merely includes
    // the password, gives none.
    const Case cases[] = {
        {"0644 with a password", "Xq9zPw", allRead, owner, false, "connect.ini"},
        {"0640 with a password", "Xq9zPw", groupRead, owner, false, "connect.ini"},
        {"0600 with a password", "Xq9zPw", owner, owner, false, ""},
        {"0622: others may write but not read", "Xq9zPw", allWrite, owner, false, ""},
        {"0644 without a password", "", allRead, owner, false, ""},
        {"password in a readable included file", "Xq9zPw", owner, allRead, true, "secret.ini"},
        {"readable main file, password included", "Xq9zPw", allRead, owner, true, ""},
    };
    const ServerAddress& a = Address();
    for (const Case& c : cases) {
        const std::string psw = "psw = " + c.password + "\n";
        const std::string head = "[mysql]\nhost = " + a.host + "\nuser = " + a.user + "\nport = 1\ndbname = school\nflags = 0\n";
        // An included file that holds the password holds the whole section.
        std::ofstream(dir_ / "connect.ini") << (c.passwordIncluded ? "include secret.ini\n" : head + psw);
        std::ofstream(dir_ / "secret.ini") << head + psw;
        // Set in every round, since writing to an existing file keeps the mode it got in the round
        // before.
        fs::permissions(dir_ / "connect.ini", c.main);
        fs::permissions(dir_ / "secret.ini", c.included);
        const Outcome r = run();
        EXPECT_EQ(r.code, 0) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        if (c.warnedFile.empty()) {
            EXPECT_EQ(r.err, "") << c.what;
        } else {
            EXPECT_EQ(r.err.rfind("warning: ", 0), 0u) << c.what << ": " << r.err;
            EXPECT_NE(r.err.find(c.warnedFile + " holds the password and can be read by group or others"), std::string::npos)
                << c.what << ": " << r.err;
            // This branch is reached only by cases with a real password. An empty one would be
            // found at position 0 and fail the check.
            EXPECT_EQ(r.err.find(c.password), std::string::npos) << c.what << ": the warning shows the password";
        }
    }
}

TEST_F(Loader, MissingPresidentFileStopsAfterQuery07WithTheInternalError) {
    writeIni(defaultSettings());
    fs::remove(dir_ / "insert_president.txt");
    Outcome r = run();
    EXPECT_EQ(r.code, 1);
    // The president file is the eighth step, so seven steps report success. The report has a blank
    // where a failing statement would be quoted.
    EXPECT_EQ(r.out, progress(7));
    EXPECT_EQ(r.err.rfind("\nError TVARDANE/9025  Internal Error \nCalled from ", 0), 0u) << r.err;
}

TEST_F(Loader, FailingStatementOfTheListIsRolledBackAndReported) {
    writeIni(defaultSettings());
    std::ofstream(dir_ / "insert_member.txt") << "INSERT INTO member (no_such_column) VALUES (1)";
    Outcome r = run();
    EXPECT_EQ(r.code, 1);
    // The member file is the seventh step, one before the president file, so six steps succeed
    // first.
    EXPECT_EQ(r.out, progress(6));
    EXPECT_EQ(r.err.rfind("\nError TVARDANE/9025  Internal Error INSERT INTO member (no_such_column) VALUES (1)\n", 0),
              0u)
        << r.err;
}

TEST_F(Loader, StrictServerRefusesTheFirstGradeEventInsert) {
    const char* serverSh = std::getenv("VARDANE_SERVER_SH");
    ASSERT_NE(serverSh, nullptr) << "VARDANE_SERVER_SH names the script that starts a private server";
    const fs::path serverDir = dir_ / "strict-server";
    ASSERT_EQ(std::system(("bash '" + std::string(serverSh) + "' start '" + serverDir.string() +
                           "' --strict >/dev/null 2>&1 </dev/null")
                              .c_str()),
              0);
    // Stops the server however the test is left, including the early return of a failed ASSERT. As
    // a local object it is destroyed before TearDown deletes the directory the server lives in.
    struct Stop {
        std::string cmd;
        ~Stop() { (void)std::system(cmd.c_str()); }
    } stop{"bash '" + std::string(serverSh) + "' stop '" + serverDir.string() + "' >/dev/null 2>&1"};

    std::map<std::string, std::string> env;
    std::istringstream lines(ReadWholeFile(serverDir / "env"));
    // Splits at the first "=", so a value may contain further ones: "A=b=c" gives "b=c" for A.
    // Lines without "=" are skipped.
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    // A variable absent from the file reads as an empty string, and for the port std::stol then
    // throws, which fails the test.
    Settings strict{"127.0.0.1", env["VARDANE_USER"], env["VARDANE_PASSWORD"], std::stol(env["VARDANE_PORT"])};
    {
        // The schema goes in through the library's own server object on that server.
        auto s = vardane::TVardaneSrv::New(strict.host, strict.user, strict.password, strict.port,
                                           65536 /* multi statements */, "");
        ASSERT_TRUE(s->Execute(ReadWholeFile(fs::path(VARDANE_SAMPLE_DIR) / "schema.sql")));
    }
    writeIni(strict);
    Outcome r = run();
    EXPECT_EQ(r.code, 1);
    // Nine steps pass and the tenth is refused. The report carries the server's own error number
    // instead of the TVARDANE/9025 of the other failing statements.
    EXPECT_EQ(r.out, progress(9));
    EXPECT_EQ(r.err.rfind("\nError MYSQL/1366  ", 0), 0u) << r.err;
}

// Port values that would wrap into range (the real port + 65536, 70000) are refused: nothing is
// connected, and the loader ends silently as for any refused connection; the tables stay.
TEST_F(Loader, PortOutOfRangeConnectsNowhere) {
    raw_.exec("DELETE FROM school.student");
    raw_.exec("INSERT INTO school.student (name, sex) VALUES ('Old', 'M')");
    // Cut to 16 bits, the first value would be the real port again: 3306 + 65536 = 68842 would
    // turn back into 3306, and the loader would fill the tables. Likewise 70000 would become 4464.
    for (long port : {defaultSettings().port + 65536, 70000L, 9223372036854775807L}) {
        Settings s = defaultSettings();
        s.port = port;
        writeIni(s);
        Outcome r = run();
        EXPECT_EQ(r.code, 0) << port;
        EXPECT_EQ(r.out, "") << port;
        EXPECT_EQ(r.err, "") << port;
    }
    // Here the port is the real one, so the flags value, one above the largest signed 64-bit
    // number, is all that can stop the run.
    writeIni("[mysql]\nhost=127.0.0.1\nuser=" + defaultSettings().user + "\npsw=" + defaultSettings().password +
             "\nport=" + std::to_string(defaultSettings().port) + "\ndbname=school\nflags=9223372036854775808\n");
    Outcome r = run();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    // Exactly one name, the one inserted above, proves that no step of the list ran. A load would
    // have left 31 students.
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(name) FROM school.student"), "Old");
}

// The server is killed while the loader's first DELETE waits for a lock, and started again:
// the loader ends with the report of the aborted list and exit code 1, printing no progress.
TEST_F(Loader, ServerKilledDuringTheStatementListEndsWithTheReport) {
    FailOnRaise failOnRaise;
    // The test kills its server, so it can't use the one the other tests share.
    PrivateServer own("loader-kill");
    const ServerAddress& a = own.address();
    {
        auto s = vardane::TVardaneSrv::New(a.host, a.user, a.password, a.port, 65536 /* multi statements */, "");
        ASSERT_TRUE(s->Execute(ReadWholeFile(fs::path(VARDANE_SAMPLE_DIR) / "schema.sql")));
    }
    auto locker = own.connect("school");
    // The write lock makes the loader's DELETE FROM member wait, which holds the run at a known
    // statement until the server is killed.
    ASSERT_TRUE(locker->Execute("LOCK TABLES member WRITE"));
    writeIni(Settings{a.host, a.user, a.password, a.port});

    // run() would block until the loader ends, but this test has to act while it is still running,
    // so it starts the program itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, so it never runs the destructors or exit handlers it
        // inherited, which belong to the parent. Code 127 keeps a failed start apart from the
        // loader's own 1.
        if (::chdir(dir_.c_str()) != 0) ::_exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl(VARDANE_LOADER_PATH, VARDANE_LOADER_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool waiting = false;
    // Polls for up to 10 seconds, 400 times 25 ms. The query compares the whole statement text, so
    // it does not count itself.
    for (int i = 0; i < 400 && !waiting; ++i) {
        waiting = own.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'DELETE FROM member'") == "1";
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Not an ASSERT, because returning here would leave the child process running and never waited
    // for.
    EXPECT_TRUE(waiting);
    own.kill();
    own.restart();

    int status = 0;
    pid_t done = 0;
    // waitpid returns 0 while the child is running, so this waits up to about 30 seconds. After
    // that the child is killed and reaped before the test fails.
    for (int i = 0; i < 600 && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the loader did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadWholeFile(dir_ / "out.txt"), "");
    const std::string err = ReadWholeFile(dir_ / "err.txt");
    EXPECT_EQ(err.rfind("\nError TVARDANE/9025  Internal Error DELETE FROM member\nCalled from ", 0), 0u) << err;
    // The restarted server would accept connections again, so an empty table shows that the loader
    // did not go on with the rest of the list.
    EXPECT_EQ(own.scalar("SELECT COUNT(*) FROM school.student"), "0");
}
