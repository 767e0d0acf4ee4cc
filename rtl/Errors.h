#pragma once

#include <exception>
#include <string>

// Base of every error the tool raises; the message is 8-bit text in the tool's code page.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

class EFilerError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

class EFOpenError : public EStreamError {
public:
    // fileName as the caller passed it, not resolved to a full path.
    explicit EFOpenError(const std::string& fileName);
};

class EFCreateError : public EStreamError {
public:
    explicit EFCreateError(const std::string& fileName);
};

class EWriteError : public EFilerError {
public:
    EWriteError();
};

// The text the error box shows: a "." is added when the message does not already end in
// punctuation that sorts at or before "." (so "x)" and "x." stay as they are).
std::string ErrorBoxText(const std::string& message);
