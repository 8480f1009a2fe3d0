// The sample loader: its entry, the connection from the settings file and the loading script.
#pragma once

#include <memory>
#include <string>

#include "loader/readini.h"
#include "vardane/server.h"

namespace vardane::loader {

// The program: case-sensitive names, a connection from connect.ini, then the loading script.
// Returns silently when no server object could be created.
void MAIN();
// Reads connect.ini in the current directory and creates the server object; nullptr when the
// creation raised any error. A missing section or key raises «Bound error: array access».
std::unique_ptr<TVardaneSrv> CONNECTTO();
// Takes the TLS keys of a settings section into `options`: ssl-mode (disabled, preferred,
// required, verify-ca, verify-identity), ssl-ca, ssl-capath, ssl-cert, ssl-key, ssl-cipher,
// each optional and also written with "_" (ssl_ca); a key that is absent leaves its setting.
// False, with `why`, for an ssl-mode that names no mode (nothing should be connected then).
bool TlsSettings(const IniSection& section, ConnectOptions& options, std::string& why);
// Empties the six tables of the school database and fills them again, one progress line a step.
void RunLoadingScript(TVardaneSrv& server);

}  // namespace vardane::loader
