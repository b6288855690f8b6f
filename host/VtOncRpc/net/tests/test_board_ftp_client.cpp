// The board FTP client against scripted peers: reply parsing, time limits, login forms,
// passive addresses, refused arguments and partial transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "BoardFtpClient.h"
#include "ScriptedFtpServer.h"
#include "TempDir.h"

using namespace vtnet::test;
using vtnet::ftp::BoardFtpClient;

namespace {

// Short limits, for the tests of silence and stalls.
BoardFtpClient::Limits quick() {
  BoardFtpClient::Limits l;
  l.replyMs = 300;
  l.connectMs = 1000;
  l.dataMs = 300;
  return l;
}

// The client's own limits, for tests that never wait one out: on a busy machine a server
// thread of this process can be off the processor for longer than quick() allows.
BoardFtpClient::Limits patient() { return {}; }

// Greets, takes the login, runs `rest`, then answers the quit.
ScriptedFtpServer::Script loggedIn(std::function<void(ScriptedFtpServer&)> rest) {
  return [rest](ScriptedFtpServer& s) {
    s.reply("220 board ready\r\n");
    if (!s.answer("USER", "331 password please\r\n") || !s.answer("PASS", "230 in\r\n")) return;
    rest(s);
    s.answer("quit", "221 bye\r\n");
  };
}

void openAndLogin(BoardFtpClient& c) {
  ASSERT_EQ(c.DoOpen("127.0.0.1"), 0);
  ASSERT_EQ(c.DoLogin("user board:secret"), 0);
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(BoardFtpClient, MultiLineAndSplitRepliesAreOneReplyEach) {
  ScriptedFtpServer server([](ScriptedFtpServer& s) {
    s.reply("220-Welcome\r\n220-to the board\r\n");
    pause(30);
    s.reply("220 ready\r\n");
    s.command();
    s.reply("33");  // one line in three pieces
    pause(30);
    s.reply("1 pass");
    pause(30);
    s.reply("word\r\n");
    s.answer("PASS", "230-note\r\n230 logged in\r\n");
    s.answer("TYPE", "200 binary\r\n");
    s.answer("quit", "221 bye\r\n");
  });
  BoardFtpClient c(server.port(), patient());
  EXPECT_EQ(c.DoOpen("open 127.0.0.1"), 0);
  EXPECT_EQ(c.DoLogin("user board:secret"), 0);
  EXPECT_EQ(c.DoBinary(), 0);  // no piece of an earlier reply is taken for its answer
  EXPECT_EQ(c.DoClose(), 0);
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"USER board", "PASS secret", "TYPE I", "quit"}));
}

TEST(BoardFtpClient, SilenceResetRefusalAndNoServer) {
  {
    ScriptedFtpServer silent([](ScriptedFtpServer& s) { s.command(1000); });
    BoardFtpClient c(silent.port(), quick());
    EXPECT_EQ(c.DoOpen("127.0.0.1"), BoardFtpClient::NoReply);
    EXPECT_FALSE(c.connected());  // a failed open leaves nothing half-open
    EXPECT_EQ(c.DoLogin("user a:b"), BoardFtpClient::NotConnected);
  }
  {
    ScriptedFtpServer resetting([](ScriptedFtpServer& s) {
      s.reply("220 ready\r\n");
      s.command();
      linger l{1, 0};
      setsockopt(s.control().get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      s.control().reset();
    });
    BoardFtpClient c(resetting.port(), patient());
    ASSERT_EQ(c.DoOpen("127.0.0.1"), 0);
    EXPECT_EQ(c.DoLogin("user a:b"), BoardFtpClient::ConnectionFailed);
  }
  {
    ScriptedFtpServer busy([](ScriptedFtpServer& s) { s.reply("421 too many users\r\n"); });
    BoardFtpClient c(busy.port(), patient());
    EXPECT_EQ(c.DoOpen("o 127.0.0.1"), -421);
    EXPECT_FALSE(c.connected());
  }
  BoardFtpClient nobody(unusedPort(), quick());
  EXPECT_EQ(nobody.DoOpen("127.0.0.1"), BoardFtpClient::ConnectFailed);
  EXPECT_EQ(nobody.DoOpen("256.1.1.1"), BoardFtpClient::ConnectFailed);
  EXPECT_EQ(nobody.DoLogin("user a:b"), BoardFtpClient::NotConnected);
  EXPECT_EQ(nobody.DoCD("/"), BoardFtpClient::NotConnected);
  EXPECT_EQ(nobody.DoClose(), BoardFtpClient::NotConnected);
}

// A reply is bounded as a whole: continuation lines without end, slow or fast, end it with
// -13 at its time limit or at its size bound, while the flood still goes on. (A limit
// that each line renewed would let the client read until the flood stops, a minute on.)
TEST(BoardFtpClient, AReplyThatNeverEndsIsCutOff) {
  struct Case {
    int pauseMs;  // between continuation lines
    int replyMs;
  } cases[] = {{20, 300}, {0, 90000}};  // the second ends by size, long before its limit
  for (const Case& c : cases) {
    std::atomic<bool> cutOff{false};  // the flood ended because the client went away
    {
      ScriptedFtpServer flooding([&](ScriptedFtpServer& s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {  // not stopping(): the client's close ends it
          if (!sendText(s.control().get(), "220-still starting\r\n")) {
            cutOff = true;
            return;
          }
          if (c.pauseMs) pause(c.pauseMs);
        }
      });
      BoardFtpClient::Limits limits = patient();
      limits.replyMs = c.replyMs;
      BoardFtpClient client(flooding.port(), limits);
      EXPECT_EQ(client.DoOpen("127.0.0.1"), BoardFtpClient::NoReply) << c.pauseMs;
      EXPECT_FALSE(client.connected());
    }
    EXPECT_TRUE(cutOff) << c.pauseMs;
  }
}

TEST(BoardFtpClient, LoginForms) {
  struct Case {
    const char* login;
    int result;
    std::vector<std::string> commands;
  } cases[] = {
      {"user anonymous", BoardFtpClient::NoUser, {"USER anonymous", "quit"}},  // asked, none given
      {"user board:", 0, {"USER board", "PASS ", "quit"}},
      {"user \t board:pw:x", 0, {"USER board", "PASS pw:x", "quit"}},
      {"user :pw", BoardFtpClient::NoUser, {"quit"}},
      {"use", BoardFtpClient::NoUser, {"quit"}},
      {"user board\r\nDELE x:pw", BoardFtpClient::BadArgument, {"quit"}},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server([](ScriptedFtpServer& s) {
      s.reply("220 ready\r\n");
      for (std::string line; !(line = s.command()).empty();) {
        if (line.rfind("USER", 0) == 0) s.reply("331 password please\r\n");
        else if (line.rfind("PASS", 0) == 0) s.reply("230 in\r\n");
        else {
          s.reply("221 bye\r\n");
          break;
        }
      }
    });
    BoardFtpClient client(server.port(), patient());
    ASSERT_EQ(client.DoOpen("127.0.0.1"), 0);
    EXPECT_EQ(client.DoLogin(c.login), c.result) << c.login;
    EXPECT_EQ(client.DoClose(), 0);
    EXPECT_EQ(server.commands(), c.commands) << c.login;
  }
}

TEST(BoardFtpClient, LoginWithoutPasswordStep) {
  ScriptedFtpServer server([](ScriptedFtpServer& s) {
    s.reply("220 ready\r\n");
    s.answer("USER", "230 no password needed\r\n");
    s.answer("quit", "221 bye\r\n");
  });
  BoardFtpClient c(server.port(), patient());
  ASSERT_EQ(c.DoOpen("127.0.0.1"), 0);
  EXPECT_EQ(c.DoLogin("user board"), 0);
  EXPECT_EQ(c.DoClose(), 0);
}

// A passive reply must name the server the control connection reached.
TEST(BoardFtpClient, PassiveAddressMustBeTheControlPeer) {
  Fd foreignListener;
  ScriptedFtpServer server(loggedIn([&](ScriptedFtpServer& s) {
    if (s.command() != "PASV") return;
    foreignListener = s.passive(loopback(2));
    if (s.command() != "PASV") return;
    s.reply("502 not now\r\n");
    if (s.command() != "PASV") return;
    s.reply("227 Entering Passive Mode (127,0,0,1).\r\n");
  }));
  BoardFtpClient c(server.port(), patient());
  openAndLogin(c);
  char buffer[64];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(c.DoList("ls", buffer, &size), BoardFtpClient::ConnectFailed);
  EXPECT_EQ(c.DoList("ls", buffer, &size), BoardFtpClient::ConnectFailed);
  EXPECT_EQ(c.DoList("ls", buffer, &size), BoardFtpClient::ConnectFailed);
  EXPECT_EQ(c.DoClose(), 0);
  EXPECT_FALSE(acceptWithin(foreignListener.get(), 100));  // never connected to
}

TEST(BoardFtpClient, LineBreaksAndOverlongCommandsAreRefused) {
  ScriptedFtpServer server(loggedIn([](ScriptedFtpServer& s) { s.answer("CWD", "250 ok\r\n"); }));
  TempDir dir;
  writeFile(dir / "local.bin", "data");
  BoardFtpClient c(server.port(), patient());
  openAndLogin(c);
  char buffer[64];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(c.DoCD("dir\r\nDELE important"), BoardFtpClient::BadArgument);
  EXPECT_EQ(c.DoGet(std::string(1100, 'n').c_str(), (dir / "x").c_str(), nullptr, 0), BoardFtpClient::BadArgument);
  EXPECT_EQ(c.DoPut((dir / "local.bin").c_str(), "name\nRMD /", nullptr, 0), BoardFtpClient::BadArgument);
  EXPECT_EQ(c.DoList("ls a\nb", buffer, &size), BoardFtpClient::BadArgument);
  EXPECT_EQ(c.DoDelete("a\rb"), BoardFtpClient::BadArgument);
  // The longest command that fits the buffer with its line end and terminating zero.
  const std::string longest = "CWD " + std::string(1021 - 4, 'd');
  EXPECT_EQ(c.DoCD(longest.c_str() + 4), 0);
  for (std::size_t length : {1022, 1023})
    EXPECT_EQ(c.DoCD(std::string(length - 4, 'd').c_str()), BoardFtpClient::BadArgument) << length;
  EXPECT_EQ(c.DoClose(), 0);
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"USER board", "PASS secret", longest, "quit"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// Neither the client nor what is left of it holds the password after the login.
TEST(BoardFtpClient, PasswordDoesNotStayInTheClient) {
  const std::string password = "a-password-longer-than-any-reply";
  ScriptedFtpServer server(loggedIn([](ScriptedFtpServer&) {}));
  alignas(BoardFtpClient) unsigned char storage[sizeof(BoardFtpClient)];
  const auto holdsPassword = [&] {
    const std::string tail = password.substr(8);  // a reply may overwrite the line's start
    return std::search(storage, storage + sizeof storage, tail.begin(), tail.end()) != storage + sizeof storage;
  };
  auto* c = new (storage) BoardFtpClient(server.port(), patient());
  ASSERT_EQ(c->DoOpen("127.0.0.1"), 0);
  ASSERT_EQ(c->DoLogin(("user board:" + password).c_str()), 0);
  EXPECT_FALSE(holdsPassword());
  EXPECT_EQ(c->DoClose(), 0);
  c->~BoardFtpClient();
  EXPECT_FALSE(holdsPassword());
  const auto commands = server.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[1], "PASS " + password);
}

// Serves one retrieval or listing: PASV, the command, 150, the data, 226.
void serveData(ScriptedFtpServer& s, const std::string& data, const char* verb = "RETR") {
  if (s.command() != "PASV") return;
  Fd listener = s.passive();
  if (!s.answer(verb, "150 here it comes\r\n")) return;
  Fd connection = acceptWithin(listener.get(), 5000);
  sendText(connection.get(), data);
  connection.reset();
  s.reply("226 done\r\n");
}

TEST(BoardFtpClient, ListingMustFitWithItsTerminator) {
  const std::string listing = "a.txt\r\nb.txt\r\n";
  struct Case {
    const char* command;
    const char* sent;
    std::uint32_t size;
    int result;
  } cases[] = {
      {"ls", "NLST", static_cast<std::uint32_t>(listing.size()), BoardFtpClient::ListingTooLarge},
      {"ls", "NLST", static_cast<std::uint32_t>(listing.size() + 1), 0},
      {"dir", "LIST", 64, 0},
      {"ls  /data", "LIST /data", 64, 0},
  };
  for (const Case& c : cases) {
    ScriptedFtpServer server(loggedIn([&](ScriptedFtpServer& s) { serveData(s, listing, c.sent); }));
    BoardFtpClient client(server.port(), patient());
    openAndLogin(client);
    char buffer[64] = "stale";
    std::uint32_t size = c.size;
    EXPECT_EQ(client.DoList(c.command, buffer, &size), c.result) << c.command;
    if (c.result == 0) {
      EXPECT_EQ(size, listing.size());
      EXPECT_EQ(std::string(buffer), listing);
    } else {
      EXPECT_EQ(buffer[0], '\0');
    }
    EXPECT_EQ(client.DoClose(), 0);
    const auto commands = server.commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[3], c.sent);
  }
  BoardFtpClient unconnected(unusedPort(), quick());
  char buffer[4];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(unconnected.DoList("ls", nullptr, &size), BoardFtpClient::NoListingBuffer);
  EXPECT_EQ(unconnected.DoList("ls", buffer, nullptr), BoardFtpClient::ListingTooLarge);
  EXPECT_EQ(unconnected.DoList("ls", buffer, &size), BoardFtpClient::NotConnected);
}

TEST(BoardFtpClient, RefusedOrStalledRetrievalKeepsTheLocalFile) {
  ScriptedFtpServer server(loggedIn([](ScriptedFtpServer& s) {
    if (s.command() != "PASV") return;
    Fd listener = s.passive();
    if (!s.answer("RETR", "550 no such file\r\n")) return;
    if (s.command() != "PASV") return;
    listener = s.passive();
    if (!s.answer("RETR", "150 here it comes\r\n")) return;
    Fd stalled = acceptWithin(listener.get(), 5000);
    sendText(stalled.get(), "partial");
    s.command(2000);  // holds the data connection open, sends nothing more
  }));
  TempDir dir;
  writeFile(dir / "keep.txt", "precious");
  BoardFtpClient c(server.port(), quick());
  openAndLogin(c);
  ASSERT_EQ(c.DoLCD(dir.path().c_str()), 0);
  EXPECT_EQ(c.DoGet("missing.txt", "keep.txt", nullptr, 0), -550);
  EXPECT_EQ(readFile(dir / "keep.txt"), "precious");
  EXPECT_EQ(c.DoGet("slow.txt", "keep.txt", nullptr, 0), BoardFtpClient::NoReply);
  EXPECT_EQ(readFile(dir / "keep.txt"), "precious");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // nothing left behind
  EXPECT_EQ(c.DoLCD("/no/such/directory"), BoardFtpClient::BadLocalDirectory);
  EXPECT_EQ(c.localBaseDirectory(), dir.path());
}

// A retrieval whose data connection the server refuses after announcing it ends with the
// server's final reply read: the next get on the connection gets its own replies.
TEST(BoardFtpClient, ARefusedDataConnectionKeepsTheControlConnectionInStep) {
  ScriptedFtpServer server(loggedIn([](ScriptedFtpServer& s) {
    if (s.command() != "PASV") return;
    Fd listener = s.passive();
    if (!s.answer("RETR", "150 opening data connection\r\n")) return;
    listener.reset();  // the client's pending connection is reset, never accepted
    s.reply("425 cannot open data connection\r\n");
    if (s.command() != "PASV") return;
    listener = s.passive();
    if (!s.answer("RETR", "150 opening data connection\r\n")) return;
    Fd data = acceptWithin(listener.get(), 5000);
    sendText(data.get(), "hello");
    data.reset();
    s.reply("226 done\r\n");
  }));
  TempDir dir;
  BoardFtpClient::Limits limits;  // the defaults: nothing here waits on a time limit
  BoardFtpClient c(server.port(), limits);
  openAndLogin(c);
  ASSERT_EQ(c.DoLCD(dir.path().c_str()), 0);
  EXPECT_EQ(c.DoGet("a.bin", "a.bin", nullptr, 0), -425);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.bin"));
  EXPECT_EQ(c.DoGet("b.bin", "b.bin", nullptr, 0), 5);
  EXPECT_EQ(readFile(dir / "b.bin"), "hello");
  EXPECT_EQ(c.DoClose(), 0);
}

// A server that takes the data slowly gets every byte, in order.
TEST(BoardFtpClient, UploadToASlowReaderIsComplete) {
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  ScriptedFtpServer server(loggedIn([&](ScriptedFtpServer& s) {
    if (s.command() != "PASV") return;
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 1);
    socklen_t length = sizeof a;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length);
    const unsigned p = ntohs(a.sin_port);
    s.reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 255) +
            ").\r\n");
    if (!s.answer("STOR", "150 send it\r\n")) return;
    Fd data = acceptWithin(listener.get(), 5000);
    char chunk[2048];
    for (ssize_t n; (n = ::recv(data.get(), chunk, sizeof chunk, 0)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
      if (received.size() % 16 == 0) pause(1);
    }
    s.reply("226 stored\r\n");
  }));
  TempDir dir;
  writeFile(dir / "image.bin", content);
  BoardFtpClient c(server.port(), patient());
  openAndLogin(c);
  static std::vector<int> progress;
  progress.clear();
  const auto note = [](int bytes, int user) {
    if (user == 42) progress.push_back(bytes);
  };
  ASSERT_EQ(c.DoPut((dir / "image.bin").c_str(), "image.bin", note, 42), static_cast<int>(content.size()));
  EXPECT_EQ(c.DoClose(), 0);
  EXPECT_TRUE(received == content);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), static_cast<int>(content.size()));
  EXPECT_EQ(progress.front(), 1024);
}

}  // namespace
