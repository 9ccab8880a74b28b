// Runs a test body at a given OpenMP thread count and restores the previous one.
#pragma once

#include <omp.h>

class ScopedThreads {
public:
  explicit ScopedThreads(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ScopedThreads() { omp_set_num_threads(previous_); }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

private:
  int previous_;
};
