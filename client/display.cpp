#include "client/display.hpp"

#include "shared/escape.hpp"

namespace roomchat {

namespace {

constexpr std::size_t kTabStop = 8;
// The widest escape, "<U+XXXX>": a window narrower than the prefix and one of these cannot be
// wrapped sensibly, so it is not wrapped at all.
constexpr std::size_t kWidestToken = 8;

// The rows of one message. The open row is kept apart until it ends, so that a row that is full
// can still break at an earlier space and move the word after it to the next row.
class Rows {
  public:
    Rows(std::size_t columns, std::string& out)
        : out_(out), wrap_(columns >= kIndent + kWidestToken), columns_(columns) {
        row_.assign(kPiecePrefix);
    }

    // Text that takes `width` columns; a space may later end its row.
    void put(std::string_view bytes, std::size_t width, bool space = false) {
        makeRoom(width);
        // The row breaks after a space only when that space is in the last third of the row's
        // text: what moves to the next row is then at most a third of a row.
        const bool breaksHere =
            wrap_ && space && 3 * (column_ - kIndent) >= 2 * (columns_ - kIndent);
        row_.append(bytes);
        column_ += width;
        if (breaksHere) {
            breakAt_ = row_.size();
            breakColumn_ = column_;
        }
    }

    void tab() {
        std::size_t next = (column_ / kTabStop + 1) * kTabStop;
        // A tab never wraps on a terminal: it stops at the last column.
        if (wrap_ && next >= columns_) {
            endRow(row_.size(), column_);
            next = (column_ / kTabStop + 1) * kTabStop;
        }
        row_ += '\t';
        column_ = next;
        // Text after a tab would take another width on the next row: no break before it.
        breakAt_ = 0;
    }

    void lineFeed() { endRow(row_.size(), column_); }

    void finish() {
        out_.append(row_);
        out_ += '\n';
    }

  private:
    // Starts a continuation row first when `width` more columns would not fit.
    void makeRoom(std::size_t width) {
        while (wrap_ && column_ + width > columns_ && column_ > kIndent) {
            if (breakAt_ != 0) {
                endRow(breakAt_, breakColumn_);
            } else {
                endRow(row_.size(), column_);
            }
        }
    }

    // Ends the row after its first `at` bytes, which take the row up to `atColumn`; the rest of
    // the row moves to a new continuation row.
    void endRow(std::size_t at, std::size_t atColumn) {
        out_.append(row_, 0, at);
        out_ += '\n';
        row_.replace(0, at, kIndent, ' ');
        column_ = kIndent + (column_ - atColumn);
        breakAt_ = 0;
    }

    static constexpr std::size_t kIndent = kPiecePrefix.size();
    std::string& out_;
    const bool wrap_;
    const std::size_t columns_;
    std::string row_;
    std::size_t column_ = kIndent;
    std::size_t breakAt_ = 0;  // in row_, just after the last space the row may break at; 0: none
    std::size_t breakColumn_ = 0;
};

}  // namespace

void formatMessage(std::string_view text, std::size_t columns, std::string& out) {
    Rows rows(columns, out);
    std::string escaped;
    while (!text.empty()) {
        Utf8Unit unit = decodeUtf8(text);
        std::string_view bytes = text.substr(0, unit.size);
        text.remove_prefix(unit.size);
        if (unit.codePoint == U'\n') {
            rows.lineFeed();
        } else if (unit.codePoint == U'\t') {
            rows.tab();
        } else if (!unit.codePoint || mustEscape(*unit.codePoint)) {
            escaped.clear();
            appendEscaped(escaped, bytes, unit.codePoint);
            rows.put(escaped, escaped.size());
        } else {
            rows.put(bytes, displayWidth(*unit.codePoint), unit.codePoint == U' ');
        }
    }
    rows.finish();
}

}  // namespace roomchat
