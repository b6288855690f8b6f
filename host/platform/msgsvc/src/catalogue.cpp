// The English texts of the service, by (module, code). Module 72 is the test manager server;
// module 0 carries the board-access library's codes plus 10000.
#include <map>
#include <mutex>
#include <utility>

#include "state.hpp"

namespace zpr::msgsvc {
namespace {

using Key = std::pair<std::int32_t, std::int64_t>;

// Builds the starting table. The marks %1 to %9 in a text are places for parameters, which
// formatMessageText fills in; a text may use them in whatever order its wording needs.
std::map<Key, std::string> seeded() {
  std::map<Key, std::string> c;
  // Binds module 72, so that the list below gives codes alone. The assignment through operator[]
  // means that a code entered twice would silently keep the later text.
  auto m72 = [&](std::int64_t code, const char* text) { c[{72, code}] = text; };
  m72(3, "Zephrun Manager Server started.");
  m72(4, "Board connected.");
  m72(6, "GetBoard called for the board '%1'.");
  m72(7, "New board object created for '%1'.");
  m72(10, "Connecting to the board '%1'.");
  m72(11, "The engine handle '%1' cannot be opened.");
  m72(13, "The board name or type '%1' is not supported.");
  m72(14, "Tracing of the Zephrun Manager Server is on.");
  m72(15, "The board '%1' was not found: no board of that name runs on this machine or answers on the network "
          "(no usable connection type). Start the board, or check its name.");
  m72(16, "Hardware connect of '%1'.");
  m72(17, "Host application '%1' registered with index %2.");
  m72(18, "The registration of the host application '%1' was refused.");
  m72(19, "The Zephrun engine was not found on the board '%1'.");
  m72(20, "The application on the board '%1' is consistent.");
  m72(21, "The board is not running.");
  m72(22, "The board '%1' is not ready.");
  m72(23, "Host application '%1' with index %2 unregistered.");
  m72(24, "The application on the board '%1' (board index %2) is no longer valid.");
  // Sequences.
  m72(8, "Creating the sequence collection of the board '%1'.");
  m72(9, "Creating a sequence on the board '%1': %2");
  m72(25, "Adding the sequence %1 of the board '%2'.");
  m72(29, "The standard output of a sequence gave the warning %1.");
  m72(34, "The standard output of a sequence gave the warning %1.");
  m72(35, "The standard output of a sequence cannot be read.");
  m72(39, "Making the variable description '%1'.");
  m72(40, "The engine cannot be initialised.");
  m72(41, "Initialising the engine of the board '%1' with the %2.");
  m72(42, "The engine of the board '%1' is initialised.");
  m72(43, "The variable manager failed to write '%1': %2");
  // The value comes before the type here although it is the second parameter: with "INT" and "5"
  // the text is "Converting '5' into 'INT'."
  m72(44, "Converting '%2' into '%1'.");
  m72(45, "'%2' converted into '%1'.");
  m72(50, "Sequence '%1' (%2) added.");
  m72(54, "The sequence '%1' ended with an exception: %2");
  m72(55, "Removing the sequence '%1' from the board '%2'.");
  m72(56, "The sequence '%1' was removed from the board '%2'.");
  m72(58, "Sequence '%1': %2.");
  m72(63, "The engine of the board '%1' created no sequence and reported no error (%2).");
  m72(96, "The client connected to a sequence has gone; its connection was dropped.");
  m72(26, "The host call of the sequence '%1' has no connected client.");
  // Codes 31, 48 and 49 have no wording of their own, so the parameters make up the whole message.
  m72(31, "%1 %2");
  m72(36, "The file '%1' cannot be opened: %2");
  m72(47, "Error code %1.");
  m72(48, "%1 %2");
  m72(49, "%1");
  m72(67, "The object '%1' (id %2) is no longer valid.");
  m72(68, "The message loop of the Zephrun Manager Server started.");
  m72(70, "The file '%1' is no compiled archive: its name must end in '%2'.");
  m72(74, "Hardware connect of '%1' over %2.");
  m72(76, "The registry entry '%1' below the entry at %2 was not found on the board.");
  m72(77, "A host call of the sequence '%1' is still being executed; the new request is refused.");
  m72(79, "Host call of the sequence '%1' submitted.");
  m72(80, "Host call reply for the sequence '%1' written.");
  m72(81, "The host call of the sequence '%1' failed: %2");
  m72(83, "Host call request read for the sequence %1.");
  m72(85, "The host call result of the sequence '%1' is available.");
  m72(88, "The archive signing component cannot be created (%1).");
  m72(89, "Signing the archive '%1'.");
  m72(91, "Signing the archive '%1' failed: %2");
  m72(92, "The signature of the archive '%1' is not valid: %2");
  m72(93, "The engine on the board has version %1; version %2 is expected.");
  m72(95, "Zephrun Manager Server version %1.");
  m72(98, "The Python version of the archive '%1' cannot be read: %2");
  m72(100, "Variable '%2' added on the board '%1'.");
  m72(101, "Force Shutdown was chosen in the tray menu.");
  m72(102, "There are no liveness words for the board type '%1'.");
  m72(103, "The exception flag is set on the board (%1).");
  m72(104, "The data stream cannot be initialised. %1");
  m72(105, "The data stream cannot be stopped. %1");
  m72(106, "The data stream cannot be started. %1");
  m72(108, "The platform '%1' was not found.");
  m72(109, "The board '%1' was not found on the platform '%2'.");
  m72(110, "Platform '%1' found.");
  m72(111, "The platform manager failed to list the platforms: %1");
  m72(112, "Starting the data streams of the sequence '%1'.");
  m72(113, "Loading the data streams of the sequence '%1'.");
  m72(114, "Stopping the data streams of the sequence '%1'.");
  m72(115, "Data stream '%1' from the file '%2' initialised.");
  m72(116, "Data stream '%1' started.");
  m72(117, "Data stream '%1' stopped.");
  m72(119, "The data streaming object of the sequence '%1' cannot be created (%2).");
  m72(120, "The data streaming object cannot be created; trying again.");
  m72(128, "The data streaming server '%1' cannot be started: %2");
  m72(130, "IRTBoard.Reserved is not implemented.");
  m72(131, "The board is locked by the application '%1' (index %2).");
  m72(132, "The Python interpreter of the server cannot be created.");
  m72(133, "The Python interpreter of the server cannot be initialised.");
  m72(134, "Debugging of data streaming is on.");
  m72(135, "The registration '%2' of the host application on the board '%1' was lost.");
  m72(136, "The platform manager failed to read the application stamp: %1");
  m72(140, "The variable '%1' has the data type %2, whose value cannot be moved as a number.");
  m72(141, "The value %2 does not fit the data type of the variable '%1'.");
  return c;
}

// The mutex guards the texts because setCatalogueText may change them while other threads look
// texts up.
struct Catalogue {
  std::mutex mutex;
  std::map<Key, std::string> texts = seeded();
};
Catalogue& catalogue() {
  // Built on the first call, and once only even when threads race for it, so the table is ready
  // for whichever caller comes first.
  static Catalogue c;
  return c;
}

// Texts of whole ranges of codes.
std::string rangeText(std::int32_t module, std::int64_t code) {
  const std::string n = std::to_string(code);
  // Takes the offset of 10000 off again for the reader: 11005 becomes "Board access library error
  // 1005." These texts have no places for parameters.
  if (module == 0 && ((code >= 11000 && code <= 11999) || (code >= 13000 && code <= 13050)))
    return "Board access library error " + std::to_string(code - 10000) + ".";
  if (module != 72) return {};
  // The texts of the module 72 ranges keep %1 and %2 for formatMessageText to fill: 2005 with the
  // one parameter "timeout" ends up as "Engine host API error 2005. timeout".
  if (code >= 2000 && code <= 2500) return "Engine host API error " + n + ". %1 %2";
  // From here on the codes come in positive and are shown with a minus sign, so 7003 reads "Host
  // message queue error -7003."
  if (code >= 7001 && code <= 7005) return "Host message queue error -" + n + ". %1 %2";
  if (code >= 8001 && code <= 8003) return "Argument serialisation error -" + n + ". %1 %2";
  if (code >= 8200 && code <= 8245) return "Zephrun engine error -" + n + ". %1 %2";
  // An empty result means that no text is known; formatMessageText relies on this to build its
  // fallback.
  return {};
}

}  // namespace

std::string catalogueText(std::int32_t module, std::int64_t code) {
  auto& c = catalogue();
  {
    std::lock_guard lock(c.mutex);
    // An exact entry wins over a range, so a text set for code 2005 replaces the general one. The
    // text is returned as a copy, which a later setCatalogueText cannot disturb.
    if (auto it = c.texts.find({module, code}); it != c.texts.end()) return it->second;
  }
  // Called after the lock is given up, since the ranges are fixed and touch no shared data.
  return rangeText(module, code);
}

// Adds or replaces one text. An empty text also hides a range text, because the entry is found
// first; formatMessageText then uses its fallback.
void setCatalogueText(std::int32_t module, std::int64_t code, std::string text) {
  auto& c = catalogue();
  std::lock_guard lock(c.mutex);
  c.texts[{module, code}] = std::move(text);
}

// Fills the pattern in a single pass from left to right. Inserted parameters are not scanned
// again, so a "%1" inside a parameter appears as it is.
std::string formatMessageText(std::int32_t module, std::int64_t code, const std::vector<std::string>& parameters) {
  std::string pattern = catalogueText(module, code);
  if (pattern.empty()) {
    pattern = "Message " + std::to_string(code) + " of module " + std::to_string(module) + ".";
    // Gives the fallback one place for each parameter, up to nine because a mark has a single
    // digit. Code 5 of module 9 with "a" and "b" becomes "Message 5 of module 9. a b".
    for (std::size_t i = 0; i < parameters.size() && i < 9; ++i) pattern += " %" + std::to_string(i + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    // Anything but a percent sign followed by 1 to 9 is copied literally, including "%0" and a
    // percent sign at the end. "%12" means parameter 1 followed by the character 2.
    if (ch == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const std::size_t k = std::size_t(pattern[i + 1] - '1');
      // The digit 1 maps to index 0. A parameter that was not given adds nothing, but its mark is
      // still skipped below.
      if (k < parameters.size()) out += parameters[k];
      ++i;
    } else {
      out += ch;
    }
  }
  // A missing parameter leaves a trailing blank behind ("%1 %2" with one text).
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace zpr::msgsvc
