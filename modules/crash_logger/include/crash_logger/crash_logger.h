#pragma once

// Installs the crash report: a segmentation fault, an abort, an arithmetic fault or an exception
// that nobody caught writes the program, the reason and a symbolised backtrace to standard error,
// then ends the process by abort() with default handling, so that the system can dump core.
// Call it first thing in main(); the main thread gets the alternate signal stack.
void initCrashlogger();
