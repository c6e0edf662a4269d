#pragma once
#include "platform/keyring/store.h"
