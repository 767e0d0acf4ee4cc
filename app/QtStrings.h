#pragma once

#include "StringLists.h"

#include <QString>

class QListWidget;
class QPlainTextEdit;

// Toolkit text and the tool's 8-bit text, through the code page module.
QString FromAnsi(const std::string& ansi);
std::string ToAnsi(const QString& text);

// The entries of a list box as a string list.
class TListBoxStrings : public TStrings {
public:
    explicit TListBoxStrings(QListWidget& listBox) : FListBox(listBox) {}
    int Count() const override;
    std::string Get(int index) const override;
    void Put(int index, const std::string& s) override;
    void Add(const std::string& s) override;
    void Clear() override;

protected:
    void SetUpdateState(bool updating) override;

private:
    QListWidget& FListBox;
};

// The lines of a text pane as a string list. Its text form has CR LF between lines and none
// after the last, so a last empty line leaves nothing behind.
class TMemoStrings : public TStrings {
public:
    explicit TMemoStrings(QPlainTextEdit& memo) : FMemo(memo) {}
    int Count() const override;
    std::string Get(int index) const override;
    void Put(int index, const std::string& s) override;
    void Add(const std::string& s) override;
    void Clear() override;
    std::string LinesToText() const override;

protected:
    void SetUpdateState(bool updating) override;

private:
    QPlainTextEdit& FMemo;
    // An empty document cannot tell no lines from one empty line.
    bool FHasLines = false;
};
