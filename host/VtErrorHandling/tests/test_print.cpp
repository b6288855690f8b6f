// Composition and printing: placeholder expansion, the console forms and the HTML log row.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Composition.h"
#include "VtErrorHandling/VtCMessage.h"

namespace {

using vterr::detail::expandText;

// Values are grouped by type, not by their place in the text. Each descriptor takes the next value
// of its own type: "%s%d%s" with 4, "A" and "B" makes placeholder 1 "A", 2 "4" and 3 "B".
struct Values {
  std::vector<long> ints;
  std::vector<double> floats;
  std::vector<const char*> strings;
};

void addValues(VtCMessage& m, const Values& v) {
  for (long i : v.ints) m.addAdditionalParameter(i);
  for (double d : v.floats) m.addAdditionalParameter(d);
  for (const char* s : v.strings) m.addAdditionalParameter(s);
}

TEST(Expansion, PlaceholdersTable) {
  // Twelve descriptors make "%12" a real two-digit placeholder. With a single descriptor, "%10" is
  // read as placeholder 1 followed by a plain 0.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "%d";
  // The text refers by number to the descriptors in list. In "%1%%1" with 42, the first part gives
  // 42, "%%" gives a percent sign and the last 1 is plain text. A refused "%.*s" takes no string,
  // so a "%s" after it still gets the first one.
  struct Case {
    const char* text;
    std::string list;
    Values values;
    std::string expected;
  } cases[] = {
      {"%3 (Torlib SubModule %1 MessageID %2)", "%i%i%s", {{5, 17}, {}, {"T"}}, "T (Torlib SubModule 5 MessageID 17)"},
      {"b=%2 a=%1", "%d%d", {{3, 7}, {}, {}}, "b=7 a=3"},
      {"%3-%2-%1", "%s%d%s", {{4}, {}, {"A", "B"}}, "B-4-A"},
      {"[%1] [%2]", "%08X%d", {{255}, {}, {}}, "[000000FF] [0]"},  // never stored: 0
      {"%1|%2|%3", "%d%f%s", {{}, {}, {}}, "0|0.000000|"},
      {"%1%%1 and %%", "%d", {{42}, {}, {}}, "42%1 and %"},
      {"%010 items", "%d", {{3}, {}, {}}, "30 items"},
      {"%10 items", "%d", {{3}, {}, {}}, "30 items"},  // no descriptor 10: placeholder 1, then 0
      {"%12", twelve, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}, {}}, "12"},
      {"%5 %0 %x %", "%d%d", {{1, 2}, {}, {}}, "%5 %0 %x %"},
      {"%1", "%u", {{-1}, {}, {}}, "4294967295"},
      {"%1", "%ld", {{-3}, {}, {}}, "-3"},
      {"%1", "%5.2f", {{}, {3.14159}, {}}, " 3.14"},
      {"%1!", "%-6s", {{}, {}, {"ab"}}, "ab!"},  // a string's width is not applied
      // Descriptors that cannot be formatted safely print nothing.
      {"%1|%2|%3|%4|%5", "%*d%n%999999999d%.*s%s", {{5, 6}, {}, {"a", "s"}}, "||||a"},
      {"plain", "", {}, "plain"},
      {"100%% plain", "", {}, "100% plain"},
      {"", "", {}, "< no error description or additional data available >"},
      {"", "%d", {{1}, {}, {}}, "< invalid message composition: format string is present, but no error text! >"},
      {"plain",
       "%%",
       {},
       "< invalid message composition: format string and error text are present, but the format string contains no format descriptors! >"},
  };
  for (const Case& c : cases) {
    // Room for the twelve integers of the longest row.
    VtCMessage m(12, 300, nullptr);
    addValues(m, c.values);
    EXPECT_EQ(expandText(m, c.text, c.list.c_str(), false), c.expected) << c.text << " / " << c.list;
  }
  VtCMessage m(4, 300, nullptr);
  // A null text or list gives an empty result, whereas empty strings in the table give one of the
  // explanatory messages.
  EXPECT_EQ(expandText(m, nullptr, "%d", false), "");
  EXPECT_EQ(expandText(m, "x", nullptr, false), "");
}

TEST(Expansion, WrapsAtTheFirstSpaceBeyondColumn70) {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "abcdefghi ";
  VtCMessage m(4, 300, nullptr);
  m.addAdditionalParameter(s.c_str());
  // The text has a space at indexes 9, 19 and so on. The one at 69 is too early, so the line
  // breaks at 79: that space is replaced by a newline and four blanks, and the text goes on from
  // 80.
  EXPECT_EQ(expandText(m, "%1", "%s", true), s.substr(0, 79) + "\n    " + s.substr(80));
  EXPECT_EQ(expandText(m, "%1", "%s", false), s);

  // Numbers count for 8 columns, whatever their length.
  VtCMessage n(12, 300, nullptr);
  // Nine numbers count as 9 * 8 = 72 columns, already past 70, so the first space breaks the line
  // although only nine digits were printed.
  for (int i = 0; i < 9; ++i) n.addAdditionalParameter(i);
  const std::string out = expandText(n, "%1%2%3%4%5%6%7%8%9 x y", "%d%d%d%d%d%d%d%d%d", true);
  EXPECT_EQ(out, "012345678\n    x y");
}

TEST(ParameterAsString, FormattedWithItsDescriptor) {
  VtCMessage m(4, 300, nullptr);
  // Starts with other text, so an empty string afterwards shows that the call wrote to the buffer.
  char buf[32] = "junk";
  m.getAdditionalParameterAsString(1, buf, sizeof buf);
  EXPECT_STREQ(buf, "") << "no parameters at all";
  m.setErrorString("%d%5.2f%-4s%*d");
  m.addAdditionalParameter(1);
  m.addAdditionalParameter(3.14159);
  m.addAdditionalParameter("ab");
  m.getAdditionalParameterAsString(2, buf, sizeof buf);
  EXPECT_STREQ(buf, " 3.14");
  // A size of 3 leaves two characters and the terminator, so " 3.14" is cut to " 3".
  m.getAdditionalParameterAsString(2, buf, 3);
  EXPECT_STREQ(buf, " 3");
  // Here the width of "%-4s" is applied and pads "ab" to four characters, unlike in expandText.
  m.getAdditionalParameterAsString(3, buf, sizeof buf);
  EXPECT_STREQ(buf, "ab  ");
  // Numbers count from 1: 0 lies before the first descriptor, 4 is the refused "%*d" and 5 lies
  // past the last.
  for (unsigned long n : {0ul, 4ul, 5ul}) {
    std::strcpy(buf, "junk");
    m.getAdditionalParameterAsString(n, buf, sizeof buf);
    EXPECT_STREQ(buf, "") << n;
  }
}

// The version report of the message reader, as a reader in another process would print it.
void versionReport(VtCMessage& m) {
  m.setMessageType(VtCMessage::Error);
  // No host text is set in this function, so the sentence expected in the output must be supplied
  // by the printing code; the three integers fill its placeholders.
  m.setErrorCode(0x101000);
  m.setOriginNode(2);
  // 176470588 * 8.5 ns is 1499999998 ns, which rounds to the 1.500 in the output.
  m.setTimeStamp(176470588);  // 1.5 s at 8.5 ns a tick
  m.setMainModuleNumber(128);
  m.setSubModuleNumber(2);
  m.setFunctionName("VtCMessage::deSerialize");
  m.setLineNumber(1439);
  m.setErrorString("%08X%08X%08x");
  m.addAdditionalParameter(0x0012ABCD);
  m.addAdditionalParameter(1);
  m.addAdditionalParameter(2);
}

// Printed records of this kind show "(MessageModule wrapper)", and neither the error code nor the
// function name set here appears. The caller's text becomes placeholder 3 and so comes first.
void hostMessage(VtCMessage& m, std::uint32_t type, const char* text) {
  m.setMessageType(type);
  m.setErrorCode(0x100800);
  m.setMainModuleNumber(128);
  m.setSubModuleNumber(2);
  m.setFunctionName("msg_info_printf");
  m.setLineNumber(40);
  m.setHostErrorString("%3 (Torlib SubModule %1 MessageID %2)");
  m.setErrorString("%i%i%s");
  m.addAdditionalParameter(5);
  m.addAdditionalParameter(17);
  m.addAdditionalParameter(text);
}

// print chooses its form by the stream it is given, so standard output needs a real capture and
// cannot be replaced by a memory stream.
std::string printToStdout(const VtCMessage& m) {
  testing::internal::CaptureStdout();
  m.print(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string printToStream(const VtCMessage& m) {
  char* data = nullptr;
  std::size_t size = 0;
  // data and size are reliable only after the stream is flushed or closed, hence the fclose before
  // the copy. The buffer then belongs to the caller, who must free it.
  FILE* f = open_memstream(&data, &size);
  m.print(f);
  std::fclose(f);
  std::string out(data, size);
  std::free(data);
  return out;
}

TEST(Print, OneLineForm) {
  VtCMessage report(4, 300, nullptr);
  versionReport(report);
  EXPECT_EQ(
      printToStdout(report),
      "ERROR , 0x00101000, node 2, time 1.500 sec., module 128/2, in VtCMessage::deSerialize():1439\n"
      "Could not deserialize message from buffer at 0012ABCD: Version mismatch: should be 00000001, is 00000002\n");

  VtCMessage info(4, 300, nullptr);
  hostMessage(info, VtCMessage::Info, "Board started");
  EXPECT_EQ(printToStdout(info),
            "INFO (MessageModule wrapper), module 128/2\nBoard started (Torlib SubModule 5 MessageID 17)\n");

  // With no error code, function or line set, the heading falls back to "(user)" and "fcn/line
  // n/a".
  VtCMessage user(4, 300, nullptr);
  user.setMessageType(VtCMessage::Warning);
  user.setHostErrorString("disk %1%% full");
  user.setErrorString("%d");
  user.addAdditionalParameter(93);
  EXPECT_EQ(printToStdout(user), "WARNING (user) , fcn/line n/a\ndisk 93% full\n");

  VtCMessage odd(4, 300, nullptr);
  // Type 7 has no name, so the heading starts directly with the comma; the line number was never
  // set and prints as 0.
  odd.setMessageType(7);
  odd.setErrorCode(0x12000001);
  odd.setFunctionName("f");
  odd.setHostErrorString("no text registered");
  EXPECT_EQ(printToStdout(odd), ", 0x12000001, in f():0\nno text registered\n");
}

TEST(Print, VerboseBlockOnlyOnStandardOutput) {
  VtCMessage report(4, 300, nullptr);
  versionReport(report);
  report.addAdditionalParameter("s1");
  // The block lists the parameters by type, each formatted with its own descriptor, while the
  // format string itself is printed unexpanded. The final "%*d" gets no line.
  report.setErrorString("%08X%08X%08x%s%5.1f%*d");
  // 2.25 is exact in binary, so "%5.1f" meets a tie and rounds to the even digit, giving 2.2.
  report.addAdditionalParameter(2.25);
  // This setting is global. It is put back before the checks so that later tests see the normal
  // form.
  VtNErrorManager::UseOldDisplayFormat = 1;
  const std::string block = printToStdout(report);
  const std::string row = printToStream(report);
  VtNErrorManager::UseOldDisplayFormat = 0;
  EXPECT_EQ(block,
            "------- Message -------\nMessage Type: 3\nError Code: 0x101000\nLine number: 1439\n"
            "Function name: VtCMessage::deSerialize\nTimeStamp: 176470588\n"
            "User error message / Format string: %08X%08X%08x%s%5.1f%*d\nMain module number: 128\n"
            "Sub module number: 2\nOrigin node ID: 2\nHost error message:  \n"
            "Additional int parameter #1: 0012ABCD\nAdditional int parameter #2: 00000001\n"
            "Additional int parameter #3: 00000002\nAdditional string #1: s1\n"
            "Additional float parameter #1:   2.2\n");
  // rfind with position 0 tests only the start of the string.
  EXPECT_EQ(row.rfind("<tr bgcolor=", 0), 0u) << "any other stream gets a row";
}

// Cuts off the first line, whose colour changes from row to row, so that the rest can be compared
// exactly.
std::string withoutRowStart(const std::string& row) { return row.substr(row.find('\n') + 1); }

TEST(Print, HtmlRows) {
  VtCMessage report(4, 300, nullptr);
  versionReport(report);
  const std::string first = printToStream(report);
  const std::string second = printToStream(report);
  const std::string blue = "<tr bgcolor='lightblue'>\n", grey = "<tr bgcolor='lightgrey'>\n";
  // Rows printed by earlier tests may have moved the colour on, so either order is accepted as
  // long as the two differ.
  EXPECT_TRUE((first.rfind(blue, 0) == 0 && second.rfind(grey, 0) == 0) ||
              (first.rfind(grey, 0) == 0 && second.rfind(blue, 0) == 0))
      << "row colours alternate";
  const std::string body =
      "<td width='75' bgcolor='red'>Error</td><td>2</td>\n<td>0x00101000</td>\n"
      "<td>VtCMessage::deSerialize:1439</td>\n<td>1.500</td>\n<td>Main 128, Sub 2</td>\n"
      "<td>Could not deserialize message from buffer at 0012ABCD: Version mismatch: should be 00000001, is "
      "00000002</td>\n";
  EXPECT_EQ(withoutRowStart(first), body);
  EXPECT_EQ(withoutRowStart(second), body);

  // These 38 characters and seven times " word" make 73, so the break falls at the next space.
  // Wrapping thus counts the raw text: the longer escaped form would have broken earlier.
  std::string longText = "<script>alert('x')</script> & \"quoted\"";
  while (longText.size() < 90) longText += " word";
  VtCMessage info(4, 300, nullptr);
  hostMessage(info, VtCMessage::Info, longText.c_str());
  EXPECT_EQ(
      withoutRowStart(printToStream(info)),
      "<td width='75' bgcolor='lightgreen'>Info</td><td>(not available)</td>\n"
      "<td>(MessageModule wrapper)</td>\n<td>(not available)</td>\n<td>(not available)</td>\n"
      "<td>Torlib SubModule 5<br>Torlib Error No. 17</td>\n"
      "<td>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;quoted&quot; word word word word word word word"
      "\n    word word word word</td>\n");

  VtCMessage user(4, 300, nullptr);
  // A type without a name gives a plain cell without a background colour.
  user.setMessageType(9);
  user.setFunctionName("op<T>");
  user.setLineNumber(3);
  user.setMainModuleNumber(128);
  // Both the host text and the inserted parameter contain markup, and both must come out escaped,
  // so escaping only one of them would fail here.
  user.setHostErrorString("<b>%1</b>");
  user.setErrorString("%s");
  user.addAdditionalParameter("a<b");
  EXPECT_EQ(withoutRowStart(printToStream(user)),
            "<td>(not available)</td>\n<td>(User)</td>\n<td>op&lt;T&gt;:3</td>\n<td>(not available)</td>\n"
            "<td>(not available)</td>\n<td>&lt;b&gt;a&lt;b&lt;/b&gt;</td>\n");
}

TEST(Print, IncompleteRecordPrintsNothing) {
  // The count is 2^40 - 1 parameters, far more than can be allocated. Printing such a record must
  // write nothing at all, not even the start of a row.
  VtCMessage broken(0xFFFFFFFFFFul, 300, nullptr);
  EXPECT_EQ(printToStdout(broken), "");
  EXPECT_EQ(printToStream(broken), "");
}

}  // namespace
