#include "core/rows.h"
#include "cmd/notes/notes.h"
