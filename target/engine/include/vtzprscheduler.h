/* The scheduler module `scheduler`: a sequence is a tree of iterators, advanced once per
 * model step. A generator that yields an iterator (a generator, a Parallel or
 * ParallelRace object, any iterator) makes it a child that runs in its place until it
 * finishes; Parallel runs its generators side by side until all have finished,
 * ParallelRace until the first one has. */
#ifndef VTZPRSCHEDULER_H
#define VTZPRSCHEDULER_H

#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VTZPR_NODE_CHILD = 1,    /* a yielded iterator */
  VTZPR_NODE_PARALLEL = 2, /* the root, and the node of a Parallel */
  VTZPR_NODE_RACE = 3      /* the node of a ParallelRace */
};

/* Results of one advance. */
enum { VTZPR_TREE_ACTIVE = 0, VTZPR_TREE_FINISHED = -1, VTZPR_TREE_ERROR = -2 };

/* One object type is both a tree node and what Parallel() returns; ParallelRace() gives
 * an object of a second type with the same layout. */
typedef struct vtzpr_scheduler_node {
  PyObject_HEAD PyObject *arguments;        /* Parallel/ParallelRace object: its generators until it starts */
  PyObject *iterator;                       /* tree node: what it advances (owned) */
  struct vtzpr_scheduler_node *first_child; /* owned list, newest first */
  long node_type;
  long depth; /* -1 for a Parallel/ParallelRace object until it starts */
  long started;
  PyObject *frame;                        /* frame for traceback entries (owned), or null */
  struct vtzpr_scheduler_node *tree_node; /* Parallel/ParallelRace object: its node (owned) */
  struct vtzpr_scheduler_node *next_sibling;
} vtzpr_scheduler_node;

/* The module, for the engine's start (a new reference, or null with an exception). */
PyObject *initscheduler(void);
/* Drops the module's types before the interpreter is finalised. */
void vtzprscheduler_release(void);

/* The root of a sequence's tree over its main generator (a new reference), or null with
 * TypeError (not a generator) or another exception. */
vtzpr_scheduler_node *vtzprscheduler_create_sequence(PyObject *main_generator);
/* One advance: VTZPR_TREE_ACTIVE, _FINISHED, or _ERROR with the exception pending and a
 * traceback entry for each level it passed. */
int traverse_generator_tree_recursive(vtzpr_scheduler_node *node);
/* Takes a tree apart: every node below is unlinked and released, the iterators and
 * frames are dropped. The node itself stays with its owner. */
void delete_generator_tree_recursive(vtzpr_scheduler_node *node, int depth);

#ifdef __cplusplus
}
#endif
#endif
