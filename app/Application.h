#pragma once

#include <QApplication>

#include <exception>
#include <utility>

// The application object; its one error reporter shows whatever escapes an event handler.
class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);

    // The modal error box: the message (a "." added by the usual rule), the error icon, one
    // OK button, no title of its own.
    static void ShowException(const std::exception& error);

    // Runs a handler; an error it does not handle ends it and is reported, and the event loop
    // goes on. Returns false when an error was reported.
    template <class F> static bool Guarded(F&& handler) {
        try {
            std::forward<F>(handler)();
            return true;
        } catch (const std::exception& error) {
            ShowException(error);
        } catch (...) {
            ShowException(std::runtime_error("Unknown error"));
        }
        return false;
    }
};
