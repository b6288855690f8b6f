// Pieces of the application manager that need no board: the application stamp, the split
// of a path into directory and name, and the check of texts a board hands out for FTP.
#pragma once

#include <ctime>
#include <string>

namespace VtNApplMan {

// "%u%02u%02u%02u%02u.%02u": year, month, day, hour, minute, second.
std::string applicationStamp(const std::tm& local);

// Splits at the last '\' or '/'; a directory that would be a root ("C:\", "/") keeps its
// separator. False when the path has no separator or no name.
bool splitPath(const std::string& path, std::string* directory, std::string* name);

// A remote directory or name from the board: bounded, no line breaks or NUL, no "..".
bool remoteTextAcceptable(const std::string& text, bool isName);

}  // namespace VtNApplMan
