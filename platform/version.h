// The package version (CMake's project version), which every program prints
// for -version and the diagnostics pages show.
#pragma once

namespace kelo::platform {

inline constexpr char kPackageVersion[] = KELO_VERSION;

}  // namespace kelo::platform
