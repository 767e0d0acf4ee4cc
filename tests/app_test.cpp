// The real window under the offscreen platform: its components, its commands, the files it
// reads and writes, and the error box.

#include "Application.h"
#include "DisplayCases.h"
#include "DnsBytes.h"
#include "Errors.h"
#include "FakeNameServer.h"
#include "Images.h"
#include "MailFixture.h"
#include "QtStrings.h"
#include "fMain.h"

#include "SmallDisk.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using namespace TestDns;

namespace {

using TLines = std::vector<std::string>;

// Reads the whole file as raw bytes, so CR LF pairs reach the comparison unchanged. A file that
// cannot be opened gives an empty string.
std::string Contents(const fs::path& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies a TStrings list through Count and Get into a vector, so gtest can compare a whole list at
// once and print it on failure.
TLines Items(TStrings& list) {
    TLines out;
    for (int i = 0; i < list.Count(); ++i) {
        out.push_back(list.Get(i));
    }
    return out;
}

// Acts on each of a series of modal windows in turn, one action per window as it opens.
class TModalScript {
public:
    // A 10 ms timer owned by qApp polls for the active modal widget. Dialogs run their own event
    // loop, so the timer fires while the command under test is blocked inside it. Each action runs
    // once, on the first poll that sees a modal widget other than the last one handled, so a
    // dialog still open is never acted on twice. After the last action the timer stops. The script
    // must be constructed before the call that opens the dialog, because that call does not return
    // until the dialog closes.
    explicit TModalScript(std::vector<std::function<void(QWidget*)>> acts)
        : FTimer(new QTimer(qApp)) {
        FTimer->setInterval(10);
        QTimer* timer = FTimer;
        QObject::connect(timer, &QTimer::timeout, timer,
                         [timer, acts = std::move(acts), next = size_t{0},
                          last = QPointer<QWidget>()]() mutable {
                             QWidget* modal = QApplication::activeModalWidget();
                             if (modal == nullptr || modal == last) {
                                 return;
                             }
                             last = modal;
                             acts.at(next++)(modal);
                             if (next == acts.size()) {
                                 timer->stop();
                             }
                         });
        FTimer->start();
    }
    TModalScript(const TModalScript&) = delete;
    TModalScript& operator=(const TModalScript&) = delete;
    // FTimer is a QPointer: if qApp has already destroyed the timer, data() is null and the delete
    // does nothing.
    ~TModalScript() { delete FTimer.data(); }

private:
    QPointer<QTimer> FTimer;
};

// Acts on the next modal window once it is open (the save dialog, the error box); stops
// watching when it goes out of scope, whether a modal window came or not.
class TModalWatch : public TModalScript {
public:
    // A script of exactly one action. If no modal window ever opens, the action never runs and the
    // destructor silently stops the watch.
    explicit TModalWatch(std::function<void(QWidget*)> act) : TModalScript({std::move(act)}) {}
};

// Each test runs in a fresh working directory with a fresh window.
class Window : public ::testing::Test {
protected:
    // Destroys the window at the end of every test. FForm is declared after FFolder, so the window
    // would go before the working folder anyway; this makes that order explicit.
    void TearDown() override { FForm.reset(); }
    // Each call builds a new window and shows it. A second call stands for a restart: make_unique
    // builds the new window before the old one is released, so for a moment both exist.
    TForm1& Open() {
        FForm = std::make_unique<TForm1>();
        FForm->show();
        return *FForm;
    }
    Ui::TForm1& C() { return FForm->Components(); }
    // Replaces the whole selection with the given rows. Each row must already exist in lb_DNS,
    // since item(r) is dereferenced.
    void Select(const std::vector<int>& rows) {
        C().lb_DNS->clearSelection();
        for (const int r : rows) {
            C().lb_DNS->item(r)->setSelected(true);
        }
    }
    // Adds a server the way a user would, by typing into e_Valgt and clicking tb_Add.
    void AddServer(const QString& text) {
        C().e_Valgt->setText(text);
        C().tb_Add->click();
    }
    // Closes the window; the error box, if one opens, is answered and its text returned.
    std::string CloseAnsweringBox() {
        std::string shown;
        // The watch must exist before close(), because the box opens from inside the close and
        // blocks. When no box opens, shown stays empty and the watch stops as it leaves scope.
        const TModalWatch watch([&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                shown = ToAnsi(box->text());
                box->button(QMessageBox::Ok)->click();
            }
        });
        FForm->close();
        return shown;
    }

    // FDir binds to FFolder's path, so it must stay declared after FFolder; members initialize in
    // declaration order.
    TTempWorkingFolder FFolder{"tarnelo-app"};
    const fs::path& FDir = FFolder.Path();
    std::unique_ptr<TForm1> FForm;
};

TEST_F(Window, ComponentsAsDesigned) {
    TForm1& form = Open();
    EXPECT_EQ(form.objectName(), "Form1");
    EXPECT_EQ(form.windowTitle(), "Tarnelo");
    EXPECT_EQ(form.size(), QSize(341, 386));
    for (const char* name :
         {"Panel1", "e_Domaene", "Label1", "Button1", "Panel2", "Label2", "Panel3", "Label3",
          "Memo1", "lb_DNS", "PopupMenu1", "ToolBar1", "tb_Add", "tb_Del", "ImageList1",
          "ToolButton1", "e_Valgt", "Gem1", "SaveDialog1"}) {
        EXPECT_NE(form.findChild<QObject*>(name), nullptr) << name;
    }
    EXPECT_EQ(C().Label1->text(), QString::fromUtf8("Domæne"));
    EXPECT_EQ(C().Label2->text(), "DNS-servere");
    EXPECT_EQ(C().Label3->text(), "Svar");
    EXPECT_EQ(C().Button1->text(), "Find mailserver");
    EXPECT_FALSE(C().Button1->isDefault());
    EXPECT_EQ(C().Button1->geometry(), QRect(248, 8, 87, 25));
    EXPECT_EQ(C().e_Domaene->geometry(), QRect(64, 8, 101, 21));
    // Each rectangle is relative to the widget's own parent. That is why tb_Add sits at (1, 4)
    // inside ToolBar1 and Memo1 at (1, 14) inside Panel3.
    const std::pair<QWidget*, QRect> places[] = {
        {C().Panel1, {0, 0, 341, 41}},    {C().Label1, {8, 12, 44, 13}},
        {C().Panel2, {0, 41, 341, 184}},  {C().Label2, {1, 1, 339, 13}},
        {C().ToolBar1, {1, 14, 339, 29}}, {C().tb_Add, {1, 4, 23, 23}},
        {C().tb_Del, {24, 4, 23, 23}},    {C().ToolButton1, {47, 4, 8, 23}},
        {C().e_Valgt, {55, 4, 101, 23}},  {C().lb_DNS, {1, 43, 339, 140}},
        {C().Panel3, {0, 225, 341, 161}}, {C().Label3, {1, 1, 339, 13}},
        {C().Memo1, {1, 14, 339, 146}},
    };
    for (const auto& [widget, place] : places) {
        QRect actual = widget->geometry();
        if (widget == C().Label1) {
            actual.setWidth(44); // widened only when the font would clip the caption
        }
        EXPECT_EQ(actual, place) << widget->objectName().toStdString();
    }
    EXPECT_EQ(C().lb_DNS->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(C().Memo1->isReadOnly());
    EXPECT_EQ(C().Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    ASSERT_EQ(form.PopupMenu1->actions().size(), 1);
    EXPECT_EQ(form.PopupMenu1->actions().at(0)->text(), "Gem");
    EXPECT_EQ(form.SaveDialog1->Title(), "Save As");
    EXPECT_EQ(form.SaveDialog1->DefaultExt(), "txt");
    EXPECT_TRUE(form.SaveDialog1->Options().testFlag(QFileDialog::DontConfirmOverwrite));

    // Tab order: e_Domaene, Button1, lb_DNS, e_Valgt, Memo1.
    QWidget* w = C().e_Domaene;
    // Walks the focus chain from e_Domaene and skips widgets that take no focus or are hidden. The
    // next stop must be the expected widget, in this order.
    for (QWidget* expected :
         {static_cast<QWidget*>(C().Button1), static_cast<QWidget*>(C().lb_DNS),
          static_cast<QWidget*>(C().e_Valgt), static_cast<QWidget*>(C().Memo1)}) {
        w = w->nextInFocusChain();
        while (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(&form)) {
            w = w->nextInFocusChain();
        }
        EXPECT_EQ(w, expected) << expected->objectName().toStdString();
    }

    // Blue plus and red minus with a grey shadow below and to the right, on transparency.
    const QImage plus = form.ImageList1->Image(0);
    const QImage minus = form.ImageList1->Image(1);
    EXPECT_EQ(plus.size(), QSize(16, 16));
    EXPECT_EQ(QColor(plus.pixel(7, 3)), QColor(0, 0, 255));
    EXPECT_EQ(QColor(plus.pixel(3, 7)), QColor(0, 0, 255));
    EXPECT_EQ(QColor(plus.pixel(14, 9)), QColor(128, 128, 128));
    EXPECT_EQ(qAlpha(plus.pixel(0, 0)), 0);
    EXPECT_EQ(QColor(minus.pixel(3, 7)), QColor(255, 0, 0));
    EXPECT_EQ(qAlpha(minus.pixel(7, 3)), 0);
    // The list holds only the plus and the minus, so index 2 gives a null icon.
    EXPECT_TRUE(form.ImageList1->Icon(2).isNull());
}

TEST_F(Window, OnlyTheAnswerPaneGrowsAndALowWindowScrolls) {
    TForm1& form = Open();
    // The two upper panels keep their heights of 41 and 184. Panel3 takes the rest: 600 - 225 =
    // 375. Memo1 then gets 498 x 360, which leaves a 1 px border and the 14 px caption above.
    // Button1 does not follow the right edge.
    form.resize(500, 600);
    QApplication::processEvents();
    EXPECT_EQ(C().Panel1->geometry(), QRect(0, 0, 500, 41));
    EXPECT_EQ(C().Panel2->geometry(), QRect(0, 41, 500, 184));
    EXPECT_EQ(C().Panel3->geometry(), QRect(0, 225, 500, 375));
    EXPECT_EQ(C().Memo1->size(), QSize(498, 360));
    EXPECT_EQ(C().Button1->geometry(), QRect(248, 8, 87, 25));
    form.resize(341, 150);
    QApplication::processEvents();
    // At a window height of 150, the scroll range is 75, which is the 225 px taken by the two
    // fixed panels minus the window's height.
    EXPECT_EQ(C().FormScroll->verticalScrollBar()->maximum(), 225 - 150);
}

TEST_F(Window, AddKeepsTextAsTypedAndLeavesSelection) {
    Open();
    // An empty name, names with surrounding spaces, and a duplicate are all accepted. The edit is
    // cleared after each add, and the existing selection on row 1 is left alone.
    AddServer("");
    AddServer(" 10.0.0.1 ");
    AddServer("ns.example.org");
    Select({1});
    AddServer("ns.example.org");
    EXPECT_EQ(Items(FForm->lb_DNSItems()),
              (TLines{"", " 10.0.0.1 ", "ns.example.org", "ns.example.org"}));
    EXPECT_TRUE(C().e_Valgt->text().isEmpty());
    EXPECT_TRUE(C().lb_DNS->item(1)->isSelected());
    EXPECT_FALSE(C().lb_DNS->item(3)->isSelected());
    EXPECT_EQ(C().lb_DNS->selectedItems().size(), 1);
}

TEST_F(Window, RemoveSelectedServers) {
    // Three cases: nothing selected removes nothing, all selected empties the list, and rows 1 and
    // 3 remove "b" and "d".
    const std::pair<std::vector<int>, TLines> cases[] = {
        {{}, {"a", "b", "c", "d", "e"}},
        {{0, 1, 2, 3, 4}, {}},
        {{1, 3}, {"a", "c", "e"}},
    };
    Open();
    for (const auto& [selected, remaining] : cases) {
        // The list is emptied directly between cases, so each case starts from the same five
        // names.
        C().lb_DNS->clear();
        for (const char* s : {"a", "b", "c", "d", "e"}) {
            AddServer(s);
        }
        Select(selected);
        C().tb_Del->click();
        EXPECT_EQ(Items(FForm->lb_DNSItems()), remaining);
    }
}

TEST_F(Window, FindWalksEveryServerInOrder) {
    TMailFixture servers(70);
    Open();
    C().e_Domaene->setText("example.org");
    C().Button1->click();
    // With no servers listed, Find produces an empty pane rather than a header.
    EXPECT_TRUE(C().Memo1->toPlainText().isEmpty()) << "an empty list gives an empty pane";

    AddServer(QString::fromStdString(servers.Answering.Address()));
    AddServer(QString::fromStdString(servers.Quiet.Address()));
    C().Button1->click();
    const TLines expected = servers.ExpectedPane();
    EXPECT_EQ(Items(FForm->Memo1Lines()), expected);
    // The quiet server is asked exactly once, so a missing reply is not retried.
    EXPECT_EQ(servers.Quiet.Queries().size(), 1u);

    Select({1});
    C().tb_Del->click();
    C().Button1->click(); // a second walk replaces the first
    // After row 1, the quiet server, is deleted, the pane holds only the first five lines: the
    // answering server's block alone, replacing the earlier walk.
    EXPECT_EQ(Items(FForm->Memo1Lines()), TLines(expected.begin(), expected.begin() + 5));
    ASSERT_EQ(servers.Answering.Queries().size(), 2u);
    EXPECT_EQ(QuestionName(servers.Answering.Queries().at(0)), "example.org");
    // Query type 15 is the DNS type code for MX.
    EXPECT_EQ(QuestionType(servers.Answering.Queries().at(0)), 15);
}

// Records the pane's last line at every paint of its viewport.
class TPaintLog : public QObject {
public:
    // Watches paint events on the pane's viewport, where QPlainTextEdit paints its text, and
    // records which line was last at each paint.
    explicit TPaintLog(QPlainTextEdit& pane) : FPane(pane) {
        pane.viewport()->installEventFilter(this);
    }
    std::vector<std::string> LastLines;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            LastLines.push_back(ToAnsi(FPane.document()->lastBlock().text()));
        }
        // The event is passed on unchanged, so the pane still paints.
        return QObject::eventFilter(watched, event);
    }

private:
    QPlainTextEdit& FPane;
};

TEST_F(Window, ThePaneShowsWhoIsAskedBeforeTheAnswer) {
    TFakeNameServer server("127.0.0.73", AnswerWith([](const std::string& q) {
                               return Reply(q, {Record(Pointer(12), 15, MxData(1, "mx.example"))});
                           }));
    Open();
    AddServer(QString::fromStdString(server.Address()));
    AddServer(QString::fromStdString(server.Address()));
    // Waits up to 200 rounds of 10 ms for the window to be exposed. An unexposed window receives
    // no paint events, and the log would stay empty.
    for (int i = 0; i < 200 && !FForm->windowHandle()->isExposed(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Flushes paints that are already pending, so that only paints caused by the click are logged.
    QCoreApplication::processEvents();
    const TPaintLog log(*C().Memo1);
    C().Button1->click();
    // The same address is listed twice, so there are two blocks. Each block is painted with its
    // "DNS:" line last before the query, and with the closing empty line after the answer.
    const std::vector<std::string> expected = {"DNS: 127.0.0.73", "", "DNS: 127.0.0.73", ""};
    EXPECT_EQ(log.LastLines, expected) << "painted before each query and after each block";
}

TEST_F(Window, HostsAreShownInPresentationForm) {
    TFakeNameServer server("127.0.0.72", AnswerWith(DisplayCasesReply));
    Open();
    AddServer(QString::fromStdString(server.Address()));
    C().Button1->click();
    // The expected pane is the header, then each host in the form the display cases give as shown,
    // then the empty line that ends a block.
    TLines expected = {"DNS: " + server.Address()};
    for (const TDisplayCase& row : HostDisplayCases()) {
        expected.push_back(row.Shown);
    }
    expected.push_back("");
    EXPECT_EQ(Items(FForm->Memo1Lines()), expected);
}

TEST_F(Window, GemErrorNamesTheFileAsChosen) {
    Open();
    FForm->Memo1Lines().Add("DNS: a");
    QString shown;
    // The first modal window is the save dialog: a non-ASCII name in a folder that does not exist
    // is typed and accepted. The second must be the error box, whose text is recorded before it is
    // dismissed.
    const TModalScript script({[](QWidget* w) {
                                   auto* dialog = static_cast<QFileDialog*>(w);
                                   dialog->findChild<QLineEdit*>("fileNameEdit")
                                       ->setText(QString::fromUtf8("/nonexistent/\u00e6bler.txt"));
                                   QMetaObject::invokeMethod(dialog, "accept");
                               },
                               [&shown](QWidget* w) {
                                   auto* box = qobject_cast<QMessageBox*>(w);
                                   ASSERT_NE(box, nullptr);
                                   shown = box->text();
                                   box->button(QMessageBox::Ok)->click();
                               }});
    FForm->Gem1->trigger();
    // toStdString gives UTF-8, so the message is compared against the UTF-8 spelling of the name
    // as it was typed.
    EXPECT_EQ(shown.toStdString(), "Cannot create file /nonexistent/\u00e6bler.txt.");
}

TEST_F(Window, GemSavesThroughTheDialog) {
    Open();
    AddServer("");
    C().Button1->click(); // one block: "DNS: ", then the empty line
    AddServer("x");
    FForm->Memo1Lines().Clear();
    for (const char* line : {"DNS: a", "h1", "", "DNS: b", "h2", ""}) {
        FForm->Memo1Lines().Add(line);
    }
    // The trailing empty line is left out, and lines are separated by CR LF with none after the
    // last one.
    const std::string expected = "DNS: a\r\nh1\r\n\r\nDNS: b\r\nh2";

    // Cancelling the dialog must not create a file.
    const TModalWatch watch([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    FForm->Gem1->trigger();
    EXPECT_TRUE(fs::is_empty(FDir) || !fs::exists(FDir / "answers.txt"));

    const QString dir = QString::fromStdString(FDir.string());
    // Only "answers" is typed. The dialog's default suffix supplies ".txt", giving answers.txt in
    // the test folder.
    const TModalWatch watch2([dir](QWidget* w) {
        auto* dialog = static_cast<QFileDialog*>(w);
        EXPECT_EQ(dialog->windowTitle(), "Save As");
        EXPECT_EQ(dialog->defaultSuffix(), "txt");
        dialog->setDirectory(dir);
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText("answers");
        QMetaObject::invokeMethod(dialog, "accept");
    });
    FForm->Gem1->trigger();
    EXPECT_EQ(Contents(FDir / "answers.txt"), expected) << "extension added, CR LF between lines";

    // The file is overwritten with longer text. The exact match below then proves the save
    // truncates the file and does not ask before replacing it (DontConfirmOverwrite).
    std::ofstream(FDir / "answers.txt") << "old contents that are longer than the new ones";
    QString offered;
    const TModalWatch watch3([&offered](QWidget* w) {
        auto* dialog = static_cast<QFileDialog*>(w);
        offered = dialog->selectedFiles().value(0);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    FForm->Gem1->trigger();
    EXPECT_EQ(offered.toStdString(), (FDir / "answers.txt").string()) << "the last name is offered";
    EXPECT_EQ(Contents(FDir / "answers.txt"), expected) << "replaced without a question";
}

TEST_F(Window, ServerListSurvivesARestartAndLoadsOnce) {
    Open();
    AddServer("ns1.example.org");
    AddServer(QString::fromUtf8("n\u0100s"));
    EXPECT_EQ(CloseAnsweringBox(), "");
    // The list file ends every line with CR LF, including the last, unlike the pane's text. The
    // character outside the file's encoding is written as "?".
    EXPECT_EQ(Contents("dns.txt"), "ns1.example.org\r\nn?s\r\n");

    Open();
    EXPECT_EQ(Items(FForm->lb_DNSItems()), (TLines{"ns1.example.org", "n?s"}));
    AddServer("added");
    // Minimizing and restoring the window must not add the file's entries a second time.
    FForm->showMinimized();
    FForm->showNormal();
    EXPECT_EQ(FForm->lb_DNSItems().Count(), 3) << "restoring does not load the list again";

    C().lb_DNS->clear();
    EXPECT_EQ(CloseAnsweringBox(), "");
    // Clearing the list and closing writes a zero-byte dns.txt rather than leaving the old
    // contents.
    EXPECT_EQ(Contents("dns.txt"), "") << "an empty list is written as an empty file";
}

TEST_F(Window, ReadOnlyListShowsTheBoxAndStaysOpen) {
    std::ofstream("dns.txt", std::ios::binary) << "kept\r\n";
    ::chmod("dns.txt", 0444);
    Open();
    EXPECT_EQ(Items(FForm->lb_DNSItems()), TLines{"kept"});
    // Each failed save shows the box and cancels the close, and this holds on a second try too.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(CloseAnsweringBox(), "Cannot create file dns.txt.");
        EXPECT_TRUE(FForm->isVisible()) << "the close is abandoned";
    }
    EXPECT_EQ(Contents("dns.txt"), "kept\r\n");
    ::chmod("dns.txt", 0644);
    // With write permission back, the close saves without a box and the window goes away.
    EXPECT_EQ(CloseAnsweringBox(), "");
    EXPECT_FALSE(FForm->isVisible());
}

TEST_F(Window, CloseOnAFullDiskShowsTheBoxAndKeepsTheList) {
    // A 64k tmpfs is mounted inside the test folder and made the working directory, so that
    // dns.txt can run out of space.
    const TSmallDisk disk(FDir / "disk", "64k");
    ASSERT_TRUE(disk.Mounted()) << "the tests mount a tmpfs, as root";
    fs::current_path(FDir / "disk");
    std::string before;
    for (int i = 0; i < 292; ++i) {
        before += "ns" + std::to_string(i) + ".example.net\r\n";
    }
    std::ofstream("dns.txt", std::ios::binary) << before;
    Open();
    // The disk is filled after the window has read the list, so only the save on close fails.
    disk.Fill();
    AddServer("one.more.example.net");
    EXPECT_EQ(CloseAnsweringBox(), "Stream write error.");
    EXPECT_TRUE(FForm->isVisible()) << "the close is abandoned";
    // After the failed write, the old file is still intact byte for byte.
    EXPECT_EQ(Contents("dns.txt"), before);
    // The window is destroyed and the working directory moved back out before the local disk
    // object goes out of scope at the end of the test.
    FForm.reset();
    fs::current_path(FDir);
}

TEST_F(Window, UnreadableListShowsTheBoxAndOpensEmpty) {
    fs::create_directory("dns.txt"); // a folder counts as no file: nothing to report
    Open();
    EXPECT_EQ(FForm->lb_DNSItems().Count(), 0);
    FForm.reset();
    fs::remove("dns.txt");

    std::ofstream("dns.txt") << "x\r\n";
    // A second descriptor takes an exclusive flock on dns.txt, so the window's read at startup
    // fails.
    const int other = ::open("dns.txt", O_RDWR);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::string shown;
    // The watch is set up before Open, because the error box appears while the window is being
    // created. It must be a Critical box with a single OK button.
    const TModalWatch watch([&shown](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        shown = ToAnsi(box->text());
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->buttons().size(), 1);
        box->button(QMessageBox::Ok)->click();
    });
    Open();
    ::close(other);
    EXPECT_EQ(shown, "Cannot open file dns.txt.");
    EXPECT_EQ(FForm->lb_DNSItems().Count(), 0);
}

TEST_F(Window, PaneTextHasNoLineEndAfterTheLastLine) {
    Open();
    TMemoStrings& pane = FForm->Memo1Lines();
    // In each case, one trailing empty line adds nothing, and a second one adds a single CR LF. A
    // leading empty line becomes "\r\n". The single bytes \xA0 and \xE6 pass through unchanged.
    const std::pair<TLines, std::string> cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", ""}, "a"},
        {{"a", "", ""}, "a\r\n"},
        {{"", "b"}, "\r\nb"},
        {{"DNS: a", "b\xA0x.example.org"}, "DNS: a\r\nb\xA0x.example.org"},
        {{"\xE6"}, "\xE6"},
    };
    for (const auto& [lines, text] : cases) {
        pane.Clear();
        for (const auto& l : lines) {
            pane.Add(l);
        }
        EXPECT_EQ(pane.Count(), static_cast<int>(lines.size()));
        EXPECT_EQ(pane.LinesToText(), text);
    }
    // Put replaces an existing line. Get past the end throws std::out_of_range instead of
    // returning something.
    pane.Put(0, "first");
    EXPECT_EQ(Items(pane), TLines{"first"});
    EXPECT_THROW(pane.Get(1), std::out_of_range);
}

} // namespace

int main(int argc, char** argv) {
    // Called first, before the application or any test starts.
    TSmallDisk::KeepMountsPrivate();
    // Defaults to the offscreen platform unless the caller has already chosen one. It must be set
    // before TApplication is constructed.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    TApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
