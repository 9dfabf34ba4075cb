#pragma once
// The program's thin layer over the desktop: the services that the start-up,
// the window and the cards ask of the system. The bodies for Linux are in
// shell/.

namespace tamsel {

// Gives the console modes somewhere to write. A process on Linux already
// shares its parent's terminal, so this only makes sure that descriptors 0, 1
// and 2 are open (on /dev/null when one is closed): a file opened later can
// then never take one of their numbers and receive the program's output.
void attach_parent_console();

}  // namespace tamsel
