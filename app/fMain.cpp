#include "fMain.h"

#include "Application.h"
#include "ByteStrings.h"
#include "DNSsend.h"
#include "Errors.h"
#include "Images.h"
#include "LineFiles.h"
#include "MailServers.h"
#include "QtStrings.h"

#include <QCloseEvent>
#include <QMenu>
#include <QShowEvent>
#include <algorithm>

namespace {
const std::string ServerListFile = "dns.txt";
}

TSaveDialog::TSaveDialog(QWidget* parent) : QObject(parent), FParent(parent) {
    setObjectName("SaveDialog1");
}

// Our own dialog on every desktop, so that its settings hold everywhere; an existing file is
// replaced without a question.
QFileDialog::Options TSaveDialog::Options() const {
    return QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite;
}

bool TSaveDialog::Execute() {
    QFileDialog dialog(FParent);
    dialog.setWindowTitle(Title());
    dialog.setDefaultSuffix(DefaultExt());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOptions(Options());
    dialog.setSizeGripEnabled(true);
    if (!FFileName.isEmpty()) {
        dialog.selectFile(FFileName);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return false;
    }
    FFileName = dialog.selectedFiles().constFirst();
    return true;
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    ui.setupUi(this);
    move(582, 282);
    // The caption must not be clipped where the system font is wider than the designed one;
    // the edit box beside it starts at 64.
    ui.Label1->resize(std::min(56, std::max(ui.Label1->width(), ui.Label1->sizeHint().width())),
                      ui.Label1->height());
    FServerItems = std::make_unique<TListBoxStrings>(*ui.lb_DNS);
    FMemoLines = std::make_unique<TMemoStrings>(*ui.Memo1);

    ImageList1 = new TImageList(this);
    ui.tb_Add->setIcon(ImageList1->Icon(0));
    ui.tb_Del->setIcon(ImageList1->Icon(1));

    QPalette memoPalette = ui.Memo1->palette();
    memoPalette.setColor(QPalette::Base, memoPalette.color(QPalette::Button));
    ui.Memo1->setPalette(memoPalette);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Gem1 = PopupMenu1->addAction("Gem");
    Gem1->setObjectName("Gem1");

    SaveDialog1 = new TSaveDialog(this);

    connect(ui.tb_Add, &QToolButton::clicked, this,
            [this] { TApplication::Guarded([this] { tb_AddClick(); }); });
    connect(ui.tb_Del, &QToolButton::clicked, this,
            [this] { TApplication::Guarded([this] { tb_DelClick(); }); });
    connect(ui.Button1, &QPushButton::clicked, this,
            [this] { TApplication::Guarded([this] { Button1Click(); }); });
    connect(Gem1, &QAction::triggered, this,
            [this] { TApplication::Guarded([this] { Gem1Click(); }); });
    connect(ui.Memo1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(ui.Memo1->viewport()->mapToGlobal(at)); });
}

TForm1::~TForm1() = default;

void TForm1::tb_AddClick() {
    FServerItems->Add(ToAnsi(ui.e_Valgt->text()));
    ui.e_Valgt->setText(QString());
}

void TForm1::FormShow() {
    if (IsExistingFile(ServerListFile)) {
        ReadLineFile(*FServerItems, ServerListFile);
    }
}

void TForm1::FormClose(TCloseAction& /*action*/) {
    WriteLineFile(*FServerItems, ServerListFile);
}

void TForm1::tb_DelClick() {
    QListWidget& list = *ui.lb_DNS;
    while (!list.selectedItems().isEmpty()) {
        for (int i = 0; i < list.count(); ++i) {
            if (list.item(i)->isSelected()) {
                delete list.takeItem(i);
                break;
            }
        }
    }
}

void TForm1::Button1Click() {
    TStringList hosts;
    TMemoStrings& answers = *FMemoLines;
    answers.Clear();
    TListBoxStrings& servers = *FServerItems;
    const int count = servers.Count();
    for (int i = 0; i < count; ++i) {
        const std::string server = servers.Get(i);
        answers.Add("DNS: " + server);
        // Who is being asked shows before the wait; no input is taken during the walk.
        ui.Memo1->viewport()->repaint();
        const std::string domain = ToAnsi(ui.e_Domaene->text());
        FindMailServers(server, domain, hosts);
        for (const std::string& host : hosts.Items()) {
            // A server's bytes must not be able to split a line or forge another server's block.
            answers.Add(PresentHostName(host));
        }
        answers.Add("");
        ui.Memo1->viewport()->repaint();
    }
}

void TForm1::Gem1Click() {
    if (SaveDialog1->Execute()) {
        // The name goes to the file system as it encodes names, so that any folder works; the
        // error box names the file as the user chose it, not in the file system's bytes.
        const QString& chosen = SaveDialog1->FileName();
        try {
            WriteLineFile(*FMemoLines, QFile::encodeName(chosen).toStdString());
        } catch (const EFCreateError&) {
            throw EFCreateError(ToAnsi(chosen));
        }
    }
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!FShown) {
        FShown = true;
        TApplication::Guarded([this] { FormShow(); });
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    TCloseAction closeAction = TCloseAction::Hide;
    if (TApplication::Guarded([this, &closeAction] { FormClose(closeAction); })) {
        event->accept();
    } else {
        // The list could not be saved: the window stays open and a later close tries again.
        event->ignore();
    }
}
