// An include the preprocessor names: util reads an area.
#define AREA_HEADER "cmd/ssh/known_hosts.h"
#include AREA_HEADER
int text_hosts() { return known_hosts_count(); }
