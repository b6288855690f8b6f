// Parse driver for variable description (TRC) files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zpr/trc/trc_tree.h"

namespace zpr::trc {

// Result codes of TrcParseFile.
enum TrcParseCode : int {
  kTrcParseOk = 0,
  kTrcParseDiagnostics = 1,
  kTrcParseNoSource = 2,
  kTrcParseSourceUnreadable = 3,
  kTrcParseNoListing = 8,
  kTrcParseOutOfMemory = 9,
  kTrcParseCountOverflow = 10,
  kTrcParseFailed = 11,
};

struct TrcParseOptions {
  // Bytes the records of one parse may take; beyond it the parse ends as out of memory.
  std::size_t memory_limit = std::size_t{1} << 30;
};

struct TrcParseOutput {
  std::shared_ptr<TrcTree> tree;  // null unless the parse succeeded
  std::string map_path;
  // Capacity of the parser stacks when the parse ended (for checking the stack variables).
  std::size_t stack_capacity = 0;
  // Bytes the scanner went over a second time after refilling its buffer (for checking
  // that long tokens cost linear time).
  std::uint64_t rescanned_bytes = 0;
};

// Parses the file at source_path, writing the listing with its diagnostics to listing_path.
// Returns a TrcParseCode; on success out holds the tree and the MAP path.
int TrcParseFile(const std::string& source_path, const std::string& listing_path, TrcParseOutput& out,
                 const TrcParseOptions& options = {});

// Parses text held in memory; the listing goes to *listing. The MAP path is derived from
// "_application" only (empty without it).
int TrcParseText(std::string_view text, std::string& listing, TrcParseOutput& out, const TrcParseOptions& options = {});

// The MAP path of a file without "_application": the extension is replaced by ".map".
std::string TrcDefaultMapPath(std::string_view source_path);

}  // namespace zpr::trc
