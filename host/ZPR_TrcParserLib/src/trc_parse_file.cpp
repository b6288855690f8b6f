// The parse driver: opens the files, runs one parse and hands out the tree.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "trc_context.h"
#include "zpr/trc/trc_parse.h"

namespace zpr::trc {
namespace {

constexpr std::size_t kSourceBuffer = 128 * 1024;

// unique_ptr does not call its deleter for a null pointer, so a failed open needs no check here.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

int RunParse(std::FILE* input, const std::function<void(std::string_view)>& write_listing, TrcParseOutput& out,
             const TrcParseOptions& options, const StackConfig& stacks) {
  // Declared before the listing, which keeps a raw pointer to it: the listing's destructor
  // releases its charge on the tree, so the tree must still exist then.
  auto tree = std::make_shared<TrcTree>(options.memory_limit);
  Listing listing(tree.get());
  int code = kTrcParseOk;
  {
    ParseContext ctx(*tree, listing, stacks, input);
    try {
      const int result = ctx.Run();
      // A nonzero state from the context takes precedence over the parser's own result; a nonzero
      // result with state 0 becomes kTrcParseFailed.
      code = ctx.state() != 0 ? ctx.state() : result != 0 ? kTrcParseFailed : kTrcParseOk;
    } catch (const std::bad_alloc&) {
      code = kTrcParseOutOfMemory;
      listing.AddFatal(ctx.line(), "***** fatal error: out of memory");
    } catch (const std::length_error&) {
      // Standard containers throw length_error when asked to grow past their maximum size, which
      // is reported like exhausted memory.
      code = kTrcParseOutOfMemory;
      listing.AddFatal(ctx.line(), "***** fatal error: out of memory");
    } catch (const CountOverflow&) {
      code = kTrcParseCountOverflow;
      listing.AddFatal(ctx.line(), "***** fatal error: element count exceeds the 32-bit range");
    } catch (const ScannerFatal& e) {
      code = kTrcParseDiagnostics;
      listing.AddFatal(ctx.line(), std::string("***** fatal error: ") + e.what());
    }
    // Filled after a fatal error too, and read inside this block because ctx ends with it.
    out.stack_capacity = ctx.stack_capacity();
    out.rescanned_bytes = ctx.rescanned_bytes();
  }
  listing.Render(write_listing);
  // The listing is written whatever the outcome, but the tree is handed out only on success;
  // otherwise out.tree stays as the caller set it.
  if (code == kTrcParseOk) out.tree = std::move(tree);
  return code;
}

}  // namespace

// Only the last extension is replaced: "a/b.x.trc" becomes "a/b.x.map". In "v1.2/model" the search
// stops at the slash, so the dot in the directory stays and the result is "v1.2/model.map".
std::string TrcDefaultMapPath(std::string_view source_path) {
  // The extension goes, searching back from the end up to the last path separator.
  std::string path(source_path);
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '\\' || path[i] == '/') break;
    if (path[i] == '.') {
      path.resize(i);
      break;
    }
  }
  return path + ".map";
}

int TrcParseFile(const std::string& source_path, const std::string& listing_path, TrcParseOutput& out,
                 const TrcParseOptions& options) {
  out = TrcParseOutput{};
  File source(std::fopen(source_path.c_str(), "rb"));
  if (!source) return (errno == ENOENT || errno == ENOTDIR) ? kTrcParseNoSource : kTrcParseSourceUnreadable;
  struct stat st {};
  // Opening a directory for reading can succeed on POSIX systems and fail only at the first read,
  // so it is turned away here.
  if (fstat(fileno(source.get()), &st) != 0 || S_ISDIR(st.st_mode)) return kTrcParseSourceUnreadable;
  // setvbuf must come before the first read from the stream; fstat works on the descriptor and
  // does not count as one.
  std::setvbuf(source.get(), nullptr, _IOFBF, kSourceBuffer);

  // Opened only after the source passed its checks, since "w" truncates: a missing source leaves
  // an existing listing untouched.
  File listing(std::fopen(listing_path.c_str(), "w"));
  if (!listing) return kTrcParseNoListing;

  std::FILE* const to = listing.get();
  const int code = RunParse(
      source.get(), [to](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), to); }, out, options,
      StackConfig::FromEnvironment());
  if (code == kTrcParseOk) {
    const TrcHeaderRecord& h = out.tree->header();
    // HeaderText stores the application text with its double quotes, and they are passed on here;
    // the default path has none.
    out.map_path = h.has_application ? std::string(h.application) : TrcDefaultMapPath(source_path);
  }
  return code;
}

namespace {

// The stream reads straight from the caller's text, which must outlive it. Mode "r" never writes,
// which makes the const_cast acceptable. An empty view may have a null data pointer, hence the
// static byte.
File OpenText(std::string_view text) {
  static char empty = 0;
  return File(text.empty() ? fmemopen(&empty, 0, "r") : fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
}

}  // namespace

std::vector<ScannedToken> TrcScanText(std::string_view text, std::string* listing_text) {
  File input = OpenText(text);
  if (!input) throw std::runtime_error("fmemopen failed");
  TrcTree tree(TrcParseOptions{}.memory_limit);
  Listing listing;
  std::vector<ScannedToken> tokens;
  {
    ParseContext ctx(tree, listing, StackConfig{}, input.get());
    tokens = ctx.ScanAll();
  }
  if (listing_text != nullptr) *listing_text = listing.Render();
  return tokens;
}

int TrcParseText(std::string_view text, std::string& listing, TrcParseOutput& out, const TrcParseOptions& options) {
  return TrcParseTextWith(text, StackConfig::FromEnvironment(), listing, out, options);
}

int TrcParseTextWith(std::string_view text, const StackConfig& stacks, std::string& listing, TrcParseOutput& out,
                     const TrcParseOptions& options) {
  out = TrcParseOutput{};
  listing.clear();
  File input = OpenText(text);
  if (!input) return kTrcParseSourceUnreadable;
  const int code = RunParse(
      input.get(), [&listing](std::string_view piece) { listing.append(piece); }, out, options, stacks);
  // There is no source path to derive a default from, so without an application entry map_path
  // stays empty.
  if (code == kTrcParseOk && out.tree->header().has_application) {
    out.map_path = std::string(out.tree->header().application);
  }
  return code;
}

}  // namespace zpr::trc
