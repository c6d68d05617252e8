// Helpers shared by the warning's source files (not part of the module's interface).
#pragma once
#include <atomic>

namespace warning_impl {

// Signal words that other tasks read or write without a lock: relaxed atomic accesses.
template <class T>
T get(T& v) {
  return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
}
template <class T>
void put(T& v, T x) {
  std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

}  // namespace warning_impl
