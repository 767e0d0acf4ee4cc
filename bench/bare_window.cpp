// The yardstick for the window's start: a bare Qt Widgets window with a line edit, a button and
// a list, and nothing else.

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLineEdit(&window));
    layout->addWidget(new QPushButton("Find", &window));
    layout->addWidget(new QListWidget(&window));
    window.resize(341, 386);
    window.show();
    return application.exec();
}
