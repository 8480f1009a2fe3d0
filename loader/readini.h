// The settings-file reader of the loader: sections of "key = value" lines, comments,
// continued lines and included files, read into a map of sections.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vardane::loader {

// One section: key -> value, letter case kept and matched exactly.
using IniSection = std::map<std::string, std::string>;
// The whole file: section name -> its keys, letter case kept and matched exactly. Keys that
// come before the first section header are in "MAIN".
using IniMap = std::map<std::string, IniSection>;

// Reads a settings file. The text may list candidate names separated by ";"; the
// first one that names an existing file that opens for reading is read. Never fails for a
// missing file: the map then holds only the empty section "MAIN". An include line naming a
// file that cannot be opened raises «Argument error: LEN» (BASE/1111) through the
// process-wide handler and parsing goes on without it; an include of a file that is being
// read already (directly or through other files) is ignored.
IniMap READINI(std::string_view fileSpec);

}  // namespace vardane::loader
