// The client's engine calls against the fake engine, on a little- and a big-endian board.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "client_fixture.hpp"
#include "pipe_sync.hpp"

using namespace zpr::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ClientObject, ConnectionAndHandleKinds) {
  privateRpcLock();
  VtZPRRPCClient client;
  EXPECT_EQ(client.connection_type(), -1);
  EXPECT_EQ(client.disconnect(), VTZPR_NO_RPC_CLIENT);
  EXPECT_EQ(client.connect(nullptr, nullptr, static_cast<hlib_connection_type>(7)), VTZPR_UNKNOWN_CONNECTION);
  EXPECT_EQ(client.connect(nullptr, nullptr, QLNET), VTZPR_ALREADY_CONNECTED);  // no host text
  EXPECT_EQ(client.connection_type(), -1);

  FakeEngineBoard board(uniqueBoardName("ko"));
  ASSERT_EQ(client.connect(nullptr, const_cast<char*>("zprtest"), BUS), 0);
  EXPECT_EQ(client.connection_type(), BUS);
  // A second connect would leave a library reference that no disconnect drops.
  EXPECT_EQ(client.connect(nullptr, const_cast<char*>("zprtest"), BUS), VTZPR_ALREADY_CONNECTED);

  int status = 1;
  rt_sequence_state state{};
  vtzpr_handle empty;
  client.vtzpr_rpc_get_sequence_state(&empty, &status, &state);
  EXPECT_EQ(status, VTZPR_WRONG_HANDLE);
  client.vtzpr_rpc_get_sequence_state(nullptr, &status, &state);
  EXPECT_EQ(status, VTZPR_WRONG_HANDLE);
  vtzpr_handle rpc;
  rpc.sequence_id = 0x20801000;
  client.vtzpr_rpc_get_sequence_state(&rpc, &status, &state);
  EXPECT_EQ(status, VTZPR_NO_RPC_CLIENT);  // a sequence served over RPC: no client on BUS
  EXPECT_EQ(client.vtzpr_pipe_send(&rpc, nullptr, 0), VTZPR_WRONG_HANDLE);

  vtzpr_handle both;
  ASSERT_EQ(client.vtzpr_pipe_open(&both, board.index(), board.globalControl()), 0);
  both.sequence_id = 1;
  client.vtzpr_rpc_get_sequence_state(&both, &status, &state);
  EXPECT_EQ(status, VTZPR_WRONG_HANDLE);
  both.sequence_id = 0;
  EXPECT_EQ(client.vtzpr_vtrpc_swap_endian_needed(&both), 0);
  mpipe_properties properties{};
  properties.in_queue.size = 99;
  client.vtzpr_fifo_get_properties(&both, &properties);
  EXPECT_EQ(properties.in_queue.size, 0u);
  // Closing twice is safe: the second close finds an empty handle.
  EXPECT_EQ(client.vtzpr_pipe_close(&both), 0);
  EXPECT_EQ(client.vtzpr_pipe_close(&both), VTZPR_WRONG_HANDLE);
  client.vtzpr_close_handle(&both);

  // Registry reads and application control belong to network boards.
  client.vtzpr_rpc_get_vcm_address(0x1600, &status, nullptr);
  EXPECT_EQ(status, VTZPR_NO_RPC_CLIENT);
  EXPECT_EQ(client.vtzpr_rpc_open_handle(0x20801000, &empty), VTZPR_NO_RPC_CLIENT);

  EXPECT_EQ(client.disconnect(), 0);
  EXPECT_EQ(client.connection_type(), -1);
  EXPECT_EQ(client.disconnect(), VTZPR_NO_RPC_CLIENT);
}

TEST(ClientObject, AFailedConnectDropsNoOtherReference) {
  privateRpcLock();
  FakeEngineBoard board(uniqueBoardName("ref"));
  VtZPRRPCClient first, second;
  ASSERT_EQ(first.connect(nullptr, const_cast<char*>("first"), BUS), 0);
  ::setenv("ZPR_VTP32_HIDE", "80", 1);  // the NET library cannot name the registration
  const int st = second.connect(nullptr, const_cast<char*>("second"), NET);
  ::unsetenv("ZPR_VTP32_HIDE");
  if (st == 0) GTEST_SKIP() << "the NET library loaded regardless";
  EXPECT_EQ(second.connection_type(), -1);
  EXPECT_EQ(second.disconnect(), VTZPR_NO_RPC_CLIENT);
  vtzpr_handle h;
  EXPECT_EQ(first.vtzpr_pipe_open(&h, board.index(), board.globalControl()), 0);
}

TEST(ClientObject, ErrorTextsFillTheBufferAndEmptyTheList) {
  // Each message composed with its module, code and parameters, one a line.
  VtCErrorListPool list(1, 200, 4, 300, 0);
  list.setError(0x5A5A0011, __LINE__, "test", "pipe %d of board '%s' refused %u bytes", 3, "ds1", 120u);
  list.setError(44, 3, "at %1 s", 0x5A5A0012, __LINE__, "test", "%.1f", 2.5);
  for (std::uint32_t i = 0; i < 150; ++i)
    list.setError(0x5A5A0020 + i, __LINE__, "test", "%-60s|%04d", "a long line to fill the buffer",
                  static_cast<int>(i));

  vtzpr_handle h;
  h.error_list = &list;
  VtZPRRPCClient client;
  auto message = std::make_unique<vtzpr_error_message>();
  std::memset(message->text, 'x', sizeof message->text);
  client.vtzpr_get_last_pipe_error(&h, message.get());
  const std::string text(message->text);
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
            "error 0x5A5A0011: pipe 3 of board 'ds1' refused 120 bytes\n"
            "module 44/3, error 0x5A5A0012: at 2.5 s\n");
  EXPECT_EQ(text.size(), 8191u);  // cut where the buffer ends
  EXPECT_EQ(list.getErrorCount(), 0u);
  client.vtzpr_get_last_pipe_error(&h, message.get());
  EXPECT_EQ(message->text[0], 0);
  client.vtzpr_get_last_rpc_error(message.get());
  EXPECT_EQ(message->text[0], 0);
  h.error_list = nullptr;
}

TEST_P(ClientTest, InitUploadsBothFiles) {
  std::string trz(130000, 0), library(5000, 0);
  for (std::size_t i = 0; i < trz.size(); ++i) trz[i] = static_cast<char>(i * 7);
  for (std::size_t i = 0; i < library.size(); ++i) library[i] = static_cast<char>(i * 3 + 1);
  const auto t = writeTestFile("model.trz", trz), l = writeTestFile("stdlib.bcg", library);
  int status = 1;
  client_.vtzpr_rpc_init(&global_, t.c_str(), l.c_str(), &status);
  EXPECT_EQ(status, 0);
  const FakeEngine::Received r = fake().received();
  EXPECT_EQ(r.inits, 1);
  EXPECT_EQ(std::string(r.trz.begin(), r.trz.end()), trz);
  EXPECT_EQ(std::string(r.library.begin(), r.library.end()), library);

  // An unknown file is found out before anything goes to the board.
  const int taken = fake().commandsTaken();
  client_.vtzpr_rpc_init(&global_, (hostRuntimeDir() / "missing.trz").c_str(), l.c_str(), &status);
  EXPECT_EQ(status, VTRPC_FILE_UNKNOWN);
  client_.vtzpr_rpc_init(&global_, nullptr, l.c_str(), &status);
  EXPECT_EQ(status, VTRPC_FILE_UNKNOWN);
  // Sizes travel as signed 32-bit words: a larger file (sparse here) can never be announced.
  const auto huge = writeTestFile("huge.bcg", "");
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 31);
  client_.vtzpr_rpc_init(&global_, t.c_str(), huge.c_str(), &status);
  EXPECT_EQ(status, MQUEUE_TOO_LARGE);
  std::filesystem::remove(huge);
  fake().waitPasses();
  EXPECT_EQ(fake().commandsTaken(), taken);
}

TEST_P(ClientTest, CreateRunAndWatchASequence) {
  fake().setManualSteps(true);
  int status = 1;
  const std::uint32_t id = create("print hello from the board\nwait\nwrite 0x00B00000 2.5\n", &status, "demo.bcg", 3);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(id & 0x20000000u, 0x20000000u);  // the registry entry's address with bit 29
  vtzpr_handle seq = control(id);

  rt_sequence_info info{};
  client_.vtzpr_rpc_get_sequence_info(&seq, &status, &info);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(info.state, static_cast<std::uint32_t>(sesNew));
  EXPECT_STREQ(info.name, "ZPRSequence_0");
  EXPECT_STREQ(info.description, "a test sequence");
  EXPECT_STREQ(info.file_name, (hostRuntimeDir() / "demo.bcg").c_str());
  EXPECT_EQ(info.channel, scPreComputation);
  EXPECT_EQ(info.priority, 3);

  unsigned char pickle[] = {0x80, 0x02, 'X', 2, 0, 0, 0, 'h', 'i', 'q', 0, '.'};
  client_.vtzpr_rpc_send_command_wrapper(&seq, RT_SEQ_COMMAND_RUN, &status, "%r", byte_array_t{sizeof pickle, pickle});
  ASSERT_EQ(status, 0);
  EXPECT_EQ(state(seq), sesRunning);
  EXPECT_EQ(fake().sequences().at(0).run_argument, Bytes(pickle, pickle + sizeof pickle));
  EXPECT_EQ(command(seq, RT_SEQ_COMMAND_RUN), -8204);  // already running

  vtzpr_handle out = open(board_->standardOut(id).value());
  unsigned char text[256];
  EXPECT_EQ(client_.vtzpr_pipe_receive(&out, text, sizeof text), MQUEUE_EMPTY_OR_FULL);
  fake().stepSequences();
  const int n = client_.vtzpr_pipe_receive(&out, text, sizeof text);
  ASSERT_EQ(n, 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 20), "hello from the board");
  fake().stepSequences(2);
  std::uint32_t words[2];
  ASSERT_EQ(hlib_read_board(board_->index(), HLIB_BUS, 0x00B00000, 2, words), 0);
  double value = 0;
  std::uint64_t bits =
      GetParam() ? (std::uint64_t{words[0]} << 32 | words[1]) : (std::uint64_t{words[1]} << 32 | words[0]);
  std::memcpy(&value, &bits, 8);
  EXPECT_EQ(value, 2.5);
  EXPECT_EQ(state(seq), sesRunning);
  fake().stepSequences();
  EXPECT_EQ(state(seq), sesTerminated);
  EXPECT_EQ(command(seq, RT_SEQ_COMMAND_PAUSE), -8204);
  EXPECT_EQ(command(seq, 99), -8205);
  EXPECT_EQ(command(global_, 77), -8201);
}

TEST_P(ClientTest, ExceptionsOfASequence) {
  fake().setManualSteps(true);
  int status = 1;
  const std::uint32_t id = create("wait\nraise ValueError: the value is bad\n", &status, "raising.bcg");
  ASSERT_EQ(status, 0);
  vtzpr_handle seq = control(id);
  ASSERT_EQ(command(seq, RT_SEQ_COMMAND_RUN, ""), 0);  // an empty format text: no argument
  fake().stepSequences(2);
  EXPECT_EQ(state(seq), sesError);
  rt_sequence_exception e{};
  client_.vtzpr_rpc_get_last_exception(&seq, &status, &e);
  ASSERT_EQ(status, 0);
  EXPECT_STREQ(e.type, "ValueError");
  EXPECT_STREQ(e.value, "the value is bad");
  EXPECT_EQ(std::string(e.traceback),
            "  File \"" + (hostRuntimeDir() / "raising.bcg").string() + "\", line 2, in MainGenerator\n");

  // An import that fails: the sequence exists, in Error, and the reply says why not.
  const std::uint32_t broken = create("importerror ImportError: No module named spam\n", &status, "broken.bcg");
  EXPECT_EQ(status, -8206);
  ASSERT_NE(broken, 0xFFFFFFFFu);
  vtzpr_handle b = control(broken);
  EXPECT_EQ(state(b), sesError);
}

TEST_P(ClientTest, RemoveThenCreateReusesTheEntry) {
  int status = 1;
  const std::uint32_t first = create("wait\n", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(command(global_, RT_GL_COMMAND_REMOVE, "%d", first), 0);
  EXPECT_EQ(command(global_, RT_GL_COMMAND_REMOVE, "%d", first), -8207);
  const std::uint32_t second = create("wait\nwait\n", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(second, first);
  const auto seqs = fake().sequences();
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(seqs[0].name, "ZPRSequence_1");
  // Bit 29 is ignored on both sides.
  EXPECT_EQ(command(global_, RT_GL_COMMAND_REMOVE, "%d", second & ~0x20000000u), 0);
}

TEST_P(ClientTest, DataStreamDescriptions) {
  int status = 1;
  const std::uint32_t id = create("datastream Engine speed\nwait\n", &status);
  ASSERT_EQ(status, 0);
  int count = -1;
  client_.vtzpr_rpc_get_number_of_data_streams(&global_, &status, id, &count);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 1);
  byte_array_t info{};
  client_.vtzpr_rpc_get_datastream_info(&global_, &status, id, 0, &info);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.bytes), info.length), "stream:Engine speed");
  std::free(info.bytes);
  client_.vtzpr_rpc_get_datastream_info(&global_, &status, id, 1, &info);
  EXPECT_EQ(status, -8213);
  std::free(info.bytes);
  client_.vtzpr_rpc_get_number_of_dynvars(&global_, &status, &count);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 0);
}

TEST_P(ClientTest, InfoRecordsOfOtherLengths) {
  int status = 1;
  const std::uint32_t id = create("wait\n", &status);
  vtzpr_handle seq = control(id);
  rt_sequence_info info{};
  fake().setInfoWords(262);
  client_.vtzpr_rpc_get_sequence_info(&seq, &status, &info);
  EXPECT_EQ(status, MQUEUE_BUFFER_TOO_SMALL);
  EXPECT_EQ(info.name[0], 0);
  EXPECT_EQ(info.state, 0u);
  // The whole reply was taken: the pipe is in step for the next call.
  fake().setInfoWords(260);
  client_.vtzpr_rpc_get_sequence_info(&seq, &status, &info);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(info.name, "ZPRSequence_0");
  EXPECT_EQ(info.reserved[1], 0u);
}

// Every text from the board ends inside its field, whatever the engine wrote there.
TEST_P(ClientTest, TextsFromTheBoardEndInsideTheirFields) {
  // The text up to its end inside the field; the whole field when it has none.
  auto ended = [](const auto& field) { return std::string(field, strnlen(field, sizeof field)); };
  int status = 1;
  const std::uint32_t id = create("wait\n", &status, "seq.bcg", 3);
  vtzpr_handle seq = control(id);
  fake().setFullTexts(true);
  rt_sequence_info info{};
  client_.vtzpr_rpc_get_sequence_info(&seq, &status, &info);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ended(info.name), std::string(sizeof info.name - 1, 'n'));
  EXPECT_EQ(ended(info.description), std::string(sizeof info.description - 1, 'n'));
  EXPECT_EQ(ended(info.file_name), std::string(sizeof info.file_name - 1, 'n'));
  EXPECT_EQ(info.priority, 3);

  vtzpr_dynamic_variableobject_export d{};
  client_.vtzpr_rpc_get_dynvar_info(&global_, &status, 0, &d);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(d.data_type, 4u);
  EXPECT_EQ(ended(d.name), std::string(sizeof d.name - 1, 'd'));
  EXPECT_EQ(ended(d.description), std::string(sizeof d.description - 1, 'd'));
  EXPECT_EQ(ended(d.path_name), std::string(sizeof d.path_name - 1, 'd'));
  EXPECT_EQ(ended(d.sequence_name), std::string(sizeof d.sequence_name - 1, 'd'));
}

// Faults of a call that fails half-way: what it leaves on the pipe is not taken by the next.
TEST_P(ClientTest, ALateReplyIsNotTakenByTheNextCall) {
  int status = 1;
  const std::uint32_t id = create("wait\n", &status);
  vtzpr_handle seq = control(id);
  rt_sequence_info info{};
  {
    FastClock clock;
    fake().holdReplies(true);
    client_.vtzpr_rpc_get_sequence_info(&seq, &status, &info);
    EXPECT_EQ(status, VTRPC_TIMEOUT);
  }
  EXPECT_EQ(vtzpr::pipe_debt(*seq.pipe).reply_messages, 3);
  fake().holdReplies(false);  // the info reply comes now, after the caller gave up
  EXPECT_EQ(state(seq), sesNew);
  EXPECT_EQ(vtzpr::pipe_debt(*seq.pipe).reply_messages, 0);
}

TEST_P(ClientTest, AReplyThatNeverComesHoldsThePipeUntilItIsClosed) {
  int status = 1;
  const std::uint32_t id = create("wait\n", &status);
  vtzpr_handle seq = control(id);
  {
    FastClock clock;  // polls that do not wait: the fake engine is not waited for below
    fake().holdReplies(true);
    rt_sequence_exception e{};
    client_.vtzpr_rpc_get_last_exception(&seq, &status, &e);
    EXPECT_EQ(status, VTRPC_TIMEOUT);
    fake().waitPasses();  // the engine has taken the request (its reply held), however late
    fake().dropHeldReplies();
    fake().holdReplies(false);
    // Whatever went out now would have its reply taken for the owed one: nothing goes.
    fake().waitPasses();
    const int taken = fake().commandsTaken();
    rt_sequence_state s = sesNew;
    client_.vtzpr_rpc_get_sequence_state(&seq, &status, &s);
    EXPECT_EQ(status, VTRPC_TIMEOUT);
    fake().waitPasses();
    EXPECT_EQ(fake().commandsTaken(), taken);
  }
  // The caller gives up on the pipe: opened anew, it is in step.
  EXPECT_EQ(client_.vtzpr_pipe_close(&seq), 0);
  seq = control(id);
  EXPECT_EQ(state(seq), sesNew);
  EXPECT_EQ(vtzpr::pipe_debt(*seq.pipe).reply_messages, 0);
}

TEST_P(ClientTest, ADataStreamQueryTheEngineRefusesSilentlyOwesNothing) {
  int status = 1;
  vtzpr_handle seq = control(create("wait\n", &status));
  int count = -1;
  {
    FastClock clock;
    fake().holdReplies(true);
    client_.vtzpr_rpc_get_number_of_data_streams(&seq, &status, 0x12345678u, &count);
    EXPECT_EQ(status, VTRPC_TIMEOUT);
    fake().waitPasses();  // the engine has taken the query, however late
    fake().dropHeldReplies();
    fake().holdReplies(false);
  }
  // The next call neither waits for it nor takes anything for it: a call that waited for
  // the reply that never comes would time out. (On the real clock: the engine's thread
  // answers when it gets a processor, which polls that do not wait may not give it.)
  EXPECT_EQ(state(seq), sesNew);
}

TEST_P(ClientTest, StaleMessagesAreThrownAway) {
  // Left by an earlier caller that gave up, already there when the next call starts.
  const std::uint32_t junk[3] = {0, 261, 7};
  const BoardView& view = fake().view();
  BoardQueue toHost(view, view.word(board_->globalControl() + 4));
  for (const std::uint32_t& w : junk) ASSERT_GE(toHost.send(&w, 4), 0);
  int status = 1, count = -1;
  client_.vtzpr_rpc_get_number_of_dynvars(&global_, &status, &count);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 0);
}

TEST_P(ClientTest, AnUploadCutShortIsEndedByTheNextCall) {
  std::string archive(200000, 0);
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>('a' + i % 26);
  const auto path = writeTestFile("large.bcg", archive);
  int status = 1;
  unsigned long id = 0;
  {
    FastClock clock;
    fake().setPaused(true);  // the engine takes nothing: the second piece finds no room
    client_.vtzpr_rpc_create_sequence(&global_, path.c_str(), byte_array_t{0, nullptr}, scPostComputation, 0, "", 0,
                                      &status, &id);
    EXPECT_EQ(status, VTRPC_TIMEOUT);
  }
  EXPECT_TRUE(vtzpr::pipe_debt(*global_.pipe).upload_open);
  fake().setPaused(false);
  int count = -1;
  client_.vtzpr_rpc_get_number_of_dynvars(&global_, &status, &count);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 0);
  // The transfer was ended, not made up: the engine refused the archive it had a part of.
  const auto seqs = fake().sequences();
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(seqs[0].archive.size(), 64000u);
  EXPECT_EQ(seqs[0].state, 2);
  EXPECT_EQ(vtzpr::pipe_debt(*global_.pipe).reply_messages, 0);
}

// A file that reads shorter than its size (a kernel attribute file: 4096 bytes by its size,
// a few when read) ends the upload instead of being made up.
TEST_P(ClientTest, FilesThatEndEarlyEndTheirTransfer) {
  const char* shortFile = "/sys/devices/system/cpu/online";
  std::error_code ec;
  if (std::filesystem::file_size(shortFile, ec) != 4096) GTEST_SKIP() << shortFile << " is not a short file here";
  const auto good = writeTestFile("stdlib.bcg", std::string(5000, 'L'));
  int status = 1;
  client_.vtzpr_rpc_init(&global_, shortFile, good.c_str(), &status);
  EXPECT_EQ(status, VTRPC_FILE_UNREADABLE);
  FakeEngine::Received r = fake().received();
  EXPECT_EQ(r.inits, 1);
  EXPECT_TRUE(r.library.empty());  // the engine answered without waiting for the library
  EXPECT_EQ(vtzpr::pipe_debt(*global_.pipe).reply_messages, 0);
  client_.vtzpr_rpc_init(&global_, good.c_str(), good.c_str(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fake().received().library.size(), 5000u);

  // A sequence made from such a file is reported with its id, so that it can be removed.
  unsigned long id = 0;
  client_.vtzpr_rpc_create_sequence(&global_, shortFile, byte_array_t{0, nullptr}, scPreComputation, 0, "", 0, &status,
                                    &id);
  EXPECT_EQ(status, VTRPC_FILE_UNREADABLE);
  const auto seqs = fake().sequences();
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(id, seqs[0].id);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ClientTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("BigEndian") : std::string("LittleEndian");
});

}  // namespace
