#include "gtk/gtk_shell.h"
