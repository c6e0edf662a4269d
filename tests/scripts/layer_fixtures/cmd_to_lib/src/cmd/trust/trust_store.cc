#include "cmd/trust/trust_store.h"
#include "lib/access/checked_path.h"
#include "lib/run/run_outcome.h"
