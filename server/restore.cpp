// Restore: a dump file played back line by line, each statement line recognised by the
// marker it begins with, in a session set up for the dump (foreign key and unique checks off,
// its own sql_mode, UTF-8, UTC) and put back afterwards.
#include <cstdint>
#include <filesystem>
#include <string>

#include "server/dumpformat.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/server.h"
#include "vardane/text.h"

namespace vardane {

namespace {

// The database name of a CREATE DATABASE line: bare, or between backticks.
std::string databaseOf(std::string_view rest) {
    rest = Trim(rest);
    while (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
    if (rest.size() >= 2 && rest.front() == '`' && rest.back() == '`') {
        std::string name;
        for (std::size_t i = 1; i + 1 < rest.size(); ++i) {
            name += rest[i];
            if (rest[i] == '`' && i + 2 < rest.size() && rest[i + 1] == '`') ++i;
        }
        return name;
    }
    return std::string(rest);
}

}  // namespace

bool TVardaneSrv::Restore(const Value& file) {
    bool cancel = false;
    return Restore(file, cancel);
}

bool TVardaneSrv::Restore(const Value& file, bool& cancel) {
    VARDANE_TRACE("TVARDANESRV:RESTORE");
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!file.isText() || file.asText().empty() || !fs::exists(file.asText(), ec)) {
        refuse(kBackupFile);
        return false;
    }
    const std::string path = file.asText();
    if (fs::is_directory(path, ec)) {
        refuse(kFileFailed, path + " is a directory");
        return false;
    }
    if (bOnRestore) bOnRestore(1);

    std::uint64_t lines = 0;
    std::string problem;
    if (!dump::CountLines(path, lines, problem)) {
        refuse(kFileFailed, problem);
        return false;
    }
    bool ok = true;
    if (!cancel) {
        dump::LineReader reader;
        if (!reader.open(path)) {
            refuse(kFileFailed, reader.error());
            return false;
        }
        dump::SessionVars session({"sql_mode", "foreign_key_checks", "unique_checks", "time_zone",
                                   "character_set_client", "character_set_results", "collation_connection"});
        {
            const StoredResult kept = storeRows(session.selectText());
            if (!kept) return false;
            if (!session.keep(kept.get())) {
                refuse(kNoResult, "the session's settings could not be read");
                return false;
            }
        }
        // A Galera node takes no LOCK TABLES, and replicates InnoDB tables only.
        bool galera = false;
        {
            const StoredResult wsrep = storeRows("SHOW VARIABLES LIKE 'wsrep_on'");
            RowCursor row(wsrep.get());
            galera = wsrep && row.seek(1) && row.columns() >= 2 && EqualsNoCase(row.value(1), "ON");
        }
        bool changed = true, locked = false;
        // On an early way out (a report that abandons the run, an exception from a callback)
        // the tables are unlocked and the session is put back without further reports.
        dump::ScopeExit leave([&]() noexcept {
            if (locked) sendQuietly("UNLOCK TABLES");
            if (changed) sendQuietly(session.restoreText(hMysql_));
        });
        if (!SqlQuery("SET NAMES utf8mb4") ||
            !SqlQuery("SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO', foreign_key_checks = 0, unique_checks = 0, "
                      "time_zone = '+00:00'"))
            return false;

        std::string table, line;
        std::uint64_t k = 0;
        while (reader.next(line)) {
            ++k;
            if (cancel) break;
            if (bOnRestore) bOnRestore(3, {Value(table), Value(lines), Value(k)});
            if (cancel) break;
            if (line.starts_with(dump::kCreateDatabase)) {
                while (!line.empty() && line.back() == ';') line.pop_back();
                const std::string name = databaseOf(std::string_view(line).substr(dump::kCreateDatabase.size()));
                if (!Execute(Value(line)) || !SelectDB(Value(name))) ok = false;
                continue;
            }
            if (line.starts_with(dump::kBegin)) {
                table = line.substr(dump::kBegin.size());
                continue;
            }
            if (line.starts_with(dump::kEnd)) {
                if (galera) {
                    const std::string name = line.substr(dump::kEnd.size());
                    const Value engine = firstValue(
                        "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                        MYSQLESCAPE(Value(name), hMysql_) + "'");
                    if (engine.isText() && !EqualsNoCase(engine.asText(), "InnoDB")) {
                        ReportInternal(kNotReplicated, "table " + name + " uses " + engine.asText() +
                                                           ", which the cluster does not replicate");
                        ok = false;
                    }
                }
                continue;
            }
            if (!line.empty() && line.back() == ';') line.pop_back();
            for (const std::string_view start : dump::kStatementStarts) {
                if (!line.starts_with(start)) continue;
                const bool lock = start == "LOCK TABLES", unlock = start == "UNLOCK TABLES";
                if ((lock || unlock) && galera) break;
                if (!Execute(Value(std::move(line)))) {
                    ok = false;
                } else if (lock) {
                    locked = true;
                } else if (unlock) {
                    locked = false;
                }
                break;
            }
        }
        if (!reader.error().empty()) {
            refuse(kFileFailed, reader.error());
            ok = false;
        }
        if (locked && !SqlQuery("UNLOCK TABLES")) ok = false;
        locked = false;
        changed = false;
        if (!SqlQuery(session.restoreText(hMysql_))) ok = false;
    }
    if (bOnRestore) bOnRestore(cancel ? 0 : 4);
    return ok && !cancel;
}

}  // namespace vardane
