/*
 * Defines the count inline, so several sources may include it together.
 */
#pragma once
inline int known_hosts_count() { return 0; }
