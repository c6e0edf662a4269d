#include "platform/shell/shell.h"
#include "../../tests/support/driver.h"
#include "platform/shell/fake_shell.h"
