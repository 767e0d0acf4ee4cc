#pragma once

#include "StringLists.h"

#include <string>
#include <string_view>

// The tool's one file format: one entry per line. Written with CR LF after every entry; read
// with CR LF, CR or LF as a line end, up to the first zero byte.

void TextToLines(TStrings& list, std::string_view text);

// Replaces the list's entries by the file's lines. EFOpenError (list untouched) when the file
// cannot be opened or another program is writing it.
void ReadLineFile(TStrings& list, const std::string& fileName);

// Creates or replaces the file with list.LinesToText(). EFCreateError (an existing file
// untouched) when it cannot be created or is in use; EWriteError on a short write.
void WriteLineFile(const TStrings& list, const std::string& fileName);

// True when the name exists and is not a folder.
bool IsExistingFile(const std::string& fileName);
