#pragma once
// The process entry: picks the command, sets up the role's logging and runs it.
namespace zorvik::app {

// Returns the process exit code.
int entry(int argc, char** argv);

}  // namespace zorvik::app
