// The example tool vardane_dump against the private server: a dump and a restore of the
// school database with the settings from connect.ini or from options, and Ctrl-C during a
// dump, which leaves no file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/private_server.h"
#include "support/testdb.h"

using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int code = -1;
    std::string out;
};

// How the tool is run: environment changes ("NAME=value" sets, "NAME" removes), the text of
// its standard input, and standard error left out of the output.
struct RunOptions {
    std::vector<std::string> env;
    std::string input;
    bool stdoutOnly = false;
};

// Runs the tool in a folder with its output in a pipe (no terminal: plain progress lines).
// With `interruptAfter`, sends SIGINT once that many output lines have come.
Outcome runTool(const fs::path& dir, const std::vector<std::string>& args, int interruptAfter = 0,
                const RunOptions& options = {}) {
    int pipeFd[2], inFd[2];
    if (::pipe(pipeFd) != 0) return {};
    if (::pipe(inFd) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFd[1], STDOUT_FILENO);
        if (options.stdoutOnly) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
        } else {
            ::dup2(pipeFd[1], STDERR_FILENO);
        }
        ::dup2(inFd[0], STDIN_FILENO);
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        ::close(inFd[0]);
        ::close(inFd[1]);
        for (const std::string& e : options.env) {
            const auto eq = e.find('=');
            if (eq == std::string::npos)
                ::unsetenv(e.c_str());
            else
                ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::vector<char*> argv{const_cast<char*>(VARDANE_DUMP_TOOL)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VARDANE_DUMP_TOOL, argv.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    ::close(inFd[0]);
    if (!options.input.empty()) (void)!::write(inFd[1], options.input.data(), options.input.size());
    ::close(inFd[1]);
    Outcome r;
    char buf[4096];
    int lines = 0;
    bool sent = false;
    for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) {
        r.out.append(buf, static_cast<std::size_t>(n));
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n') ++lines;
        if (interruptAfter > 0 && !sent && lines >= interruptAfter) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    }
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class DumpTool : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vardane-dumptool-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void writeIni(const ServerAddress& a = Address()) {
        std::ofstream ini(dir_ / "connect.ini");
        ini << "[mysql]\nhost = " << a.host << "\nuser = " << a.user << "\npsw = " << a.password
            << "\nport = " << a.port << "\ndbname = school\nflags = 0\n";
    }
    std::string counts(RawConnection& raw) {
        std::string out;
        for (const char* t : {"member", "president", "student", "grade_event", "score", "absence"})
            out += std::string(t) + "=" + raw.scalar(std::string("SELECT COUNT(*) FROM school.") + t) + ":" +
                   raw.rows(std::string("CHECKSUM TABLE school.") + t)[0][1] + " ";
        return out;
    }
    fs::path dir_;
};

}  // namespace

TEST_F(DumpTool, DumpsAndRestoresTheSchoolDatabase) {
    LoadSchoolDatabase();
    RawConnection raw;
    const std::string before = counts(raw);
    writeIni();
    Outcome dump = runTool(dir_, {"dump", "school", "school.dump"});
    ASSERT_EQ(dump.code, 0) << dump.out;
    EXPECT_NE(dump.out.find("table student: 31 rows\n"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("dump of school written to school.dump: 6 tables"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("table score: 173 rows\n"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find('\r'), std::string::npos) << "no bar without a terminal";
    // The same file is not replaced without --force.
    EXPECT_EQ(runTool(dir_, {"dump", "school", "school.dump"}).code, 1);

    raw.exec("DROP DATABASE school");
    // Settings from options and the password from the environment, in a folder without
    // connect.ini.
    fs::remove(dir_ / "connect.ini");
    const ServerAddress& a = Address();
    Outcome restore = runTool(dir_, {"--host", a.host, "--user", a.user, "--port", std::to_string(a.port), "restore",
                                     "school.dump"},
                              0, {{"VARDANE_DUMP_PASSWORD=" + a.password}, "", false});
    ASSERT_EQ(restore.code, 0) << restore.out;
    EXPECT_NE(restore.out.find("table student restored\n"), std::string::npos) << restore.out;
    EXPECT_EQ(counts(raw), before);

    EXPECT_EQ(runTool(dir_, {"restore"}).code, 2);
    EXPECT_EQ(runTool(dir_, {"--bogus", "dump", "school", "x"}).code, 2);
}

TEST_F(DumpTool, CtrlCDuringADumpLeavesNoFile) {
    RawConnection raw;
    raw.exec("DROP DATABASE IF EXISTS vardane_dumptool");
    raw.exec("CREATE DATABASE vardane_dumptool");
    raw.exec("CREATE TABLE vardane_dumptool.a (id INT PRIMARY KEY)");
    raw.exec("INSERT INTO vardane_dumptool.a VALUES (1),(2)");
    raw.exec("CREATE TABLE vardane_dumptool.big (id INT PRIMARY KEY, v VARCHAR(20))");
    raw.exec("SET SESSION max_recursive_iterations = 1000000");
    raw.exec("INSERT INTO vardane_dumptool.big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
             "< 100000) SELECT i, 'row' FROM n");
    writeIni();
    // The first plain line comes when table a is done; the interrupt lands while big is read
    // ten rows a page.
    Outcome r = runTool(dir_, {"--page-size", "10", "dump", "vardane_dumptool", "d.dump", "a", "big"}, 1);
    EXPECT_EQ(r.code, 130) << r.out;
    EXPECT_NE(r.out.find("cancelled; no file was written"), std::string::npos) << r.out;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"connect.ini"});
}

// The password never comes from the command line, where every user sees it in the process
// list; it comes from the settings file, the environment (which wins) or a prompt.
TEST_F(DumpTool, PasswordComesFromTheFileTheEnvironmentOrAPrompt) {
    RawConnection raw;
    raw.exec("DROP DATABASE IF EXISTS vardane_dumptool");
    raw.exec("CREATE DATABASE vardane_dumptool");
    raw.exec("CREATE TABLE vardane_dumptool.a (id INT PRIMARY KEY)");
    raw.exec("INSERT INTO vardane_dumptool.a VALUES (1),(2)");
    const ServerAddress& a = Address();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--password", a.password, "dump", "vardane_dumptool", "x.dump"},
          std::vector<std::string>{"--password=" + a.password, "dump", "vardane_dumptool", "x.dump"},
          std::vector<std::string>{"-p" + a.password, "dump", "vardane_dumptool", "x.dump"}}) {
        const Outcome r = runTool(dir_, args);
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_NE(r.out.find("not taken from the command line"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir_ / "x.dump"));
    }
    // connect.ini without its psw line.
    {
        std::ofstream ini(dir_ / "connect.ini");
        ini << "[mysql]\nhost = " << a.host << "\nuser = " << a.user << "\nport = " << a.port << "\n";
    }
    const std::vector<std::string> dump{"--force", "dump", "vardane_dumptool", "x.dump"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        RunOptions options;
        int code;
    };
    const std::vector<Case> cases{
        {"from the environment", dump, {{"VARDANE_DUMP_PASSWORD=" + a.password}, "", false}, 0},
        {"from a prompt (standard input)", {"--ask-password", "--force", "dump", "vardane_dumptool", "x.dump"},
         {{"VARDANE_DUMP_PASSWORD"}, a.password + "\n", false}, 0},
        {"a wrong one from the environment", dump, {{"VARDANE_DUMP_PASSWORD=wrong" + a.password}, "", false}, 1},
    };
    for (const Case& c : cases) {
        const Outcome r = runTool(dir_, c.args, 0, c.options);
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find(a.password.empty() ? std::string("\x01") : a.password), std::string::npos) << c.what;
    }
    // The environment wins over the settings file.
    writeIni();
    const Outcome r = runTool(dir_, dump, 0, {{"VARDANE_DUMP_PASSWORD=wrong" + a.password}, "", false});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("error 1045"), std::string::npos) << r.out;
}

TEST_F(DumpTool, HelpGoesToStandardOutput) {
    const Outcome r = runTool(dir_, {"--help"}, 0, {{}, "", true});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("usage: vardane_dump", 0), 0u) << r.out;
    const Outcome bad = runTool(dir_, {"--bogus"}, 0, {{}, "", true});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "") << "a usage error goes to standard error";
}

// The file's problem is named with the file: missing, a directory, present without --force.
TEST_F(DumpTool, FileProblemsSayWhichCase) {
    RawConnection raw;
    raw.exec("CREATE DATABASE IF NOT EXISTS vardane_dumptool");
    raw.exec("CREATE TABLE IF NOT EXISTS vardane_dumptool.a (id INT PRIMARY KEY)");
    writeIni();
    std::ofstream(dir_ / "there.dump") << "old";
    fs::create_directory(dir_ / "folder.dump");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"restore", "missing.dump"}, "error 9020: "},
        {{"restore", "missing.dump"}, "missing.dump does not exist"},
        {{"restore", "folder.dump"}, "folder.dump is a directory"},
        {{"dump", "vardane_dumptool", "there.dump"}, "there.dump exists; --force replaces it"},
    };
    for (const Case& c : cases) {
        const Outcome r = runTool(dir_, c.args);
        EXPECT_EQ(r.code, 1) << c.args[1];
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args[1] << ": " << r.out;
    }
}

// The summary names the tables restored and those that were not: a refused line (its table is
// not restored, the others are), and a cut file (nothing is).
TEST_F(DumpTool, SummaryNeverCountsATableThatWasNotRestored) {
    RawConnection raw;
    raw.exec("DROP DATABASE IF EXISTS vardane_dumptool");
    raw.exec("CREATE DATABASE vardane_dumptool");
    for (const char* t : {"a", "b", "c"}) {
        raw.exec(std::string("CREATE TABLE vardane_dumptool.") + t + " (id INT PRIMARY KEY)");
        raw.exec(std::string("INSERT INTO vardane_dumptool.") + t + " VALUES (1),(2)");
    }
    writeIni();
    ASSERT_EQ(runTool(dir_, {"dump", "vardane_dumptool", "d.dump", "a", "b", "c"}).code, 0);
    std::string text = ReadWholeFile(dir_ / "d.dump");
    std::string damaged = text;
    damaged.replace(damaged.find("INSERT INTO b"), 13, "INSERT INT0 b");
    std::ofstream(dir_ / "damaged.dump", std::ios::binary) << damaged;
    std::ofstream(dir_ / "cut.dump", std::ios::binary) << text.substr(0, text.find("** END b"));

    Outcome r = runTool(dir_, {"restore", "damaged.dump"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("table a restored\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("table b NOT restored"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("table b restored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("table c restored\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 of 3 tables restored; not restored: b\n"), std::string::npos) << r.out;

    r = runTool(dir_, {"restore", "cut.dump"});
    EXPECT_EQ(r.code, 1) << r.out;
    for (const char* t : {"a", "b", "c"})
        EXPECT_EQ(r.out.find(std::string("table ") + t + " restored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 of 3 tables restored; not restored: a, b, c\n"), std::string::npos) << r.out;

    // Over several connections the rows go in after the run has passed the tables' blocks: no
    // table is told restored before the whole run has succeeded.
    r = runTool(dir_, {"--connections", "3", "restore", "damaged.dump"});
    EXPECT_EQ(r.code, 1) << r.out;
    for (const char* t : {"a", "b", "c"})
        EXPECT_EQ(r.out.find(std::string("table ") + t + " restored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 of 3 tables restored; not restored: a, b, c"), std::string::npos) << r.out;
    r = runTool(dir_, {"--connections", "3", "restore", "d.dump"});
    EXPECT_EQ(r.code, 0) << r.out;
    for (const char* t : {"a", "b", "c"})
        EXPECT_NE(r.out.find(std::string("table ") + t + " restored\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("d.dump restored: 3 tables"), std::string::npos) << r.out;
}

// A dump of a whole database holds the objects beside its tables, and what it leaves out (the
// history of a system-versioned table) is printed and named in the summary.
TEST_F(DumpTool, WholeDatabaseDumpSaysWhatItLeftOut) {
    RawConnection raw;
    raw.exec("DROP DATABASE IF EXISTS vardane_dumptool");
    raw.exec("DROP DATABASE IF EXISTS vardane_dumptool_copy");
    raw.exec("CREATE DATABASE vardane_dumptool");
    raw.exec("CREATE TABLE vardane_dumptool.a (id INT PRIMARY KEY)");
    raw.exec("INSERT INTO vardane_dumptool.a VALUES (1),(2)");
    raw.exec("CREATE VIEW vardane_dumptool.`a view` AS SELECT id * 10 AS ten FROM vardane_dumptool.a");
    raw.exec("CREATE TABLE vardane_dumptool.h (id INT PRIMARY KEY) WITH SYSTEM VERSIONING");
    raw.exec("INSERT INTO vardane_dumptool.h VALUES (1)");
    writeIni();
    const Outcome dump = runTool(dir_, {"dump", "vardane_dumptool", "d.dump"});
    ASSERT_EQ(dump.code, 0) << dump.out;
    EXPECT_NE(dump.out.find("\nleft out: HISTORY h: the history"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("written to d.dump: 2 tables, 3 rows; left out: HISTORY h in "), std::string::npos)
        << dump.out;
    EXPECT_NE(ReadWholeFile(dir_ / "d.dump").find("\r\n** VIEW a view\r\n"), std::string::npos);
    const Outcome r = runTool(dir_, {"--into", "vardane_dumptool_copy", "restore", "d.dump"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(raw.scalar("SELECT GROUP_CONCAT(ten ORDER BY ten) FROM vardane_dumptool_copy.`a view`"), "10,20");
    raw.exec("DROP DATABASE vardane_dumptool_copy");
}

// A row whose INSERT line is longer than the server's max_allowed_packet: the dump is written
// whole, the row is printed, the summary says so and the exit code is 1.
TEST_F(DumpTool, ARowTooLongForThePacketIsPrinted) {
    // A server of its own with a 1 MB packet: a global change on the shared server would reach
    // the connections of tests that run beside this one.
    const PrivateServer server("dumptool-packet", {"--server-option=--max-allowed-packet=1M"});
    server.exec("CREATE DATABASE vardane_dumptool");
    server.exec("CREATE TABLE vardane_dumptool.big (id INT PRIMARY KEY, b MEDIUMBLOB)");
    // 700 KB of zero bytes: under the packet as stored, 1.4 MB once escaped.
    server.exec("INSERT INTO vardane_dumptool.big VALUES (1, 'small'), (2, REPEAT(CHAR(0), 700000))");
    writeIni(server.address());
    const Outcome dump = runTool(dir_, {"dump", "vardane_dumptool", "d.dump"});
    EXPECT_EQ(dump.code, 1) << dump.out;
    EXPECT_NE(dump.out.find("row 2 of table big makes a line of 1,4"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("over this server's max_allowed_packet of 1,048,576"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("written to d.dump: 1 tables, 2 rows; 1 row is too long for this server's "
                            "max_allowed_packet"),
              std::string::npos)
        << dump.out;
    EXPECT_TRUE(fs::exists(dir_ / "d.dump"));
}

// On a terminal the prompt does not echo what is typed.
TEST_F(DumpTool, PromptOnATerminalDoesNotEcho) {
    RawConnection raw;
    raw.exec("CREATE DATABASE IF NOT EXISTS vardane_dumptool");
    raw.exec("CREATE TABLE IF NOT EXISTS vardane_dumptool.a (id INT PRIMARY KEY)");
    const ServerAddress& a = Address();
    {
        std::ofstream ini(dir_ / "connect.ini");
        ini << "[mysql]\nhost = " << a.host << "\nuser = " << a.user << "\nport = " << a.port << "\n";
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int tty = ::open(slave.c_str(), O_RDWR);
        if (tty < 0) ::_exit(127);
        ::dup2(tty, STDIN_FILENO);
        ::dup2(tty, STDOUT_FILENO);
        ::dup2(tty, STDERR_FILENO);
        ::close(master);
        ::unsetenv("VARDANE_DUMP_PASSWORD");
        if (::chdir(dir_.c_str()) != 0) ::_exit(127);
        ::execl(VARDANE_DUMP_TOOL, VARDANE_DUMP_TOOL, "--ask-password", "--force", "dump", "vardane_dumptool", "x.dump",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    char buf[512];
    bool typed = false;
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
        seen.append(buf, static_cast<std::size_t>(n));
        if (!typed && seen.find("Password: ") != std::string::npos) {
            const std::string line = a.password + "\n";
            ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            typed = true;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_TRUE(typed) << seen;
    if (!a.password.empty()) {
        EXPECT_EQ(seen.find(a.password), std::string::npos) << seen;
    }
    EXPECT_NE(seen.find("dump of vardane_dumptool written"), std::string::npos) << seen;
}

TEST_F(DumpTool, RestoresIntoTheDatabaseNamedWithInto) {
    RawConnection raw;
    raw.exec("DROP DATABASE IF EXISTS vardane_dumptool");
    raw.exec("DROP DATABASE IF EXISTS vardane_dumptool_copy");
    raw.exec("CREATE DATABASE vardane_dumptool");
    raw.exec("CREATE TABLE vardane_dumptool.a (id INT PRIMARY KEY)");
    raw.exec("INSERT INTO vardane_dumptool.a VALUES (1),(2)");
    writeIni();
    ASSERT_EQ(runTool(dir_, {"dump", "vardane_dumptool", "d.dump"}).code, 0);
    raw.exec("INSERT INTO vardane_dumptool.a VALUES (3)");
    const Outcome r = runTool(dir_, {"--into", "vardane_dumptool_copy", "restore", "d.dump"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM vardane_dumptool_copy.a"), "2");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM vardane_dumptool.a"), "3");
    EXPECT_EQ(runTool(dir_, {"--into", "x", "dump", "vardane_dumptool", "e.dump"}).code, 2);
}
