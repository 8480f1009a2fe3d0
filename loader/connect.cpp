// The loader's entry routine and its connection from the settings file.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "loader/loader.h"
#include "loader/readini.h"
#include "vardane/codes.h"
#include "vardane/error.h"

namespace vardane::loader {

namespace {

// Reads a section or key that must be there; a missing one raises the bound error.
template <class Map>
const typename Map::mapped_type& required(const Map& map, const std::string& name) {
    auto it = map.find(name);
    if (it == map.end()) {
        RaiseError(ErrorRecord::Make("BASE", kArrayBound, "Bound error", "array access", GenCode::Bound));
        // A handler that returns gets an empty entry in place of the missing one.
        static const typename Map::mapped_type none{};
        return none;
    }
    return it->second;
}

// A settings file that holds a password should be readable by its owner only, as ssh and libpq
// ask of their secret files. The loader's behaviour stays: it warns on standard error and goes on.
void warnIfReadableByOthers(const IniOrigins& origins) {
    const auto section = origins.find("mysql");
    if (section == origins.end()) return;
    const auto key = section->second.find("psw");
    if (key == section->second.end()) return;
    const std::filesystem::path& file = key->second;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    std::fprintf(stderr,
                 "warning: %s holds the password and can be read by group or others (mode %04o); "
                 "make it readable by its owner only (chmod 600)\n",
                 file.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

// The value of a key written with "-" or with "_"; nullptr when neither is there.
const std::string* keyOf(const IniSection& section, const std::string& dashed) {
    if (auto it = section.find(dashed); it != section.end()) return &it->second;
    std::string underscored = dashed;
    for (char& c : underscored)
        if (c == '-') c = '_';
    if (auto it = section.find(underscored); it != section.end()) return &it->second;
    return nullptr;
}

}  // namespace

bool TlsSettings(const IniSection& section, ConnectOptions& options, std::string& why) {
    if (const std::string* mode = keyOf(section, "ssl-mode")) {
        const auto m = SslModeFromText(*mode);
        if (!m) {
            why = "unknown ssl-mode '" + *mode + "' (disabled, preferred, required, verify-ca, verify-identity)";
            return false;
        }
        options.sslMode = *m;
    }
    const std::pair<const char*, std::string ConnectOptions::*> files[] = {
        {"ssl-ca", &ConnectOptions::sslCa},     {"ssl-capath", &ConnectOptions::sslCapath},
        {"ssl-cert", &ConnectOptions::sslCert}, {"ssl-key", &ConnectOptions::sslKey},
        {"ssl-cipher", &ConnectOptions::sslCipher}};
    for (const auto& [key, member] : files)
        if (const std::string* v = keyOf(section, key)) options.*member = *v;
    return true;
}

std::unique_ptr<TVardaneSrv> CONNECTTO() {
    VARDANE_TRACE("CONNECTTO");
    IniOrigins origins;
    const IniMap settings = READINI("./connect.ini", origins);
    const IniSection& mysql = required(settings, "mysql");
    const std::string host = required(mysql, "host");
    const std::string user = required(mysql, "user");
    const std::string password = required(mysql, "psw");
    if (!password.empty()) warnIfReadableByOthers(origins);
    const std::string portText = required(mysql, "port");
    const std::string database = required(mysql, "dbname");
    const std::string flagsText = required(mysql, "flags");
    const Value port = Value::numberFromText(portText);
    const Value flags = Value::numberFromText(flagsText);
    ConnectOptions options;
    if (std::string why; !TlsSettings(mysql, options, why)) {
        // Never a connection with less protection than the file asks for.
        std::fprintf(stderr, "connect.ini: %s; nothing was connected\n", why.c_str());
        return nullptr;
    }

    // Optional: the Unix socket of a server on this machine (with host "localhost").
    if (const auto socket = mysql.find("socket"); socket != mysql.end()) options.socket = socket->second;

    std::unique_ptr<TVardaneSrv> server;
    const auto abandoned = AbandonOnError(
        [&] { server = TVardaneSrv::New(host, user, password, port, flags, database, {}, options); });
    if (abandoned) return nullptr;
    return server;
}

void MAIN() {
    VARDANE_TRACE("MAIN");
    V_SETCASESENSITIVE(Value(true));
    std::unique_ptr<TVardaneSrv> server = CONNECTTO();
    if (!server) return;
    RunLoadingScript(*server);
}

}  // namespace vardane::loader
