// The release of vorly and vorly-server. The build sets it from the one
// version in CMakeLists.txt, so that both programs and the packages agree.
#pragma once

#include <string_view>

#ifndef VORLY_VERSION
#error "VORLY_VERSION must be defined by the build"
#endif

inline constexpr std::string_view kVorlyVersion = VORLY_VERSION;
