// Conversions between the binding's numeric handles and the client library's pointers.
// Only the binding's sources include <mysql.h>.
#pragma once

#include <mysql.h>

#include "vardane/binding.h"

namespace vardane::detail {

// Initialises the client library once per process (its character sets among others), and
// releases it at exit.
void ensureLibrary() noexcept;

inline MYSQL* conn(Handle h) noexcept { return reinterpret_cast<MYSQL*>(h); }
inline MYSQL_RES* res(Handle h) noexcept { return reinterpret_cast<MYSQL_RES*>(h); }
inline Handle handle(const void* p) noexcept { return reinterpret_cast<Handle>(p); }

// A text argument as the client library wants it: the bytes of a text, else a null pointer.
inline const char* cstr(const Value& v) noexcept { return v.isText() ? v.asText().c_str() : nullptr; }

}  // namespace vardane::detail
