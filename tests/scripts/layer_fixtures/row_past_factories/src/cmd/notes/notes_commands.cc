/*
 * Declares an empty struct in the testing namespace beside the row header.
 */
#include "core/command_row.h"

namespace torvane::testing {
struct RowsForTests {};
}
