#pragma once
#include "core/rows.h"
