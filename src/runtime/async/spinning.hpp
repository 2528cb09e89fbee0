// What every bounded spin-wait of ours shares: how many CPUs this process may run on (spinning
// only pays with CPUs to spare), the switch that turns a kind of spinning off, and the pause
// between two looks at a shared word. Any thread; no allocation.
#pragma once

namespace tovrel::async {

// The CPUs of this process's affinity mask (all of them when it cannot be read).
int usable_cpu_count() noexcept;

// True when `variable` is set to 0, off, no or false (any case of those spellings).
bool switched_off(const char* variable) noexcept;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace tovrel::async
