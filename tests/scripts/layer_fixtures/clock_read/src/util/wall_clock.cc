#include <time.h>
// The one reader.
long now() { struct timespec t; ::clock_gettime(CLOCK_REALTIME, &t); return t.tv_sec; }
