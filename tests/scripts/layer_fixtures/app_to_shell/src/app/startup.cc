#include "platform/shell/gtk/gtk_shell.h"
