#include "cmd/markdown/render.h"
#include <cmark-gfm.h>
#include "cmd/markdown/preview_tree.h"
