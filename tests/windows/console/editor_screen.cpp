// The Windows editor over a fake console, for its screen tests: key records in, the VT bytes it
// writes out. Reads a script on standard input, one step per line, and runs it against the
// client's own editor (line_editor.cpp over platform/windows/editor.cpp) with a fake console
// under it. Standard output is everything drawn, as a console would be given it; standard
// error holds "line: TEXT" for each line the editor returned and "end" at the end of input.
//
//   columns N       the console's width before the editor starts
//   start setup|chat
//   ask TEXT        a set-up question: TEXT printed, its last row passed on as the prompt
//   say TEXT        printed above the edited line
//   message TEXT    a received message, shown as the relay shows it at the console's width
//   keys KEYS       key presses, then the editor takes them all: text, with <Left> <Right>
//                   <Home> <End> <Up> <Down> <BSpace> <DC> <Enter> <C-d> <C-z> for those keys
//   resize N        a WINDOW_BUFFER_SIZE_EVENT record among the keys: the console is N wide
//                   once the editor takes it (marked in the output for the screen model)
//   stop            the editor stops, as at the end of the run
// TEXT takes the escapes \n, \\ and \xHH.
#include <deque>
#include <iostream>
#include <optional>
#include <string>

#include "client/console.hpp"
#include "client/display.hpp"
#include "client/line_editor.hpp"
#include "client/platform/windows/key_console.hpp"
#include "shared/escape.hpp"

using namespace roomchat;

namespace {

class FakeConsole final : public KeyConsole {
  public:
    Status takeKeyModes() override { return success(); }
    void restoreModes() override {}

    // Nothing to wait for once the script's keys are taken: the wait ends at once, as woken.
    Result<bool> waitForEvents(HANDLE) override { return !records.empty(); }

    Result<std::optional<INPUT_RECORD>> nextEvent() override {
        if (records.empty()) {
            return std::optional<INPUT_RECORD>{};
        }
        INPUT_RECORD record = records.front();
        records.pop_front();
        if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
            width = static_cast<std::size_t>(record.Event.WindowBufferSizeEvent.dwSize.X);
            writeOut("\x1b]9999;resize=" + std::to_string(width) + "\x07");
        }
        return std::optional<INPUT_RECORD>{record};
    }

    std::size_t columns() override { return width; }
    void write(std::string_view text) override { writeOut(text); }

    std::deque<INPUT_RECORD> records;
    std::size_t width = 80;
};

FakeConsole fake;

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
        } else if (text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[++i];
        }
    }
    return out;
}

void press(WORD virtualKey, wchar_t unit, DWORD control = 0) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = TRUE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.uChar.UnicodeChar = unit;
    record.Event.KeyEvent.dwControlKeyState = control;
    fake.records.push_back(record);
    record.Event.KeyEvent.bKeyDown = FALSE;  // and let go, as a keyboard does
    fake.records.push_back(record);
}

void pressNamed(const std::string& name) {
    struct Named {
        const char* name;
        WORD key;
        wchar_t unit;
        DWORD control;
    };
    static const Named named[] = {
        {"Left", VK_LEFT, 0, 0},
        {"Right", VK_RIGHT, 0, 0},
        {"Home", VK_HOME, 0, 0},
        {"End", VK_END, 0, 0},
        {"Up", VK_UP, 0, 0},
        {"Down", VK_DOWN, 0, 0},
        {"BSpace", VK_BACK, 8, 0},
        {"DC", VK_DELETE, 0, 0},
        {"Enter", VK_RETURN, 13, 0},
        {"C-d", 'D', 4, LEFT_CTRL_PRESSED},
        {"C-z", 'Z', 26, LEFT_CTRL_PRESSED},
    };
    for (const Named& n : named) {
        if (name == n.name) {
            press(n.key, n.unit, n.control);
            return;
        }
    }
    std::cerr << "unknown key <" << name << ">\n";
}

// Text as a console gives typed characters: one record per UTF-16 unit, a pair for a character
// beyond the BMP.
void pressText(const std::string& text) {
    for (std::string_view rest(text); !rest.empty();) {
        Utf8Unit unit = decodeUtf8(rest);
        rest.remove_prefix(unit.size);
        const char32_t c = unit.codePoint ? *unit.codePoint : U'\uFFFD';
        if (c >= 0x10000) {
            press(VK_PACKET, static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            press(VK_PACKET, static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            press(VK_PACKET, static_cast<wchar_t>(c));
        }
    }
}

void pressKeys(const std::string& keys) {
    std::string text;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t close = keys[i] == '<' ? keys.find('>', i) : std::string::npos;
        if (close == std::string::npos || close == i + 1) {
            text += keys[i];
            continue;
        }
        pressText(text);
        text.clear();
        pressNamed(keys.substr(i + 1, close - i - 1));
        i = close;
    }
    pressText(text);
}

// The editor takes every key waiting; each line it returns is reported.
void takeAllKeys() {
    for (;;) {
        auto line = editLine();
        if (line) {
            std::cerr << "line: " << *line << "\n";
            continue;
        }
        if (line.atEnd()) {
            std::cerr << "end\n";
        }
        return;
    }
}

}  // namespace

int main() {
    prepareStandardStreams();
    useKeyConsole(fake);
    std::string step;
    while (std::getline(std::cin, step)) {
        if (!step.empty() && step.back() == '\r') {
            step.pop_back();
        }
        const std::size_t space = step.find(' ');
        const std::string verb = step.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : unescape(step.substr(space + 1));
        if (verb == "columns") {
            fake.width = std::stoul(rest);
        } else if (verb == "start") {
            if (auto started = startEditor(rest == "chat" ? EditorUse::chat : EditorUse::setUp);
                !started) {
                std::cerr << "start: " << started.error() << "\n";
                return 1;
            }
        } else if (verb == "ask") {
            print(rest);
            const std::size_t lastRow = rest.rfind('\n');
            showPrompt(lastRow == std::string::npos ? rest : rest.substr(lastRow + 1));
        } else if (verb == "say") {
            printAboveEditor(rest);
        } else if (verb == "message") {
            std::string shown;
            formatMessage(rest, fake.width, shown);
            printAboveEditor(shown);
        } else if (verb == "keys") {
            pressKeys(rest);
            takeAllKeys();
        } else if (verb == "resize") {
            INPUT_RECORD record{};
            record.EventType = WINDOW_BUFFER_SIZE_EVENT;
            record.Event.WindowBufferSizeEvent.dwSize.X = static_cast<SHORT>(std::stoi(rest));
            record.Event.WindowBufferSizeEvent.dwSize.Y = 30;
            fake.records.push_back(record);
            takeAllKeys();
        } else if (verb == "stop") {
            stopEditor();
        } else if (!verb.empty()) {
            std::cerr << "unknown step: " << step << "\n";
            return 1;
        }
    }
    return 0;
}
