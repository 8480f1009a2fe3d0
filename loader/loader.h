// The sample loader: its entry, the connection from the settings file and the loading script.
#pragma once

#include <memory>

#include "vardane/server.h"

namespace vardane::loader {

// The program: case-sensitive names, a connection from connect.ini, then the loading script.
// Returns silently when no server object could be created.
void MAIN();
// Reads connect.ini in the current directory and creates the server object; nullptr when the
// creation raised any error. A missing section or key raises «Bound error: array access».
std::unique_ptr<TVardaneSrv> CONNECTTO();
// Empties the six tables of the school database and fills them again, one progress line a step.
void RunLoadingScript(TVardaneSrv& server);

}  // namespace vardane::loader
