// Reaches the ssh header through a macro-named include, then returns its count.
#define SSH_HEADER <cmd/ssh/known_hosts.h>
#include SSH_HEADER
int hosts() { return known_hosts_count(); }
