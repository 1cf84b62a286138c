// The precompiled header of the test executables is built with this file;
// it holds nothing of its own.
