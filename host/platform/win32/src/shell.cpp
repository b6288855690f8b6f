/*
 * Starts an external opener for a file and turns message boxes into lines of debug output.
 * ShellExecute returns as soon as the opener is started, and a detached thread collects its exit
 * status later. The caller thus learns whether the start worked, not how the opener fared.
 */
#include "zpr/win32/shell.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "zpr/win32/debug_output.hpp"

extern char** environ;

namespace zpr::win32 {

HINSTANCE ShellExecute(void*, const char* verb, const char* file, const char* parameters, const char* directory, int) {
  if (verb && std::strcmp(verb, "open") != 0) return SE_ERR_NOASSOC;
  // Parameters are refused rather than ignored, because the opener receives nothing but the file.
  if (!file || !*file || (parameters && *parameters)) return SE_ERR_FNF;
  const char* configured = std::getenv("ZPR_SHELL_OPENER");
  const std::string opener = configured && *configured ? configured : "xdg-open";
  std::string path = file;
  char* argv[] = {const_cast<char*>(opener.c_str()), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The directory change happens in the child, so this process keeps its own.
  if (directory && *directory) posix_spawn_file_actions_addchdir_np(&actions, directory);
  pid_t pid = -1;
  // The p variant looks the opener up in PATH unless its name contains a slash.
  const int rc = posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc == EACCES ? SE_ERR_ACCESSDENIED : SE_ERR_FNF;
  // The opener runs on its own; only its exit status is collected, so it leaves no zombie.
  std::thread([pid] {
    // A signal can interrupt waitpid, so EINTR means waiting again.
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return SE_OPENED;
}

int MessageBox(void*, const char* text, const char* caption, unsigned) {
  const std::string line =
      std::string("MessageBox ") + (caption ? caption : "") + ": " + (text ? text : "") + "\n";
  OutputDebugString(line.c_str());
  return IDOK;
}

}  // namespace zpr::win32
