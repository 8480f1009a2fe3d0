// Compiles the public header on its own.
#include "vardane/server.h"
