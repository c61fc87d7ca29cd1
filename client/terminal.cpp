/*
 * Decides whether the client talks to a terminal and feeds the set-up from it byte by byte.
 * nextByte drains line_ and calls nextLine for another only when it is used up; prompted stores
 * the question that the editor path shows before its next line.
 */
#include "client/terminal.hpp"

#include "client/line_editor.hpp"
#include "client/platform/editor.hpp"

namespace roomchat {

bool inTerminal() {
    static const bool terminal = stdinIsTerminal() && stdoutIsTerminal();
    return terminal;
}

bool editorWanted() {
    return inTerminal() && editorAvailable();
}

Result<int> TerminalLines::nextByte() {
    // Also true before the first line, when both are zero.
    if (taken_ == line_.size()) {
        if (atEnd_) {
            return -1;
        }
        auto line = nextLine();
        if (!line) {
            if (!line.atEnd()) {
                return fail(line.error());
            }
            // Remembered, so later calls return -1 without reading again.
            atEnd_ = true;
            return -1;
        }
        line_ = std::move(*line);
        taken_ = 0;
    }
    // Through unsigned char, byte 0xFF becomes 255 and cannot pass for the end mark -1.
    return static_cast<int>(static_cast<unsigned char>(line_[taken_++]));
}

void TerminalLines::prompted(std::string_view prompt) {
    prompt_ = prompt;
    newQuestion_ = true;
}

// The view points into line_, so it holds only until the next line is read. After five bytes of
// "room extra\n" it is "extra".
std::string_view TerminalLines::leftover() const {
    std::string_view rest = std::string_view(line_).substr(taken_);
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);
    }
    return rest;
}

Result<std::string> TerminalLines::nextLine() {
    if (editorWanted()) {
        if (auto started = startEditor(EditorUse::setUp); !started) {
            return fail(started.error());
        }
        if (newQuestion_) {
            showPrompt(prompt_);
            newQuestion_ = false;
        }
        auto line = editLine();
        if (!line) {
            return line;
        }
        // Ends the line as the other path does, so even an empty edited line yields a byte.
        return *line + "\n";
    }
    // The terminal's line discipline: a byte per read, so the chat's reader later finds every
    // line after this one where it was.
    std::string line;
    for (;;) {
        char byte = 0;
        auto n = readInput(standardInput(), &byte, 1);
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            atEnd_ = true;  // after what this line holds
            return line.empty() ? Result<std::string>(endOfStream()) : line;
        }
        line.push_back(byte);
        if (byte == '\n') {
            return line;
        }
    }
}

}  // namespace roomchat
