/*
 * Converts between clock time points and instants held as whole seconds plus nanoseconds, and does
 * arithmetic on them. Incoming nanosecond counts go through one floor split, so the nanosecond
 * part stays in 0 to 999,999,999 even before the epoch, and results are built through FromUnix.
 * Values that do not fit are clamped.
 */
#include "base/time.h"

#include <limits>

namespace zumro::base {
namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// Floor division and remainder for negative numerators.
void SplitNanos(int64_t ns, int64_t& sec, int32_t& nsec) {
  // Division truncates towards zero, so -1 ns first gives sec 0 and rem -1; the correction turns
  // that into sec -1 and nsec 999,999,999.
  sec = ns / kNanosPerSec;
  int64_t rem = ns % kNanosPerSec;
  if (rem < 0) {
    rem += kNanosPerSec;
    --sec;
  }
  nsec = static_cast<int32_t>(rem);
}

}  // namespace

Time Time::FromSys(SysTime t) {
  int64_t sec;
  int32_t nsec;
  SplitNanos(t.time_since_epoch().count(), sec, nsec);
  return FromUnix(sec, nsec, 0);
}

SysTime Time::ToSys() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The product needs 128 bits: it leaves int64 once sec_ passes about 9.2 billion either way.
  __int128 ns = static_cast<__int128>(sec_) * kNanosPerSec + nsec_;
  if (ns > kMax) ns = kMax;
  if (ns < kMin) ns = kMin;
  return SysTime(Duration(static_cast<int64_t>(ns)));
}

Time Time::Add(Duration d) const {
  int64_t dsec;
  int32_t dnsec;
  SplitNanos(d.count(), dsec, dnsec);
  int64_t sec;
  int64_t nsec = static_cast<int64_t>(nsec_) + dnsec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    return FromUnix(
        dsec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min(),
        dsec > 0 ? static_cast<int32_t>(kNanosPerSec - 1) : 0, offset_);
  }
  // Both parts are below one second, so the sum is below two and a single carry is enough.
  if (nsec >= kNanosPerSec) {
    nsec -= kNanosPerSec;
    if (sec == std::numeric_limits<int64_t>::max()) {
      return FromUnix(sec, static_cast<int32_t>(kNanosPerSec - 1), offset_);
    }
    ++sec;
  }
  return FromUnix(sec, static_cast<int32_t>(nsec), offset_);
}

Duration Time::Sub(const Time& other) const {
  __int128 ns = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSec + (nsec_ - other.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

Time Now() { return Time::FromSys(std::chrono::system_clock::now()); }

}  // namespace zumro::base
