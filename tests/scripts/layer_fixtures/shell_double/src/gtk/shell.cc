#include "platform/shell/shell.h"
#include "platform/shell/recording_shell.h"
