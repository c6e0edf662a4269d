#include "app/startup.h"
#include "gtk/shell.h"
