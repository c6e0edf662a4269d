#pragma once
#include "cmd/settings/store.h"
