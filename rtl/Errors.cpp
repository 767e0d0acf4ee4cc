/*
 * Builds stream-error messages from the file name as given, and finishes error-box text.
 */
#include "Errors.h"

EFOpenError::EFOpenError(const std::string& fileName)
    : EStreamError("Cannot open file " + fileName) {}

EFCreateError::EFCreateError(const std::string& fileName)
    : EStreamError("Cannot create file " + fileName) {}

EWriteError::EWriteError() : EFilerError("Stream write error") {}

std::string ErrorBoxText(const std::string& message) {
    // Compared unsigned, so code-page letters above 127 also get the dot, while "x!" stays, since
    // '!' sorts before '.'.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') {
        return message + ".";
    }
    return message;
}
