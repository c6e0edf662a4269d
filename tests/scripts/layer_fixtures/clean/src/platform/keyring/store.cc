#include "platform/keyring/store.h"
#include <libsecret/secret.h>
