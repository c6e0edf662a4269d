#include "cmd/notes/notes.h"
