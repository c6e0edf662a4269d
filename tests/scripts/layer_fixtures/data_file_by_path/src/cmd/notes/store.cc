#include "core/data_folder.h"
// A store that names its file by a path text, in each spelling.
void load(const DataFolder& folder) { (void)read_data_file(folder.file("tabs.json")); }
void save(const DataFolder* folder) { (void)replace_data_file (folder->file ("tabs.json"), "", nullptr); }
