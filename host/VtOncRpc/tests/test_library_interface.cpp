// The published interface as VtOncRpc30 hands it out: which definitions callers reach,
// the socket layer's count, the replaced XDR, authentication, error-text and address
// functions, and client creation that fails before any network traffic.
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Harness.h"
#include "TestProgram.h"

extern "C" void* linkprobe_function(const char* name);
extern "C" int linkprobe_register_beyond_limit(void);

using namespace vtrpc::test;

namespace {

// The address and thread sanitizers' runtimes interpose their own xdr_* wrappers ahead of
// every library, libtirpc's internal calls included; what is linked where shows only
// without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerWrapsXdr = true;
#else
constexpr bool kSanitizerWrapsXdr = false;
#endif

// Names the file of the loaded object that contains the function, without its directory. A null or
// unknown address gives "?". A path without a slash stays whole, since npos + 1 wraps to 0.
std::string libraryOf(void* function) {
  Dl_info info{};
  if (!function || !dladdr(function, &info) || !info.dli_fname) return "?";
  std::string path = info.dli_fname;
  return path.substr(path.rfind('/') + 1);
}

// A counted XDR string of n bytes 'z'.
std::vector<char> encodedString(uint32_t n) {
  // Four bytes of count, then the text padded with zeros to a multiple of four: n = 5 gives 4 + 8
  // = 12 bytes.
  std::vector<char> out(4 + ((n + 3) & ~3u), 0);
  // XDR numbers are big-endian, whatever the machine's own order.
  out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
  std::memset(out.data() + 4, 'z', n);
  return out;
}

TEST(Linking, HostLibrariesReachTheReplacedFunctionsHereAndTheRestInLibtirpc) {
  // Under those sanitizers an xdr_ name resolves to the wrapper, so its library says nothing about
  // the linking and the check is left out.
  auto wrapped = [](std::string name) { return kSanitizerWrapsXdr && name.starts_with("xdr_"); };
  for (const char* name :
       {"clnt_create", "clnttcp_create", "xdr_string", "xprt_register", "clnt_perror", "getrpcbyname"}) {
    if (!wrapped(name)) { EXPECT_EQ(libraryOf(linkprobe_function(name)), "libVtOncRpc30.so") << name; }
  }
  for (const char* name : {"xdr_int", "svc_getreq"}) {
    if (!wrapped(name)) { EXPECT_EQ(libraryOf(linkprobe_function(name)), "libtirpc.so.3") << name; }
  }
  // This executable links the same way.
  EXPECT_EQ(libraryOf(reinterpret_cast<void*>(&clnt_create)), "libVtOncRpc30.so");
}

TEST(Linking, LibtirpcKeepsItsOwnVersionsInternally) {
  // The caller's xprt_register is this library's and refuses a 65th socket; libtirpc's
  // svcudp_create registers through libtirpc's own and is not held to that.
  ReportCapture reports;
  EXPECT_EQ(linkprobe_register_beyond_limit(), 2);
  // The one report belongs to the refused registration; libtirpc's own adds none.
  EXPECT_EQ(reports.messages().size(), 1u);
}

// Reads the disposition without changing it. The tests below use it as the outward sign that the
// socket layer is started.
bool sigpipeIgnored() {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

TEST(SocketLayer, StartsWithTheFirstInitAndStopsWithTheLastExit) {
  // Begins from the default, so that an ignored SIGPIPE can be put down to rpc_nt_init.
  signal(SIGPIPE, SIG_DFL);
  // The count of users runs 1, 2, 1, 0, 0, 1, 0 over the steps. Were the surplus exit to take it
  // to -1, the init after it would reach just 0 and not start the layer, which the sixth step
  // would show.
  struct Step {
    int (*call)();
    int result;
    bool started;
  } steps[] = {
      {rpc_nt_init, 0, true},  {rpc_nt_init, 0, true},  {rpc_nt_exit, 0, true},
      {rpc_nt_exit, 0, false}, {rpc_nt_exit, 0, false},  // one exit too many does nothing
      {rpc_nt_init, 0, true},  {rpc_nt_exit, 0, false},
  };
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(s.call(), s.result) << "step " << i;
    EXPECT_EQ(sigpipeIgnored(), s.started) << "step " << i;
    ++i;
  }
}

TEST(SocketLayer, LeavesADispositionOfTheProgramsOwnAlone) {
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(rpc_nt_init(), 0);
  ASSERT_EQ(rpc_nt_exit(), 0);
  // The last exit must not put back the default over a setting that was there before the first
  // init.
  EXPECT_TRUE(sigpipeIgnored());
  // Signal dispositions belong to the process, so later tests would inherit this one.
  signal(SIGPIPE, SIG_DFL);
}

// The limit counts the terminator: 0xFFFFE + 1 stays below 0x100000, while 0xFFFFF + 1 reaches it
// and is refused with a report. Exceeding maxsize is refused too, but silently, as no memory was
// asked for.
TEST(XdrString, RefusesToAllocateOneMebibyteWhenDecoding) {
  struct Case {
    uint32_t length;
    bool preallocated;
    u_int maxsize;
    bool ok;
    bool reported;
  } cases[] = {
      {0xFFFFE, false, ~0u, true, false},     // 1 MiB with its terminator, less one
      {0xFFFFF, false, ~0u, false, true},     // 1 MiB with its terminator
      {0x7FFFFFFF, false, ~0u, false, true},  // far beyond, nothing allocated
      {0xFFFFF, true, ~0u, true, false},      // the caller's buffer: no limit
      {100, false, 99, false, false},         // above maxsize
      {0, false, ~0u, true, false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that messages() holds the reports of this decode alone.
    ReportCapture reports;
    // The huge length is a mere claim: the data has room for 8 characters and the count word is
    // overwritten below. The smaller cases carry their full text, so a refusal there cannot come
    // from data running out.
    auto data = encodedString(c.length > 0x200000 ? 8 : c.length);
    data[0] = char(c.length >> 24), data[1] = char(c.length >> 16), data[2] = char(c.length >> 8),
    data[3] = char(c.length);
    // One byte more than the text, for the terminator that decoding adds.
    std::vector<char> own(c.preallocated ? c.length + 1 : 0);
    char* text = c.preallocated ? own.data() : nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, data.data(), static_cast<u_int>(data.size()), XDR_DECODE);
    EXPECT_EQ(bool(xdr_string(&xdrs, &text, c.maxsize)), c.ok) << c.length;
    // The payload has no zero byte, so a matching strlen shows both a full copy and a terminator
    // in the right place.
    if (c.ok) { EXPECT_EQ(std::strlen(text), c.length); }
    EXPECT_EQ(reports.messages(),
              c.reported ? std::vector<std::string>{"xdr_string: out of memory\n"} : std::vector<std::string>{})
        << c.length;
    // Frees what the decoder allocated. The preallocated text belongs to the vector and must not
    // be freed here.
    if (!c.preallocated) xdr_free(xp(xdrString), reinterpret_cast<char*>(&text));
  }
}

TEST(XdrString, EncodesDecodesAndFrees) {
  char buffer[64];
  XDR out;
  xdrmem_create(&out, buffer, sizeof buffer, XDR_ENCODE);
  char hello[] = "hello";
  char* text = hello;
  ASSERT_TRUE(xdr_string(&out, &text, 5));
  // 4 bytes of count, 5 of text and 3 of padding.
  EXPECT_EQ(xdr_getpos(&out), 12u);
  char* none = nullptr;
  if (!kSanitizerWrapsXdr) { EXPECT_FALSE(xdr_string(&out, &none, 5)) << "nothing to encode"; }
  xdr_setpos(&out, 0);
  EXPECT_FALSE(xdr_string(&out, &text, 4)) << "longer than maxsize";

  XDR in;
  // The stream covers exactly the 12 encoded bytes, so reading past the padding would fail.
  xdrmem_create(&in, buffer, 12, XDR_DECODE);
  char* copy = nullptr;
  ASSERT_TRUE(xdr_string(&in, &copy, 100));
  EXPECT_STREQ(copy, "hello");
  // The same routine now frees: it releases the text and sets the pointer to null, so a second
  // free would find nothing.
  in.x_op = XDR_FREE;
  EXPECT_TRUE(xdr_string(&in, &copy, 100));
  EXPECT_EQ(copy, nullptr);
}

// Stands in for a connection beneath a record stream. It claims to have taken all the bytes, since
// a smaller count would be treated as a failed write, and counts the calls.
struct RecordSink {
  static int writes;
  static int write(void*, void*, int length) {
    ++writes;
    return length;
  }
};
int RecordSink::writes = 0;

// The buffer size is seen through the time of the first write. 3000 bytes overflow a buffer of 100
// or 200 and force writes while encoding, but fit with their record header into 4000, so sizes 0,
// 10 and 99 write nothing until the record ends.
TEST(XdrRecord, BuffersBelowOneHundredBytesHoldFourThousand) {
  struct Case {
    u_int size;
    bool flushedEarly;
  } cases[] = {{10, false}, {99, false}, {0, false}, {100, true}, {200, true}};
  for (const auto& c : cases) {
    RecordSink::writes = 0;
    XDR xdrs;
    // No read routine is given, as the stream is used for encoding alone.
    xdrrec_create(&xdrs, c.size, c.size, nullptr, nullptr, RecordSink::write);
    xdrs.x_op = XDR_ENCODE;
    std::vector<char> payload(3000, 'p');
    EXPECT_TRUE(xdr_opaque(&xdrs, payload.data(), static_cast<u_int>(payload.size())));
    EXPECT_EQ(RecordSink::writes > 0, c.flushedEarly) << c.size;
    // TRUE asks for the record to be sent at once, which gives the small sizes their first write.
    EXPECT_TRUE(xdrrec_endofrecord(&xdrs, TRUE));
    EXPECT_GT(RecordSink::writes, 0);
    xdr_destroy(&xdrs);
  }
}

TEST(ByteHelpers, CopyLikeMemmoveAndCompareToZeroOrOne) {
  using Copy = void (*)(const void*, void*, size_t);
  using Zero = void (*)(void*, size_t);
  using Compare = int (*)(const void*, const void*, size_t);
  // Looked up by version, because the C library exports functions of the same names and a plain
  // lookup could find those. The source comes first in bcopy, the reverse of memmove.
  auto copy = reinterpret_cast<Copy>(dlvsym(RTLD_DEFAULT, "bcopy", "VTONCRPC30_3.0"));
  auto zero = reinterpret_cast<Zero>(dlvsym(RTLD_DEFAULT, "bzero", "VTONCRPC30_3.0"));
  auto compare = reinterpret_cast<Compare>(dlvsym(RTLD_DEFAULT, "bcmp", "VTONCRPC30_3.0"));
  ASSERT_TRUE(copy && zero && compare);
  char up[] = "abcdefgh", down[] = "abcdefgh";
  // Writes "abcde" from the third character on, giving "ababcdeh". A plain copy from front to back
  // would read characters it had already overwritten and give "abababah"; the next call fails in
  // the same way when copied from back to front.
  copy(up, up + 2, 5);      // overlapping, towards the end
  copy(down + 2, down, 5);  // overlapping, towards the start
  EXPECT_STREQ(up, "ababcdeh");
  EXPECT_STREQ(down, "cdefgfgh");
  zero(up + 1, 3);
  // Compared with memcmp because the zeros now inside the text would end a string comparison
  // early.
  EXPECT_EQ(std::memcmp(up, "a\0\0\0cdeh", 8), 0);
  // Both orders give 1, so callers learn that the bytes differ but not which side is greater,
  // unlike with memcmp.
  EXPECT_EQ(compare("abc", "abd", 3), 1);
  EXPECT_EQ(compare("abd", "abc", 3), 1);
  EXPECT_EQ(compare("abc", "abc", 3), 0);
  EXPECT_EQ(compare("x", "y", 0), 0);
}

TEST(Authentication, DefaultCredentialsAreTheHostWithUserAndGroupZero) {
  AUTH* auth = authunix_create_default();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->ah_cred.oa_flavor, AUTH_UNIX);
  EXPECT_EQ(auth->ah_verf.oa_flavor, AUTH_NONE);
  XDR xdrs;
  // The credential body is kept in encoded form, so it has to be decoded before its fields can be
  // checked.
  xdrmem_create(&xdrs, auth->ah_cred.oa_base, auth->ah_cred.oa_length, XDR_DECODE);
  authunix_parms parms{};
  ASSERT_TRUE(xdr_authunix_parms(&xdrs, &parms));
  char host[256] = {};
  // Passing 255 of the 256 bytes keeps a zero at the end even if the name is cut short.
  gethostname(host, 255);
  EXPECT_STREQ(parms.aup_machname, host);
  EXPECT_EQ(parms.aup_uid, 0u);
  EXPECT_EQ(parms.aup_gid, 0u);
  ASSERT_EQ(parms.aup_len, 1u);
  EXPECT_EQ(parms.aup_gids[0], 0u);
  // Decoding allocated the machine name and the group list; this frees both.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_authunix_parms), reinterpret_cast<char*>(&parms));
  auth_destroy(auth);
}

TEST(ErrorTexts, PrintingFormsWriteOneWarningEntryEach) {
  ReportCapture reports;
  // A known value, which must come back unchanged and also appear in the first text of the entry,
  // "sunrpc report: 5".
  errno = 5;
  clnt_perrno(RPC_TIMEDOUT);
  EXPECT_EQ(errno, 5) << "reporting keeps errno";
  rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
  clnt_pcreateerror("creating");
  // Creating the client succeeds without a server on the pipe; the missing server shows at the
  // first call, as RPC_CANTSEND.
  CLIENT* client = clntpipe_create("vtrpc-no-such-pipe", kProgram, kVersion);
  ASSERT_NE(client, nullptr);
  // The parentheses around timeval{1, 0} keep its comma from splitting the macro's arguments.
  EXPECT_EQ(clnt_call(client, kNull, xp(xdr_void), nullptr, xp(xdr_void), nullptr, (timeval{1, 0})), RPC_CANTSEND);
  clnt_perror(client, "calling");
  // Taken while the client still exists and before rpc_createerr changes. The string forms must
  // give the texts that the printing forms wrote, and the count of three entries below shows that
  // they write none themselves.
  std::string expected[] = {clnt_sperrno(RPC_TIMEDOUT), clnt_spcreateerror("creating"),
                            clnt_sperror(client, "calling")};
  clnt_destroy(client);

  auto records = reports.records();
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].source, "rpc.dll");
    EXPECT_EQ(records[i].type, zpr::eventlog::Type::Warning);
    EXPECT_EQ(records[i].category, 0);
    EXPECT_EQ(records[i].eventId, 0u);
    ASSERT_EQ(records[i].strings.size(), 2u);
    EXPECT_EQ(records[i].strings[1], expected[i]);
  }
  EXPECT_EQ(records[0].strings[0], "sunrpc report: 5");
}

TEST(ErrorTexts, NothingIsWrittenWhenTheSourceCannotBeRegistered) {
  ::setenv("ZPR_EVENTLOG_FILE", "/proc/vtrpc-no-such-dir/log", 1);
  // No ReportCapture lives in this test, so the report has to go by way of the file. Its failed
  // opening would set errno, which the value 7 makes visible.
  errno = 7;
  clnt_perrno(RPC_CANTSEND);  // no sink, no file: quietly nothing
  EXPECT_EQ(errno, 7);
  ::unsetenv("ZPR_EVENTLOG_FILE");
}

TEST(ClientCreation, ProtocolAndHostErrorsBeforeAnyTraffic) {
  struct Case {
    const char* host;
    const char* protocol;
    enum clnt_stat status;
    int error;
  } cases[] = {
      {"127.0.0.1", "icmp", RPC_SYSTEMERROR, EPFNOSUPPORT},  // known to the system, not served
      {"127.0.0.1", "no-such-protocol", RPC_UNKNOWNPROTO, EPFNOSUPPORT},
      {"::1", "tcp", RPC_SYSTEMERROR, EAFNOSUPPORT},  // not IPv4
      {nullptr, "tcp", RPC_SYSTEMERROR, EINVAL},
      {"127.0.0.1", nullptr, RPC_SYSTEMERROR, EINVAL},
  };
  for (const auto& c : cases) {
    // Cleared first, so that the status of the case before cannot satisfy the checks.
    rpc_createerr = {};
    EXPECT_EQ(clnt_create(c.host, kProgram, kVersion, c.protocol), nullptr);
    EXPECT_EQ(rpc_createerr.cf_stat, c.status) << (c.protocol ? c.protocol : "null");
    EXPECT_EQ(rpc_createerr.cf_error.re_errno, c.error) << (c.protocol ? c.protocol : "null");
  }
  // With -1 the library is to open the socket itself; the null address makes creation fail before
  // a connection is tried.
  int sock = -1;
  EXPECT_EQ(clnttcp_create(nullptr, kProgram, kVersion, &sock, 0, 0), nullptr);
  EXPECT_EQ(rpc_createerr.cf_stat, RPC_SYSTEMERROR);
}

// get_myaddress in a namespace of its own (no network, a host name of its own), so that
// resolving the name sends nothing anywhere. Exit code: 0 good, else the failed check.
int myAddressIn(const char* hostname) {
  // Changes the host name and network of the calling process, so it must run in a child. The new
  // network namespace has no interface but a loopback that is down.
  if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0 || sethostname(hostname, std::strlen(hostname)) != 0) return 10;
  sockaddr_in address{};
  // A wrong port to begin with, so that finding 111 proves the function wrote it.
  address.sin_port = 1;
  if (get_myaddress(&address) != 0) return 11;
  if (address.sin_family != AF_INET || address.sin_port != htons(111)) return 12;
  // Loopback is expected in both cases: "localhost" resolves to it, and a name that cannot be
  // resolved falls back to it.
  return address.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 0 : 13;
}

TEST(LocalAddress, HostNameOrLoopbackWithThePortmapperPort) {
  if (!canMakeNamespaces()) GTEST_SKIP() << "needs root for a namespace of its own";
  for (const char* name : {"localhost", "vtrpc-unresolvable-name"}) {
    pid_t child = fork();
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process.
    if (child == 0) _exit(myAddressIn(name));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;  // an unresolvable name ends nothing
  }
}

}  // namespace
