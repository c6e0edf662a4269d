// The JSON values and their strict reader in one include: the parse tree and the generic value
// (json_node.h), the reader (json_reader.h), the conversions between tree and value
// (json_convert.h) and the wiping of a value that held a secret (json_wipe.h). The writers are
// json_write.h; records are json_record.h.
#pragma once

#include "util/json_convert.h"
#include "util/json_node.h"
#include "util/json_reader.h"
#include "util/json_wipe.h"
