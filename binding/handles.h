// Conversions between the binding's numeric handles and the client library's pointers.
// Only the binding's sources include <mysql.h>.
#pragma once

#include <mysql.h>

#include <string>

#include "vardane/binding.h"

namespace vardane::detail {

// Initialises the client library once per process (its character sets among others), and
// releases it at exit. In the embedded build it does nothing: there the library is started
// by the embedded server (MYSQLEMBEDDED), and escaping needs no start.
void ensureLibrary() noexcept;

// Whether a connection object may be made now with mysql_init. Always in the client build.
// In the embedded build only while the embedded server runs: before it, mysql_init would
// start the embedded server itself with its built-in defaults (the system's data directory)
// and no later MYSQLEMBEDDED could choose its own; after a failed start or a stop the library
// cannot start again. When it says no, it records why (see lastFailure); when it says yes, it
// clears the record.
[[nodiscard]] bool connectionAllowed();

// The last failure of a binding call that gave no handle (MYSQLEMBEDDED, a refused
// MYSQLCONNECT), per thread; MYSQLERROR(0) and MYSQLGETERRNO(0) report it. Number 0: none.
// A call that gives a handle clears it. Held in binding/embedded.cpp.
struct Failure {
    unsigned number = 0;
    std::string text;
};
void recordFailure(unsigned number, std::string text);
void clearFailure() noexcept;
[[nodiscard]] const Failure& lastFailure() noexcept;

// A handle is the number of the client library's pointer, and only a number made from a pointer
// is turned back into one.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
inline MYSQL* conn(ConnectionHandle h) noexcept { return reinterpret_cast<MYSQL*>(h.value()); }
// NOLINTNEXTLINE(performance-no-int-to-ptr)
inline MYSQL_RES* res(ResultHandle h) noexcept { return reinterpret_cast<MYSQL_RES*>(h.value()); }
inline ConnectionHandle handle(const MYSQL* p) noexcept { return ConnectionHandle(reinterpret_cast<std::uintptr_t>(p)); }
inline ResultHandle handle(const MYSQL_RES* p) noexcept { return ResultHandle(reinterpret_cast<std::uintptr_t>(p)); }

// A text argument as the client library wants it: the bytes of a text, else a null pointer.
inline const char* cstr(const Value& v) noexcept { return v.isText() ? v.asText().c_str() : nullptr; }

}  // namespace vardane::detail
