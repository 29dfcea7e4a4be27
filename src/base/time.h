// Durations and instants.
//
// Duration is a signed count of nanoseconds. Time is an instant with
// nanosecond precision over years 1 to 9999 and beyond, together with the UTC
// offset it was read or made with (kept so that a time read from text is
// written back the same way). The zero Time is midnight UTC, 1 January of
// year 1, written "0001-01-01T00:00:00Z"; IsZero() tells it.
//
// Comparison and arithmetic are by instant; the offset only affects how the
// time is written.
//
// Thread-safe: plain values.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace zumro::base {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Time {
 public:
  // The zero time.
  constexpr Time() = default;

  // The instant of t, in UTC.
  static Time FromSys(SysTime t);
  // Unix seconds and nanoseconds (0 to 999,999,999), with an offset in seconds east of UTC.
  static constexpr Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec = 0) {
    Time t;
    t.sec_ = sec;
    t.nsec_ = nsec;
    t.offset_ = offset_sec;
    return t;
  }

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  // Seconds east of UTC that the time is written with.
  int32_t OffsetSeconds() const { return offset_; }

  // Same instant, written in UTC / with another offset.
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time WithOffset(int32_t offset_sec) const { return FromUnix(sec_, nsec_, offset_sec); }

  // The instant as a system-clock time point, saturated where it does not fit
  // (about years 1678 to 2262).
  SysTime ToSys() const;

  // Saturating arithmetic on the instant; the offset stays.
  Time Add(Duration d) const;
  // this - other, saturated to the Duration range.
  Duration Sub(const Time& other) const;

  // Order by instant.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSec = -62135596800;

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The wall clock now, in UTC.
Time Now();

}  // namespace zumro::base
