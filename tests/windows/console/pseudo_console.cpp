// A terminal for a Windows console program, as the screen tests need one: starts the program in
// a pseudo console (CreatePseudoConsole) of a given size, writes keys to the console's input as
// a terminal sends them (VT input: "\x1b[D" is Left), and passes the console's output, the VT
// stream its host draws, to standard output unchanged.
//
//   pseudo_console COLUMNS ROWS PROGRAM [ARGUMENT...]
//
// Commands on standard input, one per line:
//   keys HEX       the bytes, in hex, written to the console's input
//   resize C R     ResizePseudoConsole to C columns and R rows
//   close          ClosePseudoConsole: the console goes, as when its window is closed
//   close-event    CTRL_CLOSE_EVENT raised in the program the way Windows' console host raises
//                  it when its window is closed: a thread of the program's started at
//                  kernelbase's CtrlRoutine, which runs the program's control handlers. Wine's
//                  host raises no such event (its server passes on Ctrl-C and Ctrl-Break only)
//                  and, once the host has ended, ends every process of the console itself.
// The exit status is the program's; 255 when it could not be started. Standard error says
// "started", "resize: 0x..." (the HRESULT) and "ended N" as they happen.
//
// Wine 8 gives a process started in a pseudo console no standard handles of the console's: it
// either inherits ours (pipes) or has none. So the program is started through this program
// again, "pseudo_console --in-console EVENT PROGRAM...", which runs inside the console, opens
// CONIN$ and CONOUT$ and starts the program with them as its standard handles, as Windows does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

namespace {

HANDLE consoleInput = nullptr;  // our end of the pseudo console's input pipe
HANDLE closeEvent = nullptr;    // set for close-event; the process inside the console waits on it
HPCON pseudoConsole = nullptr;
CRITICAL_SECTION consoleLock;  // ClosePseudoConsole once, from either thread

void note(const std::string& text) {
    const std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
}

void closeConsole() {
    EnterCriticalSection(&consoleLock);
    if (pseudoConsole != nullptr) {
        ClosePseudoConsole(pseudoConsole);
        pseudoConsole = nullptr;
    }
    LeaveCriticalSection(&consoleLock);
}

// The console's output, passed on as it comes until the host closes its end.
DWORD WINAPI passOutput(void* pipe) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(static_cast<HANDLE>(pipe), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        DWORD written = 0;
        WriteFile(out, buffer, got, &written, nullptr);
    }
    return 0;
}

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return bytes;
}

// One command line from standard input.
void run(const std::string& command) {
    if (command.rfind("keys ", 0) == 0) {
        const std::string bytes = fromHex(command.substr(5));
        DWORD written = 0;
        WriteFile(consoleInput, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    } else if (command.rfind("resize ", 0) == 0) {
        int columns = 0;
        int rows = 0;
        std::sscanf(command.c_str() + 7, "%d %d", &columns, &rows);
        EnterCriticalSection(&consoleLock);
        HRESULT result = pseudoConsole == nullptr
                             ? E_HANDLE
                             : ResizePseudoConsole(pseudoConsole, {static_cast<SHORT>(columns),
                                                                   static_cast<SHORT>(rows)});
        LeaveCriticalSection(&consoleLock);
        char text[32];
        std::snprintf(text, sizeof text, "resize: 0x%08lx", static_cast<unsigned long>(result));
        note(text);
    } else if (command == "close") {
        closeConsole();
    } else if (command == "close-event") {
        SetEvent(closeEvent);
    }
}

// Commands until standard input ends.
DWORD WINAPI readCommands(void*) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        pending.append(buffer, got);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string command = pending.substr(0, end);
            if (!command.empty() && command.back() == '\r') {
                command.pop_back();
            }
            pending.erase(0, end + 1);
            run(command);
        }
    }
    return 0;
}

std::wstring wide(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    return out;
}

// A command line that CommandLineToArgvW and the C runtime split back into the same arguments.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

std::wstring commandLineOf(int argc, char** argv, int from) {
    std::wstring line;
    for (int i = from; i < argc; ++i) {
        if (i > from) {
            line += L' ';
        }
        appendQuoted(line, wide(argv[i]));
    }
    return line;
}

// What a console host does for each process of its console when its window is closed.
void raiseCloseEvent(HANDLE process) {
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (routine != nullptr) {
        CreateRemoteThread(process, nullptr, 0, routine,
                           reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_CLOSE_EVENT)), 0,
                           nullptr);
    }
}

// Inside the console: a stop from the console (Ctrl-C, the console closed) is the program's to
// act on; this process only waits for it and passes its status on.
BOOL WINAPI ignoreControl(DWORD) {
    return TRUE;
}

int startInConsole(int argc, char** argv) {
    SetConsoleCtrlHandler(ignoreControl, TRUE);
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    HANDLE output =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
        return 254;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::wstring commandLine = commandLineOf(argc, argv, 3);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return 253;
    }
    HANDLE waits[] = {process.hProcess, OpenEventW(SYNCHRONIZE, FALSE, wide(argv[2]).c_str())};
    const DWORD count = waits[1] != nullptr ? 2 : 1;
    if (WaitForMultipleObjects(count, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        raiseCloseEvent(process.hProcess);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 255;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--in-console") {
        return startInConsole(argc, argv);
    }
    if (argc < 4) {
        note("usage: pseudo_console COLUMNS ROWS PROGRAM [ARGUMENT...]");
        return 255;
    }
    InitializeCriticalSection(&consoleLock);
    const COORD size{static_cast<SHORT>(std::atoi(argv[1])),
                     static_cast<SHORT>(std::atoi(argv[2]))};
    HANDLE inputRead = nullptr;
    HANDLE outputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (!CreatePipe(&inputRead, &consoleInput, nullptr, 0) ||
        !CreatePipe(&outputRead, &outputWrite, nullptr, 0)) {
        note("CreatePipe failed");
        return 255;
    }
    HRESULT created = CreatePseudoConsole(size, inputRead, outputWrite, 0, &pseudoConsole);
    if (FAILED(created)) {
        note("CreatePseudoConsole failed");
        return 255;
    }
    // The host holds its own ends now.
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
    const std::wstring closeEventName =
        L"roomchat-pseudo-console-close-" + std::to_wstring(GetCurrentProcessId());
    closeEvent = CreateEventW(nullptr, TRUE, FALSE, closeEventName.c_str());
    HANDLE outputThread = CreateThread(nullptr, 0, passOutput, outputRead, 0, nullptr);

    SIZE_T attributesSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributesSize);
    std::vector<char> attributes(attributesSize);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // No standard handles of ours: the program's are the pseudo console's, even where ours are
    // pipes (as under the tests), which it would otherwise inherit.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &attributesSize) ||
        !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE,
                                   pseudoConsole, sizeof pseudoConsole, nullptr, nullptr)) {
        note("the pseudo console attribute failed");
        return 255;
    }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine;
    appendQuoted(commandLine, self);
    commandLine += L" --in-console " + closeEventName + L" " + commandLineOf(argc, argv, 3);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &process)) {
        note("CreateProcessW failed: " + std::to_string(GetLastError()));
        return 255;
    }
    note("started");
    CreateThread(nullptr, 0, readCommands, nullptr, 0, nullptr);

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 255;
    GetExitCodeProcess(process.hProcess, &status);
    note("ended " + std::to_string(status));
    // The host ends once the console is closed, and the output thread at the end of its pipe:
    // everything drawn before is passed on. Bounded, should the host keep its pipe.
    closeConsole();
    if (outputThread != nullptr) {
        WaitForSingleObject(outputThread, 5000);
    }
    ExitProcess(status);
}
