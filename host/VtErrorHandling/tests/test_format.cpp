// Format conversion: template and conversion list, descriptor grammar, taking arguments.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "FormatDescriptor.h"
#include "VtErrorHandling/VtCMessage.h"
#include "VtErrorHandling/VtMessageFormat.h"

namespace {

// Both overloads, the one filling strings and the one filling raw buffers, must give the same
// result for each case.
TEST(ConvertFormat, TemplateAndConversionList) {
  struct Case {
    const char* format;
    const char* tmpl;
    const char* list;
  } cases[] = {
      {"Board %d: file '%s' is %4.1f%% full", "Board %1: file '%2' is %3%% full", "%d%s%4.1f"},
      {"100%% sure", "100%% sure", ""},
      {"%d%%", "%1%%", "%d"},
      {"50%%1 and 50%%d", "50%%1 and 50%%d", ""},  // a literal percent stays literal
      {"%d0 items", "%010 items", "%d"},           // placeholder 1, then the digit
      {"value %08X", "value %1", "%08X"},
      {"%4.3f s", "%1 s", "%4.3f"},
      {"%ld and %lu", "%1 and %2", "%ld%lu"},
      {"% d", "% d", ""},
      {"ends with %", "ends with %", ""},
      {"%5 apples", "%1 apples", "%5"},  // no conversion character: ends at the space
      {"%s%s", "%1%2", "%s%s"},
      {"%zzz%d", "%1%2", "%zzz%d"},
      {"%*d", "%1", "%*d"},  // kept here, refused when printed
  };
  for (const Case& c : cases) {
    std::string tmpl, list;
    ASSERT_TRUE(convertFormatString(c.format, tmpl, list)) << c.format;
    EXPECT_EQ(tmpl, c.tmpl) << c.format;
    EXPECT_EQ(list, c.list) << c.format;

    const std::size_t len = std::strlen(c.format);
    // The template can outgrow the format: "%d0" becomes "%010", one character more. It therefore
    // needs the extra slack, while the list holds only pieces of the format and fits in its length
    // plus the terminator.
    std::string rawTemplate(len + VtNMessageFormat::TemplateSlack, '\0');
    std::string rawList(len + 1, '\0');
    ASSERT_TRUE(convertFormatString(c.format, rawTemplate.data(), rawList.data()));
    EXPECT_STREQ(rawTemplate.c_str(), c.tmpl);
    EXPECT_STREQ(rawList.c_str(), c.list);
  }
  std::string tmpl, list;
  // An empty format is refused, unlike a text without descriptors, which converts to itself with
  // an empty list. Null input and a null output buffer are refused too.
  EXPECT_FALSE(convertFormatString("", tmpl, list));
  EXPECT_FALSE(convertFormatString(nullptr, tmpl, list));
  char buf[8] = {};
  EXPECT_FALSE(convertFormatString("%d", nullptr, buf));
}

TEST(ConvertFormat, NinetyNinePlaceholdersFitTheTemplateBuffer) {
  // Worst case for the template's length: every descriptor followed by a digit.
  std::string format;
  // Each "%d7" grows from three characters to four, such as "%017", so 297 characters become 396.
  // The slack must be more than 99 for the check below to hold.
  for (int i = 0; i < 99; ++i) format += "%d7";
  const std::size_t len = format.size();
  std::string rawTemplate(len + VtNMessageFormat::TemplateSlack, '\0');
  std::string rawList(len + 1, '\0');
  ASSERT_TRUE(convertFormatString(format.c_str(), rawTemplate.data(), rawList.data()));
  EXPECT_LT(std::strlen(rawTemplate.c_str()), len + VtNMessageFormat::TemplateSlack);
  // The leading zero keeps the number apart from the text: "%017" is placeholder 01 followed by
  // the digit 7, where "%17" would read as placeholder 17.
  EXPECT_EQ(std::string(rawTemplate.c_str()).substr(0, 8), "%017%027");
  EXPECT_EQ(countFormatDescriptors(rawList.c_str()), 99u);

  std::string tmpl, list;
  // Two digits can number no more than 99 placeholders, so one further descriptor makes the
  // conversion fail.
  EXPECT_FALSE(convertFormatString((format + "%d").c_str(), tmpl, list)) << "a 100th descriptor";
}

TEST(Descriptors, CountSplitAndKinds) {
  // Each row has one byte beyond the longest descriptor for the terminator.
  char descriptors[6][VtNMessageFormat::MaxDescriptorLength + 1];
  unsigned long kinds[6];
  // "%%" is a literal percent and takes no slot, so this list has six descriptors, not seven.
  const char* list = "%d%5.2f%s%08X%lu%%%c";
  EXPECT_EQ(countFormatDescriptors(list), 6u);
  splitFormatDescriptors(6, list, descriptors, kinds);
  const char* texts[] = {"%d", "%5.2f", "%s", "%08X", "%lu", "%c"};
  // The kinds are 1 for integers, 2 for floating point, 3 for strings and 0 for what is not
  // supported, here "%c".
  const unsigned long expected[] = {1, 2, 3, 1, 1, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(descriptors[i], texts[i]);
    EXPECT_EQ(kinds[i], expected[i]) << texts[i];
  }
  // Neither a percent followed by a space nor a lone percent at the end counts as a descriptor.
  EXPECT_EQ(countFormatDescriptors("% d%"), 0u);
  EXPECT_EQ(countFormatDescriptors(""), 0u);
  EXPECT_EQ(countFormatDescriptors(nullptr), 0u);

  // At most 19 characters of a descriptor count.
  splitFormatDescriptors(1, "%0000000000000000000000d", descriptors, kinds);
  // The cut drops the conversion letter at the end, but the text stays terminated inside its row.
  EXPECT_EQ(std::strlen(descriptors[0]), 19u);
}

// The whole text must be one descriptor, so "%d:" is refused for its trailing colon. A precision
// of 99 passes and 100 does not. A repeated flag, or one that does not suit the conversion, is
// refused as well.
TEST(Descriptors, StrictGrammar) {
  struct Case {
    const char* text;
    VtNMessageFormat::Kind kind;
    const char* printable;
  } cases[] = {
      {"%d", VtNMessageFormat::Integer, "%d"},
      {"%08X", VtNMessageFormat::Integer, "%08X"},
      {"%-+5i", VtNMessageFormat::Integer, "%-+5i"},
      {"%#x", VtNMessageFormat::Integer, "%#x"},
      {"%ld", VtNMessageFormat::Integer, "%d"},  // length modifiers dropped: values are 32-bit
      {"%llu", VtNMessageFormat::Integer, "%u"},
      {"%hhx", VtNMessageFormat::Integer, "%x"},
      {"%zu", VtNMessageFormat::Integer, "%u"},
      {"%o", VtNMessageFormat::Integer, "%o"},
      {"%4.3f", VtNMessageFormat::Floating, "%4.3f"},
      {"%Lg", VtNMessageFormat::Floating, "%g"},
      {"%lf", VtNMessageFormat::Floating, "%f"},
      {"%.99E", VtNMessageFormat::Floating, "%.99E"},
      {"%s", VtNMessageFormat::String, "%s"},
      {"%-20.5s", VtNMessageFormat::String, "%-20.5s"},
      // refused: they would read arguments that are not there, write memory or make huge output
      {"%*d", VtNMessageFormat::Other, ""},
      {"%.*s", VtNMessageFormat::Other, ""},
      {"%5.*f", VtNMessageFormat::Other, ""},
      {"%n", VtNMessageFormat::Other, ""},
      {"%hn", VtNMessageFormat::Other, ""},
      {"%p", VtNMessageFormat::Other, ""},
      {"%c", VtNMessageFormat::Other, ""},
      {"%1$d", VtNMessageFormat::Other, ""},
      {"%999999999d", VtNMessageFormat::Other, ""},
      {"%.100f", VtNMessageFormat::Other, ""},
      {"%ls", VtNMessageFormat::Other, ""},
      {"%#s", VtNMessageFormat::Other, ""},
      {"%0s", VtNMessageFormat::Other, ""},
      {"%#d", VtNMessageFormat::Other, ""},
      {"%Ld", VtNMessageFormat::Other, ""},
      {"%hf", VtNMessageFormat::Other, ""},
      {"%qd", VtNMessageFormat::Other, ""},
      {"%--d", VtNMessageFormat::Other, ""},
      {"%d:", VtNMessageFormat::Other, ""},
      {"%dabc", VtNMessageFormat::Other, ""},
      {"%", VtNMessageFormat::Other, ""},
      {"%F", VtNMessageFormat::Other, ""},
  };
  for (const Case& c : cases) {
    const vterr::detail::Descriptor d = vterr::detail::parseDescriptor(c.text);
    EXPECT_EQ(d.kind, c.kind) << c.text;
    // Refused descriptors must give an empty printable text, so nothing of them can reach a printf
    // call.
    EXPECT_EQ(d.printable, c.printable) << c.text;
  }
}

// Fills a record the way a reporter does: the conversion list, then the caller's arguments.
void fill(VtCMessage& m, const char* list, ...) {
  // The list has to be set first: addAdditionalParameter reads it to learn the type of each
  // argument it takes from args.
  m.setErrorString(list);
  va_list args;
  va_start(args, list);
  m.addAdditionalParameter(args);
  va_end(args);
}

TEST(TakeArguments, ValuesLandByKind) {
  VtCMessage m(4, 300, nullptr);
  fill(m, "%d%s%4.1f%08X%s", 5, "text", 2.5, 0xFFu, "more");
  long v = 0;
  double d = 0;
  const char* s = nullptr;
  ASSERT_EQ(m.getIntegerParameterCount(), 2u);
  ASSERT_EQ(m.getStringParameterCount(), 2u);
  ASSERT_EQ(m.getFloatParameterCount(), 1u);
  // Parameters are numbered from 1 within their own kind. The value for "%08X" is the fourth
  // argument but the second integer.
  m.getAdditionalParameter(1, v);
  EXPECT_EQ(v, 5);
  m.getAdditionalParameter(2, v);
  EXPECT_EQ(v, 255);
  m.getAdditionalParameter(1, d);
  EXPECT_EQ(d, 2.5);
  m.getAdditionalParameter(2, s);
  EXPECT_STREQ(s, "more");
}

TEST(TakeArguments, LengthModifiersAndStarsTakeWhatPrintfTakes) {
  // 64-bit arguments behind "%ld"/"%lld" must not shift the ones after them.
  VtCMessage m(4, 300, nullptr);
  // The "%*d" takes both 3 and 11 and stores neither, so the last "%d" must get 12. Taking too few
  // or too small arguments here would shift each later value.
  fill(m, "%ld%lld%zu%s%*d%d", 0x1122334455667788L, -2LL, static_cast<std::size_t>(9), "after", 3, 11, 12);
  long v = 0;
  const char* s = nullptr;
  ASSERT_EQ(m.getIntegerParameterCount(), 4u) << "the '*' descriptor is taken but not stored";
  m.getAdditionalParameter(1, v);
  // Only the low 32 bits are kept: 0x1122334455667788 becomes 0x55667788.
  EXPECT_EQ(v, 0x55667788);
  m.getAdditionalParameter(2, v);
  EXPECT_EQ(v, -2);
  m.getAdditionalParameter(3, v);
  EXPECT_EQ(v, 9);
  m.getAdditionalParameter(4, v);
  EXPECT_EQ(v, 12);
  ASSERT_EQ(m.getAdditionalParameter(1, s), 0);
  EXPECT_STREQ(s, "after");
}

TEST(TakeArguments, CapacityExhaustedStillConsumes) {
  // The capacity counts per kind, so one integer and one string both fit.
  VtCMessage m(1, 300, nullptr);
  // The second integer has no room but must still be taken from the arguments, or "%s" would read
  // the 2 as a pointer.
  fill(m, "%d%d%s", 1, 2, "kept");
  long v = 0;
  const char* s = nullptr;
  EXPECT_EQ(m.getIntegerParameterCount(), 1u);
  m.getAdditionalParameter(1, v);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(m.getAdditionalParameter(1, s), 0);
  EXPECT_STREQ(s, "kept");
}

TEST(TakeArguments, RawFormatAsConversionList) {
  // A whole format used as the list (the safe pool stores it so): text between descriptors.
  VtCMessage m(4, 300, nullptr);
  // Only two arguments are passed. "%%" and "% x" must take none, since reading a third would be
  // undefined behaviour.
  fill(m, "Value %d is %s now, 100%% done % x", 7, "bad");
  long v = 0;
  const char* s = nullptr;
  EXPECT_EQ(m.getIntegerParameterCount(), 1u);
  m.getAdditionalParameter(1, v);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(m.getAdditionalParameter(1, s), 0);
  EXPECT_STREQ(s, "bad");
}

}  // namespace
