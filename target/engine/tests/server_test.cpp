// The command server driven through its pipes as a host drives it, one server pass at a
// time: INIT with both files, creation with an archive in chunks and its sliced import,
// the sequence and global commands with their reply codes, the wire records, removal and
// reuse, RESET, and every request that is malformed or arrives where it does not belong.
#include <cstring>
#include <functional>

#include "interp_fixture.hpp"
#include "server_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzprfiletransfer.h"
#include "vtzprmalloc.h"
#include "vtzprpythonmanager.h"
#include "vtzprrpcserver.h"
#include "vtzprsequencelist.h"
#include "vtzprvariable.h"
#include "vtzprvariablemanager.h"
// The kernel's memory header names its interrupt stack as coro.h names a coroutine's.
#pragma push_macro("STACK_SIZE")
#undef STACK_SIZE
#include "vtmem.h"
#undef STACK_SIZE
#pragma pop_macro("STACK_SIZE")
#include "zpr_sim.h"

// Data streams of a sequence as the data-stream module will give them.
struct vtzpr_datastream {
  // A null next ends the list, and a sequence without streams holds a null head.
  vtzpr_datastream* next;
  std::string description;
};
// What the prefill stub below returns: 0 lets a start go ahead, a negative value also raises an
// exception. TearDown puts it back to 0, so a test that ends early does not spoil the starts of
// the next one.
static int prefill_result;
// Counts calls of the prefill stub. TearDown leaves it alone, so a test that checks it sets it to
// 0 first.
static int prefills;
extern "C" vtzpr_datastream* vtzpr_datastream_next(const vtzpr_datastream* s) { return s->next; }
// Lends the stream's own bytes, so they are good only while the stream lives and its description
// is unchanged. An empty description still returns 0, with length 0; the server is expected to
// turn that into VTZPR_ERR_NO_DESCRIPTION.
extern "C" int vtzpr_datastream_description(const vtzpr_datastream* s, const uint8_t** bytes, uint32_t* length) {
  *bytes = reinterpret_cast<const uint8_t*>(s->description.data());
  *length = uint32_t(s->description.size());
  return 0;
}
extern "C" int vtzpr_datastream_fill_pipe(vtzpr_sequence* seq) {
  ++prefills;
  if (prefill_result < 0) {
    // Raised in the sequence's thread state, as the stream module does.
    zpy_state_scope scope;
    // Python keeps the pending exception per thread state. It has to be set in the sequence's own
    // state to end up in that sequence's record; the main state stands in while the sequence has
    // none.
    zpy_state_enter(&scope, seq->thread_state ? seq->thread_state : main_thread_state);
    PyErr_SetString(PyExc_RuntimeError, " Could not fill the data streaming buffer (timeout). ");
    zpy_state_leave(&scope);
  }
  return prefill_result;
}

namespace {

using namespace server_test;
using namespace zpy_test;
using Bytes = std::vector<uint8_t>;

// The caller keeps at + n within the size of b; the range is not checked here.
Bytes chunk_bytes(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }
// Cuts a file into messages of at most `size` bytes, the last one taking the rest: 100000 bytes
// give 64000 and 36000. An empty file gives no message at all, not one empty message.
std::vector<Bytes> chunks(const Bytes& file, size_t size = VTZPR_TRANSFER_CHUNK_MAX) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < file.size(); at += size)
    out.push_back(chunk_bytes(file, at, std::min(size, file.size() - at)));
  return out;
}
// Borrows the string's bytes without a copy. A literal passed here becomes a temporary string that
// lives to the end of the full expression, so the result may be used inside the sending call but
// not stored for later.
byte_array_t bytes_of(const std::string& s) { return {uint32_t(s.size()), (uint8_t*)s.data()}; }

// Called from a sequence's module code while it is being imported, to ask that the creation be
// answered before the import is through.
PyObject* reply_now(PyObject*, PyObject*) {
  vtzpr_reply_rpc_immediately = 1;
  Py_RETURN_NONE;
}
PyMethodDef reply_now_def = {"reply_now", reply_now, METH_NOARGS, nullptr};

// Puts reply_now where any sequence module finds it without an import. The builtins belong to one
// interpreter, so this is called again after each INIT or RESET that starts a new one. The
// dictionary takes its own reference, hence the release of fn.
void add_builtins() {
  PyObject* fn = PyCFunction_New(&reply_now_def, nullptr);
  PyDict_SetItemString(PyEval_GetBuiltins(), "reply_now", fn);
  Py_DECREF(fn);
}

// A sequence archive of exactly `size` bytes (a stored padding member fills it up).
Bytes sequence_archive(const std::string& module, const std::string& source, size_t size = 0) {
  std::vector<ZipMember> members = {{module + ".pyc", compile_pyc(source, module + ".py"), 0}};
  if (size == 0) return build_zip(members).bytes;
  // The padding member is first added empty to measure the archive with all its headers. Being
  // stored, each padding byte then adds exactly one byte, so size - bare bytes reach the target.
  // `size` must be at least the bare size, since the subtraction is unsigned.
  members.push_back({"padding.bin", {}, 0});
  size_t bare = build_zip(members).bytes.size();
  members.back().data.assign(size - bare, 0x5A);
  return build_zip(members).bytes;
}

// A generator that never ends, so a sequence made from it changes state by commands and not by
// running out. *args lets it start with or without a run argument.
const char kMain[] = "def MainGenerator(*args):\n    while True:\n        yield\n";

// The interpreter, the board's sequence list and its counter outlive a single test; only the
// host's end of the global pipe is made anew. Tests therefore start with ensure_initialized, read
// counters before comparing them, and rely on TearDown to empty the sequence list.
class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    boot();
    ASSERT_EQ(vtzpr_init_hostcommunication(), 0);
    // Must be in place before the first INIT, because the interpreter start takes its engine
    // modules from this table.
    vtzpr_engine_module_inits.variable = initvariable;
  }
  void SetUp() override {
    global_ = std::make_unique<PeerPipe>(global_sequence_control);
    vtzpr_sim_state = 1;
    capture_messages();
  }
  void TearDown() override {
    // The knobs go back first, because the passes and removals below run server code that must not
    // meet a failing prefill, a failing allocator or a fast clock.
    prefill_result = 0;
    vtzpr_mpipe_set_file_allocator(nullptr);
    sim_clock_set_read_increment(0);
    // Whatever a test left: the sequences go, the pipes are emptied.
    for (int i = 0; i < 1000 && (vtzpr_create_sequence_state || vtzpr_remove_sequence_state); ++i) vtzpr_rpc_server();
    while (vtzpr_python_initialized && vtzpr_sequencelist_get()) remove(vtzpr_vcm_handle_of(vtzpr_sequencelist_get()));
    vtzpr_mpipe_drain(global_sequence_control);
    // A reply left unread would make waiting() positive in the next test, and await would then
    // return before that test's own request was served.
    vtzpr_mqueue_discard(global_sequence_control->out_queue, -1);
  }

  // ---- the host's side ----
  static void call(const PeerPipe& p, uint32_t id) { ASSERT_EQ(vtrpc_send_identifier(p.get(), 1, 2, id), 12); }
  // The identifier and its arguments are separate sends, the identifier first. Tests of malformed
  // requests use the overload without a format and then send their own items. A failed ASSERT here
  // leaves only this helper, not the test that called it.
  template <class... A>
  static void call(const PeerPipe& p, uint32_t id, const char* format, A... args) {
    call(p, id);
    ASSERT_GE(vtrpc_send_args(p.get(), format, args...), 0);
  }
  // Server passes until the host has something to read (false: none came).
  static bool await(const PeerPipe& p, int passes = 200) {
    // The check comes before each pass, so a reply that is already there costs no further pass.
    // Tests that count passes depend on that.
    for (int i = 0; i < passes && p.waiting() == 0; ++i) vtzpr_rpc_server();
    return p.waiting() > 0;
  }
  // Sends the messages as room allows, one server pass after each attempt, until a reply
  // is there; returns how many were sent.
  static size_t drive(const PeerPipe& p, const std::vector<Bytes>& messages, int passes = 20000) {
    // `next` moves on only when a send succeeds, so a message refused for want of room is tried
    // again after the pass that may have made some. The loop ends at the first reply, even with
    // messages left; callers compare the result with the number of messages to see that the board
    // took them all.
    size_t next = 0;
    for (int i = 0; i < passes && p.waiting() == 0; ++i) {
      if (next < messages.size() && p.send(messages[next]) >= 0) ++next;
      vtzpr_rpc_server();
    }
    return next;
  }
  // The host's receive of a reply; an item that never comes ends the wait (the clock
  // runs fast meanwhile) instead of holding the test.
  template <class... A>
  static int receive(const PeerPipe& p, const char* format, A... out) {
    // Without this wait the receive would run with no server pass behind it and could only time
    // out.
    if (!await(p)) return -1;
    // Each clock read now moves 10 ms, so a wait of ten seconds is over after about 1000 reads.
    sim_clock_set_read_increment(10000000);
    int st = vtrpc_try_receive_args(p.get(), format, out...);
    // Sets 0, not the earlier value: a test that speeds up the clock itself has to set it again
    // after receiving a reply.
    sim_clock_set_read_increment(0);
    return st;
  }
  // The code starts at 1, not 0, so a receive that stores nothing cannot pass for success.
  static int reply_code(const PeerPipe& p) {
    int32_t code = 1;
    EXPECT_GE(receive(p, "%d", &code), 0);
    return code;
  }
  // The second item is a handle, a count or a state, depending on the command; a refused creation
  // puts VTZPR_NO_HANDLE there.
  static std::pair<int, uint32_t> reply_pair(const PeerPipe& p) {
    int32_t code = 1;
    uint32_t value = 0;
    EXPECT_GE(receive(p, "%d %u", &code, &value), 0);
    return {code, value};
  }
  // Receives a code with a block, as 32-bit words (%p) or as bytes (%r). The format has to match
  // what the command replies with: the info records come as words, exceptions and stream
  // descriptions as bytes. The received block is copied into a Bytes and freed here.
  static std::pair<int, Bytes> reply_block(const PeerPipe& p, bool words) {
    int32_t code = 1;
    Bytes out;
    if (words) {
      vtrpc_word_block_t b{0, nullptr};
      EXPECT_GE(receive(p, "%d %p", &code, &b), 0);
      // The count is in words, hence the factor 4. A null pointer means an empty block, or a
      // receive that stored nothing, and gives an empty Bytes.
      if (b.words) out.assign(reinterpret_cast<uint8_t*>(b.words), reinterpret_cast<uint8_t*>(b.words) + 4 * b.count);
      free(b.words);
    } else {
      byte_array_t b{0, nullptr};
      EXPECT_GE(receive(p, "%d %r", &code, &b), 0);
      if (b.data) out.assign(b.data, b.data + b.length);
      free(b.data);
    }
    return {code, out};
  }
  // The callback is a plain function pointer, so its lambda can capture nothing; the counter is
  // static for that reason and cleared on each call. It counts pipes, not entries, so callers only
  // compare it with 0.
  static int withdrawn() {
    static int n;
    n = 0;
    vtzpr_vcm_for_each_withdrawn_pipe([](mpipe_struct*) { ++n; });
    return n;
  }

  // ---- requests ----
  void init(const Bytes& trz, const Bytes& stdlib, int expected = 0) {
    // Both sizes are announced first, then the two files follow on the same pipe, trz before
    // stdlib. Each is cut by itself, so no message holds bytes of both.
    call(*global_, VTRPC_RSM_INIT, "%d %d", int32_t(trz.size()), int32_t(stdlib.size()));
    auto messages = chunks(trz);
    for (auto& m : chunks(stdlib)) messages.push_back(m);
    // Holds for a refused INIT too: the server must read the announced files away, or their bytes
    // would be taken for the next command.
    EXPECT_EQ(drive(*global_, messages), messages.size());
    EXPECT_EQ(reply_code(*global_), expected);
  }
  // Lets each test run alone or after one that left the interpreter down. With the interpreter up
  // it does nothing, so a sequence counter or a builtin set earlier stays.
  void ensure_initialized() {
    if (vtzpr_python_initialized) return;
    init(read_file(ZPR_TRZ_GOLDEN), read_file(ZPY_TEST_STDLIB));
    ASSERT_EQ(vtzpr_python_initialized, 1);
    add_builtins();
  }
  // Creation on the global pipe; the reply (code, handle).
  std::pair<int, uint32_t> create(const Bytes& archive, const std::string& file_name, int priority = 0,
                                  const std::string& pickled = "", const std::string& description = "a sequence",
                                  std::vector<Bytes> messages = {}) {
    // The size announced is that of `archive` even when `messages` carries something else, which
    // is how a test makes a transfer that breaks off.
    call(*global_, VTRPC_RSM_DOWNLOAD_SEQUENCE, "%r %r %r %d %d %d", bytes_of(file_name), bytes_of(pickled),
         bytes_of(description), int32_t(scPreComputation), int32_t(priority), int32_t(archive.size()));
    if (messages.empty()) messages = chunks(archive);
    // The result is not checked because a transfer may rightly end before all messages are sent.
    // If no reply is there yet, reply_pair goes on with passes.
    drive(*global_, messages);
    return reply_pair(*global_);
  }
  // The file name and the archive's member share the module name, for example Chunked.bcg holding
  // Chunked.pyc. The result is null when the handle in the reply names no sequence.
  vtzpr_sequence* created(const std::string& module, const std::string& source = kMain, int priority = 0) {
    auto [code, handle] = create(sequence_archive(module, source), module + ".bcg", priority);
    EXPECT_EQ(code, 0);
    return vtzpr_vcm_find_sequence(handle);
  }
  // `format` is sent as data: it tells the server which argument items follow. Empty means none,
  // so a caller that passes a format text has to send the items too.
  int command(const PeerPipe& p, int number, const std::string& format = "") {
    call(p, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(number), bytes_of(format));
    return reply_code(p);
  }
  // The handle follows as a send of its own, described by the "%d" text. The reply comes only when
  // the removal is through, so the passes inside reply_code carry it out.
  int remove(uint32_t handle) {
    call(*global_, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_GL_COMMAND_REMOVE), bytes_of("%d"));
    EXPECT_GE(vtrpc_send_args(global_->get(), "%d", int32_t(handle)), 0);
    return reply_code(*global_);
  }
  // Goes through the module entry, as a host does, and takes its first child, the sequence's
  // command pipe. The result stays bound to the entry, so it still reaches the same pipe after the
  // sequence is removed or the entry is reused.
  static PeerPipe script_control(const vtzpr_sequence* seq) {
    return PeerPipe::of_entry(children(static_cast<const vcm_module_descriptor_struct*>(seq->vcm_entry))[0]);
  }
  // A probe that the global pipe serves commands again: the number of dynamic variables.
  void expect_served() {
    // If an earlier request had left a second reply or unread bytes, this request would get the
    // wrong answer or leave something waiting, so it also checks the request before it.
    call(*global_, VTRPC_RSM_GET_NUMBER_OF_DYNVARS);
    auto [code, count] = reply_pair(*global_);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(count, uint32_t(vtzpr_dynamic_variables_count()));
    EXPECT_EQ(global_->waiting(), 0u);
  }

  // Made anew for each test by SetUp.
  std::unique_ptr<PeerPipe> global_;
};

TEST_F(Server, InitStartsTheInterpreterOnceWithBothFiles) {
  // Needs a board that has had no INIT. When another test has already started the interpreter, as
  // with a shuffled order, there is nothing left to check.
  if (vtzpr_python_initialized) GTEST_SKIP() << "runs first";
  EXPECT_EQ(zpr_mod_vcm_entry->status, 0u);
  // Before INIT a creation is answered (no interpreter) and its archive is read away.
  Bytes archive(70000, 0x11);
  call(*global_, VTRPC_RSM_DOWNLOAD_SEQUENCE, "%r %r %r %d %d %d", bytes_of("A.bcg"), bytes_of(""), bytes_of(""), 0, 0,
       int32_t(archive.size()));
  // 70000 bytes make messages of 64000 and 6000. That both were sent shows that the refusal did
  // not come before the whole archive had been taken.
  EXPECT_EQ(drive(*global_, chunks(archive)), 2u);
  auto [code, handle] = reply_pair(*global_);
  EXPECT_EQ(code, VTZPR_ERR_INTERPRETER);
  EXPECT_EQ(handle, VTZPR_NO_HANDLE);
  EXPECT_EQ(global_->unread_by_board(), 0u);

  const Bytes trz = read_file(ZPR_TRZ_GOLDEN), stdlib = read_file(ZPY_TEST_STDLIB);
  // Drops what was logged so far, so the transfer messages checked below can only come from this
  // INIT.
  take_messages();
  init(trz, stdlib);
  EXPECT_EQ(vtzpr_python_initialized, 1);
  EXPECT_EQ(zpr_mod_vcm_entry->status, 1u);
  ASSERT_EQ(vtzpr_model_trz_file_size, trz.size());
  EXPECT_EQ(std::memcmp(vtzpr_model_trz_file_buf, trz.data(), trz.size()), 0);
  // The buffer holds four zero bytes behind the image, which the size does not count.
  EXPECT_EQ(std::memcmp(vtzpr_model_trz_file_buf + trz.size(), "\0\0\0\0", 4), 0);
  ASSERT_EQ(vtzpr_stdlib_bcg_file_size, stdlib.size());
  EXPECT_EQ(std::memcmp(vtzpr_stdlib_bcg_file_buf, stdlib.data(), stdlib.size()), 0);
  auto ms = take_messages();
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44,
                          " Transfer of .trz file finished (" + std::to_string(trz.size()) + " bytes)"));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44,
                          " Transfer of stdlib.bcg file finished (" + std::to_string(stdlib.size()) + " bytes)"));
  // The variable manager reads the image that arrived.
  PyObject* manager = vtzpr_get_variablemanager();
  EXPECT_NE(manager, nullptr);
  // Accepts null, so a failed lookup ends as a failed check and not as a crash. The error is then
  // cleared so that no pending exception reaches later Python calls.
  Py_XDECREF(manager);
  PyErr_Clear();
  add_builtins();

  // A second INIT under the running interpreter is refused; its files are read away and
  // the running ones stay.
  const uint8_t* kept = vtzpr_stdlib_bcg_file_buf;
  // Small files of a different content: if the server had taken them, the buffer pointer or the
  // trz size compared below would differ.
  init(Bytes(100, 1), Bytes(200, 2), VTZPR_ERR_STATE);
  EXPECT_EQ(vtzpr_stdlib_bcg_file_buf, kept);
  EXPECT_EQ(vtzpr_model_trz_file_size, trz.size());
  EXPECT_EQ(global_->unread_by_board(), 0u);
  expect_served();
}

TEST_F(Server, ACreationTakesItsArchiveInChunksAndAnswersWithTheHandle) {
  ensure_initialized();
  const Bytes archive = sequence_archive("Chunked", kMain, 100000);
  ASSERT_EQ(archive.size(), 100000u);
  // Read before the creation, because the sequence is named after the counter's value before it is
  // raised: with 5 here the name is ZPRSequence_5 and the counter ends at 6.
  const int number = vtzpr_sequence_counter;
  call(*global_, VTRPC_RSM_DOWNLOAD_SEQUENCE, "%r %r %r %d %d %d", bytes_of("C:\\seqs\\Chunked.bcg"), bytes_of(""),
       bytes_of("chunked download"), int32_t(scPostComputation), int32_t(7), int32_t(archive.size()));
  auto messages = chunks(archive);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].size(), 64000u);
  EXPECT_EQ(drive(*global_, messages), 2u);
  auto [code, handle] = reply_pair(*global_);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(handle & 0x20000000u, 0x20000000u);
  vtzpr_sequence* seq = vtzpr_vcm_find_sequence(handle);
  ASSERT_NE(seq, nullptr);
  // A handle is the address of the module entry with bit 0x20000000 set, so an entry at 0x1230
  // would have the handle 0x20001230. It follows that a reused entry has the same handle again.
  EXPECT_EQ(handle, address_of(seq->vcm_entry) | 0x20000000u);
  EXPECT_EQ(seq->state, uint32_t(sesNew));
  EXPECT_EQ(vtzpr_sequence_counter, number + 1);
  EXPECT_EQ(name_of(static_cast<vcm_module_descriptor_struct*>(seq->vcm_entry)),
            "ZPRSequence_" + std::to_string(number));
  EXPECT_EQ(vtzpr_create_sequence_state, 0);
  EXPECT_EQ(vtzpr_sequence_bcg_file_buf, nullptr);  // released after the import

  // The info record, byte for byte.
  Bytes want(VTZPR_SEQUENCE_INFO_SIZE, 0);
  // The name lies at 4, the description at 260 and the file name at 772, which leaves them 256,
  // 512 and 256 bytes. `want` starts as zeros and is compared whole, so the board must also clear
  // the bytes behind each text.
  auto put = [&](size_t at, const std::string& s) { std::memcpy(want.data() + at, s.data(), s.size()); };
  put(4, "ZPRSequence_" + std::to_string(number));
  put(260, "chunked download");
  put(772, "C:\\seqs\\Chunked.bcg");
  want[1028] = 1;
  // The priority sent with the creation. Only the low byte is set, the others of the word staying
  // 0.
  want[1032] = 7;
  PeerPipe control = script_control(seq);
  call(control, VTRPC_RSM_GET_SEQUENCE_INFO);
  auto [info_code, info] = reply_block(control, true);
  EXPECT_EQ(info_code, 0);
  EXPECT_EQ(info, want);
  call(control, VTRPC_RSM_GET_SEQUENCE_STATE);
  EXPECT_EQ(reply_pair(control), std::make_pair(0, uint32_t(sesNew)));
  call(control, VTRPC_RSM_GET_SEQUENCE_EXCEPTION);
  // A sequence without an exception answers with a full record of zeros, not with an empty block
  // as an error does.
  EXPECT_EQ(reply_block(control, false), std::make_pair(0, Bytes(VTZPR_SEQUENCE_EXCEPTION_SIZE, 0)));
}

TEST_F(Server, FailedImportsAndTransfersLeaveASequenceInErrorWithItsException) {
  ensure_initialized();
  struct Case {
    const char* what;
    Bytes archive;
    // Null means that create cuts the archive itself; otherwise the function gives the messages to
    // send in its place.
    std::function<std::vector<Bytes>(const Bytes&)> messages;
    bool no_memory;
    int code;
    const char* type;
    const char* value;
  } cases[] = {
      {"the import raises", sequence_archive("Raises", "raise ValueError('at import')\n"), nullptr, false,
       VTZPR_ERR_IMPORT_FAILED, "ValueError", "at import"},
      {"an empty message in the archive", Bytes(1000, 7),
       [](const Bytes& a) {
         // 1000 bytes are announced, but an empty message follows the first 500. It ends the
         // transfer, so the remaining 500 are never sent.
         return std::vector<Bytes>{chunk_bytes(a, 0, 500), {}};
       },
       false, -1, "OSError", "The transfer of the sequence archive failed (-1)."},
      {"no memory for the archive", Bytes(150000, 8), nullptr, true, VTZPR_ERR_NO_MEMORY, "OSError",
       "The transfer of the sequence archive failed (-8200)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every allocation for a file now fails. The 150000 bytes still arrive as 64000, 64000 and
    // 22000 and must be read away with no buffer to hold them; the check that nothing is unread
    // covers this.
    if (c.no_memory) vtzpr_mpipe_set_file_allocator([](size_t) -> void* { return nullptr; });
    auto [code, handle] =
        create(c.archive, "Raises.bcg", 0, "", "", c.messages ? c.messages(c.archive) : std::vector<Bytes>{});
    // Put back before any check, so that the next case and the removal below work with the normal
    // allocator.
    vtzpr_mpipe_set_file_allocator(nullptr);
    EXPECT_EQ(code, c.code);
    // Even a failed creation gives a valid handle. The sequence stays in the list in sesError so
    // that the host can fetch its exception, and the host has to remove it.
    vtzpr_sequence* seq = vtzpr_vcm_find_sequence(handle);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(seq->state, uint32_t(sesError));
    EXPECT_EQ(global_->unread_by_board(), 0u);
    PeerPipe control = script_control(seq);
    call(control, VTRPC_RSM_GET_SEQUENCE_EXCEPTION);
    auto [x_code, x] = reply_block(control, false);
    EXPECT_EQ(x_code, 0);
    ASSERT_EQ(x.size(), VTZPR_SEQUENCE_EXCEPTION_SIZE);
    // The record as the board holds it, and its three fields where the host reads them.
    EXPECT_EQ(std::memcmp(x.data(), &seq->last_exception, x.size()), 0);
    // The type starts at 0, the value at 512 and the third field at 1024, running to the end at
    // 3072. The last byte of each is checked to be 0, so a text that fills its field still ends
    // inside it.
    EXPECT_STREQ(reinterpret_cast<const char*>(x.data()), c.type);
    EXPECT_STREQ(reinterpret_cast<const char*>(x.data() + 512), c.value);
    EXPECT_EQ(x[511], 0);
    EXPECT_EQ(x[1023], 0);
    EXPECT_EQ(x[3071], 0);
    EXPECT_EQ(remove(handle), 0);
    expect_served();
  }
}

TEST_F(Server, SequenceAndGlobalCommandsGiveTheirReplyCodes) {
  ensure_initialized();
  vtzpr_sequence* seq = created("Commands");
  ASSERT_NE(seq, nullptr);
  PeerPipe control = script_control(seq);
  PyObject* arg = PyLong_FromLong(42);
  PyObject* pickled = zpy_pickle_dumps(arg);
  // Copied out with its length, since pickled bytes may contain zeros and the Python object is
  // released on the next line.
  std::string run_argument(PyBytes_AS_STRING(pickled), size_t(PyBytes_GET_SIZE(pickled)));
  Py_DECREF(pickled);
  Py_DECREF(arg);
  // The steps form one walk: each starts in the state the step before left, so a step can't be
  // moved or dropped without checking those after it. A refused command leaves the state alone.
  // Global commands answer for the board, so a START succeeds although the stopped sequence stays
  // stopped.
  struct Step {
    const PeerPipe* pipe;  // null: global
    int number;
    int code;
    uint32_t state;
  } steps[] = {
      {&control, RT_SEQ_COMMAND_PAUSE, VTZPR_ERR_STATE, sesNew},
      {&control, RT_SEQ_COMMAND_RUN, 0, sesRunning},
      {&control, RT_SEQ_COMMAND_RUN, VTZPR_ERR_STATE, sesRunning},
      {&control, RT_SEQ_COMMAND_PAUSE, 0, sesPaused},
      {&control, RT_SEQ_COMMAND_PAUSE, VTZPR_ERR_STATE, sesPaused},
      {&control, RT_SEQ_COMMAND_CONTINUE, 0, sesRunning},
      {&control, RT_SEQ_COMMAND_CONTINUE, VTZPR_ERR_STATE, sesRunning},
      {&control, RT_SEQ_COMMAND_STOP, 0, sesStopped},
      {&control, 99, VTZPR_ERR_UNKNOWN_COMMAND, sesStopped},
      {nullptr, RT_GL_COMMAND_START, 0, sesStopped},
      {&control, RT_SEQ_COMMAND_RUN, 0, sesRunning},
      {nullptr, RT_GL_COMMAND_PAUSE, 0, sesPaused},
      {nullptr, RT_GL_COMMAND_CONTINUE, 0, sesRunning},
      {nullptr, RT_GL_COMMAND_STOP, 0, sesStopped},
      {nullptr, 42, VTZPR_ERR_UNKNOWN_GLOBAL_COMMAND, sesStopped},
      {nullptr, RT_SEQ_COMMAND_RUN, VTZPR_ERR_UNKNOWN_GLOBAL_COMMAND, sesStopped},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(command(s.pipe ? *s.pipe : *global_, s.number), s.code);
    EXPECT_EQ(seq->state, s.state);
  }
  // RUN with its pickled argument.
  call(control, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_SEQ_COMMAND_RUN), bytes_of("%r"));
  // The argument goes in a second send, after the command whose format text announced it.
  ASSERT_GE(vtrpc_send_args(control.get(), "%r", bytes_of(run_argument)), 0);
  EXPECT_EQ(reply_code(control), 0);
  EXPECT_EQ(seq->state, uint32_t(sesRunning));
  // Format texts other than the ones the commands read are refused, the pipe drained.
  call(control, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_SEQ_COMMAND_RUN), bytes_of("%r %r"));
  ASSERT_GE(vtrpc_send_args(control.get(), "%r %r", bytes_of("a"), bytes_of("b")), 0);
  EXPECT_EQ(reply_code(control), VTZPR_ERR_RECEIVE);
  EXPECT_EQ(control.unread_by_board(), 0u);
  // "abcd" is four bytes long, just as a handle is, so only the format text shows the server that
  // it is not one. The sequence must still be there afterwards.
  call(*global_, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_GL_COMMAND_REMOVE), bytes_of("%r"));
  ASSERT_GE(vtrpc_send_args(global_->get(), "%r", bytes_of("abcd")), 0);
  EXPECT_EQ(reply_code(*global_), VTZPR_ERR_RECEIVE);
  EXPECT_NE(vtzpr_vcm_find_sequence(vtzpr_vcm_handle_of(seq)), nullptr);
  expect_served();
}

TEST_F(Server, CommandsArriveOnlyWhereTheyBelong) {
  ensure_initialized();
  vtzpr_sequence* seq = created("Where");
  PeerPipe control = script_control(seq);
  // Commands about "this sequence" on the global pipe address none.
  call(*global_, VTRPC_RSM_GET_SEQUENCE_INFO);
  // An error keeps the reply format of its command, here a code and an empty block, so the host
  // can receive it in the same way as a success.
  EXPECT_EQ(reply_block(*global_, true), std::make_pair(int(VTZPR_ERR_NO_SEQUENCE), Bytes{}));
  call(*global_, VTRPC_RSM_GET_SEQUENCE_STATE);
  EXPECT_EQ(reply_pair(*global_), std::make_pair(int(VTZPR_ERR_NO_SEQUENCE), 0u));
  call(*global_, VTRPC_RSM_GET_SEQUENCE_EXCEPTION);
  EXPECT_EQ(reply_block(*global_, false), std::make_pair(int(VTZPR_ERR_NO_SEQUENCE), Bytes{}));
  // INIT and creation on a sequence pipe: their data would be read from the global one.
  call(control, VTRPC_RSM_INIT, "%d %d", 4, 4);
  EXPECT_EQ(reply_code(control), VTZPR_ERR_RECEIVE);
  call(control, VTRPC_RSM_DOWNLOAD_SEQUENCE, "%r %r %r %d %d %d", bytes_of("X.bcg"), bytes_of(""), bytes_of(""), 0, 0,
       8);
  EXPECT_EQ(reply_pair(control), std::make_pair(int(VTZPR_ERR_RECEIVE), VTZPR_NO_HANDLE));
  // Both states at 0 show that neither request began a transfer; one that had would take the next
  // messages on the global pipe as file data.
  EXPECT_EQ(vtzpr_access_board_state, 0);
  EXPECT_EQ(vtzpr_create_sequence_state, 0);
  EXPECT_EQ(control.unread_by_board(), 0u);
  // Commands 7 to 10 answer on the pipe that carried them.
  call(control, VTRPC_RSM_GET_NUMBER_OF_DYNVARS);
  EXPECT_EQ(reply_pair(control).first, 0);
  // This command names its sequence by handle, so it works on any pipe, and a sequence without
  // streams gives the count 0 and no error.
  call(control, VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS, "%d", int32_t(vtzpr_vcm_handle_of(seq)));
  EXPECT_EQ(reply_pair(control), std::make_pair(0, 0u));
  // Valid indexes run from 0 to count - 1, so the count itself is the first one out of range; -1
  // below is the nearest on the other side.
  call(*global_, VTRPC_RSM_GET_DYNVAR_INFO, "%d", int32_t(vtzpr_dynamic_variables_count()));
  EXPECT_EQ(reply_block(*global_, true), std::make_pair(int(VTZPR_ERR_INDEX), Bytes{}));
  call(*global_, VTRPC_RSM_GET_DYNVAR_INFO, "%d", int32_t(-1));
  EXPECT_EQ(reply_block(*global_, true), std::make_pair(int(VTZPR_ERR_INDEX), Bytes{}));
  expect_served();
}

TEST_F(Server, MalformedRequestsAreAnsweredAndLeaveThePipeClean) {
  ensure_initialized();
  // Static, so the lambdas below can use it without a capture.
  static const uint32_t word = 4;
  // A creation whose channel no pass steps: refused, its archive read away.
  auto on_channel = [](int32_t channel) {
    // The channel is captured by copy, because the inner function runs long after on_channel has
    // returned. The archive is static and thus built once for the three channels.
    return [channel](const PeerPipe& p) {
      static const Bytes archive = sequence_archive("Channel", kMain);
      call(p, VTRPC_RSM_DOWNLOAD_SEQUENCE, "%r %r %r %d %d %d", bytes_of("Channel.bcg"), bytes_of(""), bytes_of(""),
           channel, 0, int32_t(archive.size()));
      ASSERT_GE(p.send(archive), 0);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const PeerPipe&)> send;
    const char* reply;  // the command's reply format
    int code;
  } cases[] = {
      {"INIT with an item of the wrong length",
       [](const PeerPipe& p) {
         // The first item has eight bytes where a 32-bit size belongs; the second has the right
         // length.
         call(p, VTRPC_RSM_INIT);
         uint64_t eight = 0;
         mpipe_send(p.get(), &eight, 8);
         mpipe_send(p.get(), &eight, 4);
       },
       "%d", VTZPR_ERR_RECEIVE},
      {"INIT with a negative size",
       [](const PeerPipe& p) { call(p, VTRPC_RSM_INIT, "%d %d", int32_t(-5), int32_t(10)); }, "%d", VTZPR_ERR_RECEIVE},
      {"a creation announcing 2 GiB",
       [](const PeerPipe& p) {
         // 0x7FFFFFF0 is still positive as an int32, so a test for negative sizes lets it through
         // and the limit on the size has to stop it. No archive follows: the refusal comes from
         // the announcement alone.
         call(p, VTRPC_RSM_DOWNLOAD_SEQUENCE, "%r %r %r %d %d %d", bytes_of("H.bcg"), bytes_of(""), bytes_of(""), 0, 0,
              int32_t(0x7FFFFFF0));
       },
       "%d %d", VTZPR_ERR_RECEIVE},
      {"a creation whose name length is near 2^32",
       [](const PeerPipe& p) {
         call(p, VTRPC_RSM_DOWNLOAD_SEQUENCE);
         // Adding 4 to this length gives 0 in 32 bits, so a bound check that adds before it
         // compares would take it for a tiny item.
         uint32_t length = 0xFFFFFFFCu;
         mpipe_send(p.get(), &length, 4);
         mpipe_send(p.get(), &word, 4);
       },
       "%d %d", VTZPR_ERR_RECEIVE},
      {"a dynamic-variable index of eight bytes",
       [](const PeerPipe& p) {
         call(p, VTRPC_RSM_GET_DYNVAR_INFO);
         mpipe_send(p.get(), "abcdefgh", 8);
       },
       "%d %p", VTZPR_ERR_RECEIVE},
      {"command 5 whose format text never comes (the wait times out)",
       [](const PeerPipe& p) {
         call(p, VTRPC_RSM_SEND_COMMAND, "%d", int32_t(RT_GL_COMMAND_STOP));
         // Every clock read moves 10 ms, so the serializer's ten seconds pass quickly.
         sim_clock_set_read_increment(10000000);
       },
       "%d", VTZPR_ERR_RECEIVE},
      {"a creation on channel -1", on_channel(-1), "%d %d", VTZPR_ERR_RECEIVE},
      {"a creation on channel 2", on_channel(2), "%d %d", VTZPR_ERR_RECEIVE},
      {"a creation on channel 7", on_channel(7), "%d %d", VTZPR_ERR_RECEIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take_messages();
    const int counter = vtzpr_sequence_counter;
    // Each case sends to the global pipe only, and its whole request goes out before the first
    // server pass.
    c.send(*global_);
    bool replied = await(*global_);
    // Before the ASSERT, so that a missing reply does not leave the clock running fast.
    sim_clock_set_read_increment(0);
    ASSERT_TRUE(replied);
    int32_t code = 1, second = 0;
    vtrpc_word_block_t words{0, nullptr};
    // The reply is received with the format of its own command; with another one the items would
    // not match.
    if (std::string(c.reply) == "%d") { EXPECT_GE(receive(*global_, "%d", &code), 0); }
    if (std::string(c.reply) == "%d %d") {
      EXPECT_GE(receive(*global_, "%d %d", &code, &second), 0);
      // VTZPR_NO_HANDLE read as a signed number, so all its bits are set.
      EXPECT_EQ(second, -1);
    }
    if (std::string(c.reply) == "%d %p") {
      EXPECT_GE(receive(*global_, "%d %p", &code, &words), 0);
      EXPECT_EQ(words.count, 0u);
      free(words.words);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(global_->waiting(), 0u);
    EXPECT_EQ(global_->unread_by_board(), 0u);
    // Relies on the list being empty at the start, which TearDown sees to after every test.
    EXPECT_EQ(vtzpr_sequencelist_get(), nullptr);  // no sequence was made
    EXPECT_EQ(vtzpr_sequence_counter, counter);
    EXPECT_EQ(vtzpr_access_board_state, 0);
    EXPECT_EQ(vtzpr_create_sequence_state, 0);
    bool warned = false;
    for (const Message& m : take_messages()) warned |= m.cls == VTZPR_MSG_WARNING && m.module == 44;
    EXPECT_TRUE(warned);
    expect_served();
  }
}

TEST_F(Server, WhatIsNoCommandIsDiscardedAndInvalidIdsEndThePass) {
  ensure_initialized();
  vtzpr_sequence* seq = created("Invalid");
  PeerPipe control = script_control(seq);
  // Stray messages where an identifier belongs: a chunk, a short word.
  ASSERT_GE(global_->send(Bytes(64000, 3)), 0);
  ASSERT_GE(global_->send(Bytes(8, 3)), 0);
  vtzpr_rpc_server();
  vtzpr_rpc_server();
  EXPECT_EQ(global_->unread_by_board(), 0u);
  EXPECT_EQ(global_->waiting(), 0u);
  expect_served();
  for (uint32_t id : {0u, 11u, 12u}) {
    SCOPED_TRACE(id);
    take_messages();
    call(*global_, id);
    // Sent before the pass, so the sequence's request is already there when the invalid identifier
    // is met on the global pipe, which is served first.
    call(control, VTRPC_RSM_GET_SEQUENCE_STATE);
    vtzpr_rpc_server();
    char text[64];
    std::snprintf(text, sizeof text, "Invalid cmd_id (0x%08X)\n", id);
    // For the id 11 the text is "Invalid cmd_id (0x0000000B)" with a line end.
    EXPECT_TRUE(has_message(take_messages(), VTZPR_MSG_WARNING, 44, text));
    // The pass ended there: the sequence pipe waits for the next one.
    EXPECT_EQ(control.waiting(), 0u);
    vtzpr_rpc_server();
    EXPECT_EQ(reply_pair(control), std::make_pair(0, uint32_t(sesNew)));
    // An invalid identifier is only warned about; the host gets no reply to it.
    EXPECT_EQ(global_->waiting(), 0u);
  }
}

TEST_F(Server, TwoSequencesAreServedInTheSamePassInListOrder) {
  ensure_initialized();
  // Created in the opposite order to their priorities, so the list order checked below comes from
  // the priority (1 before 5) and not from the order of creation.
  vtzpr_sequence* late = created("Later", kMain, 5);
  vtzpr_sequence* early = created("Earlier", kMain, 1);
  ASSERT_EQ(vtzpr_sequencelist_get(), early);
  PeerPipe a = script_control(early), b = script_control(late);
  call(a, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_SEQ_COMMAND_RUN), bytes_of(""));
  call(b, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_SEQ_COMMAND_RUN), bytes_of(""));
  vtzpr_rpc_server();
  // Both queues are looked at before any reply is received, because reply_code runs further passes
  // when nothing waits and would hide a sequence served too late.
  EXPECT_GT(a.waiting(), 0u);
  EXPECT_GT(b.waiting(), 0u);
  EXPECT_EQ(reply_code(a), 0);
  EXPECT_EQ(reply_code(b), 0);
}

TEST_F(Server, RemovalAnswersAfterTheUnimportAndTheEntryGoesToTheNextSequence) {
  ensure_initialized();
  // Entries withdrawn by earlier tests go first: they are given out here.
  while (withdrawn() > 0) created("Filler");
  vtzpr_sequence* seq = created("Removed");
  const uint32_t handle = vtzpr_vcm_handle_of(seq);
  auto* entry = static_cast<vcm_module_descriptor_struct*>(seq->vcm_entry);
  // The handle alone can't tell two users of one entry apart; the generation can, and rises by one
  // with the reuse.
  const uint32_t generation = vtzpr_vcm_generation_of(seq);
  PeerPipe control = script_control(seq);
  call(*global_, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_GL_COMMAND_REMOVE), bytes_of("%u"));
  // Sent without bit 0x20000000 and as %u: a removal takes the bare entry address as well as the
  // full handle.
  ASSERT_GE(vtrpc_send_args(global_->get(), "%u", handle & ~0x20000000u), 0);
  // Exactly one pass, which accepts the request and only begins the removal. The passes inside
  // reply_code below complete it.
  vtzpr_rpc_server();
  EXPECT_EQ(vtzpr_remove_sequence_state, 1);
  EXPECT_EQ(global_->waiting(), 0u);  // the reply comes from the removal step
  EXPECT_EQ(reply_code(*global_), 0);
  EXPECT_EQ(vtzpr_remove_sequence_state, 0);
  EXPECT_EQ(vtzpr_vcm_find_sequence(handle), nullptr);
  // Status 2 marks a withdrawn entry: its pipes stay, and a later creation takes it over.
  EXPECT_EQ(entry->status, 2u);

  // The old handle and the old pipe are refused while the entry is withdrawn.
  EXPECT_EQ(remove(handle), VTZPR_ERR_NO_SEQUENCE);
  call(control, VTRPC_RSM_GET_SEQUENCE_STATE);
  EXPECT_EQ(reply_pair(control), std::make_pair(int(VTZPR_ERR_NO_SEQUENCE), 0u));
  // A command left there when the entry is reused does not reach the new sequence.
  call(control, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_SEQ_COMMAND_RUN), bytes_of(""));
  // Leaves loose bytes behind the command. Neither these, nor the command, nor a reply to it may
  // outlast the reuse: the new sequence must still be in sesNew with nothing waiting.
  ASSERT_GE(mpipe_send(control.get(), "stale", 5), 0);
  auto [code, new_handle] = create(sequence_archive("Reused", kMain), "Reused.bcg");
  EXPECT_EQ(code, 0);
  vtzpr_sequence* reused = vtzpr_vcm_find_sequence(new_handle);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused->vcm_entry, entry);
  EXPECT_EQ(new_handle, handle);
  EXPECT_EQ(vtzpr_vcm_generation_of(reused), generation + 1);
  // The handle is equal to the new one, but the generation noted before the removal shows that it
  // belonged to another sequence.
  EXPECT_FALSE(vtzpr_vcm_is_current(handle, generation));
  EXPECT_EQ(reused->state, uint32_t(sesNew));
  EXPECT_EQ(control.waiting(), 0u);
  call(control, VTRPC_RSM_GET_SEQUENCE_STATE);
  EXPECT_EQ(reply_pair(control), std::make_pair(0, uint32_t(sesNew)));

  // An unknown handle is answered at once; one without an unimport still answers.
  EXPECT_EQ(remove(0x20000000u | 0x123450u), VTZPR_ERR_NO_SEQUENCE);
  coroutine* saved = unimport_callback;
  // With no unimport to run the removal answers with an error, yet it still has to take the
  // sequence out of the list and return to state 0. The callback is put back at once, since later
  // removals need it.
  unimport_callback = nullptr;
  EXPECT_EQ(remove(new_handle), VTZPR_ERR_INTERPRETER);
  unimport_callback = saved;
  EXPECT_EQ(vtzpr_vcm_find_sequence(new_handle), nullptr);
  EXPECT_EQ(vtzpr_remove_sequence_state, 0);
  expect_served();
}

// Queue headers of a withdrawn entry as a host may leave them: the reused entry's pipes
// are empty queues with the headers the board made, and its command pipe answers.
TEST_F(Server, AReusedEntryServesItsPipesWhateverAHostLeftInTheirHeaders) {
  ensure_initialized();
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below capture nothing and work on the pipes they
    // are given.
    void (*damage)(mpipe_struct* command, mpipe_struct* output);
  } cases[] = {
      {"a command queue's write index between two words",
       [](mpipe_struct* command, mpipe_struct*) { command->in_queue->region->write_index = 6; }},
      {"a length word beyond the ring",
       [](mpipe_struct* command, mpipe_struct*) {
         const Bytes message(12, 1);
         ASSERT_GE(mqueue_send(command->in_queue, message.data(), int(message.size())), 0);  // as the host sends
         // `start` leads from the header to the ring and read_index from there to the oldest
         // message, whose first word is its length. The message sent just above makes sure there
         // is one to spoil.
         mqueue_header_struct* h = command->in_queue->region;
         *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uint8_t*>(h) + h->start + h->read_index) = 0x7FFFFFF0u;
       }},
      {"the reply queue's read index past its end",
       [](mpipe_struct* command, mpipe_struct*) { command->out_queue->region->read_index = 0x10000u; }},
      {"an end word moved",
       [](mpipe_struct*, mpipe_struct* output) {
         output->in_queue->region->end = output->in_queue->region->end + 4096;
       }},
  };
  auto header = [](const mqueue_struct* q) {
    // Copies the eight header words one by one in memory order, so they can be compared with the
    // lists in `made`.
    auto* h = reinterpret_cast<const volatile uint32_t*>(q->region);
    std::vector<uint32_t> words;
    for (int i = 0; i < 8; ++i) words.push_back(uint32_t(h[i]));
    return words;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    while (withdrawn() > 0) created("Filler");
    vtzpr_sequence* old = created("Damaged");
    ASSERT_NE(old, nullptr);
    const uint32_t handle = vtzpr_vcm_handle_of(old);
    mpipe_struct* command = old->command_pipe;
    mpipe_struct* output = old->stdout_pipe;
    std::vector<const mqueue_struct*> queues;
    for (mpipe_struct* p : {command, output, old->backannotation_pipe}) {
      // Two queues for each pipe, out before in. The "queue" number in a failure message follows
      // from this: 0 and 1 are the command pipe's, 2 and 3 the output's, 4 and 5 the
      // back-annotation's.
      queues.push_back(p->out_queue);
      queues.push_back(p->in_queue);
    }
    // As made: empty, nothing in the reserved words.
    std::vector<std::vector<uint32_t>> made;
    // Taken while the headers are still sound. End, start and kind are copied from the live
    // header, but the first two words are expected as 0 whatever traffic the sequence had.
    for (const mqueue_struct* q : queues)
      made.push_back({0, 0, q->region->end, q->region->start, q->region->queue_kind, 0, 0, 0});
    // The removal comes first and the damage after it, so the headers are spoiled while the entry
    // is withdrawn and have to be made good by the reuse.
    EXPECT_EQ(remove(handle), 0);
    c.damage(command, output);

    auto [code, new_handle] = create(sequence_archive("Repaired", kMain), "Repaired.bcg");
    EXPECT_EQ(code, 0);
    // The same handle means the same entry, without which comparing the headers would say nothing
    // about the repair.
    EXPECT_EQ(new_handle, handle);
    vtzpr_sequence* seq = vtzpr_vcm_find_sequence(new_handle);
    ASSERT_NE(seq, nullptr);
    for (size_t i = 0; i < queues.size(); ++i) EXPECT_EQ(header(queues[i]), made[i]) << "queue " << i;
    PeerPipe control = script_control(seq);
    call(control, VTRPC_RSM_GET_SEQUENCE_STATE);
    EXPECT_EQ(reply_pair(control), std::make_pair(0, uint32_t(sesNew)));
  }
}

TEST_F(Server, ResetCountsFromZeroUnlessItIsRefused) {
  ensure_initialized();
  created("BeforeReset");
  const int counter = vtzpr_sequence_counter;
  ASSERT_GT(counter, 0);
  volatile uint32_t* cores = sim_cfg_word(SIM_CFG_MP_CORES);
  const uint32_t saved = *cores;
  *cores = 2;
  // With the core count at 2 the RESET is refused. The refusal must come before anything is torn
  // down: counter and sequence list are still as they were.
  EXPECT_EQ(command(*global_, RT_GL_COMMAND_RESET), VTZPR_ERR_MULTIPROCESSOR);
  *cores = saved;
  EXPECT_EQ(vtzpr_sequence_counter, counter);
  EXPECT_NE(vtzpr_sequencelist_get(), nullptr);

  EXPECT_EQ(command(*global_, RT_GL_COMMAND_RESET), 0);
  EXPECT_EQ(vtzpr_sequence_counter, 0);
  EXPECT_EQ(vtzpr_sequencelist_get(), nullptr);
  EXPECT_EQ(vtzpr_python_initialized, 1);
  // The RESET started a new interpreter, whose builtins no longer have reply_now.
  add_builtins();
  vtzpr_sequence* first = created("AfterReset");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "ZPRSequence_0");
  EXPECT_EQ(name_of(static_cast<vcm_module_descriptor_struct*>(first->vcm_entry)), "ZPRSequence_0");

  // A restart that fails is answered with its error; the module entry then shows that
  // the host must INIT, and a RESET has nothing to restart until it has.
  const vtzpr_engine_modules saved_inits = vtzpr_engine_module_inits;
  // The engine's scheduler module fails to initialise, which makes the restart fail after the old
  // interpreter is already gone.
  vtzpr_engine_module_inits.scheduler = []() -> PyObject* {
    PyErr_SetString(PyExc_RuntimeError, "no scheduler");
    return nullptr;
  };
  EXPECT_EQ(command(*global_, RT_GL_COMMAND_RESET), VTZPR_ERR_INTERPRETER);
  // Restored before anything starts the interpreter again; ensure_initialized below would fail
  // with the broken entry.
  vtzpr_engine_module_inits = saved_inits;
  EXPECT_EQ(vtzpr_python_initialized, 0);
  EXPECT_EQ(zpr_mod_vcm_entry->status, 0u);
  EXPECT_EQ(vtzpr_sequencelist_get(), nullptr);
  // The error differs from the one before: this RESET is refused for the state and does not try a
  // restart, as the interpreter is down.
  EXPECT_EQ(command(*global_, RT_GL_COMMAND_RESET), VTZPR_ERR_STATE);
  EXPECT_EQ(vtzpr_python_initialized, 0);
  ensure_initialized();
  EXPECT_EQ(zpr_mod_vcm_entry->status, 1u);
}

TEST_F(Server, AnImportThatAsksForAnEarlyReplyIsAnsweredWhileItRuns) {
  ensure_initialized();
  // Every clock read moves 10 µs: the background's 10 ms slices end inside the loop.
  const Bytes archive =
      sequence_archive("Early", std::string("reply_now()\nfor i in range(20000):\n    pass\n") + kMain);
  call(*global_, VTRPC_RSM_DOWNLOAD_SEQUENCE, "%r %r %r %d %d %d", bytes_of("Early.bcg"), bytes_of(""), bytes_of(""), 0,
       0, int32_t(archive.size()));
  // Set before the archive goes out, so the import already runs on the moving clock: 1000 reads
  // use up one slice.
  sim_clock_set_read_increment(10000);
  drive(*global_, chunks(archive));
  auto [code, handle] = reply_pair(*global_);
  EXPECT_EQ(code, 0);
  vtzpr_sequence* seq = vtzpr_vcm_find_sequence(handle);
  ASSERT_NE(seq, nullptr);
  // The handle is already valid while the import still runs, so a host that gets an early reply
  // has to expect this state.
  EXPECT_EQ(seq->state, uint32_t(VTZPR_SEQ_IMPORTING));
  EXPECT_EQ(vtzpr_create_sequence_state, 4);
  // The early reply does not end the creation; the server needs further passes until its creation
  // state is back to 0.
  for (int i = 0; i < 10000 && vtzpr_create_sequence_state; ++i) vtzpr_rpc_server();
  sim_clock_set_read_increment(0);
  EXPECT_EQ(vtzpr_create_sequence_state, 0);
  EXPECT_EQ(seq->state, uint32_t(sesNew));
  EXPECT_EQ(global_->waiting(), 0u);  // one reply only
}

TEST_F(Server, DataStreamsAreCountedDescribedAndFilledBeforeAStart) {
  ensure_initialized();
  vtzpr_sequence* seq = created("Streams");
  // The streams live on the stack and the sequences only point to them. They must be unhooked
  // before the test returns, because TearDown removes the sequences after these objects are gone.
  vtzpr_datastream second{nullptr, ""};
  vtzpr_datastream first{&second, "pickled description"};
  seq->datastreams = &first;
  const int32_t handle = int32_t(vtzpr_vcm_handle_of(seq));
  call(*global_, VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS, "%d", handle);
  EXPECT_EQ(reply_pair(*global_), std::make_pair(0, 2u));
  struct Case {
    int32_t index;
    int code;
    std::string bytes;
  } cases[] = {{0, 0, "pickled description"}, {1, VTZPR_ERR_NO_DESCRIPTION, ""}, {2, VTZPR_ERR_INDEX, ""}};
  // Index 0 has a description, 1 exists with an empty one, and 2 equals the count and is out of
  // range, so the last two fail with different codes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    call(*global_, VTRPC_RSM_GET_DATASTREAM_INFO, "%d %d", handle, c.index);
    auto [code, bytes] = reply_block(*global_, false);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
  }
  // Failures are answered at once with their code (count 0, empty block) and warned
  // about: an unknown handle, a sequence without streams (10 only), a damaged list.
  std::vector<vtzpr_datastream> damaged(VTZPR_MAX_DATA_STREAMS + 1, vtzpr_datastream{nullptr, "d"});
  // Links one element more than VTZPR_MAX_DATA_STREAMS. The last next stays null, so the list is
  // only too long and a walk over it still ends.
  for (size_t i = 0; i + 1 < damaged.size(); ++i) damaged[i].next = &damaged[i + 1];
  vtzpr_sequence* bare = created("NoStreams");
  vtzpr_sequence* broken = created("Damaged");
  broken->datastreams = damaged.data();
  struct Failure {
    int32_t handle;
    // The two commands differ for a sequence without streams: a count of 0 is a proper answer,
    // while asking for a description is an error.
    int count_code, info_code;
    std::string warning;
  } failures[] = {
      {int32_t(0x20000010), VTZPR_ERR_STREAM_SEQUENCE, VTZPR_ERR_STREAM_SEQUENCE, "ZPRDataStream: Sequence not found."},
      {int32_t(vtzpr_vcm_handle_of(bare)), 0, VTZPR_ERR_NO_STREAMS,
       std::string("ZPRDataStream: No data stream in sequence. ") + bare->name + " (2)"},
      {int32_t(vtzpr_vcm_handle_of(broken)), VTZPR_ERR_TOO_MANY_STREAMS, VTZPR_ERR_TOO_MANY_STREAMS,
       "ZPRDataStream: Invalid number of data streams."},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.warning);
    take_messages();
    call(*global_, VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS, "%d", f.handle);
    EXPECT_EQ(reply_pair(*global_), std::make_pair(f.count_code, 0u));
    call(*global_, VTRPC_RSM_GET_DATASTREAM_INFO, "%d %d", f.handle, 0);
    auto [code, bytes] = reply_block(*global_, false);
    EXPECT_EQ(code, f.info_code);
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(has_message(take_messages(), VTZPR_MSG_WARNING, 44, f.warning));
  }
  // Unhooked before the starts below, so that a global START does not meet the overlong list.
  broken->datastreams = nullptr;

  // A failed prefill keeps the sequence from starting and its code reaches the host.
  prefill_result = -1;
  prefills = 0;
  EXPECT_EQ(command(script_control(seq), RT_SEQ_COMMAND_RUN), VTZPR_ERR_PREFILL);
  EXPECT_EQ(prefills, 1);
  EXPECT_EQ(seq->state, uint32_t(sesError));
  // The text the prefill stub raised has gone from the sequence's thread state into its exception
  // record.
  EXPECT_NE(std::string(seq->last_exception.value).find("Could not fill"), std::string::npos);
  // The first sequence is in sesError by now, so the global START needs a new one with a stream to
  // reach the prefill.
  vtzpr_sequence* other = created("Streams2");
  other->datastreams = &second;
  EXPECT_EQ(command(*global_, RT_GL_COMMAND_START), VTZPR_ERR_PREFILL);
  EXPECT_EQ(other->state, uint32_t(sesError));
  prefill_result = 0;
  seq->datastreams = nullptr;
  other->datastreams = nullptr;
}

}  // namespace

namespace {

// A thousand create/run/remove cycles of one sequence through the command server: the
// board heap in use after the last cycle is what it was after the tenth.
TEST_F(Server, CreateRunRemoveCyclesKeepTheHeapFlat) {
  ensure_initialized();
  // The sequence takes an argument, prints, keeps objects in its module and ends in
  // Terminated or, every other cycle, in Error with an exception record.
  const Bytes archive = sequence_archive(
      "Cycle",
      "class Item:\n    pass\nSTORE = {i: Item() for i in range(20)}\n"
      "def MainGenerator(arg):\n    arg, fail = arg\n    local = [Item() for i in range(5)]\n    print('cycle', arg)\n"
      "    try:\n        {}['missing']\n    except KeyError:\n        pass\n"
      "    for i in range(3):\n        yield\n    if fail:\n        raise ValueError('cycle %d failed' % arg)\n");
  auto heap_used = [] {
    // The request is written to the entry's word before the update runs, and the number in use is
    // then read from the shared info block.
    vcm_module_descriptor_struct* entry = vcm_module_find(4403, nullptr);
    if (entry) entry->user_word = VT_MALLOC_STATS_REQUESTED;
    update_malloc_statistics();
    return vt_heap_info_block ? vt_heap_info_block->used : 0u;
  };
  uint32_t after_10 = 0, after_200 = 0;
  for (int cycle = 1; cycle <= 1000; ++cycle) {
    // The archive is built once before the loop and sent each time, so compiling and packing it
    // are not part of a cycle.
    auto [code, handle] = create(archive, "Cycle.bcg");
    vtzpr_sequence* seq = vtzpr_vcm_find_sequence(handle);
    ASSERT_EQ(code, 0) << cycle << ": " << (seq ? seq->last_exception.value : "");
    ASSERT_NE(seq, nullptr);
    PeerPipe control = script_control(seq);
    // pickle.dumps((cycle % 256, cycle % 2), 2)
    const char pickled[] = {'\x80', 2, 'K', char(cycle & 0xFF), 'K', char(cycle % 2), '\x86', 'q', 0, '.'};
    call(control, VTRPC_RSM_SEND_COMMAND, "%d %r", int32_t(RT_SEQ_COMMAND_RUN), bytes_of("%r"));
    // The array is not a C string: it has a zero byte inside and none at its end, so its ten bytes
    // are passed with their length. Cycle 257 gives the tuple (1, 1), as the first number keeps
    // only the low byte.
    ASSERT_GE(vtrpc_send_args(control.get(), "%r", bytes_of(std::string(pickled, sizeof pickled))), 0);
    ASSERT_EQ(reply_code(control), 0) << cycle;
    // The generator yields three times and ends on the resume after that, so ten rounds are ample,
    // and a sequence that hangs fails the state check instead of holding the test.
    for (int i = 0; i < 10 && seq->state == sesRunning; ++i) {
      vtzpr_foreground_precomputation();
      vtzpr_sim_state = 1;
      vtzpr_rpc_server();  // sends the output
    }
    // Odd cycles pass fail = 1 and raise after the last yield, even ones end normally, so both
    // ways out are covered 500 times.
    ASSERT_EQ(seq->state, uint32_t(cycle % 2 ? sesError : sesTerminated)) << cycle << ": " << seq->last_exception.value;
    call(control, VTRPC_RSM_GET_SEQUENCE_EXCEPTION);
    (void)reply_block(control, false);
    ASSERT_EQ(remove(handle), 0) << cycle;
    take_messages();  // the test's own record of them would grow the heap
    // Measured after the removal and after the messages are dropped, so each sample is taken at
    // the same point of a cycle with no sequence alive.
    if (cycle == 10) after_10 = heap_used();
    if (cycle == 200) after_200 = heap_used();
  }
  const uint32_t after_1000 = heap_used();
  RecordProperty("heap_after_10", int(after_10));
  RecordProperty("heap_after_1000", int(after_1000));
  // The interpreter's caches (its table of interned names, free lists) fill during the
  // first cycles and then stay; a leak grows with every cycle.
  EXPECT_LE(after_1000, after_10 + 256u * 1024u);
  // The tighter of the two bounds: 4096 bytes over the 800 cycles from 200 to 1000 means that even
  // six bytes lost per cycle (4800) fail. The wider bound above allows 256 KiB for the caches
  // filling after the tenth cycle.
  EXPECT_LE(after_1000, after_200 + 4096u);
}

}  // namespace
