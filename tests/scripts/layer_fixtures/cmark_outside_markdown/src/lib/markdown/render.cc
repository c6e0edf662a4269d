#include "lib/markdown/preview_tree.h"
#include <cmark-gfm/node.h>
