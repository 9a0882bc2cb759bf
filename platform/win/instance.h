// Starting another copy of the running program, standing in for creating
// a process of the program's own executable (used to restart). The new
// copy gets no arguments, the same environment (but what the program set
// for its own use, which the copy sets again) and working folder,
// standard input and output on /dev/null, and none of this process's other
// open files.
#pragma once

#include <string>
#include <vector>

namespace win {

// True when the new copy was started; it is reaped in the background.
bool StartNewInstance();

// Tests start another command instead of /proc/self/exe (an argument
// vector, first entry an absolute path); empty restores the program.
void SetNewInstanceCommandForTesting(const std::vector<std::string>& argv);

}  // namespace win
