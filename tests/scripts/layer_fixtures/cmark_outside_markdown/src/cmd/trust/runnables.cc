#include "lib/markdown/render.h"
#include <cmark-gfm.h>
#include "lib/markdown/preview_tree.h"
