// Records of the engine's ONC program: their wire form word by word, the bounds a decoder
// keeps, and the send-command record built from a format and its arguments.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "VTZephrunAP/vtrpc.hpp"
#include "VTZephrunAP/vtzpr_onc.hpp"
#include "VTZephrunAP/vtzpr_types.hpp"

using namespace vtzpr::onc;

namespace {

using Words = std::vector<std::uint32_t>;

// Runs an XDR routine into a 64 KiB buffer and returns what it wrote as words in host order, so
// that tests can compare with plain numbers. XDR items take multiples of 4 bytes, which makes the
// division of the position exact.
template <class T>
Words encode(bool_t (*routine)(XDR*, T*), T* record) {
  std::vector<char> buffer(1 << 16);
  XDR x;
  xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  EXPECT_TRUE(routine(&x, record));
  Words out(xdr_getpos(&x) / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t w;
    std::memcpy(&w, buffer.data() + 4 * i, 4);
    out[i] = ntohl(w);
  }
  return out;
}

// Feeds words to a routine in network order and tells whether it accepted them. The record is
// freed either way, including arrays allocated before a failure, so callers must not read its
// pointers afterwards.
template <class T>
bool decode(bool_t (*routine)(XDR*, T*), T* record, const Words& words) {
  std::vector<std::uint32_t> wire(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) wire[i] = htonl(words[i]);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(4 * wire.size()), XDR_DECODE);
  const bool ok = routine(&x, record);
  xdr_free(reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(record));
  return ok;
}

TEST(OncRecords, ANameTravelsAsOneIntegerPerCharacterWhateverItsLength) {
  InfoReply r;
  r.state = 4;
  // Fills all but the last character, which is left as the terminating zero: the longest name that
  // still ends.
  std::memset(r.name, 'n', 255);
  std::strcpy(r.description, "d");
  r.channel = 1;
  r.priority = 9;
  const Words w = encode(xdr_InfoReply, &r);
  // State, three texts of 256, 512 and 256 characters, channel and priority, then status and error
  // count: 1029 words, however short the texts are.
  ASSERT_EQ(w.size(), 1 + 256 + 512 + 256 + 2 + 2u);
  EXPECT_EQ(w[0], 4u);
  for (int i = 1; i <= 255; ++i) ASSERT_EQ(w[i], std::uint32_t{'n'}) << i;
  EXPECT_EQ(w[256], 0u) << "the terminating zero travels too";
  EXPECT_EQ(w[257], std::uint32_t{'d'});
  EXPECT_EQ(w[258], 0u);
  EXPECT_EQ(w[1 + 256 + 512 + 256], 1u);
  EXPECT_EQ(w[1 + 256 + 512 + 256 + 1], 9u);
  EXPECT_EQ(w[w.size() - 2], 0u) << "status";
  EXPECT_EQ(w[w.size() - 1], 0u) << "an empty error list";
}

TEST(OncRecords, DataStreamBytesTravelAsIntegersAndAreBounded) {
  std::uint8_t bytes[] = {0x00, 0x7F, 0x80, 0xFF};
  DataStreamInfoReply r;
  r.length = 4;
  r.description = {4, bytes};
  r.tail.status = -3;
  const Words w = encode(xdr_DataStreamInfoReply, &r);
  // The length field comes first, then the array's own count, then one word per byte. 0x80 and
  // 0xFF travel without sign extension, while the status -3 does become 0xFFFFFFFD.
  EXPECT_EQ(w, (Words{4, 4, 0x00, 0x7F, 0x80, 0xFF, 0xFFFFFFFDu, 0}));
  DataStreamInfoReply back;
  EXPECT_TRUE(decode(xdr_DataStreamInfoReply, &back, w));

  struct Case {
    const char* name;
    Words words;
  } refused[] = {
      {"byte array beyond its bound", {4, DescriptionMax + 1}},
      {"error list beyond its bound", {4, 0, 0, ErrorListMax + 1}},
      {"byte array longer than the message", {4, 3, 1, 2}},
  };
  // The words are length, byte count, bytes, status and error count. The third case announces
  // three bytes but carries two.
  for (const Case& c : refused) {
    DataStreamInfoReply d;
    EXPECT_FALSE(decode(xdr_DataStreamInfoReply, &d, c.words)) << c.name;
  }
}

TEST(OncRecords, ProcedureArguments) {
  char archive[] = "a.bcg", description[] = "xy";
  std::uint8_t pickled[] = {0x80, 0x02, 0x29};
  // Unlike the reply texts, these strings travel packed: a length, then four characters a word,
  // padded with zeros. "a.bcg" gives 5, 0x612E6263 and 0x67000000.
  CreateArgs create{archive, archive, description, 1, 7, {3, pickled}};
  EXPECT_EQ(encode(xdr_CreateArgs, &create),
            (Words{5, 0x612E6263, 0x67000000, 5, 0x612E6263, 0x67000000, 2, 0x78790000, 1, 7, 3, 0x80022900}));
  CommandArgs command{1, 1, 7, {0, nullptr}};
  EXPECT_EQ(encode(xdr_CommandArgs, &command), (Words{1, 1, 7, 0}));
  WriteDynvarArgs write{0x27FF8000, 1.0};
  EXPECT_EQ(encode(xdr_WriteDynvarArgs, &write), (Words{0x27FF8000, 0x3FF00000, 0}));
}

// Turns a call with variable arguments into the va_list that commandArgs takes. The result is held
// in a variable so that va_end runs before the return.
int build(CommandArgs* out, std::uint32_t sequence, int command, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = commandArgs(sequence, command, format, ap, out);
  va_end(ap);
  return r;
}

TEST(OncRecords, SendCommandRecordFromFormatAndArguments) {
  // The all-ones sequence makes a command global; any other value is stored as the target itself.
  // Of the global commands here only remove has a target, taken from its %d argument.
  constexpr std::uint32_t kGlobal = 0xFFFFFFFFu, kSequence = 0x27FF2000;
  unsigned char pickled[] = {1, 2, 3};
  const byte_array_t block{3, pickled}, empty{0, nullptr};
  struct Case {
    const char* name;
    int result;
    CommandArgs expected;
    CommandArgs got;
  } cases[] = {
      {"remove names its sequence", 0, {1, RT_GL_COMMAND_REMOVE, 7, {0, nullptr}}, {}},
      {"remove without a leading %d", VTRPC_BAD_FORMAT, {}, {}},
      {"another global command", 0, {1, RT_GL_COMMAND_STOP, 0, {0, nullptr}}, {}},
      {"a global command with a block", VTRPC_BAD_FORMAT, {}, {}},
      {"run with its block", 0, {0, RT_SEQ_COMMAND_RUN, kSequence, {3, pickled}}, {}},
      {"run with an empty block", 0, {0, RT_SEQ_COMMAND_RUN, kSequence, {0, nullptr}}, {}},
      {"stop with a block", VTRPC_BAD_FORMAT, {}, {}},
      {"stop without a format", 0, {0, RT_SEQ_COMMAND_STOP, kSequence, {0, nullptr}}, {}},
      {"run with a length but no bytes", VTRPC_BAD_FORMAT, {}, {}},
  };
  // Results pair with the cases by position, so a new case needs its call at the same place here.
  const int results[] = {
      build(&cases[0].got, kGlobal, RT_GL_COMMAND_REMOVE, "%d", 7),
      build(&cases[1].got, kGlobal, RT_GL_COMMAND_REMOVE, "%u", 7u),
      build(&cases[2].got, kGlobal, RT_GL_COMMAND_STOP, ""),
      build(&cases[3].got, kGlobal, RT_GL_COMMAND_STOP, "%r", block),
      build(&cases[4].got, kSequence, RT_SEQ_COMMAND_RUN, "%r", block),
      build(&cases[5].got, kSequence, RT_SEQ_COMMAND_RUN, "%r", empty),
      build(&cases[6].got, kSequence, RT_SEQ_COMMAND_STOP, "%r", block),
      build(&cases[7].got, kSequence, RT_SEQ_COMMAND_STOP, nullptr),
      build(&cases[8].got, kSequence, RT_SEQ_COMMAND_RUN, "%r", byte_array_t{3, nullptr}),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(results[i], c.result) << c.name;
    if (c.result != 0) continue;
    EXPECT_EQ(c.got.global, c.expected.global) << c.name;
    EXPECT_EQ(c.got.command, c.expected.command) << c.name;
    EXPECT_EQ(c.got.target, c.expected.target) << c.name;
    EXPECT_EQ(c.got.arguments.length, c.expected.arguments.length) << c.name;
    // Compares pointers, not contents: the record refers to the caller's block without copying it,
    // so the block has to outlive the record.
    EXPECT_EQ(c.got.arguments.data, c.expected.arguments.data) << c.name;
  }
}

}  // namespace
