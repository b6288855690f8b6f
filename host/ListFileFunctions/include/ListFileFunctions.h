/* The list-file library: a text file read into one process-wide list of lines. */
#ifndef LIST_FILE_FUNCTIONS_H
#define LIST_FILE_FUNCTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Text of line index (0-based), owned by the list until the next read or unload; null for an
   index outside 0 .. size - 1. */
const char* MyListGetElement(int index);
/* Number of lines in the list. */
int MyListGetSize(void);
/* Empties the list and reads path into it: 0 when read, -1 when it cannot be opened. */
int MyListReadFromFile(const char* path);

#ifdef __cplusplus
}
#endif

#endif
