#include "lib/run/run_process.h"
#include "lib/x509/certificate.h"
