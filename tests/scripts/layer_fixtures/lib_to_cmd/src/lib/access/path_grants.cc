#include "lib/access/path_grants.h"
#include "cmd/trust/trust_store.h"
