// Restore: a dump file read through and checked first, then played back line by line in a
// session set up for the dump (foreign key and unique checks off, its own sql_mode, UTF-8,
// UTC) that is put back afterwards on every way out. A lost connection ends the run there.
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

constexpr long kPacketTooLarge = 1153;  // the server: a packet over max_allowed_packet (and it hangs up)

}  // namespace

bool TVardaneSrv::Restore(const Value& file) {
    bool cancel = false;
    return Restore(file, cancel, Value());
}

bool TVardaneSrv::Restore(const Value& file, bool& cancel) { return Restore(file, cancel, Value()); }

bool TVardaneSrv::Restore(const Value& file, const Value& database) {
    bool cancel = false;
    return Restore(file, cancel, database);
}

bool TVardaneSrv::Restore(const Value& file, bool& cancel, const Value& database) {
    VARDANE_TRACE("TVARDANESRV:RESTORE");
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!file.isText() || file.asText().empty()) {
        refuse(kBackupFile, "no dump file named");
        return false;
    }
    const std::string path = file.asText();
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        refuse(kBackupFile, path + " does not exist");
        return false;
    }
    if (fs::is_directory(status)) {
        refuse(kFileFailed, path + " is a directory");
        return false;
    }
    std::string target;  // the database the caller names ("" : the file's own)
    if (!database.isNil()) {
        if (!checkIdentifiers({&database})) return false;
        if (database.asText().find('.') != std::string::npos) {
            refuse(kNotAnIdentifier, database);
            return false;
        }
        target = V_LOWERCASE(database);
    }
    if (bOnRestore) bOnRestore(1);

    // The whole file is read through before anything is sent: a damaged or cut file changes
    // nothing on the server.
    dump::DumpScan scan;
    {
        std::string problem;
        if (!dump::ScanDump(path, scan, problem)) {
            refuse(kFileFailed, problem);
            return false;
        }
    }
    if (scan.damagedLine != 0) {
        std::string text = path + ": line " + std::to_string(scan.damagedLine) +
                           " is no statement, comment or marker: \"" + scan.damagedText + "\"";
        if (scan.damagedLines > 1) text += " (and " + std::to_string(scan.damagedLines - 1) + " more such lines)";
        refuse(kDumpDamaged, text + "; nothing was restored");
        return false;
    }
    if (scan.incomplete) {
        refuse(kDumpDamaged, path + " is incomplete: table " + scan.missingTable + " has no \"" +
                                 std::string(dump::kEnd) + scan.missingTable + "\" line; nothing was restored");
        return false;
    }
    const std::uint64_t lines = scan.lines;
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
        const Value packetValue = firstValue("SELECT @@max_allowed_packet");
        if (!packetValue.isText()) return false;
        const auto packet = static_cast<std::uint64_t>(Value::numberFromText(packetValue.asText()).asInt());
        // A Galera node takes no LOCK TABLES, and replicates InnoDB tables only.
        bool galera = false;
        {
            const StoredResult wsrep = storeRows("SHOW VARIABLES LIKE 'wsrep_on'");
            RowCursor row(wsrep.get());
            galera = wsrep && row.seek(1) && row.columns() >= 2 && EqualsNoCase(row.value(1), "ON");
        }
        bool changed = true, locked = false, lost = false;
        // A lost connection is not opened again while the run lasts: the lines after it would
        // run in a fresh session (no UTC, checks on, the server's sql_mode).
        ++reconnecting_;
        // On every way out (the end, a lost connection, a report that abandons the run, an
        // exception from a callback) the tables are unlocked and the session is put back, on
        // the connection the run had; a lost one has neither locks nor session left.
        dump::ScopeExit leave([&]() noexcept {
            if (!lost && hMysql_ && !MYSQLCONNECTIONLOST(hMysql_)) {
                if (locked) sendQuietly("UNLOCK TABLES");
                if (changed) sendQuietly(session.restoreText(hMysql_));
            }
            --reconnecting_;
        });
        if (!SqlQuery("SET NAMES utf8mb4") ||
            !SqlQuery("SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO', foreign_key_checks = 0, unique_checks = 0, "
                      "time_zone = '+00:00'"))
            return false;

        std::string table, line;
        bool selected = target.empty();  // the caller's database is the current one
        std::uint64_t k = 0;
        // Where a line stands, for its reports.
        auto where = [&](std::uint64_t at) {
            std::string text = "line " + std::to_string(at) + " of " + std::to_string(lines);
            if (!table.empty()) text += " (table " + table + ")";
            return text;
        };
        // Sends one line; false when it was refused. A lost connection, and the server's
        // refusal of a packet (it hangs up after it), end the run.
        auto send = [&](std::string statement, std::string context) {
            const std::uint64_t size = statement.size();
            // The server counts the command byte with the statement.
            if (size + 1 >= packet) {
                context += ": the line is " + std::to_string(size) + " bytes, the server's max_allowed_packet " +
                           std::to_string(packet);
            }
            if (sendStatement(Value(std::move(statement)), Value(std::move(context)))) return true;
            const long n = hMysql_ ? static_cast<long>(MYSQLGETERRNO(hMysql_)) : 0;
            if (!hMysql_ || MYSQLCONNECTIONLOST(hMysql_)) lost = true;
            // The server has closed the connection after its report: the caller's next
            // statement opens a new one first.
            if (n == kPacketTooLarge) lost = lost_ = true;
            return false;
        };
        // Makes the caller's database the current one (once, before the first statement).
        auto selectTarget = [&](std::uint64_t at) {
            if (selected) return true;
            if (!send("USE " + dump::SqlName(target), where(at))) return false;
            cDBName = target;
            selected = true;
            return true;
        };
        while (!lost && reader.next(line)) {
            ++k;
            if (cancel) break;
            if (bOnRestore) bOnRestore(3, {Value(table), Value(lines), Value(k)});
            if (cancel) break;
            const dump::LineKind kind = dump::KindOf(line);
            if (kind == dump::LineKind::Marker) {
                if (line.starts_with(dump::kBegin)) {
                    table = line.substr(dump::kBegin.size());
                } else if (line.starts_with(dump::kEnd)) {
                    const std::string name = line.substr(dump::kEnd.size());
                    if (galera) {
                        const Value engine = firstValue(
                            "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                            "TABLE_NAME = '" +
                            MYSQLESCAPE(Value(name), hMysql_) + "'");
                        if (engine.isText() && !EqualsNoCase(engine.asText(), "InnoDB")) {
                            ReportInternal(kNotReplicated, "table " + name + " uses " + engine.asText() +
                                                               ", which the cluster does not replicate");
                            ok = false;
                        }
                    }
                }
                continue;
            }
            // Blank lines, comments, and the header's and footer's own lines (the file was
            // read through: there are no others).
            if (kind != dump::LineKind::Statement) continue;
            if (!line.empty() && line.back() == ';') line.pop_back();
            dump::DatabaseLine db;
            if (dump::ReadDatabaseLine(line, db)) {
                // The file's database, or the caller's in its place. When it cannot be made the
                // current one, the lines after it would go into another database: the run ends.
                const std::string name = target.empty() ? db.name : target;
                if (!db.use) {
                    std::string create(db.head);
                    create += dump::SqlName(name);
                    create += db.rest;
                    if (!send(std::move(create), where(k))) {
                        ok = false;
                        break;
                    }
                }
                if (!send("USE " + dump::SqlName(name), where(k))) {
                    ok = false;
                    break;
                }
                cDBName = name;
                selected = true;
                continue;
            }
            if (!selectTarget(k)) {
                ok = false;
                break;
            }
            const std::string_view word = dump::FirstWord(line);
            const bool lock = EqualsNoCase(word, "LOCK"), unlock = EqualsNoCase(word, "UNLOCK");
            if ((lock || unlock) && galera) continue;
            if (!send(std::move(line), where(k))) {
                ok = false;
            } else if (lock) {
                locked = true;
            } else if (unlock) {
                locked = false;
            }
        }
        if (!reader.error().empty()) {
            refuse(kFileFailed, reader.error());
            ok = false;
        }
        if (lost) {
            ok = false;
        } else {
            if (locked && !SqlQuery("UNLOCK TABLES")) ok = false;
            locked = false;
            changed = false;
            if (!SqlQuery(session.restoreText(hMysql_))) ok = false;
        }
    }
    if (bOnRestore) bOnRestore(cancel ? 0 : 4);
    return ok && !cancel;
}

}  // namespace vardane
