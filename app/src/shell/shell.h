#pragma once
// What the console modes ask of the system (the hand-over is in handoff.h,
// the desktop's services in desktop/desktop.h).

namespace tamsel {

// Gives the console modes somewhere to write. A process on Linux already
// shares its parent's terminal, so this only makes sure that descriptors 0, 1
// and 2 are open (on /dev/null when one is closed): a file opened later can
// then never take one of their numbers and receive the program's output.
void keep_standard_descriptors_open();

}  // namespace tamsel
