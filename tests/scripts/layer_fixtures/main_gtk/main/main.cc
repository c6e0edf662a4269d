#include "gtk/gtk_shell.h"
#include <gtk/gtk.h>
