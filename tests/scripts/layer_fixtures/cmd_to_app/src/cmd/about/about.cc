#include "util/text.h"
  #  include "app/flags.h"
