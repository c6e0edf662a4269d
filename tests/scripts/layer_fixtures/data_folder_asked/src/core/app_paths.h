/*
 * Declares the call that returns the data folder's path by value.
 */
#pragma once
#include <filesystem>
std::filesystem::path app_data_dir();
