/* The list-file library as a C program sees it: loaded by name, a table of files read in
   order, each checked for its result, its size and its lines. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Runs the shared library through three function pointers that main looks up at run time, so main
   must fill them and create the temporary directory before any check runs. The table, large-file
   and directory steps each write their input with place, read it back through the library and
   compare. A failed check is counted and the run goes on, while a setup failure ends the program
   with 2. The counter alone picks the final exit code, 0 or 1. */
typedef const char* (*GetElementFn)(int);
typedef int (*GetSizeFn)(void);
typedef int (*ReadFn)(const char*);

static GetElementFn getElement;
static GetSizeFn getSize;
static ReadFn readFile;
static int failures;
/* Must stay a writable array: mkdtemp replaces the X characters in place, and later paths are
   built from the result. */
static char dir[] = "/tmp/zpr-listfile-XXXXXX";

/* The message arguments are evaluated only when cond is false, so they must not do work the test
   relies on. */
#define CHECK(cond, ...)               \
  do {                                 \
    if (!(cond)) {                     \
      fprintf(stderr, "FAIL %s: ", #cond); \
      fprintf(stderr, __VA_ARGS__);    \
      fputc('\n', stderr);             \
      ++failures;                      \
    }                                  \
  } while (0)

/* Writes content (length bytes) to dir/name, or no file when content is null; path out. */
static void place(const char* name, const char* content, size_t length, char* path, size_t room) {
  /* Built before the null test, so a case without content still gets a path to read, one where no
     file exists. */
  snprintf(path, room, "%s/%s", dir, name);
  if (!content) return;
  FILE* f = fopen(path, "wb");
  /* fclose is part of the test because buffered bytes may fail to reach the file only then. */
  if (!f || fwrite(content, 1, length, f) != length || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
}

struct Case {
  const char* name;
  const char* content; /* null: no such file */
  int result;
  int size;
  /* Holds size entries, so a case can expect at most 4 lines. */
  const char* lines[4];
};

/* In order: each read follows the one above, so replacing and emptying are seen too. */
static const struct Case cases[] = {
    {"empty.txt", "", 0, 0, {0}},
    {"two.txt", "alpha\nbeta", 0, 2, {"alpha", "beta"}},
    {"crlf.txt", "one\r\ntwo\r\n", 0, 2, {"one", "two"}},
    {"blank.txt", "\n\nx\n\n", 0, 4, {"", "", "x", ""}},
    {"replace.txt", "only\n", 0, 1, {"only"}},
    {"missing.txt", NULL, -1, 0, {0}},
    {"lonecr.txt", "a\rb\r", 0, 1, {"a\rb\r"}},
};

static void checkIndicesOutside(void) {
  CHECK(getElement(-1) == NULL, "index -1");
  /* The first index past the end; on an empty list this is index 0. */
  CHECK(getElement(getSize()) == NULL, "index size %d", getSize());
  CHECK(getElement(0x7fffffff) == NULL, "index INT_MAX");
}

static void readTable(void) {
  char path[512];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct Case* c = &cases[i];
    place(c->name, c->content, c->content ? strlen(c->content) : 0, path, sizeof path);
    int result = readFile(path);
    CHECK(result == c->result, "%s: result %d", c->name, result);
    CHECK(getSize() == c->size, "%s: size %d", c->name, getSize());
    /* Bounded by both sizes, so a wrong size is reported above without comparing lines that one
       side lacks. */
    for (int n = 0; n < c->size && n < getSize(); ++n) {
      const char* line = getElement(n);
      CHECK(line && strcmp(line, c->lines[n]) == 0, "%s: line %d is \"%s\"", c->name, n, line ? line : "(null)");
    }
    checkIndicesOutside();
  }
}

static void readLargeFile(void) {
  enum { kLines = 100000 };
  char* content = malloc((size_t)kLines * 16);
  size_t length = 0;
  for (int n = 0; n < kLines; ++n) length += (size_t)sprintf(content + length, "line %d\n", n);
  char path[512];
  place("large.txt", content, length, path, sizeof path);
  free(content);
  CHECK(readFile(path) == 0, "large: result");
  CHECK(getSize() == kLines, "large: size %d", getSize());
  char expected[32];
  /* Samples 0, 9999, 19998 up to 99990; the step misses index 99999, which is checked after the
     loop. */
  for (int n = 0; n < getSize(); n += 9999) {
    sprintf(expected, "line %d", n);
    CHECK(getElement(n) && strcmp(getElement(n), expected) == 0, "large: line %d", n);
  }
  sprintf(expected, "line %d", kLines - 1);
  CHECK(getElement(kLines - 1) && strcmp(getElement(kLines - 1), expected) == 0, "large: last line");
  checkIndicesOutside();
}

/* A directory opens with fopen but reads nothing: it is a file that cannot be read. */
static void readDirectory(void) {
  char path[512], sub[512];
  /* Leaves one line in the list, so the size of 0 further down shows that the failed read emptied
     it. */
  place("before.txt", "x\n", 2, path, sizeof path);
  CHECK(readFile(path) == 0 && getSize() == 1, "before the directory");
  snprintf(sub, sizeof sub, "%s/sub", dir);
  if (mkdir(sub, 0700) != 0) {
    fprintf(stderr, "cannot make %s\n", sub);
    exit(2);
  }
  CHECK(readFile(sub) == -1, "directory: result");
  CHECK(getSize() == 0, "directory: size %d", getSize());
  rmdir(sub);
  unlink(path);
}

int main(void) {
  void* library = dlopen("libListFileFunctions.so", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "cannot load the library: %s\n", dlerror());
    return 2;
  }
  getElement = (GetElementFn)dlsym(library, "MyListGetElement");
  getSize = (GetSizeFn)dlsym(library, "MyListGetSize");
  readFile = (ReadFn)dlsym(library, "MyListReadFromFile");
  /* mkdtemp comes last, so no directory is made when a symbol is missing. */
  if (!getElement || !getSize || !readFile || !mkdtemp(dir)) {
    fprintf(stderr, "missing export or no temporary directory\n");
    return 2;
  }
  /* Has to come before the first read, as it checks the list's state right after loading. */
  CHECK(getSize() == 0, "size after loading %d", getSize());
  checkIndicesOutside();
  readTable();
  readLargeFile();
  readDirectory();
  CHECK(readFile(NULL) == -1 && getSize() == 0, "null path");
  /* The three pointers are invalid from here on; what follows only removes files. */
  dlclose(library);
  char path[512];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    snprintf(path, sizeof path, "%s/%s", dir, cases[i].name);
    /* The result is ignored: missing.txt was never created. The files must go first, since rmdir
       removes only an empty directory. */
    unlink(path);
  }
  snprintf(path, sizeof path, "%s/large.txt", dir);
  unlink(path);
  rmdir(dir);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
