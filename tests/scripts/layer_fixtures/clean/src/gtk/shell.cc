#include <gtk/gtk.h>
#include "core/rows.h"
