#include "../cmd/notes/store.h"
#include <cmd/notes/store.h>
#include "./index.h"
