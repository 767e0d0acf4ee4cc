#pragma once

#include "ui_fMain.h"

#include <QFileDialog>
#include <QObject>
#include <QWidget>

#include <memory>

class QMenu;
class QAction;
class TImageList;
class TListBoxStrings;
class TMemoStrings;

// What a close does with the window; FormClose is handed it and leaves it as it is.
enum class TCloseAction { None, Hide, Free, Minimize };

// The save dialog: its settings, and the name the user confirmed last in this run. The Qt
// dialog itself, with its file-system model, is built only when it is shown, so that a start
// that never saves does not pay for it.
class TSaveDialog : public QObject {
public:
    explicit TSaveDialog(QWidget* parent);
    // Runs modally; true when the user confirmed a file, then FileName() is its full name.
    bool Execute();
    const QString& FileName() const { return FFileName; }
    QString Title() const { return QStringLiteral("Save As"); }
    QString DefaultExt() const { return QStringLiteral("txt"); }
    QFileDialog::Options Options() const;

private:
    QWidget* FParent;
    QString FFileName;
};

// The main window: the server list, the domain field, the answer pane and their commands.
class TForm1 : public QWidget {
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    void tb_AddClick();
    void FormShow();
    // closeAction is handed on unchanged; an error escapes to the caller.
    void FormClose(TCloseAction& action);
    void tb_DelClick();
    void Button1Click();
    void Gem1Click();

    Ui::TForm1& Components() { return ui; }
    QMenu* PopupMenu1 = nullptr;
    QAction* Gem1 = nullptr;
    TImageList* ImageList1 = nullptr;
    TSaveDialog* SaveDialog1 = nullptr;
    // The list box's entries and the pane's lines as string lists.
    TListBoxStrings& lb_DNSItems() { return *FServerItems; }
    TMemoStrings& Memo1Lines() { return *FMemoLines; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    Ui::TForm1 ui;
    std::unique_ptr<TListBoxStrings> FServerItems;
    std::unique_ptr<TMemoStrings> FMemoLines;
    // The list is loaded when the window is first shown, not again on a restore.
    bool FShown = false;
};
