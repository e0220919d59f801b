// The program the end-to-end tests start through the shell, and the ways in
// which a Windows build of it differs when it runs under Wine.
//
// By default that is the Linux program of this build. The environment
// variable KELVRA_TEST_EXE names another program file instead; a Windows
// program (a name ending in ".exe") is started with "wine", in the Wine
// prefix that the environment names (WINEPREFIX, WINEDEBUG and
// WINEDLLOVERRIDES are passed on unchanged). Test libraries of a Windows
// build are taken from the same build tree as the program.
#pragma once

#include <string>

namespace kvr::test {

std::string Quote(const std::string& s);  // for the shell, in single quotes
bool Has(const std::string& text, const std::string& part);

// The program file under test.
const std::string& ProgramFile();
// The program under test is a Windows build run under Wine.
bool UnderWine();
// Now and then, under load, Wine fails to start a program at all: it ends
// at once, printing nothing or only errors of Wine's own (lines such as
// "wine client error:0: recvmsg: Connection reset by peer"), and the program
// never ran. True for such a run (exit code `code`, all it printed in
// `console`); the caller starts it once more.
bool WineFailedToStart(int code, const std::string& console);

// The start of a shell command that runs `file` (a copy of the program, say)
// with the environment assignments `env` ("A=1 B=2"). On Linux the registry
// of a Wine prefix that does not exist is used, so that registry variables
// read empty on every machine (`scratch` holds that prefix's name); under
// Wine the registry is that of the running prefix.
std::string ProgramCommand(const std::string& file, const std::string& scratch, const std::string& env = "");

// Environment assignment that puts a directory on the search path for
// libraries loaded by bare name.
std::string LibrarySearchPath(const std::string& dir);
// The file name of the progress library on the platform under test.
std::string ProgressLibraryName();
// One of the stand-in progress libraries (variant "full", "noclose" or
// "noversion"); `linux_file` is the one of this build.
std::string FakeProgressLibrary(const std::string& variant, const std::string& linux_file);

// A Linux path as a Windows program sees it under Wine ("Z:\tmp\x"); the
// path itself on Linux.
std::string HostPath(const std::string& path);

// Every path in `text` that starts with `from` starts with `to` instead, and
// its `from_delim` delimiters up to the path's end become `to_delim`.
std::string ReplacePathRoot(const std::string& text, const std::string& from, const std::string& to, char from_delim,
                            char to_delim);

// Text written by the program into a file (a log, a list), made comparable
// on both platforms: under Wine a path below `root` that the program printed
// in its Windows form ("Z:\root\a\b") becomes "root/a/b" again.
std::string FromProgramFile(const std::string& text, const std::string& root);
// The same for console output, whose CR LF line ends also become LF.
std::string FromConsole(const std::string& text, const std::string& root);

}  // namespace kvr::test
