#pragma once

#include "StringLists.h"

#include <string>
#include <string_view>

// The tool's one file format: one entry per line. Written with CR LF after every entry; read
// with CR LF, CR or LF as a line end, up to the first zero byte.

void TextToLines(TStrings& list, std::string_view text);

// Replaces the list's entries by the file's lines. EFOpenError (list untouched) when the file
// cannot be opened, another program is writing it, or its text does not fit in memory.
void ReadLineFile(TStrings& list, const std::string& fileName);

// Creates or replaces the file with list.LinesToText(); afterwards the name holds the old bytes
// or the whole new text, never a part. A symbolic link stays and its target gets the text.
// EFCreateError (an existing file untouched) when it cannot be created or replaced, is in use,
// read-only or not a regular file; EWriteError when the text could not be written in full.
void WriteLineFile(const TStrings& list, const std::string& fileName);

// True when the name exists and is not a folder.
bool IsExistingFile(const std::string& fileName);
