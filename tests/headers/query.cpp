// Compiles the public header on its own.
#include "vardane/query.h"
