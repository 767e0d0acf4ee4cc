/*
 * Names the application and reports a caught error in a modal box over the active window.
 */
#include "Application.h"

#include "Errors.h"
#include "QtStrings.h"

#include <QMessageBox>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName("Tarnelo");
}

void TApplication::ShowException(const std::exception& error) {
    const auto* own = dynamic_cast<const Exception*>(&error);
    // The tool's own Exception supplies Message(); any other error gives its what() text.
    const std::string message = own != nullptr ? own->Message() : std::string(error.what());
    QMessageBox box(QMessageBox::Critical, QString(), FromAnsi(ErrorBoxText(message)),
                    QMessageBox::Ok, activeWindow());
    box.setObjectName("ErrorBox");
    box.exec();
}
