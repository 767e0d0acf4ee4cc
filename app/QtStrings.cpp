/*
 * Adapts a list box and a plain-text pane to TStrings, converting each entry between QString and
 * the tool's 8-bit text through the code-page module. Both throw std::out_of_range for a bad
 * index. The pane maps one text block to one line and keeps a flag for whether any line exists.
 */
#include "QtStrings.h"

#include "CodePage.h"

#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>

#include <stdexcept>

QString FromAnsi(const std::string& ansi) {
    const std::u16string wide = AnsiToWide(ansi);
    // The length is passed, so zero characters inside the text are kept.
    return QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size()));
}

std::string ToAnsi(const QString& text) {
    return WideToAnsi(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                          static_cast<size_t>(text.size())));
}

namespace {
void CheckIndex(int index, int count) {
    if (index < 0 || index >= count) {
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    }
}
} // namespace

int TListBoxStrings::Count() const {
    return FListBox.count();
}

std::string TListBoxStrings::Get(int index) const {
    CheckIndex(index, Count());
    return ToAnsi(FListBox.item(index)->text());
}

void TListBoxStrings::Put(int index, const std::string& s) {
    CheckIndex(index, Count());
    FListBox.item(index)->setText(FromAnsi(s));
}

void TListBoxStrings::Add(const std::string& s) {
    FListBox.addItem(FromAnsi(s));
}

void TListBoxStrings::Clear() {
    FListBox.clear();
}

void TListBoxStrings::SetUpdateState(bool updating) {
    // While updating is true the list box does not repaint; turning updates back on repaints it.
    FListBox.setUpdatesEnabled(!updating);
}

int TMemoStrings::Count() const {
    // blockCount() is 1 even for an empty document, so the flag is what gives 0.
    return FHasLines ? FMemo.document()->blockCount() : 0;
}

std::string TMemoStrings::Get(int index) const {
    CheckIndex(index, Count());
    return ToAnsi(FMemo.document()->findBlockByNumber(index).text());
}

void TMemoStrings::Put(int index, const std::string& s) {
    CheckIndex(index, Count());
    QTextCursor cursor(FMemo.document()->findBlockByNumber(index));
    // Selects the block's text without its end, so the replacement stays on that line and the line
    // count is unchanged.
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(FromAnsi(s));
}

void TMemoStrings::Add(const std::string& s) {
    if (!FHasLines) {
        // The first line replaces the document's one empty block instead of adding a second.
        FMemo.setPlainText(FromAnsi(s));
        FHasLines = true;
        return;
    }
    // A new block after the last one, also when the only line so far is empty.
    QTextCursor cursor(FMemo.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    cursor.insertText(FromAnsi(s));
    FMemo.verticalScrollBar()->setValue(FMemo.verticalScrollBar()->maximum());
}

void TMemoStrings::Clear() {
    FMemo.clear();
    FHasLines = false;
}

std::string TMemoStrings::LinesToText() const {
    // The lines as the blocks hold them: toPlainText() would turn a no-break space into a space.
    QString text;
    if (FHasLines) {
        for (QTextBlock block = FMemo.document()->begin(); block.isValid(); block = block.next()) {
            if (block != FMemo.document()->begin()) {
                text += QLatin1Char('\n');
            }
            text += block.text();
        }
    }
    // A last empty line ends the joined text with a single \n, dropped here: lines a and "" give
    // "a".
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    QString crlf;
    crlf.reserve(text.size() + text.count(QLatin1Char('\n')));
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Adds CR before each LF not already preceded by one; a CR inside a block is kept, so
        // "x\r" then "y" gives x CR LF y, not CR CR LF.
        if (text[i] == QLatin1Char('\n') && (i == 0 || text[i - 1] != QLatin1Char('\r'))) {
            crlf += QLatin1Char('\r');
        }
        crlf += text[i];
    }
    return ToAnsi(crlf);
}

void TMemoStrings::SetUpdateState(bool updating) {
    FMemo.setUpdatesEnabled(!updating);
}
