#pragma once

// The identifiers the probe checks, one a check, in the order it makes them; the last two only
// when the middle button is asked for. Every test that expects the probe's checks reads them here.
#include <array>

#include "windows_api.h"

inline constexpr std::array<UINT, 8> probeOrder{WM_KEYDOWN,     WM_SYSKEYDOWN,    WM_LBUTTONDOWN,
                                                WM_RBUTTONDOWN, WM_NCLBUTTONDOWN, WM_NCRBUTTONDOWN,
                                                WM_MBUTTONDOWN, WM_NCMBUTTONDOWN};

// How many of them come before the middle button's.
inline constexpr std::size_t checksWithoutMiddleButton = 6;
