#pragma once
// What the speech runtime needs to know of the system it runs on: the key
// its download tables are indexed by, where a runtime's interpreter and the
// speech program sit inside their archives, and how path lists are joined.
#include <string>
#include <string_view>

#include "platform/process.h"

namespace qelm::platform {

// The system's name and the processor's name joined by "/": "linux/amd64"
// on 64-bit Linux, "windows/amd64" on 64-bit Windows.
std::string PlatformKey();

// The separator of path lists in environment variables (":" here).
char PathListSeparator();

// The interpreter inside an unpacked runtime build ("python/bin/python3"
// here), relative to the folder the archive was unpacked into.
std::string_view PythonInRuntime();

// The speech program inside its unpacked release ("piper/piper" here).
std::string_view PiperInEngine();

// Marks the command to start without a console window. Linux programs get
// no console from us anyway, so the flag changes nothing here.
void HideWindow(Command& cmd);

}  // namespace qelm::platform
