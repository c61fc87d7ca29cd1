// The terminal, when there is one: whether the line editor runs, and the set-up's lines in a
// terminal. The window's width is window_size.hpp's. The editor itself and the console's streams
// differ between systems and live behind line_editor.hpp (over platform/editor.hpp) and
// platform/console_io.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/console.hpp"
#include "client/platform/console_io.hpp"
#include "shared/result.hpp"

namespace roomchat {

// True when standard input and standard output are both terminals, decided once: a person at a
// terminal runs the client, with or without the editor.
bool inTerminal();

// True in a terminal that can run the line editor (editorAvailable()).
bool editorWanted();

// The set-up's words in a terminal, handed out a byte at a time from whole lines: edited lines
// when the editor is wanted, otherwise lines as the terminal's own line discipline gives them
// (read a byte at a time, so no later line is taken). Each question's prompt is passed on, so
// the editor draws the answer after it.
class TerminalLines final : public ByteSource {
  public:
    Result<int> nextByte() override;
    void prompted(std::string_view prompt) override;

    // What the last line read still holds after the bytes taken, without its line feed.
    std::string_view leftover() const;

  private:
    Result<std::string> nextLine();

    std::string line_;
    std::size_t taken_ = 0;
    bool atEnd_ = false;
    bool newQuestion_ = true;
    std::string prompt_;
};

}  // namespace roomchat
