// Compiles the public header on its own.
#include "vardane/statement.h"
