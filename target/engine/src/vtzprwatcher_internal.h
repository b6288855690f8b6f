/* The watcher's compiler and evaluator (vtzprwatcher_rpn.c), shared with the module's
 * objects (vtzprwatcher.c). */
#ifndef VTZPRWATCHER_INTERNAL_H
#define VTZPRWATCHER_INTERNAL_H

#include <stdint.h>

#include "zpy_interp.h"

#define WATCH_STACK_MAX 128
#define WATCH_CONDITION_MAX 256
#define WATCH_ALIAS_MAX 31

enum watch_opcode {
  OP_NONE = 0,
  OP_UNARY_PLUS = 1,
  OP_UNARY_MINUS = 2,
  OP_POSEDGE = 44,
  OP_CHANGED = 48,
  OP_CONSTANT = 49,
  OP_VARIABLE = 50,
  OP_LEFT_PAREN = 51,
  OP_RIGHT_PAREN = 52,
  OP_SEPARATOR = 53,
  OP_COUNT = 54
};

enum watch_kind { KIND_OPERATOR = 0, KIND_FUNCTION = 2, KIND_PARENTHESIS = 3, KIND_SEPARATOR = 4 };

/* Parser codes (index of parse_errors without sign). */
enum {
  PARSE_OK = 0,
  PARSE_STACK_OVERFLOW = -1,
  PARSE_UNKNOWN_NAME = -4,
  PARSE_LEFT_PARENTHESIS = -5,
  PARSE_RIGHT_PARENTHESIS = -6,
  PARSE_SYNTAX = -7,
  PARSE_ARGUMENTS = -9
};
/* Evaluator codes (index of eval_errors without sign); no model time is ours. */
enum { EVAL_OK = 0, EVAL_UNSPECIFIED = -1, EVAL_VARIABLE_ACCESS = -2, EVAL_NO_MODEL_TIME = -10 };

/* One occurrence of an alias: the value at the previous evaluation and its model time
 * (-1: none yet). The record owns its variable. */
typedef struct watch_var {
  double prev_value, prev_time;
  PyObject *variable;
} watch_var;

typedef struct rpn_entry {
  int32_t opcode;
  union {
    double constant;
    watch_var *var;
  } u;
} rpn_entry;

typedef struct rpn_program {
  rpn_entry entries[WATCH_STACK_MAX];
  int count;
} rpn_program;

typedef struct eval_entry {
  int32_t opcode; /* OP_CONSTANT or OP_VARIABLE */
  double value, prev_value, prev_time;
  PyObject *variable; /* borrowed from its record */
} eval_entry;

typedef struct eval_stack {
  eval_entry entries[WATCH_STACK_MAX];
  int count;
} eval_stack;

/* The opcode's name for messages; "none" outside the table. */
const char *watch_opcode_name(int opcode);
const char *watch_parse_error_text(int code);
const char *watch_eval_error_text(int code);

/* Compiles `text` over the alias dictionary (its values checked to be variables). 0, or
 * a parser code with the characters consumed before the failing token in *consumed. The
 * program's records are made even on failure: release them with watch_program_clear. */
int watch_parse(rpn_program *rpn, const char *text, PyObject *aliases, int *consumed);
void watch_program_clear(rpn_program *rpn);

/* Evaluates the stage from *stage_start at model time `now`: 0 with the result, or an
 * evaluator code with the opcode of the failing entry. Moves *stage_start past every
 * stage that gives exactly 1.0. */
int watch_eval(const rpn_program *rpn, eval_stack *stack, int *stage_start, double now, double *result,
               int *failed_opcode);

#endif
