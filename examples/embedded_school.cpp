// Example: the school database in an embedded MariaDB server. Prepares a fresh data directory,
// starts the server inside this process, creates the tables from sample/schema.sql, fills them
// with the sample loader's own loading script and prints the row count of each table.
//
//   embedded_school [FOLDER]
//
// FOLDER (default: a new folder under $TMPDIR or /tmp) is new, empty, or the folder of an
// earlier run, which is used again. It holds data/, the data directory, and run/, where the
// loading script runs beside copies of the two sample text files it reads. It stays after the
// run. Exit code 0 on success, 1 after an error report, 2 when the folder cannot be prepared.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "loader/loader.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/server.h"

namespace fs = std::filesystem;
using namespace vardane;

namespace {

// The statements of an SQL script: split at each ";" outside quotes and comments; "--" and
// "#" comments are dropped, blank statements skipped.
std::vector<std::string> splitStatements(const std::string& script) {
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        if (quote) {
            current += c;
            if (c == '\\' && quote != '`' && i + 1 < script.size()) {
                current += script[++i];
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        const bool dashComment = c == '-' && i + 2 < script.size() && script[i + 1] == '-' &&
                                 (script[i + 2] == ' ' || script[i + 2] == '\t' || script[i + 2] == '\n');
        if (dashComment || c == '#') {
            while (i < script.size() && script[i] != '\n') ++i;
            current += '\n';
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
            current += c;
        } else if (c == ';') {
            if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
    return out;
}

// The folder for this run: the one given (created when missing; empty, or one of an earlier
// run) or a new one under the temporary directory. Empty, with a message printed, when
// neither works.
fs::path prepareFolder(int argc, char** argv) {
    std::error_code ec;
    if (argc > 1) {
        const fs::path folder = fs::absolute(argv[1], ec);
        fs::create_directories(folder, ec);
        std::error_code missing;  // a folder that is not there is no error here
        const bool earlierRun = fs::is_directory(folder / "data", missing) && fs::is_directory(folder / "run", missing);
        if (ec || !fs::is_directory(folder) || !(fs::is_empty(folder) || earlierRun)) {
            std::fprintf(stderr, "embedded_school: %s must be a new or empty folder, or one of an earlier run\n",
                         argv[1]);
            return {};
        }
        return folder;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vardane-school.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("embedded_school: mkdtemp");
        return {};
    }
    return pattern;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = prepareFolder(argc, argv);
    if (folder.empty()) return 2;
    const fs::path data = folder / "data";
    const fs::path run = folder / "run";
    const fs::path sample = VARDANE_SAMPLE_DIR;
    std::error_code ec;
    fs::create_directory(data, ec);
    fs::create_directory(run, ec);
    for (const char* file : {"insert_member.txt", "insert_president.txt"})
        if (!ec) fs::copy_file(sample / file, run / file, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "embedded_school: cannot prepare %s: %s\n", folder.c_str(), ec.message().c_str());
        return 2;
    }

    // The schema only creates what is missing, and the loading script empties the tables
    // before it fills them, so a data directory of an earlier run gives the same counts.
    // An empty data directory is enough: the server creates its files on the first start, and
    // the embedded server checks no privileges, so it needs no system tables;
    // --skip-grant-tables keeps it from looking for the plugin and function tables as well.
    // No option groups are given, so no option file counts. The other options are those of
    // the loader's private server: non-strict, because the loading script puts '' into the
    // AUTO_INCREMENT column grade_event.event_id. The buffer pool's upper bound is small as
    // well: by default InnoDB reserves 8 TB of address space for it, more than some processes
    // have free (one under the thread sanitizer); "loose" lets a server without the option
    // go on.
    const Value options{"--datadir=" + data.string(),
                        "--skip-grant-tables",
                        "--sql-mode=NO_ENGINE_SUBSTITUTION",
                        "--character-set-server=utf8mb4",
                        "--collation-server=utf8mb4_general_ci",
                        "--innodb-buffer-pool-size=64M",
                        "--innodb-log-file-size=16M",
                        "--loose-innodb-buffer-pool-size-max=64M"};

    int failed = 0;  // an error that a handler let pass
    const int rc = RunMain([&] {
        std::printf("== embedded server (data directory %s)\n", data.c_str());
        // Errors go to the default handler: it reports them and ends the program.
        std::unique_ptr<TVardaneSrv> server = TVardaneSrv::Embedded(Value(), options);
        if (server->hMysql() == 0) {
            failed = 1;
            return;
        }

        std::printf("== school database (%s)\n", (sample / "schema.sql").c_str());
        for (const std::string& statement : splitStatements(V_READFILE((sample / "schema.sql").string())))
            if (!server->Execute(statement)) {
                failed = 1;
                return;
            }

        std::printf("== loading script (%s)\n", run.c_str());
        fs::current_path(run);
        loader::RunLoadingScript(*server);

        std::printf("== row counts\n");
        for (const char* table : {"member", "president", "student", "grade_event", "score", "absence"}) {
            std::unique_ptr<TVardaneQry> count = server->Query(std::string("SELECT COUNT(*) FROM ") + table);
            const Value n = count->FieldGet(1);
            std::printf("%s: %s\n", table, n.isNumber() ? std::to_string(n.asInt()).c_str() : "?");
            count->End();
        }
        std::fflush(stdout);
    });
    return rc != 0 ? rc : failed;
}
