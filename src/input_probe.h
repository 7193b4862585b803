#pragma once

// True when a key press or mouse-button press is waiting in the calling thread's window-message
// queue. Takes nothing out of the queue. The middle button counts only when asked for.
bool UserInputPending(bool includeMiddleButton);
