/*
 * Looks up the error texts by number and fills in their arguments. formatText takes its format
 * from storedText, measures the result, then prints it into a buffer of that size. The table is
 * constant, so the lookup shares no changing state between threads.
 */
#include "StringTable.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace zprds {

namespace {
struct Entry {
  int id;
  const char* text;
};
// The placeholders fix the order and types a caller must pass: 108 takes an int and then a string,
// 130 the value before the parameter name. Changing a text's placeholders means changing its
// callers too. Numbers may have gaps, since the search compares ids and does not index by them.
constexpr Entry kTable[] = {
    {101,
     "\"The difference between consecutive values (entry '%d' and '%d') of the '%s' variable must be greater than "
     "or equal to the model's step size.\""},
    {102, "\"An error occurred while opening the '%s' MAT file.\""},
    {103, "\"An error occurred while closing the '%s' MAT file.\""},
    {104,
     "\"An error occurred while getting an array value for the '%s' variable from file '%s'. Possible reason: A "
     "variable with this name does not exist.\""},
    {105, "\"Variable '%s' is not the same length as the '%s' time variable.\""},
    {106, "\"Memory allocation for values of '%s' variable failed.\""},
    {107, "\"Variable '%s' is not of a valid data type. Refer to Vantor Guidepost for supported data types.\""},
    {108, "\"An error occurred while sending a message. Error code: '%d', data stream: '%s'.\""},
    {109, "\"The data streaming server for '%s' was stopped.\""},
    {110, "\"The data streaming server did not start sending data.\""},
    {112, "\"No valid pipe address.\""},
    {113, "\"Could not open pipe. Error code: '%d'.\""},
    {114, "\"The file type '%s' of the '%s' file is not supported.\""},
    {115, "\"Data streaming could not be started.\""},
    {116, "\"Data streaming thread could not be created.\""},
    {118, "\"Data streaming information could not be unpickled.\""},
    {120, "\"Unable to get the data set length.\""},
    {121, "\"Unable to get the data set size.\""},
    {122, "\"Memory allocation for pipe buffer failed.\""},
    {123, "\"Memory allocation for message buffer failed.\""},
    {125, "\"Datastream '%s' on real-time platform finished.\""},
    {128,
     "\"Error: The time stamps in entries '%d' and '%d' of the '%s' variable refer to the same model step in the "
     "specified epsilon neighborhood.\""},
    {129, "\"An error occurred while getting a MAT file vector name.\""},
    {130, "\"An error occurred while getting a datastream information. Invalid value '%s' of parameter '%s'.\""},
    {131, "Connecting to ZPRRPCClient failed. Error code: '%d'."},
    {132, "\"Data streaming could not be initialized.\""},
};
}  // namespace

// The first match wins, so a second entry with the same id would never be reached. The result is
// never null and points to static storage, so nobody frees it.
const char* storedText(int id) {
  for (const Entry& e : kTable)
    if (e.id == id) return e.text;
  return "";
}

std::string formatText(int id, ...) {
  const char* format = storedText(id);
  va_list args;
  va_start(args, id);
  // vsnprintf uses up the list it is given, so the measuring pass works on a copy and leaves args
  // for the real one.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // One more than n for the terminator: text 112 has 24 characters with its quotes and gets 25
  // bytes. An unknown id or a failed measurement gets a single zero byte.
  std::vector<char> text(n > 0 ? n + 1 : 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  return text.data();
}

}  // namespace zprds
