// The console's standard streams: the part of the client's input and output that differs
// between POSIX and Windows. CMake compiles one side, posix/ or windows/; the same side's
// native_console.hpp is included here.
//
// On POSIX these are the descriptors 0, 1 and 2, with the same system calls as ever: one
// write(2) or writev(2) per print, read(2), poll(2). On Windows the streams are binary (no CRLF
// translation); a console is written and read in UTF-16 (WriteConsoleW, ReadConsoleW), converted
// from and to the UTF-8 that the rest of the client uses, so text shows right under any code
// page.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#ifdef _WIN32
#include "client/platform/windows/native_console.hpp"
#else
#include "client/platform/posix/native_console.hpp"
#endif
#include "shared/result.hpp"

namespace roomchat {

// Puts the standard streams in the mode the client needs, before the first read or write.
void prepareStandardStreams();

// Writes the whole text to standard output in one write. Bytes pass unchanged, NUL bytes
// included; a console shows the UTF-8 text as characters. A failure is not reported: there is
// nowhere left to report it.
void writeOut(std::string_view text);

// The three parts in one gathered write, without joining them first where the system can
// gather (writev).
void writeOutParts(std::string_view first, std::string_view second, std::string_view third);

// writeOut to standard error.
void writeErr(std::string_view text);

// From now on nothing written to standard output or error is seen: for an exit on Ctrl-C,
// where a failure that the exit itself causes must not be reported.
void silenceOutput();

bool stdinIsTerminal();
bool stdoutIsTerminal();

// The width of standard output's window in columns, asked now; 0 when unknown.
std::size_t windowColumns();

// How typed and piped lines end on this system: a line feed alone, or on Windows a carriage
// return and a line feed, whose carriage return then belongs to the line end.
enum class LineEnd { lf, crlf };
LineEnd inputLineEnd();

// Which system's console this is, for the texts that name its keys and its stops (the usage).
enum class ConsoleSystem { posix, windows };
ConsoleSystem consoleSystem();

// Standard input, as the handle readInput and waitForInput take.
InputHandle standardInput();

// Reads between 1 and capacity bytes; 0 at the end of input. Waits for input.
Result<std::size_t> readInput(InputHandle input, char* buffer, std::size_t capacity);

// A signal from one thread to another that waits for input: the wait ends once wake() has run.
class Waker {
  public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void wake();

    struct Native;  // a pipe on POSIX, an event on Windows
    const Native& native() const { return *native_; }

  private:
    std::unique_ptr<Native> native_;
};

// Waits until input can be read or the waker has been woken: true for input, false for the
// waker. Where the system cannot wait on the input (a pipe on Windows) it returns true at once.
Result<bool> waitForInput(InputHandle input, const Waker& waker);

}  // namespace roomchat
