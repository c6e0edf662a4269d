/*
 * Exits with 1 when the data folder's path is empty, else 0.
 */
#include "core/app_paths.h"
int main() { return app_data_dir().empty(); }
