#pragma once

// Counts the PeekMessageA calls made in this test program, on whichever PeekMessageA it runs:
// our stand-in, or USER32's own.
void StartCountingPeeks();
int PeekCalls();
void ResetPeekCalls();
