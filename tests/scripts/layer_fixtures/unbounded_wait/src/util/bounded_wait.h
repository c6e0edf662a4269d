#pragma once
#include <condition_variable>
#include <mutex>
// The helper itself waits, with a stop token.
inline void wait_ready(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop) { cv.wait(lock, stop, [] { return true; }); }
