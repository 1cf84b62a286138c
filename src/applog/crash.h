#pragma once
// Fault reports: what an unrecoverable fault (an uncaught exception, a fatal
// signal) leaves in crash.log and on standard error before the process ends.
#include <string>

namespace qelm::applog {

// Opens the crash file: emptied when above 1 MiB, else appended to.
// False when it cannot be opened (reports then go to stderr only).
bool OpenCrashFile(const std::string& path);
void CloseCrashFile();
// The terminate handler and the fatal-signal handlers; installed once.
void InstallCrashHandlers();
// Gives the calling thread a spare stack for the fault handler, so that a
// stack overflow on it still leaves a report. Call at the start of every
// thread the program starts; once per thread is enough (later calls do
// nothing), and the spare stack goes when the thread ends.
void PrepareThread();

}  // namespace qelm::applog
