// The one place where the platforms differ: the Windows message-queue interface is USER32's own
// on Windows and our stand-in everywhere else.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "win32_stand_in.h"
#endif
