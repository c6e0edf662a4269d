#pragma once
#include "util/text.h"
#include "cmd/etapi/slot.h"
