// The board's directory listing turned into the host-interface listing format.
#pragma once

#include <string>

namespace vtnet::ftp {

// One line "%X|%10u|%s|%d-%02d-%02d|%s\n" per entry of the board's long listing (permissions,
// link count, owner, group, size, month, day, year, name): the entry type (4 directory, A
// symbolic link, 8 anything else), the size, the group, the date and the name. The name is
// the rest of the line, blanks included (a link's target is left out); lines with fewer
// fields are skipped.
std::string reformatListing(const std::string& raw);

}  // namespace vtnet::ftp
