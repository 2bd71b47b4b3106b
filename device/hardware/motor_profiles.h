// The two motor speed profiles from which slope (acceleration) tables are cut: ascending speeds
// in steps per second. Only their first and last values are fixed by the motor's data; the
// entries in between follow a smooth acceleration curve (see motor_profiles.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace orvel::device {

enum class MotorProfile {
  Fast = 0,  // 1000 entries; scans whose target speed is above kSlowProfileLimit
  Slow = 1,  // 510 entries; slower scans and every fast-feed table
};

// Steps per second up to which a scan takes the slow profile.
inline constexpr float kSlowProfileLimit = 2095.0f;

struct MotorProfileShape {
  std::size_t entries;
  std::array<float, 10> first;
  std::array<float, 3> last;
};

inline constexpr MotorProfileShape kFastProfileShape{
    1000, {15, 31, 46, 67, 83, 103, 123, 144, 164, 185}, {9012, 9016, 9019}};
inline constexpr MotorProfileShape kSlowProfileShape{
    510, {5, 23, 41, 60, 78, 96, 115, 132, 150, 168}, {2094, 2095, 2096}};

std::span<const float> motorProfile(MotorProfile profile);

// The profile a scan at `targetSpeed` steps per second ramps on.
inline MotorProfile scanProfileFor(float targetSpeed) {
  return targetSpeed > kSlowProfileLimit ? MotorProfile::Fast : MotorProfile::Slow;
}

}  // namespace orvel::device
